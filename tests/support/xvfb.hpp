#pragma once
// A private X server for tests of capture and input: Xvfb on a display number it picks itself
// (-displayfd), so parallel test programs never race for one. Stopped on destruction.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarnwick::test_support {

class Xvfb {
 public:
  explicit Xvfb(int width = 1920, int height = 1080, int depth = 24) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string screen =
        std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server goes with the test program even when that is killed before its destructors
      // (SIGTERM: Xvfb then removes its lock files itself).
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
      ::close(fds[0]);
      // The write end must survive exec; move it to a known number without CLOEXEC. When the pipe
      // already sits on that number, dup2 does nothing and the flag must be cleared by hand.
      const int fd = fds[1] == 5 ? 5 : (::dup2(fds[1], 5) == 5 ? 5 : -1);
      if (fd < 0 || ::fcntl(fd, F_SETFD, 0) != 0) ::_exit(127);
      const std::string fd_text = std::to_string(fd);
      // Quiet: Xvfb's start-up chatter would bury the test's own output.
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      std::vector<const char*> argv{"Xvfb",     "-displayfd", fd_text.c_str(), "-screen",
                                    "0",        screen.c_str(), "-nolisten",   "tcp",
                                    "-noreset", nullptr};
      ::execvp("Xvfb", const_cast<char* const*>(argv.data()));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c = 0;
      const ssize_t n = ::read(fds[0], &c, 1);
      if (n <= 0) break;
      if (c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
      stop();
      return;
    }
    display_ = ":" + number;
  }
  ~Xvfb() {
    stop();
    if (!held_number_.empty()) {
      ::unlink(("/tmp/.X" + held_number_ + "-lock").c_str());
      ::unlink(("/tmp/.X11-unix/X" + held_number_).c_str());
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  pid_t pid() const { return pid_; }
  // ":N", empty when Xvfb could not start.
  const std::string& display() const { return display_; }

  // Sets DISPLAY for code that reads it from the environment.
  void export_display() const { ::setenv("DISPLAY", display_.c_str(), 1); }

  // Ends the server as a crash would (SIGKILL: its connections break, its lock and socket files
  // stay), after handing its lock file to this process: a parallel test's server would otherwise
  // take the freed display number and answer a reconnect meant to fail. The number stays
  // reserved until this object goes; display() keeps naming it.
  void crash_keeping_display() {
    if (pid_ <= 0) return;
    held_number_ = display_.substr(1);
    const std::string lock = "/tmp/.X" + held_number_ + "-lock";
    const std::string ours = lock + "." + std::to_string(::getpid());
    char text[16];
    const int len = std::snprintf(text, sizeof(text), "%10d\n", static_cast<int>(::getpid()));
    const int fd = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd >= 0) {
      const bool written = ::write(fd, text, static_cast<std::size_t>(len)) == len;
      ::close(fd);
      // Replaced in one step: there is no moment without a lock naming a live process.
      if (!written || ::rename(ours.c_str(), lock.c_str()) != 0) ::unlink(ours.c_str());
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Runs an X client tool (xrandr, xdpyinfo ...) against this display; returns its exit status.
  int run(std::vector<std::string> args) const {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("DISPLAY", display_.c_str(), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    if (child < 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    display_.clear();
  }

  pid_t pid_ = -1;
  std::string display_;
  std::string held_number_;  // set by crash_keeping_display()
};

}  // namespace tarnwick::test_support
