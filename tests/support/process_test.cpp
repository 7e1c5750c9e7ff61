#include "tests/support/process.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::test_support {
namespace {

// A test program that crashes or is killed at CTest's timeout runs no destructor; the programs it
// started must not outlive it (a host left running holds its ports and folders for later tests).
TEST(ProcessTest, TheChildDiesWithAProgramThatEndsWithoutUnwinding) {
  // As a subreaper this process inherits the orphaned child and can wait for it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(pipe_fds[0]);
    // Longer than any run of this test, so that only the kill ends it early.
    ProcessOptions options;
    options.args = {"300"};
    Process sleeper("/bin/sleep", options);
    const pid_t pid = sleeper.pid();
    const bool sent = ::write(pipe_fds[1], &pid, sizeof pid) == sizeof pid;
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  pid_t sleeper = -1;
  const auto got = ::read(pipe_fds[0], &sleeper, sizeof sleeper);
  ::close(pipe_fds[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(owner, &st, 0), owner);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof sleeper));
  // The owner's exit handed the orphan to this process before its own status became waitable.
  ASSERT_EQ(::waitpid(sleeper, &st, 0), sleeper);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
}

TEST(XvfbTest, TheServerDiesWithAProgramThatEndsWithoutUnwinding) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(pipe_fds[0]);
    Xvfb x(64, 64);
    const pid_t pid = x.ok() ? x.pid() : -1;
    const bool sent = ::write(pipe_fds[1], &pid, sizeof pid) == sizeof pid;
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  pid_t server = -1;
  const auto got = ::read(pipe_fds[0], &server, sizeof server);
  ::close(pipe_fds[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(owner, &st, 0), owner);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof server));
  if (server < 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    GTEST_SKIP() << "Xvfb could not start";
  }
  // Orphaned to this process, the server ends on the signal its parent's death sent.
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = ::waitpid(server, &st, WNOHANG) == server;
    if (!ended) ::usleep(100'000);
  }
  if (!ended) {
    ::kill(server, SIGKILL);
    ::waitpid(server, &st, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(ended) << "Xvfb outlived the program that started it";
}

TEST(ProcessTest, AProgramThatCannotStartThrowsAndLeavesNoChild) {
  EXPECT_THROW(Process("/nonexistent/tarnwick-no-such-program", ProcessOptions{}),
               std::runtime_error);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace tarnwick::test_support
