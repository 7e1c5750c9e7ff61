// Uploads written into the file they replace: two of one file at once never mix, in one process
// or in two by any of the file's names; on a slow disk, a stop of the process leaves the file
// whole (old or new) when the work left fits its wait and says which file is mixed when it does
// not; and without openat2 (refused by a seccomp filter
// with ENOSYS or EPERM) no open follows a /proc magic link while everything else still opens.
// The slow disk is an ext4 image on a loop device whose writes a blkio cgroup throttles; it is
// mounted in a private mount namespace of the test's own, and the test is skipped where none of
// that can be made.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "services/file_replace.hpp"
#include "services/file_transfer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/write_throttle.hpp"

namespace tarnwick::services::replace_stop_test {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUid = 54321;
constexpr gid_t kGid = 54322;

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7) % 23);
  return s;
}

std::string hex_blake3(std::string_view text) {
  return base::to_hex(base::blake3(base::as_bytes(text)));
}

// The upload's own files beside its target.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tarnwick.part") || name.ends_with(".tarnwick.old")) out.push_back(name);
  }
  return out;
}

// Failures a child process collects; it exits 0 when there are none, else prints them.
struct Checks {
  std::string failed;
  void expect(bool ok, std::string_view what) {
    if (!ok) failed += fmt::format("{}\n", what);
  }
  [[noreturn]] void exit() {
    if (!failed.empty()) std::fputs(failed.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(failed.empty() ? 0 : 1);
  }
};

// The service as a host would run it here: under root, acting as a console user (who owns the
// folders the test makes); otherwise as the process itself.
std::unique_ptr<FileTransferService> make_service(const fs::path& home) {
  if (::geteuid() != 0) {
    return std::make_unique<FileTransferService>(std::make_shared<BandwidthYieldPacer>(),
                                                 process_file_identity());
  }
  const UserAccount user{"tw-no-such-user", home.string(), "", kUid, kGid};
  return std::make_unique<FileTransferService>(
      std::make_shared<BandwidthYieldPacer>(),
      account_file_identity([user] { return std::optional(user); }));
}

void give_to_user(const fs::path& p) {
  if (::geteuid() == 0) (void)::lchown(p.c_str(), kUid, kGid);
}

// An ext4 image on a loop device, mounted in the test's own mount namespace, whose writes are
// throttled for the processes that enter its cgroup.
class SlowDisk {
 public:
  ~SlowDisk() {
    throttle_.reset();
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

  // Nothing (and the reason in `why`) when it cannot be made here.
  static std::unique_ptr<SlowDisk> make(const fs::path& base, int mib, std::uint64_t bytes_per_sec,
                                        std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root";
      return nullptr;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = fmt::format("no private mount namespace: {}", std::strerror(errno));
      return nullptr;
    }
    auto disk = std::unique_ptr<SlowDisk>(new SlowDisk);
    const fs::path image = base / "slow.img";
    const fs::path at = base / "slow";
    fs::create_directories(at);
    const std::string make =
        fmt::format("/usr/sbin/mkfs.ext4 -q -F -E root_owner={}:{} {} {}M >/dev/null 2>&1", kUid,
                    kGid, image.string(), mib);
    if (std::system(make.c_str()) != 0) {
      why = "mkfs.ext4 failed";
      return nullptr;
    }
    const std::string mount =
        fmt::format("/usr/bin/mount -o loop {} {} >/dev/null 2>&1", image.string(), at.string());
    if (std::system(mount.c_str()) != 0) {
      why = "no loop device to mount an image";
      return nullptr;
    }
    disk->at_ = at;
    disk->throttle_ = std::make_unique<test_support::WriteThrottle>(at, bytes_per_sec);
    if (!disk->throttle_->valid()) {
      why = "no blkio or io cgroup controller to throttle writes with";
      return nullptr;
    }
    return disk;
  }

  const fs::path& path() const { return at_; }
  // Puts the calling process into the throttled group.
  bool enter() const { return throttle_->enter(::getpid()); }

 private:
  SlowDisk() = default;
  std::unique_ptr<test_support::WriteThrottle> throttle_;
  fs::path at_;
};

// A file of the user's own holding `text`, with a second name beside it (so an upload over it
// is written into it).
fs::path linked_file(const fs::path& dir, const std::string& text) {
  const fs::path p = dir / "linked";
  write_text(p, text);
  give_to_user(p);
  fs::create_hard_link(p, dir / "other-name");
  ::sync();
  return p;
}

ServiceResult<base::Uuid> send(FileTransferService& service, const fs::path& path,
                               const std::string& text) {
  const base::Uuid id = base::Uuid::random_v4();
  TW_TRY(service.begin_upload(id, path.string(), text.size(), 0, hex_blake3(text)));
  constexpr std::size_t kChunk = 256 * 1024;
  for (std::size_t at = 0; at < text.size(); at += kChunk) {
    const std::string_view piece = std::string_view(text).substr(at, kChunk);
    TW_TRY(service.apply_chunk(id, at, base::as_bytes(piece)));
  }
  return id;
}

// ---- one writer per file

TEST(FileReplaceSlowDisk, TwoReplacementsOfOneFileFinishingAtOnceNeverMix) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  std::string why;
  const auto disk = SlowDisk::make(tmp.path(), 48, 16 << 20, why);
  if (!disk) GTEST_SKIP() << why;
  const fs::path dir = disk->path();
  const std::string a = pattern(3 << 20, 'A');
  const std::string b = pattern(3 << 20, 'b');
  const auto child = [&]() -> int {
    Checks checks;
    checks.expect(disk->enter(), "cannot enter the throttled group");
    auto service = make_service(dir);
    const fs::path target = linked_file(dir, pattern(2 << 20, 'o'));
    for (int run = 0; run < 6; ++run) {
      auto first = send(*service, target, a);
      auto second = send(*service, target, b);
      if (!first || !second) {
        checks.expect(false, "an upload could not begin");
        break;
      }
      std::atomic<int> ready{0};
      ServiceResult<protocol::FileComplete> ra = std::unexpected(ServiceError::pty("unset"));
      ServiceResult<protocol::FileComplete> rb = ra;
      const auto finish = [&](const base::Uuid& id, ServiceResult<protocol::FileComplete>& r) {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        r = service->finish_upload(id);
      };
      std::thread ta(finish, *first, std::ref(ra));
      std::thread tb(finish, *second, std::ref(rb));
      ta.join();
      tb.join();
      const std::string now = read_text(target);
      checks.expect(ra.has_value(),
                    fmt::format("run {}: A: {}", run, ra ? "" : ra.error().message()));
      checks.expect(rb.has_value(),
                    fmt::format("run {}: B: {}", run, rb ? "" : rb.error().message()));
      checks.expect(now == a || now == b,
                    fmt::format("run {}: the target mixes both uploads", run));
      checks.expect(read_text(dir / "other-name") == now, "the other name differs");
      checks.expect(leftovers(dir).empty(), "files of the uploads stayed");
    }
    checks.exit();
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Host programs of their own (each with its own file service), replacing one file at once by
// any of its names: one after the other, never mixed. The file is reached by its other hard
// link, through a folder link, and through a bind mount of its folder (root only).
TEST(FileReplaceAcrossProcesses, ReplacementsOfOneFileByAnyOfItsNamesTakeTurns) {
  const auto child = [&]() {
    Checks checks;
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const fs::path dir = tmp / "files";
    fs::create_directories(dir);
    give_to_user(dir);
    const fs::path target = linked_file(dir, pattern(1 << 20, 'o'));
    fs::create_directory_symlink(dir, tmp / "folder-link");
    struct Way {
      std::string name;
      fs::path other;
    };
    std::vector<Way> ways{{"its other name", dir / "other-name"},
                          {"a folder link", tmp / "folder-link" / "linked"}};
    const fs::path bound = tmp / "bound";
    fs::create_directories(bound);
    if (::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(dir.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) == 0) {
      ways.push_back({"a bind mount", bound / "linked"});
    }
    // Large enough for two unguarded copies to overlap on any disk.
    const std::array<std::string, 2> texts{pattern(24 << 20, 'A'), pattern(24 << 20, 'b')};
    for (const Way& way : ways) {
      for (int run = 0; run < 3; ++run) {
        const std::array<fs::path, 2> paths{target, way.other};
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0) std::_Exit(3);
        std::array<pid_t, 2> pids{};
        std::array<int, 2> answers{};
        for (std::size_t i = 0; i < 2; ++i) {
          int answer[2];
          if (::pipe(answer) != 0) std::_Exit(3);
          pids[i] = ::fork();
          if (pids[i] == 0) {
            auto service = make_service(dir);
            auto id = send(*service, paths[i], texts[i]);
            char byte = 'r';
            (void)::write(ready[1], &byte, 1);
            (void)::read(go[0], &byte, 1);
            auto done = id ? service->finish_upload(*id) : std::unexpected(id.error());
            const std::string said = done ? "complete" : done.error().message();
            (void)::write(answer[1], said.data(), said.size());
            std::_Exit(0);
          }
          ::close(answer[1]);
          answers[i] = answer[0];
        }
        char bytes[2];
        for (std::size_t got = 0; got < 2;) {
          const ssize_t n = ::read(ready[0], bytes, 2 - got);
          if (n <= 0) std::_Exit(4);
          got += static_cast<std::size_t>(n);
        }
        (void)::write(go[1], "gg", 2);
        std::array<std::string, 2> said;
        for (std::size_t i = 0; i < 2; ++i) {
          char buf[512];
          for (ssize_t n; (n = ::read(answers[i], buf, sizeof buf)) > 0;) said[i].append(buf, n);
          ::close(answers[i]);
          ::waitpid(pids[i], nullptr, 0);
        }
        for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
        const std::string what = fmt::format("{}, run {}: ", way.name, run);
        const std::string now = read_text(target);
        const bool whole_a = now == texts[0];
        const bool whole_b = now == texts[1];
        checks.expect(whole_a || whole_b, what + "the file mixes both uploads");
        // The one the file holds was told it completed; the other completed before it, or was
        // refused for waiting too long.
        for (std::size_t i = 0; i < 2; ++i) {
          const bool holds = i == 0 ? whole_a : whole_b;
          checks.expect(said[i] == "complete" ||
                            (!holds && said[i].find("is being replaced by another upload") !=
                                           std::string::npos),
                        what + said[i]);
        }
        checks.expect(read_text(dir / "other-name") == now, what + "the other name differs");
        checks.expect(leftovers(dir).empty(), what + "files of the uploads stayed");
      }
    }
    if (ways.size() < 3) std::fputs("no bind mount here\n", stderr);
    checks.exit();
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A replacement waiting for a file that another program is writing into (here the test, holding
// the lock such programs take) is answered at once when the process stops, the file untouched;
// one that only tries is told the file is busy and kept for another try.
TEST(FileReplaceAcrossProcesses, AWaitForAnotherProgramsLockEndsWithTheStop) {
  const auto child = [&]() {
    Checks checks;
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const fs::path dir = tmp / "files";
    fs::create_directories(dir);
    give_to_user(dir);
    const std::string old = pattern(1 << 20, 'o');
    const fs::path target = linked_file(dir, old);
    const int held = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    checks.expect(held >= 0 && ::fcntl(held, F_OFD_SETLK, &lock) == 0, "cannot lock the file");
    auto service = make_service(dir);
    const std::string fresh = pattern(2 << 20, 'n');
    auto tried = send(*service, target, fresh);
    auto waiting = send(*service, target, fresh);
    if (!tried || !waiting) {
      checks.expect(false, "an upload could not begin");
      checks.exit();
    }
    auto once = service->try_finish_upload(*tried, false);
    checks.expect(once && !*once, "a try did not find the file busy");
    checks.expect(service->active_uploads() == 2, "the tried upload was not kept");
    ServiceResult<protocol::FileComplete> result = std::unexpected(ServiceError::pty("unset"));
    std::thread wait([&] { result = service->finish_upload(*waiting); });
    // Most likely waiting by then (its turn never comes while the lock is held); told the host
    // is stopping either way, not left to wait out its 30 s.
    std::this_thread::sleep_for(200ms);
    const bool settled = settle_in_place_replacements(5s);
    wait.join();
    checks.expect(settled, "the stop waited for a replacement that had not begun");
    checks.expect(
        !result && result.error().message().find("the host is stopping") != std::string::npos,
        result ? "completed" : result.error().message());
    auto late = service->try_finish_upload(*tried, false);
    checks.expect(!late && late.error().message().find("the host is stopping") != std::string::npos,
                  "a try after the stop was not refused");
    checks.expect(read_text(target) == old, "the file was changed");
    checks.expect(leftovers(dir).empty(), "files of the uploads stayed");
    checks.exit();
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// Whether another program could lock `path` for writing now (what the lock of a replacement
// shows to others).
bool lockable(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool free = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
  if (fd >= 0) ::close(fd);
  return free;
}

// The lock of a replacement holds while the host closes other descriptors of the file, and a
// program the host starts meanwhile (a terminal's shell) gets none of the descriptors that hold
// it: once the host is gone (killed midway), the file is free to other programs' replacements,
// however long that program lives.
TEST(FileReplaceAcrossProcesses, TheLockOutlivesOtherDescriptorsButNotTheHost) {
  TempDir tmp;
  const fs::path target = tmp / "file";
  write_text(target, "old");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t host = ::fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    ::close(report[0]);
    const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
    auto turn = file_io::InPlaceTurn::take(fd, target, ".file.old", 0, 0s);
    if (fd < 0 || !turn || !*turn) std::_Exit(3);
    // Another descriptor of the file closed meanwhile (a download of it, a listing's look),
    // which takes a process's classic locks with it.
    ::close(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    const pid_t shell = ::fork();
    if (shell == 0) {
      ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    (void)::write(report[1], &shell, sizeof shell);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t shell = -1;
  const bool told = ::read(report[0], &shell, sizeof shell) == static_cast<ssize_t>(sizeof shell);
  ::close(report[0]);
  const bool held = !lockable(target);
  ::kill(host, SIGKILL);
  ::waitpid(host, nullptr, 0);
  ASSERT_TRUE(told) << "the host could not take the file's turn";
  EXPECT_TRUE(held) << "the host's replacement holds no lock";
  bool freed = false;
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !freed && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    freed = lockable(target);
  }
  const bool shell_alive = ::kill(shell, 0) == 0;
  ::kill(shell, SIGKILL);
  EXPECT_TRUE(shell_alive) << "the started program ended early";
  EXPECT_TRUE(freed) << "the started program keeps the file locked";
}

// ---- a stop keeps its word

// Where the stop comes: while what will be overwritten is being saved, or once the copy has
// written this share of the file.
struct StopCase {
  std::string name;
  double share;  // < 0: in the backup phase
  enum class Ends { old_bytes, new_bytes, either } ends;
};

TEST(FileReplaceSlowDisk, AStopLeavesTheFileOldOrNewAndNothingBeside) {
  const std::vector<StopCase> cases = {
      {"backup phase", -1, StopCase::Ends::old_bytes},
      {"10 %", 0.10, StopCase::Ends::old_bytes},
      {"50 %", 0.50, StopCase::Ends::either},
      {"90 %", 0.90, StopCase::Ends::new_bytes},
  };
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  std::string why;
  // 8 MiB at 4 MB/s: about 2 s to save the old bytes and 2 s to write the new, in pieces of an
  // eighth of the file.
  const auto disk = SlowDisk::make(tmp.path(), 64, 4'000'000, why);
  if (!disk) GTEST_SKIP() << why;
  const fs::path dir = disk->path();
  const std::string old = pattern(8 << 20, 'o');
  const std::string fresh = pattern(8 << 20, 'n');
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = linked_file(dir, old);
    const auto child = [&]() -> int {
      Checks checks;
      checks.expect(disk->enter(), "cannot enter the throttled group");
      auto service = make_service(dir);
      auto id = send(*service, target, fresh);
      if (!id) {
        checks.expect(false, id.error().message());
        checks.exit();
      }
      std::atomic<bool> done{false};
      ServiceResult<protocol::FileComplete> result = std::unexpected(ServiceError::pty("unset"));
      std::thread copy([&] {
        result = service->finish_upload(*id);
        done = true;
      });
      // Watched as any reader sees the files: the backup growing, or the target's byte at the
      // share turned new.
      const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
      const auto at = static_cast<off_t>(c.share < 0 ? 0 : c.share * (fresh.size() - 1));
      for (bool reached = false; !done && !reached; std::this_thread::sleep_for(5ms)) {
        if (c.share < 0) {
          for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            std::error_code ec;
            if (name.ends_with(".tarnwick.old") && fs::file_size(e.path(), ec) > 0) reached = true;
          }
        } else {
          char byte = 0;
          reached = ::pread(fd, &byte, 1, at) == 1 && byte == fresh[static_cast<std::size_t>(at)];
        }
      }
      ::close(fd);
      const bool settled = settle_in_place_replacements(30s);
      copy.join();
      const std::string now = read_text(target);
      checks.expect(settled, "the stop did not wait for the copy");
      checks.expect(now == old || now == fresh, "the target is mixed");
      checks.expect(result.has_value() == (now == fresh), "the outcome does not match the file");
      if (!result) {
        checks.expect(result.error().message().find("the host is stopping") != std::string::npos,
                      result.error().message());
      }
      if (c.ends == StopCase::Ends::old_bytes) checks.expect(now == old, "not the old bytes");
      if (c.ends == StopCase::Ends::new_bytes) checks.expect(now == fresh, "not the new bytes");
      checks.expect(read_text(dir / "other-name") == now, "the other name differs");
      checks.expect(leftovers(dir).empty(), "the .part or .old stayed");
      checks.exit();
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    fs::remove(target);
    fs::remove(dir / "other-name");
  }
}

// The stop cannot wait for the copy (here it waits not at all): a warning names the file and
// where its old bytes are, and those are there when the process is gone mid-copy.
TEST(FileReplaceSlowDisk, AStopThatCannotWaitNamesTheMixedFileAndItsOldBytes) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  std::string why;
  const auto disk = SlowDisk::make(tmp.path(), 48, 2'000'000, why);
  if (!disk) GTEST_SKIP() << why;
  const fs::path dir = disk->path();
  const std::string old = pattern(4 << 20, 'o');
  const std::string fresh = pattern(4 << 20, 'n');
  const fs::path target = linked_file(dir, old);
  const auto child = [&]() {
    base::init_logging("warn", base::LogStream::standard_error);
    if (!disk->enter()) std::_Exit(3);
    auto service = make_service(dir);
    auto id = send(*service, target, fresh);
    if (!id) std::_Exit(4);
    std::thread([&] { (void)service->finish_upload(*id); }).detach();
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    const off_t at = static_cast<off_t>(fresh.size() / 3);
    for (char byte = 0; byte != fresh[static_cast<std::size_t>(at)];
         std::this_thread::sleep_for(5ms)) {
      if (::pread(fd, &byte, 1, at) != 1) std::_Exit(5);
    }
    const bool settled = settle_in_place_replacements(0s);
    std::fflush(stderr);
    std::_Exit(settled ? 6 : 0);  // gone mid-copy, as a process the service manager kills
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
              fmt::format("the host stopped while {} was being replaced in place: it may be left "
                          "partly written; what it held from byte 0 on is in "
                          "{}/\\.linked\\.[0-9a-f]{{8}}\\.tarnwick\\.old",
                          target.string(), dir.string()));
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tarnwick.old")) backups.push_back(e.path());
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(read_text(backups[0]) == old) << "the old bytes are not all in the backup";
}

// ---- opens without openat2

// Makes openat2 fail with `err` for this process from now on, as a seccomp filter of a container
// runtime or an older kernel's lack of it does.
bool refuse_openat2(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(FileOpensWithoutOpenat2, NoMagicLinkIsFollowedAndTheRestStillOpens) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const fs::path home = tmp.path() / "home";
  const fs::path closed = tmp.path() / "root-only";
  fs::create_directories(home / "sub");
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  write_text(closed / "secret", "root's");
  ::chmod((closed / "secret").c_str(), 0644);
  write_text(home / "sub" / "mine", "hello");
  fs::create_symlink("sub/mine", home / "plain-link");
  fs::create_symlink(home / "sub", home / "folder-link");
  fs::create_symlink("/proc/self/maps", home / "maps-link");
  fs::create_symlink(fs::path("..") / ".." / "home" / "sub" / "mine", home / "sub" / "back-link");
  for (const fs::path& p : {home, home / "sub", home / "sub" / "mine", home / "plain-link",
                            home / "folder-link", home / "maps-link", home / "sub" / "back-link"}) {
    give_to_user(p);
  }
  for (const int err : {ENOSYS, EPERM}) {
    SCOPED_TRACE(std::strerror(err));
    const auto child = [&]() {
      Checks checks;
      const int held = ::open((closed / "secret").c_str(), O_RDONLY | O_CLOEXEC);
      auto service = make_service(home);
      if (!refuse_openat2(err)) std::_Exit(3);
      const auto refused = [&](const fs::path& p) {
        auto r = service->open_download(p.string(), 0);
        checks.expect(!r && r.error().message().find("Permission denied") != std::string::npos,
                      fmt::format("{}: {}", p.string(), r ? "served" : r.error().message()));
      };
      const auto served = [&](const fs::path& p, std::string_view text) {
        auto r = service->open_download(p.string(), 0);
        auto chunk = r ? r->read_chunk() : ServiceResult<base::Bytes>(std::unexpected(r.error()));
        checks.expect(
            chunk && std::string(chunk->begin(), chunk->end()) == text,
            fmt::format("{}: {}", p.string(), chunk ? "other bytes" : chunk.error().message()));
      };
      // Magic links, last in the path or on the way, and the process's own entries.
      refused(fmt::format("/proc/self/fd/{}", held));
      refused(fmt::format("/proc/{}/fd/{}", ::getpid(), held));
      refused(fs::path("/proc/self/root") / closed.relative_path() / "secret");
      refused(fs::path("/proc/self/cwd") / "x");
      refused("/proc/self/fd/0");
      refused("/proc/self/maps");
      refused(home / "maps-link");
      auto listing = service->list_dir("/proc/self/fd");
      checks.expect(
          !listing && listing.error().message().find("Permission denied") != std::string::npos,
          "/proc/self/fd was listed");
      // Plain links, relative and absolute, and /proc's own plain links.
      served(home / "sub" / "mine", "hello");
      served(home / "plain-link", "hello");
      served(home / "folder-link" / "mine", "hello");
      served(home / "sub" / "back-link", "hello");
      auto status = service->open_download("/proc/self/status", 0);
      checks.expect(status.has_value(), "/proc/self/status was refused");
      auto folder = service->list_dir(home.string());
      checks.expect(folder && folder->size() >= 4, "the home was not listed");
      checks.expect(service->list_dir("/tmp").has_value(), "/tmp was not listed");
      // Uploads make their files.
      const std::string text = "uploaded";
      const fs::path up = home / ("new-folder-" + std::to_string(err)) / "up";
      auto id = send(*service, up, text);
      auto done = id ? service->finish_upload(*id) : std::unexpected(id.error());
      checks.expect(done && read_text(up) == text, done ? "other bytes" : done.error().message());
      checks.exit();
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace tarnwick::services::replace_stop_test
