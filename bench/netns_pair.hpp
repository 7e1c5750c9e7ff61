// Two network namespaces joined by one veth pair with a 1,500-byte MTU, for benchmarks of what a
// real link costs (loopback carries 64 KiB packets and skips the driver):
//
//   side a  10.73.0.1/24  --veth, MTU 1500--  10.73.0.2/24  side b
//
// Names carry the process id ("twb-{pid}-a", "twb-{pid}-b"); the destructor deletes both
// namespaces and the pair goes with them. Sockets belong to the namespace of the thread that
// opens them: open them on a thread from run_in, or on threads that such a thread started.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/command.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace tarnwick::bench {

class NetnsPair {
 public:
  static constexpr const char* kAddress[2] = {"10.73.0.1", "10.73.0.2"};

  // The text says what could not be had (skip the benchmark with it).
  static base::Result<std::unique_ptr<NetnsPair>, std::string> create() {
    if (::geteuid() != 0) return std::unexpected("network namespaces need root");
    std::unique_ptr<NetnsPair> pair(new NetnsPair());
    if (auto made = pair->make(); !made) return std::unexpected(made.error());
    return pair;
  }

  ~NetnsPair() {
    for (int i = 0; i < 2; ++i) {
      fds_[i].reset();
      if (made_[i]) (void)ip({"netns", "del", names_[i]});
    }
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Runs `fn` on a fresh thread inside namespace `side` (0: a, 1: b) and returns its result.
  template <class F>
  std::invoke_result_t<F&> run_in(int side, F fn) {
    using R = std::invoke_result_t<F&>;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    std::exception_ptr error;
    std::thread t([&] {
      try {
        if (::setns(fds_[side].get(), CLONE_NEWNET) != 0) {
          throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
        }
        if constexpr (std::is_void_v<R>) {
          fn();
          out.emplace(true);
        } else {
          out.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
    });
    t.join();
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) return std::move(*out);
  }

 private:
  NetnsPair() = default;

  static base::Result<void, std::string> ip(std::vector<std::string> args,
                                            std::string stdin_data = {}) {
    std::filesystem::path program;
    for (const char* c : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      std::error_code ec;
      if (std::filesystem::exists(c, ec)) {
        program = c;
        break;
      }
    }
    if (program.empty()) return std::unexpected("iproute2's ip is not installed");
    base::CommandSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.stdin_data = std::move(stdin_data);
    spec.timeout = std::chrono::seconds(20);
    base::ProcessCommandRunner runner;
    auto out = runner.run(spec);
    std::string line = "ip";
    for (const auto& a : spec.args) line += " " + a;
    if (!out) return std::unexpected(line + ": " + out.error().message());
    if (!out->success()) return std::unexpected(line + ": " + out->stderr_text);
    return {};
  }

  // Pairs of benchmark processes that are gone (killed during a run) are deleted first.
  static void sweep_stale() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/run/netns", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with("twb-")) continue;
      const int pid = std::atoi(name.c_str() + 4);
      if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
      (void)ip({"netns", "del", name});
    }
  }

  base::Result<void, std::string> make() {
    sweep_stale();
    const std::string base = "twb-" + std::to_string(::getpid()) + "-";
    names_[0] = base + "a";
    names_[1] = base + "b";
    for (int i = 0; i < 2; ++i) {
      if (auto r = ip({"netns", "add", names_[i]}); !r) return r;
      made_[i] = true;
      const std::string path = "/run/netns/" + names_[i];
      fds_[i].reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fds_[i]) return std::unexpected("open " + path + ": " + std::strerror(errno));
    }
    // Made inside the namespaces, so the link names never meet another pair's.
    if (auto r = ip({"link", "add", "tw0", "netns", names_[0], "mtu", "1500", "type", "veth",
                     "peer", "name", "tw0", "netns", names_[1], "mtu", "1500"});
        !r) {
      return r;
    }
    for (int i = 0; i < 2; ++i) {
      const std::string lines = std::string("link set lo up\n") + "addr add " + kAddress[i] +
                                "/24 dev tw0\n" + "link set tw0 up\n";
      if (auto r = ip({"-n", names_[i], "-batch", "-"}, lines); !r) return r;
    }
    return {};
  }

  std::string names_[2];
  base::UniqueFd fds_[2];
  bool made_[2] = {false, false};
};

}  // namespace tarnwick::bench
