// What a hostile viewer can make a host's file service do, over raw file streams between two real
// engines on loopback: a root host reads only what its console user may, nothing that is not a
// regular file is opened, uploads keep what they replace, and one session can hold neither the
// host's threads nor its memory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <condition_variable>
#include <fstream>
#include <sstream>

#include "base/blake3.hpp"
#include "base/hex.hpp"
#include "engine/engine.hpp"
#include "engine/services/files.hpp"
#include "engine/testing.hpp"
#include "protocol/wire.hpp"
#include "services/file_transfer.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::engine {
namespace file_safety_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using protocol::FileTransferMsg;
using protocol::SessionMode;
using protocol::WireMessage;
using test_support::read_text;
using test_support::write_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr uid_t kUid = 54321;
constexpr gid_t kGid = 54322;

WireMessage file_msg(FileTransferMsg m) { return WireMessage{std::move(m)}; }
WireMessage list(const fs::path& p) { return file_msg(protocol::ListDir{7, p.string()}); }
WireMessage download(const fs::path& p) {
  return file_msg(protocol::StartDownload{base::Uuid::random_v4(), p.string(), 0});
}

// The host's answer on one stream, read as the viewer sees it.
struct Answer {
  std::optional<protocol::DirListing> listing;
  std::optional<std::string> error;
  std::string data;  // a download's bytes, decompressed
  bool complete = false;
};

Answer read_answer(const std::vector<protocol::WireFrame>& frames) {
  Answer a;
  for (const auto& f : frames) {
    auto msg = WireMessage::from_wire_frame(f);
    const auto* file = msg ? std::get_if<FileTransferMsg>(&*msg) : nullptr;
    if (file == nullptr) continue;
    if (const auto* l = std::get_if<protocol::DirListing>(file)) a.listing = *l;
    if (const auto* e = std::get_if<protocol::FileError>(file)) a.error = e->message;
    if (std::holds_alternative<protocol::FileComplete>(*file)) a.complete = true;
    if (const auto* c = std::get_if<protocol::FileChunk>(file)) {
      auto plain = services::file_transfer::bounded_zstd_decompress(c->data, 4 << 20);
      if (plain) a.data.append(plain->begin(), plain->end());
    }
  }
  return a;
}

std::vector<std::string> part_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tarnwick.part")) out.push_back(e.path());
  }
  return out;
}

class FileSafetyTest : public testing::TwoEngineTest {
 public:
  void start_with(const std::function<void(LiveEngineEnv&)>& tweak) {
    host_ = start_named("host", tweak);
    viewer_ = start_named("viewer");
    ASSERT_TRUE(host_ && viewer_);
  }

  ConnectionPtr connection(const base::Uuid& sid) {
    auto s = viewer_->sessions().outbound().get(sid);
    return s ? (*s)->current_connection() : nullptr;
  }

  // Opens a channel-5 stream, sends `requests` and returns what the host sent until its end.
  static base::Task<std::vector<protocol::WireFrame>> talk(ConnectionPtr conn,
                                                           std::vector<WireMessage> requests) {
    std::vector<protocol::WireFrame> out;
    auto s = co_await conn->open_service_stream(protocol::ChannelId::BulkData);
    if (!s) co_return out;
    std::uint64_t seq = 1;
    for (auto& m : requests) {
      if (!co_await s->send_message(m, seq++)) co_return out;
    }
    for (;;) {
      auto f = co_await transport::recv_service_frame(s->recv);
      if (!f) break;
      out.push_back(std::move(*f));
    }
    co_return out;
  }

  Answer ask(const ConnectionPtr& conn, std::vector<WireMessage> requests,
             std::chrono::milliseconds limit = 15s) {
    auto frames = run(talk(conn, std::move(requests)), limit);
    EXPECT_TRUE(frames) << "the host did not answer in time";
    return read_answer(frames ? *frames : std::vector<protocol::WireFrame>{});
  }
};

// ---- a root host acts exactly as its console user

// What the console user itself gets for each probe, from a process that really is that user.
struct Reference {
  int cwd_errno = 0;                // opendir of another process's /proc/<pid>/cwd
  int maps_errno = 0;               // open of its memory map
  int closed_errno = 0;             // opendir of a 0700 folder of root's
  bool kallsyms_addresses = false;  // any non-zero address in /proc/kallsyms
};

// Whether the first symbol of a /proc/kallsyms text shows its address (unprivileged readers see
// zeros in every address).
bool first_address_shown(std::string_view text) {
  const auto addr = text.substr(0, text.find(' '));
  return !addr.empty() && addr.find_first_not_of('0') != std::string_view::npos;
}

// Forks a process that becomes the console user and tries each probe; only system calls after
// the fork, as the test process has other threads.
Reference probe_as_user(pid_t root_pid, const fs::path& closed) {
  const std::string cwd = "/proc/" + std::to_string(root_pid) + "/cwd";
  const std::string maps = "/proc/" + std::to_string(root_pid) + "/maps";
  const std::string folder = closed.string();
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    Reference r;
    const gid_t groups[] = {kGid};
    if (::setgroups(1, groups) != 0 || ::setgid(kGid) != 0 || ::setuid(kUid) != 0) _exit(2);
    const auto try_open = [](const char* p, int flags) {
      const int fd = ::open(p, flags | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      return fd >= 0 ? 0 : errno;
    };
    r.cwd_errno = try_open(cwd.c_str(), O_RDONLY | O_DIRECTORY);
    r.maps_errno = try_open(maps.c_str(), O_RDONLY);
    r.closed_errno = try_open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    char head[64] = {};
    const int k = ::open("/proc/kallsyms", O_RDONLY | O_CLOEXEC);
    if (k >= 0) {
      (void)!::read(k, head, sizeof head - 1);
      ::close(k);
    }
    r.kallsyms_addresses = first_address_shown(head);
    (void)!::write(fds[1], &r, sizeof r);
    _exit(0);
  }
  ::close(fds[1]);
  Reference r;
  const bool got = ::read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(got) << "the reference process could not become the console user";
  return r;
}

TEST_F(FileSafetyTest, ARootHostRefusesWhatItsConsoleUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::chmod(root_.c_str(), 0755);
  const fs::path home = root_ / "account";
  const fs::path closed = root_ / "root-only";
  fs::create_directories(home);
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  write_text(closed / "secret", "root's");
  ASSERT_EQ(::chown(home.c_str(), kUid, kGid), 0);
  const services::UserAccount user{"tw-no-such-user", home.string(), "", kUid, kGid};
  start_with([user](LiveEngineEnv& e) {
    e.file_identity = services::account_file_identity([user] { return std::optional(user); });
  });
  auto conn = connection(connect_session(SessionMode::File));
  ASSERT_TRUE(conn);

  // Another root process (a process's own threads may always read its /proc entries).
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::close(hold[1]);
    char c;
    (void)!::read(hold[0], &c, 1);
    _exit(0);
  }
  ::close(hold[0]);
  struct Reap {
    pid_t pid;
    int fd;
    ~Reap() {
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{sleeper, hold[1]};
  const fs::path proc = fs::path("/proc") / std::to_string(sleeper);
  const Reference ref = probe_as_user(sleeper, closed);
  ASSERT_NE(ref.cwd_errno, 0) << "the console user may read root's /proc here; nothing to show";

  const auto refused_as = [](const Answer& a, int err) {
    return a.error && a.error->find(std::strerror(err)) != std::string::npos;
  };
  const Answer cwd = ask(conn, {list(proc / "cwd")});
  EXPECT_TRUE(refused_as(cwd, ref.cwd_errno)) << cwd.error.value_or("listed");
  const Answer maps = ask(conn, {download(proc / "maps")});
  EXPECT_TRUE(refused_as(maps, ref.maps_errno)) << maps.error.value_or(maps.data.substr(0, 80));
  const Answer folder = ask(conn, {list(closed)});
  EXPECT_TRUE(refused_as(folder, ref.closed_errno)) << folder.error.value_or("listed");
  const Answer inside = ask(conn, {download(closed / "secret")});
  EXPECT_THAT(inside.error.value_or(""), HasSubstr("Permission denied"));
  EXPECT_EQ(inside.data, "");

  const Answer symbols = ask(conn, {download("/proc/kallsyms")});
  ASSERT_TRUE(symbols.complete) << symbols.error.value_or("");
  EXPECT_FALSE(symbols.data.empty());
  EXPECT_EQ(first_address_shown(symbols.data), ref.kallsyms_addresses);
  EXPECT_FALSE(ref.kallsyms_addresses) << "the console user sees kernel addresses here";

  // What the user may read still comes, and the host's own threads are root again afterwards.
  write_text(home / "mine", "hello");
  EXPECT_EQ(ask(conn, {download(home / "mine")}).data, "hello");
  std::ifstream own(closed / "secret");
  std::string text;
  std::getline(own, text);
  EXPECT_EQ(text, "root's");
}

// The kernel lets every thread of a process read that process's own /proc entries (its memory
// map, stack, open files) whatever the thread's file user and capabilities: none of them is served,
// by any name or link, as the console user is refused them.
TEST_F(FileSafetyTest, TheHostsOwnProcEntriesAreRefusedByAnyName) {
  const bool root = ::geteuid() == 0;
  ::chmod(root_.c_str(), 0755);
  const fs::path home = root_ / "account";
  const fs::path closed = root_ / "root-only";
  fs::create_directories(home);
  fs::create_directories(closed);
  ::chmod(closed.c_str(), 0700);
  write_text(closed / "secret", "root's");
  ::chmod((closed / "secret").c_str(), 0644);
  fs::create_symlink("/proc/self/maps", home / "m");
  if (root) {
    ASSERT_EQ(::chown(home.c_str(), kUid, kGid), 0);
    ASSERT_EQ(::lchown((home / "m").c_str(), kUid, kGid), 0);
  }
  const services::UserAccount user{"tw-no-such-user", home.string(), "", kUid, kGid};
  start_with([user, root](LiveEngineEnv& e) {
    if (root) {
      e.file_identity = services::account_file_identity([user] { return std::optional(user); });
    }
  });
  auto conn = connection(connect_session(SessionMode::File));
  ASSERT_TRUE(conn);
  // The host is this process: its pid, a thread of it that is not the first, and a file it holds
  // open in a folder the console user cannot enter.
  const std::string pid = std::to_string(::getpid());
  std::string tid;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    if (e.path().filename() != pid) tid = e.path().filename();
  }
  ASSERT_FALSE(tid.empty());
  const int held = ::open((closed / "secret").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_held{held};
  if (root) {
    const Reference ref = probe_as_user(::getpid(), closed);
    EXPECT_EQ(ref.maps_errno, EACCES) << "the console user reads the host's memory map here";
  }

  const std::vector<fs::path> downloads = {"/proc/self/maps",
                                           "/proc/" + pid + "/maps",
                                           "/proc/thread-self/maps",
                                           "/proc/" + pid + "/task/" + tid + "/maps",
                                           "/proc/" + tid + "/smaps",
                                           "/proc/self/smaps",
                                           "/proc/self/stat",
                                           "/proc/self/environ",
                                           "/proc/self/fd/" + std::to_string(held),
                                           "/proc/self/root" / closed.relative_path() / "secret",
                                           home / "m"};
  for (const auto& p : downloads) {
    const Answer a = ask(conn, {download(p)});
    EXPECT_THAT(a.error.value_or("served"), HasSubstr("Permission denied")) << p;
    EXPECT_EQ(a.data, "") << p;
  }
  for (const fs::path& p : {fs::path("/proc/self/map_files"), fs::path("/proc/self/fd")}) {
    const Answer a = ask(conn, {list(p)});
    EXPECT_THAT(a.error.value_or("listed"), HasSubstr("Permission denied")) << p;
    EXPECT_FALSE(a.listing) << p;
  }
  // What any reader of the process's namespace sees there still comes.
  const Answer mounts = ask(conn, {download("/proc/mounts")});
  EXPECT_TRUE(mounts.complete) << mounts.error.value_or("");
  EXPECT_THAT(mounts.data, HasSubstr(" /proc proc "));
  const Answer names = ask(conn, {list("/proc/self")});
  ASSERT_TRUE(names.listing) << names.error.value_or("");
  EXPECT_FALSE(names.listing->entries.empty());
}

// ---- uploads over a file that is written in place (it has a second name)

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7) % 23);
  return s;
}

// One whole upload on one stream: start, the bytes in chunks of 256 KiB, complete.
std::vector<WireMessage> upload_of(const fs::path& target, const std::string& text) {
  const base::Uuid id = base::Uuid::random_v4();
  std::vector<WireMessage> out;
  out.push_back(
      file_msg(protocol::StartUpload{id, target.string(), text.size(), 0,
                                     base::to_hex(base::blake3(base::as_bytes(text))), false}));
  constexpr std::size_t kChunk = 256 * 1024;
  for (std::size_t at = 0; at < text.size(); at += kChunk) {
    const std::string_view piece = std::string_view(text).substr(at, kChunk);
    out.push_back(file_msg(
        protocol::FileChunk{id, at, false, base::Bytes(piece.begin(), piece.end()), std::nullopt}));
  }
  out.push_back(file_msg(protocol::FileComplete{id, "", 0}));
  return out;
}

bool beside_target(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tarnwick.part") || name.ends_with(".tarnwick.old")) return true;
  }
  return false;
}

// A user's folder `account` holding `shared` (with `text`) under a second name, and a host that
// acts as that user when run as root (as itself otherwise); the file's path.
fs::path start_with_shared_file(FileSafetyTest& test, const fs::path& root, const std::string& text,
                                std::chrono::milliseconds file_slot = 30s) {
  const bool as_root = ::geteuid() == 0;
  ::chmod(root.c_str(), 0755);
  const fs::path home = root / "account";
  fs::create_directories(home);
  const fs::path target = home / "shared";
  write_text(target, text);
  fs::create_hard_link(target, home / "other-name");
  if (as_root) {
    EXPECT_EQ(::chown(home.c_str(), kUid, kGid), 0);
    EXPECT_EQ(::chown(target.c_str(), kUid, kGid), 0);
  }
  const services::UserAccount user{"tw-no-such-user", home.string(), "", kUid, kGid};
  test.start_with([user, as_root, file_slot](LiveEngineEnv& e) {
    if (as_root) {
      e.file_identity = services::account_file_identity([user] { return std::optional(user); });
    }
    e.file_timing.host_file_slot = file_slot;
  });
  return target;
}

// Two viewers send the same file's replacement at once (or one retries while its first copy
// still runs): one is written into the file after the other, never both at once.
TEST_F(FileSafetyTest, TwoViewersReplacingOneFileAtOnceLeaveItWhollyOne) {
  const fs::path target = start_with_shared_file(*this, root_, pattern(1 << 20, 'o'));
  const fs::path home = target.parent_path();
  auto first = connection(connect_session(SessionMode::File));
  auto second = connection(connect_session(SessionMode::File));
  ASSERT_TRUE(first && second);
  const std::string a = pattern(2 << 20, 'A');
  const std::string b = pattern(2 << 20, 'b');
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    Answer from_a;
    std::thread other([&] { from_a = ask(first, upload_of(target, a), 60s); });
    const Answer from_b = ask(second, upload_of(target, b), 60s);
    other.join();
    EXPECT_TRUE(from_a.complete) << from_a.error.value_or("");
    EXPECT_TRUE(from_b.complete) << from_b.error.value_or("");
    const std::string now = read_text(target);
    EXPECT_TRUE(now == a || now == b) << "the file mixes both uploads";
    EXPECT_TRUE(read_text(home / "other-name") == now);
    EXPECT_FALSE(beside_target(home));
  }
}

// A target that would be written into but that its user may not read is refused in answer to
// the start alone, with the text the end of the transfer would have given.
TEST_F(FileSafetyTest, AWriteOnlyTargetIsRefusedBeforeAnyByteIsSent) {
  const bool root = ::geteuid() == 0;
  ::chmod(root_.c_str(), 0755);
  const fs::path home = root_ / "account";
  fs::create_directories(home);
  const fs::path target = home / "write-only";
  write_text(target, "kept");
  fs::create_hard_link(target, home / "other-name");
  ::chmod(target.c_str(), 0200);
  if (root) {
    ASSERT_EQ(::chown(home.c_str(), kUid, kGid), 0);
    ASSERT_EQ(::chown(target.c_str(), kUid, kGid), 0);
  }
  const services::UserAccount user{"tw-no-such-user", home.string(), "", kUid, kGid};
  start_with([user, root](LiveEngineEnv& e) {
    if (root) {
      e.file_identity = services::account_file_identity([user] { return std::optional(user); });
    }
  });
  auto conn = connection(connect_session(SessionMode::File));
  ASSERT_TRUE(conn);
  std::vector<WireMessage> start_only = upload_of(target, "new bytes");
  start_only.resize(1);
  const Answer a = ask(conn, std::move(start_only));
  EXPECT_EQ(a.error.value_or("accepted"),
            "I/O error: open " + target.string() + ": Permission denied");
  EXPECT_FALSE(beside_target(home));
  ::chmod(target.c_str(), 0600);
  EXPECT_EQ(read_text(target), "kept");
}

// ---- nothing that is not a regular file is opened; one session cannot hold the threads

TEST_F(FileSafetyTest, WhatIsNotARegularFileIsRefusedAtOnce) {
  start_pair();
  auto conn = connection(connect_session(SessionMode::File));
  ASSERT_TRUE(conn);
  const fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // More than the host has threads for file work: none of them may wait on what it opened.
  std::vector<fs::path> paths;
  for (int i = 0; i < 4; ++i) {
    for (const char* p : {"/dev/ptmx", "/dev/zero", "/dev/tty", fifo.c_str()})
      paths.emplace_back(p);
  }
  auto all = run(
      [&]() -> base::Task<std::vector<Answer>> {
        std::vector<Answer> out;
        for (const auto& p : paths) {
          // Built outside the co_await: g++ 12 refuses a braced list inside one.
          std::vector<WireMessage> ask_one;
          ask_one.push_back(download(p));
          out.push_back(read_answer(co_await talk(conn, std::move(ask_one))));
        }
        co_return out;
      }(),
      20s);
  ASSERT_TRUE(all);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Answer& a = (*all)[i];
    const bool refused = a.error && (a.error->starts_with("invalid path: not a regular file: ") ||
                                     a.error->find("No such device") != std::string::npos);
    EXPECT_TRUE(refused) << paths[i] << ": " << a.error.value_or("downloaded");
  }
  // The same as upload targets: refused before any temporary file is made.
  const auto up =
      file_msg(protocol::StartUpload{base::Uuid::random_v4(), fifo.string(), 1, 0, "", false});
  EXPECT_EQ(ask(conn, {up}).error.value_or(""),
            "invalid path: not a regular file: " + fifo.string());
  EXPECT_THAT(part_files(root_), ::testing::IsEmpty());
  // The host still answers at once, and a new viewer gets in.
  EXPECT_TRUE(ask(conn, {list(root_)}, 5s).listing);
  EXPECT_FALSE(connect_session(SessionMode::File).is_nil());
}

// Acts as the process, but the next `to_stop` operations wait until the gate opens: a disk that
// does not answer, for whichever request comes first.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  int to_stop = 0;
  int stopped = 0;
  bool open = false;
};

base::Task<void> count_listing(ConnectionPtr conn, fs::path dir,
                               std::shared_ptr<std::atomic<std::size_t>> listed) {
  std::vector<WireMessage> ask_one;  // not a braced list in the co_await: g++ 12 refuses it
  ask_one.push_back(list(dir));
  auto frames = co_await FileSafetyTest::talk(std::move(conn), std::move(ask_one));
  if (read_answer(frames).listing) ++*listed;
}

class StuckDisk final : public services::FileAccessIdentity {
 public:
  explicit StuckDisk(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  services::ServiceResult<void> run(
      const std::function<void(const services::UserFolders&)>& work) const override {
    {
      std::unique_lock lock(gate_->mutex);
      if (gate_->to_stop > 0) {
        --gate_->to_stop;
        ++gate_->stopped;
        gate_->cv.notify_all();
        gate_->cv.wait(lock, [&] { return gate_->open; });
      }
    }
    return services::process_file_identity()->run(work);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

TEST_F(FileSafetyTest, OneSessionsStuckFileWorkLeavesOthersTheirs) {
  auto gate = std::make_shared<Gate>();
  start_with([gate](LiveEngineEnv& e) {
    e.file_identity = std::make_shared<StuckDisk>(gate);
    e.file_timing.host_file_slot = 1s;
  });
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
      gate->cv.notify_all();
    }
  } release{gate};
  auto stuck = connection(connect_session(SessionMode::File));
  ASSERT_TRUE(stuck);
  {
    std::lock_guard lock(gate->mutex);
    gate->to_stop = static_cast<int>(live::kFileJobsPerSession);
  }
  // The session's first requests hold its file threads; its next one is told so, not left
  // waiting.
  auto listed_late = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < live::kFileJobsPerSession; ++i) {
    boost::asio::co_spawn(pool_, count_listing(stuck, root_, listed_late), boost::asio::detached);
  }
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->cv.wait_for(
        lock, 10s, [&] { return gate->stopped == static_cast<int>(live::kFileJobsPerSession); }));
  }
  EXPECT_THAT(ask(stuck, {list(root_)}).error.value_or("listed"),
              StartsWith("I/O error: this session's other file requests hold all of its file "
                         "threads"));

  // Another session is served at once, and new viewers get in.
  auto other = connection(connect_session(SessionMode::File));
  ASSERT_TRUE(other);
  const Answer listed = ask(other, {list(root_)}, 5s);
  EXPECT_TRUE(listed.listing) << listed.error.value_or("");

  // Once the disk answers, so does the stuck session.
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->cv.notify_all();
  }
  EXPECT_TRUE(eventually([&] { return listed_late->load() == live::kFileJobsPerSession; }));
}

// Every session holds its whole share of the file threads, and together they hold all of them:
// a request of another session is refused once its wait is over, not queued behind them.
TEST_F(FileSafetyTest, ARequestFindingEveryFileThreadHeldIsRefusedInTime) {
  auto gate = std::make_shared<Gate>();
  start_with([gate](LiveEngineEnv& e) {
    e.file_identity = std::make_shared<StuckDisk>(gate);
    e.file_timing.host_file_slot = 1s;
  });
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
      gate->cv.notify_all();
    }
  } release{gate};
  {
    std::lock_guard lock(gate->mutex);
    gate->to_stop = static_cast<int>(live::kFileThreads);
  }
  auto listed_late = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t s = 0; s < live::kFileThreads / live::kFileJobsPerSession; ++s) {
    auto conn = connection(connect_session(SessionMode::File));
    ASSERT_TRUE(conn);
    for (std::size_t i = 0; i < live::kFileJobsPerSession; ++i) {
      boost::asio::co_spawn(pool_, count_listing(conn, root_, listed_late), boost::asio::detached);
    }
  }
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->cv.wait_for(
        lock, 10s, [&] { return gate->stopped == static_cast<int>(live::kFileThreads); }));
  }
  auto other = connection(connect_session(SessionMode::File));
  ASSERT_TRUE(other);
  EXPECT_THAT(ask(other, {list(root_)}).error.value_or("listed"),
              StartsWith("I/O error: other sessions' file requests hold all of the host's file "
                         "threads"));
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->cv.notify_all();
  }
  EXPECT_TRUE(eventually([&] { return listed_late->load() == live::kFileThreads; }));
  EXPECT_TRUE(ask(other, {list(root_)}, 5s).listing);
}

// An upload that ends while its session's other requests hold all of its file threads: its abort
// waits for one of them like any file work (the stream's end is not held up past the wait), and
// is done once one frees up.
TEST_F(FileSafetyTest, AnUploadsAbortWaitsForOneOfItsSessionsThreads) {
  auto gate = std::make_shared<Gate>();
  start_with([gate](LiveEngineEnv& e) {
    e.file_identity = std::make_shared<StuckDisk>(gate);
    e.file_timing.host_file_slot = 1s;
  });
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() {
      std::lock_guard lock(gate->mutex);
      gate->open = true;
      gate->cv.notify_all();
    }
  } release{gate};
  auto conn = connection(connect_session(SessionMode::File));
  ASSERT_TRUE(conn);
  const auto& files = host_->file_service;
  std::optional<transport::ServiceStream> stream;
  auto opened = run(
      [&]() -> base::Task<bool> {
        auto s = co_await conn->open_service_stream(protocol::ChannelId::BulkData);
        if (!s) co_return false;
        stream.emplace(std::move(*s));
        const WireMessage start = file_msg(protocol::StartUpload{
            base::Uuid::random_v4(), (root_ / "up").string(), 10, 0, "", false});
        co_return static_cast<bool>(co_await stream->send_message(start, 1));
      }(),
      10s);
  ASSERT_TRUE(opened && *opened);
  ASSERT_TRUE(eventually([&] { return files->active_uploads() == 1; }));
  ASSERT_EQ(part_files(root_).size(), 1u);

  // The session's two threads are held.
  {
    std::lock_guard lock(gate->mutex);
    gate->to_stop = static_cast<int>(live::kFileJobsPerSession);
  }
  auto listed_late = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < live::kFileJobsPerSession; ++i) {
    boost::asio::co_spawn(pool_, count_listing(conn, root_, listed_late), boost::asio::detached);
  }
  {
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->cv.wait_for(
        lock, 10s, [&] { return gate->stopped == static_cast<int>(live::kFileJobsPerSession); }));
  }
  // The viewer goes without completing: the stream ends once the abort's wait is over.
  auto ended = run(
      [&]() -> base::Task<bool> {
        (void)stream->send.finish();
        while (co_await transport::recv_service_frame(stream->recv)) {
        }
        co_return true;
      }(),
      10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(files->active_uploads(), 1u) << "the abort ran without a thread of its session's";
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
    gate->cv.notify_all();
  }
  EXPECT_TRUE(eventually([&] { return files->active_uploads() == 0; }));
  // The upload leaves the list before its part file goes, which its own thread then removes.
  EXPECT_TRUE(eventually([&] { return part_files(root_).empty(); })) << part_files(root_).size();
  EXPECT_TRUE(eventually([&] { return listed_late->load() == live::kFileJobsPerSession; }));
}

base::Task<void> count_upload(ConnectionPtr conn, std::vector<WireMessage> upload,
                              std::shared_ptr<std::atomic<std::size_t>> completed) {
  auto frames = co_await FileSafetyTest::talk(std::move(conn), std::move(upload));
  if (read_answer(frames).complete) ++*completed;
}

// Uploads waiting for the turn of a file that another program writes into (here the test,
// holding the lock such programs take on it) hold none of the host's file threads: more of them
// than there are threads wait at once while every session's other requests are still served, and
// once the file is free they all complete, one after the other.
TEST_F(FileSafetyTest, UploadsWaitingForABusyFileHoldNoFileThread) {
  const fs::path target = start_with_shared_file(*this, root_, pattern(64 << 10, 'o'), 1s);
  const fs::path home = target.parent_path();
  const int held = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);

  constexpr std::size_t kSessions = live::kFileThreads / live::kFileJobsPerSession + 1;
  std::vector<ConnectionPtr> sessions;
  std::vector<std::string> texts;
  auto completed = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t s = 0; s < kSessions; ++s) {
    sessions.push_back(connection(connect_session(SessionMode::File)));
    ASSERT_TRUE(sessions.back());
    for (std::size_t i = 0; i < live::kFileJobsPerSession; ++i) {
      texts.push_back(pattern(64 << 10, static_cast<char>('A' + texts.size())));
      boost::asio::co_spawn(
          pool_, count_upload(sessions.back(), upload_of(target, texts.back()), completed),
          boost::asio::detached);
    }
  }
  // Every upload has all its bytes and waits for the file.
  ASSERT_TRUE(eventually([&] {
    std::size_t full = 0;
    for (const auto& p : part_files(home)) {
      std::error_code ec;
      full += fs::file_size(p, ec) == (64u << 10) ? 1 : 0;
    }
    return full == texts.size();
  }));
  for (const ConnectionPtr& conn : sessions) {
    const Answer listed = ask(conn, {list(home)}, 5s);
    EXPECT_TRUE(listed.listing) << listed.error.value_or("");
  }
  EXPECT_EQ(completed->load(), 0u);
  EXPECT_TRUE(read_text(target) == pattern(64 << 10, 'o'));

  ::close(held);
  EXPECT_TRUE(eventually([&] { return completed->load() == texts.size(); }, 60s));
  const std::string now = read_text(target);
  EXPECT_TRUE(std::find(texts.begin(), texts.end(), now) != texts.end()) << "the file is mixed";
  EXPECT_TRUE(read_text(home / "other-name") == now);
  EXPECT_FALSE(beside_target(home));
}

struct Outcomes {
  std::mutex mutex;
  std::vector<std::string> said;  // "complete" or the error
};

base::Task<void> note_upload(ConnectionPtr conn, std::vector<WireMessage> upload,
                             std::shared_ptr<Outcomes> outcomes) {
  auto frames = co_await FileSafetyTest::talk(std::move(conn), std::move(upload));
  const Answer a = read_answer(frames);
  std::lock_guard lock(outcomes->mutex);
  outcomes->said.push_back(a.complete ? "complete" : a.error.value_or("no answer"));
}

// A viewer that starts a hundred uploads of one busy file at once: those the session takes wait
// without starving it (its listing is still answered), and all complete once the file is free.
TEST_F(FileSafetyTest, AHundredWaitsOfOneViewerLeaveItsSessionServed) {
  const fs::path target = start_with_shared_file(*this, root_, pattern(4 << 10, 'o'), 1s);
  const fs::path home = target.parent_path();
  const int held = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
  auto conn = connection(connect_session(SessionMode::File));
  ASSERT_TRUE(conn);
  constexpr std::size_t kUploads = 100;
  auto outcomes = std::make_shared<Outcomes>();
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kUploads; ++i) {
    texts.push_back(pattern(4 << 10, static_cast<char>('A' + i % 50)));
    boost::asio::co_spawn(pool_, note_upload(conn, upload_of(target, texts.back()), outcomes),
                          boost::asio::detached);
  }
  // Every upload has all its bytes and waits for the file, or was refused at its start.
  const auto waiting = [&] {
    std::size_t full = 0;
    for (const auto& p : part_files(home)) {
      std::error_code ec;
      full += fs::file_size(p, ec) == (4u << 10) ? 1 : 0;
    }
    return full;
  };
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(outcomes->mutex);
    return waiting() + outcomes->said.size() == kUploads;
  }));
  const std::size_t waited = waiting();
  EXPECT_GE(waited, live::kFileJobsPerSession);
  for (int i = 0; i < 5; ++i) {
    const Answer listed = ask(conn, {list(home)}, 5s);
    EXPECT_TRUE(listed.listing) << listed.error.value_or("");
  }
  // Still waiting, each of them: none refused for the session's threads being busy.
  std::this_thread::sleep_for(2s);
  {
    std::lock_guard lock(outcomes->mutex);
    EXPECT_EQ(outcomes->said.size(), kUploads - waited);
    for (const std::string& said : outcomes->said) EXPECT_NE(said, "complete");
  }
  ::close(held);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(outcomes->mutex);
        return outcomes->said.size() == kUploads;
      },
      60s));
  std::lock_guard lock2(outcomes->mutex);
  EXPECT_EQ(std::count(outcomes->said.begin(), outcomes->said.end(), "complete"),
            static_cast<std::ptrdiff_t>(waited))
      << ::testing::PrintToString(outcomes->said);
  const std::string now = read_text(target);
  EXPECT_TRUE(std::find(texts.begin(), texts.end(), now) != texts.end()) << "the file is mixed";
  EXPECT_FALSE(beside_target(home));
}

}  // namespace
}  // namespace file_safety_test
}  // namespace tarnwick::engine
