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
// The owner is played by a forked child that starts a program through `start` and ends with
// _exit while that program runs: `start` hands the program's pid to the callback it is given,
// which never returns, so the handle is never destroyed. This process becomes a subreaper first,
// so that the orphan is handed to it and can be waited for. Returns what `start` handed over (-1
// when the owner failed).
template <typename Start>
pid_t program_of_an_owner_that_ended(Start start) {
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    ADD_FAILURE() << "pipe";
    return -1;
  }
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::close(pipe_fds[0]);
    start([&](pid_t pid) {
      const bool sent = ::write(pipe_fds[1], &pid, sizeof pid) == sizeof pid;
      ::_exit(sent ? 0 : 1);
    });
    ::_exit(1);
  }
  ::close(pipe_fds[1]);
  pid_t pid = -1;
  const auto got = owner > 0 ? ::read(pipe_fds[0], &pid, sizeof pid) : -1;
  ::close(pipe_fds[0]);
  int st = 0;
  EXPECT_EQ(::waitpid(owner, &st, 0), owner);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(got, static_cast<ssize_t>(sizeof pid));
  return got == static_cast<ssize_t>(sizeof pid) ? pid : -1;
}

TEST(ProcessTest, TheChildDiesWithAProgramThatEndsWithoutUnwinding) {
  const pid_t sleeper = program_of_an_owner_that_ended([](auto report) {
    // Longer than any run of this test, so that only the kill ends it early.
    ProcessOptions options;
    options.args = {"300"};
    Process sleeper("/bin/sleep", options);
    report(sleeper.pid());
  });
  ASSERT_GT(sleeper, 0);
  // The owner's exit handed the orphan to this process before its own status became waitable.
  int st = 0;
  ASSERT_EQ(::waitpid(sleeper, &st, 0), sleeper);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
}

TEST(XvfbTest, TheServerDiesWithAProgramThatEndsWithoutUnwinding) {
  const pid_t server = program_of_an_owner_that_ended([](auto report) {
    Xvfb x(64, 64);
    report(x.ok() ? x.pid() : 0);  // 0: no server
  });
  if (server == 0) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    GTEST_SKIP() << "Xvfb could not start";
  }
  ASSERT_GT(server, 0);
  // Orphaned to this process, the server ends on the signal its parent's death sent.
  int st = 0;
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
