// The data folder's lock within one process: shared by a second take, exclusive towards every
// other open of the lock file, indifferent to a record a killed holder left, and given up with
// its last holder. Between programs it is tested black-box with the daemon and the headless host.
#include "engine/data_folder_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tarnwick::engine {
namespace {

using test_support::read_text;
using test_support::TempDir;

// Whether another open file of the lock could take it now (and lets it go again).
bool lockable_elsewhere(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return got;
}

TEST(DataFolderLock, SharedInProcessExclusiveElsewhereAndStaleRecordsIgnored) {
  TempDir dir("tw-folder-lock");
  const auto file = dir / std::string(kDataFolderLockFile);
  // What a killed holder left behind.
  std::ofstream(file) << "tarnwickd\n2147483646\n";

  auto first = DataFolderLock::acquire(dir.path(), "lock-test");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_text(file), "lock-test\n" + std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(lockable_elsewhere(file));
  auto second = DataFolderLock::acquire(dir.path(), "other-name");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(read_text(file), "lock-test\n" + std::to_string(::getpid()) + "\n");

  first->reset();
  EXPECT_FALSE(lockable_elsewhere(file)) << "let go while a holder remains";
  second->reset();
  EXPECT_TRUE(lockable_elsewhere(file));
  EXPECT_TRUE(std::filesystem::exists(file));
  auto again = DataFolderLock::acquire(dir.path());
  ASSERT_TRUE(again) << again.error();
}

TEST(DataFolderLock, AFolderThatCannotHoldTheLockIsNamed) {
  TempDir dir("tw-folder-lock");
  const auto missing = dir / "missing";
  auto r = DataFolderLock::acquire(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "cannot lock data folder " + missing.string() + ": No such file or directory");
}

}  // namespace
}  // namespace tarnwick::engine
