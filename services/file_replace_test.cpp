// What an upload leaves of the file it replaces, names the temporary file can take, listings of
// names that are not UTF-8, and the memory that copies of files without a length may hold.
// Uploads that run out of room or fail midway: a root host acting as its console user writes as
// that user (its quota and the blocks a file system keeps for root count), and an upload that is
// copied into the file it replaces (another owner, more than one name, a resumed upload) leaves
// that file's bytes exactly as they were whatever step fails, the process's stop included. The
// small file systems are mounted in a private mount namespace of the test's own; where none can be
// made the test is skipped.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/hex.hpp"
#include "services/file_transfer.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::services::replace_test {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;
namespace fs = std::filesystem;

constexpr uid_t kUid = 54321;
constexpr gid_t kGid = 54322;

std::string hex_blake3(std::string_view text) {
  return base::to_hex(base::blake3(base::as_bytes(text)));
}

std::vector<std::string> part_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().ends_with(".tarnwick.part")) out.push_back(e.path());
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The service as a host would run it here: under root, acting as a console user (who owns the
// test folder); otherwise as the process itself.
class FileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "files";
    fs::create_directories(dir_);
    if (::geteuid() == 0) {
      ::chmod(tmp_.path().c_str(), 0755);
      ASSERT_EQ(::chown(dir_.c_str(), kUid, kGid), 0);
      const UserAccount user{"tw-no-such-user", dir_.string(), "", kUid, kGid};
      service_ = std::make_unique<FileTransferService>(
          std::make_shared<BandwidthYieldPacer>(),
          account_file_identity([user] { return std::optional(user); }));
    } else {
      service_ = std::make_unique<FileTransferService>(std::make_shared<BandwidthYieldPacer>(),
                                                       process_file_identity());
    }
  }

  // A file of the acting user's own, with `mode`.
  fs::path own_file(const std::string& name, const std::string& text, mode_t mode) {
    const fs::path p = dir_ / name;
    write_text(p, text);
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(p.c_str(), kUid, kGid), 0);
    }
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  ServiceResult<protocol::FileComplete> upload(const std::string& path, std::string_view text,
                                               std::uint64_t announced = UINT64_MAX) {
    const base::Uuid id = base::Uuid::random_v4();
    TW_TRY(service_->begin_upload(id, path, announced == UINT64_MAX ? text.size() : announced, 0,
                                  hex_blake3(text)));
    TW_TRY(service_->apply_chunk(id, 0, base::as_bytes(text)));
    return service_->finish_upload(id);
  }

  TempDir tmp_;
  fs::path dir_;
  std::unique_ptr<FileTransferService> service_;
};

TEST_F(FileReplaceTest, AnUploadKeepsThePermissionsOfTheFileItReplaces) {
  for (const mode_t mode : {0600, 0750, 0640, 0755}) {
    const fs::path p = own_file("f", "old", mode);
    ASSERT_TRUE(upload(p.string(), "new content")) << std::oct << mode;
    EXPECT_EQ(read_text(p), "new content");
    EXPECT_EQ(mode_of(p), mode) << std::oct << mode;
  }
  // A new file takes the usual 0666 less the umask.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ASSERT_TRUE(upload((dir_ / "fresh").string(), "x"));
  EXPECT_EQ(mode_of(dir_ / "fresh"), 0666 & ~mask);
}

TEST_F(FileReplaceTest, TheTemporaryFileIsNeverWiderThanItsFinalFile) {
  const fs::path p = own_file("secret.txt", "old", 0600);
  const base::Uuid id = base::Uuid::random_v4();
  ASSERT_TRUE(service_->begin_upload(id, p.string(), 3, 0, ""));
  const auto parts = part_files(dir_);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(mode_of(parts[0]) & 077, 0u) << std::oct << mode_of(parts[0]);
  service_->abort_upload(id);
}

TEST_F(FileReplaceTest, WhatCannotBeWrittenOrIsNoPlainFileIsRefusedAndKept) {
  const fs::path read_only = own_file("ro", "keep", 0444);
  const fs::path target = own_file("target", "pointed at", 0600);
  const fs::path link = dir_ / "link";
  fs::create_symlink(target, link);
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(link.c_str(), kUid, kGid), 0);
    ASSERT_EQ(::chown(fifo.c_str(), kUid, kGid), 0);
  }
  const std::pair<fs::path, std::string> cases[] = {
      {read_only, "I/O error: write " + read_only.string() + ": Permission denied"},
      {link, "invalid path: path is a symbolic link: " + link.string()},
      {fifo, "invalid path: not a regular file: " + fifo.string()},
  };
  for (const auto& [path, text] : cases) {
    auto r = upload(path.string(), "new");
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), text);
  }
  EXPECT_EQ(read_text(read_only), "keep");
  EXPECT_EQ(mode_of(read_only), 0444u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(target), "pointed at");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_THAT(part_files(dir_), ::testing::IsEmpty());
}

// A target that will be written into (here: with a second name) but that its user may not read
// is refused at the start, before any byte is sent, with the text the end would give.
TEST_F(FileReplaceTest, AWriteOnlyTargetWrittenInPlaceIsRefusedAtTheStart) {
  const fs::path p = own_file("write-only", "kept", 0200);
  fs::create_hard_link(p, dir_ / "second-name");
  const auto r = service_->begin_upload(base::Uuid::random_v4(), p.string(), 3, 0, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: open " + p.string() + ": Permission denied");
  EXPECT_EQ(service_->active_uploads(), 0u);
  EXPECT_THAT(part_files(dir_), ::testing::IsEmpty());
  ::chmod(p.c_str(), 0600);
  EXPECT_EQ(read_text(p), "kept");
}

// What is opened is judged, not what its path says once followed: /proc's links are refused as
// such, whatever they point at. A resumed upload of a file that is not there makes no folders.
// A late abort of a resumed ".tarnwick.part" leaves a newer file at that name alone.
TEST_F(FileReplaceTest, WorkByPathTouchesOnlyWhatTheUploadOwns) {
  auto fd0 = service_->open_download("/proc/self/fd/0", 0);
  ASSERT_FALSE(fd0);
  EXPECT_THAT(fd0.error().message(), ::testing::HasSubstr("Permission denied"));

  const fs::path deep = dir_ / "new" / "deeper" / "file";
  const auto resumed = service_->begin_upload(base::Uuid::random_v4(), deep.string(), 9, 4, "");
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message(),
            "I/O error: open " + deep.string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "new"));

  const fs::path part = own_file("f.tarnwick.part", "abcdef", 0600);
  const base::Uuid id = base::Uuid::random_v4();
  ASSERT_TRUE(service_->begin_upload(id, part.string(), 9, 3, ""));
  const fs::path newer = own_file("newer", "a newer upload's", 0600);
  fs::rename(newer, part);
  service_->abort_upload(id);
  EXPECT_EQ(read_text(part), "a newer upload's");
}

// Acts as the process while `present`, and refuses afterwards, as an identity that can no longer
// be entered does.
class GoneIdentity final : public FileAccessIdentity {
 public:
  explicit GoneIdentity(std::shared_ptr<std::atomic<bool>> present) : present_(std::move(present)) {}
  ServiceResult<void> run(const std::function<void(const UserFolders&)>& work) const override {
    if (!*present_) {
      return std::unexpected(ServiceError::io(std::make_error_code(std::errc::permission_denied),
                                              "nobody to act for"));
    }
    return process_file_identity()->run(work);
  }

 private:
  std::shared_ptr<std::atomic<bool>> present_;
};

// With nobody to act for any more, an upload's abort closes its files and removes nothing: the
// process's own rights are never used for a viewer.
TEST(FileReplaceIdentity, WithNobodyToActForAnAbortRemovesNothing) {
  TempDir tmp;
  auto present = std::make_shared<std::atomic<bool>>(true);
  FileTransferService service(std::make_shared<BandwidthYieldPacer>(),
                              std::make_shared<GoneIdentity>(present));
  const base::Uuid id = base::Uuid::random_v4();
  ASSERT_TRUE(service.begin_upload(id, (tmp.path() / "f").string(), 3, 0, ""));
  ASSERT_EQ(part_files(tmp.path()).size(), 1u);
  *present = false;
  service.abort_upload(id);
  EXPECT_EQ(service.active_uploads(), 0u);
  EXPECT_EQ(part_files(tmp.path()).size(), 1u);
}

TEST_F(FileReplaceTest, AHardLinkedFileIsWrittenInPlaceAndStaysLinked) {
  const fs::path p = own_file("a", "old", 0640);
  fs::create_hard_link(p, dir_ / "b");
  ASSERT_TRUE(upload(p.string(), "both names see this"));
  EXPECT_EQ(read_text(dir_ / "b"), "both names see this");
  EXPECT_EQ(fs::hard_link_count(p), 2u);
  EXPECT_EQ(mode_of(p), 0640u);
  EXPECT_THAT(part_files(dir_), ::testing::IsEmpty());
}

TEST_F(FileReplaceTest, UnderRootAFileOfAnotherOwnerKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Someone else's file that the console user may write through its group.
  const fs::path p = dir_ / "shared";
  write_text(p, "old");
  ASSERT_EQ(::chown(p.c_str(), 4242, kGid), 0);
  ASSERT_EQ(::chmod(p.c_str(), 0664), 0);
  ASSERT_TRUE(upload(p.string(), "group edit"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, kGid);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(read_text(p), "group edit");
  // Root's own file stays out of reach, whatever its mode says of root.
  const fs::path roots = dir_ / "roots";
  write_text(roots, "root's");
  ::chmod(roots.c_str(), 0644);
  EXPECT_FALSE(upload(roots.string(), "x"));
  EXPECT_EQ(read_text(roots), "root's");
}

TEST_F(FileReplaceTest, FailedUploadsLeaveTheTargetAsItWas) {
  const fs::path p = own_file("kept", "original", 0600);
  const auto short_upload = upload(p.string(), "abc", 10);
  ASSERT_FALSE(short_upload);
  EXPECT_EQ(short_upload.error().message(), "transfer offset mismatch: expected 10, got 3");
  const base::Uuid id = base::Uuid::random_v4();
  ASSERT_TRUE(service_->begin_upload(id, p.string(), 0, 0, std::string(64, 'a')));
  ASSERT_TRUE(service_->apply_chunk(id, 0, base::as_bytes("abc")));
  EXPECT_EQ(service_->finish_upload(id).error().kind(), ServiceError::Kind::checksum_mismatch);
  const base::Uuid cut = base::Uuid::random_v4();
  ASSERT_TRUE(service_->begin_upload(cut, p.string(), 0, 0, ""));
  ASSERT_TRUE(service_->apply_chunk(cut, 0, base::as_bytes("half")));
  service_->abort_upload(cut);
  EXPECT_EQ(read_text(p), "original");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_THAT(part_files(dir_), ::testing::IsEmpty());
}

// Its folder moved away (another in its place), or its target replaced, while the upload runs:
// the upload is refused, what the names hold now is left alone, and the temporary file goes from
// wherever its folder now is.
TEST_F(FileReplaceTest, WhatChangesUnderAnUploadIsLeftAloneAndNoPartFileStays) {
  const auto own_dir = [&](const fs::path& p) {
    fs::create_directories(p);
    if (::geteuid() == 0) {
      EXPECT_EQ(::chown(p.c_str(), kUid, kGid), 0);
    }
  };
  const fs::path folder = dir_ / "folder";
  const fs::path moved = dir_ / "moved";
  struct Case {
    std::string name;
    std::function<void()> change;
    fs::path original;  // where the file the upload meant to replace is now
  };
  const std::vector<Case> cases{
      {"folder swapped",
       [&] {
         fs::rename(folder, moved);
         own_dir(folder);
       },
       moved / "t"},
      {"target swapped",
       [&] {
         write_text(folder / "theirs", "someone else's");
         fs::rename(folder / "t", moved / "t");
         fs::rename(folder / "theirs", folder / "t");
       },
       moved / "t"},
  };
  for (const bool linked : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (linked ? ", hard-linked" : ""));
      own_dir(folder);
      own_dir(moved);
      const fs::path t = own_file("folder/t", "original", 0640);
      if (linked) fs::create_hard_link(t, dir_ / "second-name");
      const base::Uuid id = base::Uuid::random_v4();
      ASSERT_TRUE(service_->begin_upload(id, t.string(), 9, 0, hex_blake3("new bytes")));
      ASSERT_TRUE(service_->apply_chunk(id, 0, base::as_bytes("new bytes")));
      c.change();
      auto r = service_->finish_upload(id);
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), ::testing::HasSubstr("changed during the transfer"));
      EXPECT_EQ(read_text(c.original), "original");
      if (linked) {
        EXPECT_EQ(read_text(dir_ / "second-name"), "original");
      }
      if (c.name == "target swapped") {
        EXPECT_EQ(read_text(folder / "t"), "someone else's");
      }
      EXPECT_THAT(part_files(dir_), ::testing::IsEmpty());
      fs::remove_all(folder);
      fs::remove_all(moved);
      fs::remove(dir_ / "second-name");
    }
  }
}

// A link planted at the temporary file's predictable name is never followed, and is told as the
// link it is (not as a refusal of /proc's links).
TEST_F(FileReplaceTest, ALinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path aim = own_file("aim", "untouched", 0600);
  const base::Uuid id = base::Uuid::random_v4();
  const fs::path planted = dir_ / (".t." + id.to_string().substr(0, 8) + ".tarnwick.part");
  fs::create_symlink(aim, planted);
  auto r = service_->begin_upload(id, (dir_ / "t").string(), 1, 0, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "I/O error: create " + planted.string() + ": Too many levels of symbolic links");
  EXPECT_EQ(read_text(aim), "untouched");
  EXPECT_TRUE(fs::is_symlink(planted));
}

TEST_F(FileReplaceTest, LongNamesUploadAndFolderPathsAreRefusedFirst) {
  for (const std::size_t length : {232u, 240u, 255u}) {
    const std::string name(length, 'n');
    ASSERT_TRUE(upload((dir_ / name).string(), "long")) << length;
    EXPECT_EQ(read_text(dir_ / name), "long");
  }
  // Cut at a character, never inside one.
  std::string wide;
  while (wide.size() + 3 <= 255) wide += "\xE2\x82\xAC";
  ASSERT_TRUE(upload((dir_ / wide).string(), "euros"));
  EXPECT_EQ(read_text(dir_ / wide), "euros");

  const std::string folder = (dir_ / "new-folder").string() + "/";
  auto r = upload(folder, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid path: path names no file: " + folder);
  EXPECT_THAT(part_files(dir_), ::testing::IsEmpty());

  // Relative paths land in the acting user's home.
  ASSERT_TRUE(upload("relative.txt", "home")) << "home is " << dir_;
  const fs::path home = ::geteuid() == 0 ? dir_ : fs::path(std::getenv("HOME"));
  EXPECT_EQ(read_text(home / "relative.txt"), "home");
  if (::geteuid() != 0) fs::remove(home / "relative.txt");
}

TEST_F(FileReplaceTest, NamesThatAreNotUtf8AreListedAsNotTransferable) {
  const std::string bad = "caf\xE9";
  write_text(dir_ / bad, "x");
  write_text(dir_ / "plain", "y");
  auto listed = service_->list_dir(dir_.string());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& e : *listed) {
    if (e.name == "plain") {
      EXPECT_FALSE(e.transferable);
    } else {
      EXPECT_EQ(e.name, "caf\xEF\xBF\xBD");
      EXPECT_EQ(e.transferable, std::optional(false));
    }
  }
}

TEST(FileUnsizedReads, CopiesOfFilesWithoutALengthCountAgainstTheirBudgets) {
  FileTransferService service(std::make_shared<BandwidthYieldPacer>(), process_file_identity());
  // /proc/self/status lists 0 bytes and holds far less than a read piece.
  auto tiny = std::make_shared<ReadBudget>(1000);
  auto refused = service.open_download("/proc/self/status", 0, tiny);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              ::testing::HasSubstr("tells no size, and the copies of such files being downloaded "
                                   "already hold what the host allows"));
  EXPECT_EQ(tiny->held(), 0u);
  EXPECT_EQ(service.unsized_bytes_held(), 0u);

  auto session = std::make_shared<ReadBudget>(1 << 20);
  {
    auto reader = service.open_download("/proc/self/status", 0, session);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_GT(session->held(), 0u);
    EXPECT_EQ(session->held(), reader->announced_size());
    EXPECT_EQ(service.unsized_bytes_held(), reader->announced_size());
  }
  EXPECT_EQ(session->held(), 0u);
  EXPECT_EQ(service.unsized_bytes_held(), 0u);
}

// ---- room and failures midway

using ::testing::HasSubstr;

// The upload's own files (".part", and the ".old" copy of what an in-place copy overwrites).
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".tarnwick.part") || name.ends_with(".tarnwick.old")) out.push_back(name);
  }
  return out;
}

// Bytes a user that is not root may still write there, once what was freed is committed.
std::uint64_t user_room(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return 0;
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

struct Inode {
  dev_t dev = 0;
  ino_t ino = 0;
  nlink_t links = 0;
  uid_t uid = 0;
  bool operator==(const Inode&) const = default;
};

Inode inode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_nlink, st.st_uid};
}

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7) % 23);
  return s;
}

class FileSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      GTEST_SKIP() << "mounts cannot be made private: " << std::strerror(errno);
    }
    ::chmod(tmp_.path().c_str(), 0755);
    const UserAccount user{"tw-no-such-user", tmp_.path().string(), "", kUid, kGid};
    service_ = std::make_unique<FileTransferService>(
        std::make_shared<BandwidthYieldPacer>(),
        account_file_identity([user] { return std::optional(user); }));
  }
  void TearDown() override {
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }

  // A tmpfs of `bytes` owned by the user; nullopt (and the reason in `why_`) when it cannot be
  // made.
  std::optional<fs::path> tmpfs(const std::string& name, std::uint64_t bytes) {
    const fs::path at = tmp_.path() / name;
    fs::create_directories(at);
    const std::string options = fmt::format("size={},uid={},gid={},mode=0755", bytes, kUid, kGid);
    if (::mount("tw-space", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = fmt::format("tmpfs: {}", std::strerror(errno));
      return std::nullopt;
    }
    mounts_.push_back(at);
    return at;
  }

  // An ext4 image of `mib` MiB keeping `reserved` percent for root, loop-mounted and owned by the
  // user; nullopt when it cannot be made (no mkfs.ext4, no loop devices).
  std::optional<fs::path> ext4(const std::string& name, int mib, int reserved) {
    const fs::path image = tmp_.path() / (name + ".img");
    const fs::path at = tmp_.path() / name;
    fs::create_directories(at);
    const std::string make = fmt::format(
        "/usr/sbin/mkfs.ext4 -q -F -m {} -E root_owner={}:{} {} {}M >/dev/null 2>&1", reserved,
        kUid, kGid, image.string(), mib);
    const std::string mount =
        fmt::format("/usr/bin/mount -o loop {} {} >/dev/null 2>&1", image.string(), at.string());
    if (std::system(make.c_str()) != 0) {
      why_ = "mkfs.ext4 failed";
      return std::nullopt;
    }
    if (std::system(mount.c_str()) != 0) {
      why_ = "no loop device to mount an image";
      return std::nullopt;
    }
    mounts_.push_back(at);
    return at;
  }

  // A file of the user's own holding `text`, with a second name beside it.
  fs::path linked_file(const fs::path& dir, const std::string& text) {
    const fs::path p = dir / "linked";
    write_text(p, text);
    EXPECT_EQ(::chown(p.c_str(), kUid, kGid), 0);
    fs::create_hard_link(p, dir / "other-name");
    return p;
  }

  // Root's file that everybody may write.
  fs::path roots_file(const fs::path& dir, const std::string& text) {
    const fs::path p = dir / "roots";
    write_text(p, text);
    EXPECT_EQ(::chmod(p.c_str(), 0666), 0);
    return p;
  }

  // begin_upload and the whole of `text` as one chunk; the upload's id.
  ServiceResult<base::Uuid> send(const fs::path& path, std::string_view text,
                                 std::uint64_t resume = 0, std::string_view whole_digest = "") {
    const base::Uuid id = base::Uuid::random_v4();
    TW_TRY(service_->begin_upload(id, path.string(), resume + text.size(), resume, whole_digest));
    TW_TRY(service_->apply_chunk(id, resume, base::as_bytes(text)));
    return id;
  }

  ServiceResult<protocol::FileComplete> upload(const fs::path& path, std::string_view text) {
    TW_TRY_ASSIGN(const base::Uuid id, send(path, text, 0, hex_blake3(text)));
    return service_->finish_upload(id);
  }

  TempDir tmp_;
  std::vector<fs::path> mounts_;
  std::string why_;
  std::unique_ptr<FileTransferService> service_;
};

TEST_F(FileSpaceTest, AnInPlaceUploadThatFindsNoRoomLeavesItsTargetAsItWas) {
  const auto small_tmpfs = tmpfs("tmpfs", 4 << 20);
  if (!small_tmpfs) GTEST_SKIP() << why_;
  // Some of the ext4 is kept for root: the room that counts is the user's.
  const auto small_ext4 = ext4("ext4", 16, 20);
  std::vector<fs::path> places{*small_tmpfs};
  if (small_ext4) places.push_back(*small_ext4);
  const std::string old = pattern(100 * 1024, 'a');
  for (const fs::path& dir : places) {
    for (const bool linked : {true, false}) {
      SCOPED_TRACE(dir.string() + (linked ? ": hard-linked" : ": root's file"));
      const fs::path target = linked ? linked_file(dir, old) : roots_file(dir, old);
      const Inode before = inode_of(target);
      const std::uint64_t room = user_room(dir);
      // The upload itself fits; the same again inside the target does not.
      const std::string big = pattern(static_cast<std::size_t>(room * 6 / 10) & ~4095u, 'N');
      auto r = upload(target, big);
      ASSERT_FALSE(r) << "uploaded " << big.size() << " of " << room;
      EXPECT_THAT(r.error().message(), HasSubstr("No space left on device"));
      EXPECT_TRUE(read_text(target) == old) << "the target was changed";
      EXPECT_EQ(inode_of(target), before);
      if (linked) {
        EXPECT_TRUE(read_text(dir / "other-name") == old);
      }
      EXPECT_THAT(leftovers(dir), ::testing::IsEmpty());
      // Nothing of the attempt keeps any room.
      EXPECT_NEAR(static_cast<double>(user_room(dir)), static_cast<double>(room), 64 * 1024.0);

      // With room, the same file takes the new bytes in place.
      const std::string fits = pattern(150 * 1024, 'f');
      ASSERT_TRUE(upload(target, fits));
      EXPECT_TRUE(read_text(target) == fits);
      EXPECT_EQ(inode_of(target), before);
      fs::remove(target);
      fs::remove(dir / "other-name");
    }
  }
  if (!small_ext4) GTEST_SKIP() << "tmpfs only: " << why_;
}

TEST_F(FileSpaceTest, AnUploadBeyondWhatTheUserMayWriteEndsNoSpaceLeft) {
  const auto dir = ext4("half-kept", 32, 50);
  if (!dir) GTEST_SKIP() << why_;
  const std::uint64_t room = user_room(*dir);
  struct statvfs v {};
  ASSERT_EQ(::statvfs(dir->c_str(), &v), 0);
  const std::uint64_t roots_room = static_cast<std::uint64_t>(v.f_bfree) * v.f_frsize;
  ASSERT_GT(roots_room, room + (4 << 20));
  // More than the user may write, less than root could.
  const std::uint64_t size = room + (roots_room - room) / 2;
  const base::Uuid id = base::Uuid::random_v4();
  const fs::path target = *dir / "big";
  ASSERT_TRUE(service_->begin_upload(id, target.string(), size, 0, ""));
  const std::string piece = pattern(1 << 20, 'p');
  std::optional<ServiceError> refused;
  for (std::uint64_t at = 0; at < size && !refused; at += piece.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
    auto r = service_->apply_chunk(id, at, base::as_bytes(std::string_view(piece).substr(0, n)));
    if (!r) refused = r.error();
  }
  ASSERT_TRUE(refused) << "wrote " << size << " bytes where the user may write " << room;
  EXPECT_THAT(refused->message(), HasSubstr("No space left on device"));
  service_->abort_upload(id);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_THAT(leftovers(*dir), ::testing::IsEmpty());
}

// A write that fails midway through the copy (here at the process's file size limit, after the
// space was reserved) puts back what was overwritten.
TEST_F(FileSpaceTest, ACopyThatFailsMidwayPutsTheOldBytesBack) {
  const auto dir = tmpfs("midway", 16 << 20);
  if (!dir) GTEST_SKIP() << why_;
  const std::string old = pattern(300 * 1024, 'o');
  const std::string fresh = pattern(2 << 20, 'n');
  struct Case {
    std::string name;
    fs::path target;
    std::uint64_t resume;
  };
  const std::vector<Case> cases{{"hard-linked", linked_file(*dir, old), 0},
                                {"root's file", roots_file(*dir, old), 0},
                                {"resumed", *dir / "resumed", 200 * 1024}};
  write_text(cases[2].target, old);
  ASSERT_EQ(::chown(cases[2].target.c_str(), kUid, kGid), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole = old.substr(0, c.resume) + fresh;
    auto id = send(c.target, fresh, c.resume, hex_blake3(whole));
    ASSERT_TRUE(id) << id.error().message();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 1 << 20;  // past the old bytes, before the end of the new ones
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    auto r = service_->finish_upload(*id);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("File too large"));
    EXPECT_TRUE(read_text(c.target) == old) << "the target was changed";
    EXPECT_THAT(leftovers(*dir), ::testing::IsEmpty());
  }
}

// The process stops while an upload is being copied into the file it replaces: the copy either
// ends or is undone, never left half done, and none starts afterwards. In a child process, as
// the stop is for the whole process.
TEST(FileReplaceStop, AStopEndsOrUndoesACopyAndRefusesNewOnes) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  const std::string old = pattern(4 << 20, 'o');
  const std::string fresh = pattern(24 << 20, 'n');
  const auto child = [&]() -> int {
    FileTransferService service(std::make_shared<BandwidthYieldPacer>(), process_file_identity());
    const fs::path target = dir / "linked";
    write_text(target, old);
    fs::create_hard_link(target, dir / "other");
    const auto begin = [&] {
      const base::Uuid id = base::Uuid::random_v4();
      if (!service.begin_upload(id, target.string(), fresh.size(), 0, "") ||
          !service.apply_chunk(id, 0, base::as_bytes(fresh))) {
        std::_Exit(10);
      }
      return id;
    };
    const base::Uuid first = begin();
    std::atomic<bool> done{false};
    ServiceResult<protocol::FileComplete> result = std::unexpected(ServiceError::pty("unset"));
    std::thread copy([&] {
      result = service.finish_upload(first);
      done = true;
    });
    // Once the copy has begun (the target's first byte is new), or ended.
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    for (char c = old[0]; !done && c == old[0];) {
      if (::pread(fd, &c, 1, 0) != 1) break;
      std::this_thread::yield();
    }
    ::close(fd);
    const bool settled = settle_in_place_replacements(std::chrono::seconds(60));
    copy.join();
    const std::string now = read_text(target);
    if (!settled) return 11;
    if (result ? now != fresh : now != old) return 12;  // half of one, half of the other
    if (!result && result.error().message().find("the host is stopping") == std::string::npos) {
      return 13;
    }
    if (read_text(dir / "other") != now) return 14;
    // Refused from now on, the target as it was.
    const base::Uuid second = begin();
    auto late = service.finish_upload(second);
    if (late || late.error().message().find("the host is stopping") == std::string::npos) {
      return 15;
    }
    if (read_text(target) != now) return 16;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().find(".tarnwick.") != std::string::npos) return 17;
    }
    return 0;
  };
  EXPECT_EXIT(std::_Exit(child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick::services::replace_test
