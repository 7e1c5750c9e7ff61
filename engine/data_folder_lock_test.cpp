// The data folder's lock within one process: shared by a second take, exclusive towards every
// other open of the lock file, indifferent to a record a killed holder left, and given up with
// its last holder. Between programs it is tested black-box with the daemon and the headless host.
#include "engine/data_folder_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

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

// Whether a program serves the folder, only looked at: no lock file is made, a record a killed
// holder left counts for nothing, another process's hold is seen with its name, and this
// process's own hold counts (its flock would not stop a shared lock from this process).
TEST(DataFolderLock, InUseIsLookedAtOnly) {
  TempDir dir("tw-folder-lock");
  const auto file = dir / std::string(kDataFolderLockFile);
  EXPECT_FALSE(DataFolderLock::in_use(dir.path()).in_use);
  EXPECT_FALSE(std::filesystem::exists(file));
  std::ofstream(file) << "tarnwickd\n2147483646\n";
  EXPECT_FALSE(DataFolderLock::in_use(dir.path()).in_use);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = DataFolderLock::acquire(dir.path(), "tarnwick-app");
    if (!held) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const auto elsewhere = DataFolderLock::in_use(dir.path());
  // Looking did not get in the holder's way.
  EXPECT_FALSE(lockable_elsewhere(file));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(elsewhere.in_use);
  ASSERT_TRUE(elsewhere.holder);
  EXPECT_EQ(elsewhere.holder->program, "tarnwick-app");
  EXPECT_EQ(elsewhere.holder->pid, child);
  EXPECT_FALSE(DataFolderLock::in_use(dir.path()).in_use) << "the kernel dropped the lock";

  auto mine = DataFolderLock::acquire(dir.path(), "lock-test");
  ASSERT_TRUE(mine) << mine.error();
  const auto own = DataFolderLock::in_use(dir.path());
  EXPECT_TRUE(own.in_use);
  ASSERT_TRUE(own.holder);
  EXPECT_EQ(own.holder->pid, ::getpid());
  // And the holder still holds it alone.
  EXPECT_FALSE(lockable_elsewhere(file));
}

TEST(DataFolderLock, AFolderThatCannotHoldTheLockIsNamed) {
  TempDir dir("tw-folder-lock");
  const auto missing = dir / "missing";
  auto r = DataFolderLock::acquire(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "cannot lock data folder " + missing.string() + ": No such file or directory");
}

// Anything may have written the record a refused program prints. Terminal escapes, C1 controls,
// bidirectional overrides and bytes that are no UTF-8 come out escaped, and the refusal leaves
// the holder's record as it was.
TEST(DataFolderLock, AHostileHoldersNameIsPrintedEscapedAndLeftAlone) {
  struct Case {
    std::string written;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"\x1b]0;owned\x07\x1b[31mred", "\\u{1b}]0;owned\\u{7}\\u{1b}[31mred"},
      {"a\xc2\x9b" "31mb\xc2\x85", "a\\u{9b}31mb\\u{85}"},
      {"safe\xe2\x80\xae" "exe.txt\xe2\x81\xa6", "safe\\u{202e}exe.txt\\u{2066}"},
      {"\xff\xfe\xc3(caf\xc3\xa9\xed\xa0\x80", "\\xff\\xfe\\xc3(caf\xc3\xa9\\xed\\xa0\\x80"},
      {"\x7f" "del", "\\u{7f}del"},
      // Marks that show nothing: zero-width space and joiner, line and paragraph separators, the
      // byte order mark; a visible character beside them stays.
      {"a\u200bb\u200dc\u2028d\u2029e\ufeff\u00e9",
       "a\\u{200b}b\\u{200d}c\\u{2028}d\\u{2029}e\\u{feff}\u00e9"},
      // Cut at a whole escape: 25 escapes of 5 bytes, and a sixth would pass 128.
      {std::string(50, '\x01'), [] {
         std::string s;
         for (int i = 0; i < 25; ++i) s += "\\u{1}";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir("tw-folder-lock");
    const auto file = dir / std::string(kDataFolderLockFile);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      const std::string record = c.written + "\n" + std::to_string(::getpid()) + "\n";
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 ||
          ::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
        ::_exit(1);
      }
      (void)::write(ready[1], "x", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const std::string before = read_text(file);
    auto refused = DataFolderLock::acquire(dir.path(), "lock-test");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "data folder " + dir.path().string() + " is in use by " + c.shown +
                                   " (pid " + std::to_string(child) + ")");
    EXPECT_EQ(read_text(file), before);
  }
}

}  // namespace
}  // namespace tarnwick::engine
