// What an upload leaves of the file it replaces, names the temporary file can take, listings of
// names that are not UTF-8, and the memory that copies of files without a length may hold.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace tarnwick::services::replace_test
