/*
 * Runs real programs, mostly small shell scripts, and checks what comes back: output, exit status,
 * ending signal or error kind. Several scripts are built so that a wrong runner would hang or lose
 * a line, not merely return a different value. The time-out and detached cases also look at
 * processes through /proc, so they need Linux, and they poll with a bound because those processes
 * finish on their own schedule.
 */
#include "base/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tarnwick::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The 20 second limit is only a backstop against a hang; the test about time-outs sets its own.
CommandSpec sh(std::string script) {
  CommandSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.timeout = 20s;
  return spec;
}

TEST(CommandRunner, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  ProcessCommandRunner runner;
  CommandSpec spec;
  spec.program = "/bin/echo";
  // A shell would split, expand or run these; echo prints them joined by single spaces, exactly as
  // given.
  spec.args = {"a b", "$HOME", "; rm -rf /", "`id`"};
  auto out = runner.run(spec);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_text, "a b $HOME ; rm -rf / `id`\n");
}

TEST(CommandRunner, CapturesExitCodeStderrStdinEnvAndWorkingDir) {
  ProcessCommandRunner runner;
  auto dir = fs::temp_directory_path();
  auto spec = sh("cat; printf '%s|%s' \"$TW_TEST_VAR\" \"$(pwd)\" >&2; exit 7");
  spec.stdin_data = std::string(200000, 'x');  // larger than a pipe buffer
  spec.env = {"TW_TEST_VAR=v1"};
  spec.working_dir = dir;
  // Fed while the child runs, or placed whole in an enlarged pipe before it starts.
  for (bool before_start : {false, true}) {
    spec.stdin_before_start = before_start;
    auto out = runner.run(spec);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->success());
    EXPECT_EQ(out->exit_code, 7);
    EXPECT_EQ(out->term_signal, 0);
    EXPECT_EQ(out->stdout_text, spec.stdin_data);
    // The temporary directory may be reached through a symbolic link, so the expected path is
    // resolved before comparing.
    EXPECT_EQ(out->stderr_text, "v1|" + fs::canonical(dir).string());
  }
}

TEST(CommandRunner, ReportsTheEndingSignal) {
  ProcessCommandRunner runner;
  // $$ is the shell itself, so the direct child dies from the signal instead of exiting with a
  // status.
  auto out = runner.run(sh("kill -TERM $$"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->term_signal, SIGTERM);
  EXPECT_FALSE(out->success());
}

TEST(CommandRunner, RefusesRelativePathsAndReportsMissingPrograms) {
  ProcessCommandRunner runner;
  CommandSpec rel;
  rel.program = "echo";
  auto r = runner.run(rel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CommandError::Kind::not_absolute);

  CommandSpec missing;
  missing.program = "/nonexistent/tarnwick-tool";
  auto m = runner.run(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), CommandError::Kind::spawn);
  EXPECT_EQ(m.error().code(), std::errc::no_such_file_or_directory);
}

TEST(CommandRunner, OutputIsBoundedAndTheChildStillFinishes) {
  ProcessCommandRunner runner;
  // Only 1000 of the 3000000 bytes are kept. The rest must still be drained, or head would block
  // on a full pipe and "done" would never be printed.
  auto spec = sh("head -c 3000000 /dev/zero; echo done >&2");
  spec.max_output_bytes = 1000;
  auto out = runner.run(spec);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_text.size(), 1000u);
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_EQ(out->stderr_text, "done\n");
  EXPECT_FALSE(out->stderr_truncated);
}

// The state letter follows the program name in parentheses, and that name may itself contain ')',
// hence the search from the right. In "12 (a) b) Z 1" the last ')' is followed by a space and then
// Z. A zombie counts as gone, since it has ended and only waits to be reaped.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

TEST(CommandRunner, TimeOutKillsTheToolAndWhatItStarted) {
  ProcessCommandRunner runner;
  auto pid_file = fs::temp_directory_path() / ("tw-cmd-test-" + std::to_string(::getpid()));
  // The script records the pid of the background sleep and then waits, so both processes are alive
  // when the 500 ms run out.
  auto spec = sh("sleep 60 & echo $! > '" + pid_file.string() + "'; wait");
  spec.timeout = 500ms;
  auto start = std::chrono::steady_clock::now();
  auto out = runner.run(spec);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), CommandError::Kind::timed_out);
  // Well under the 60 seconds of the sleep, so a runner that waited for it to finish would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  std::ifstream f(pid_file);
  pid_t grandchild = 0;
  f >> grandchild;
  fs::remove(pid_file);
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  // Allows about five seconds, since the killed grandchild is reaped by another process.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(CommandRunner, DetachedStartOutlivesTheCallerWithoutAZombie) {
  const fs::path dir = fs::temp_directory_path() / ("tw-detached-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path out = dir / "out";
  ProcessCommandRunner runner;
  // The program reports its session leader status, where its output goes, and its parent.
  auto started = runner.start_detached(
      sh("sleep 0.2; S=$(cut -d' ' -f6 /proc/$$/stat); O=$(readlink /proc/$$/fd/1); "
         "I=$(readlink /proc/$$/fd/0); echo \"$S $O $I\" > '" +
         out.string() + ".tmp'; mv '" + out.string() + ".tmp' '" + out.string() + "'"));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // The intermediate process is already reaped: no child of ours is left to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // The script writes a temporary name and renames it, so once this file exists its content is
  // complete.
  for (int i = 0; i < 100 && !fs::exists(out); ++i) std::this_thread::sleep_for(50ms);
  std::ifstream in(out);
  std::string sid, stdout_target, stdin_target;
  in >> sid >> stdout_target >> stdin_target;
  // Field 6 of the stat line is the session id, which must differ from the session of this test.
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
  EXPECT_EQ(stdout_target, "/dev/null");
  EXPECT_EQ(stdin_target, "/dev/null");
  fs::remove_all(dir);

  CommandSpec missing;
  missing.program = "/nonexistent/tool";
  // The exec fails two forks away, so this error can only arrive through the report pipe.
  auto failed = runner.start_detached(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CommandError::Kind::spawn);
  missing.program = "relative";
  EXPECT_EQ(runner.start_detached(missing).error().kind(), CommandError::Kind::not_absolute);
}

}  // namespace
}  // namespace tarnwick::base
