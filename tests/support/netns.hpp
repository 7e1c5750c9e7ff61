#pragma once
// Three network namespaces made by the test itself, for paths that loopback cannot force: a
// middle one that routes between a host and a viewer namespace and runs the test hub on its own
// address, and nftables rules in the middle one that drop UDP on demand.
//
//   host ns  10.71.1.2 --veth-- 10.71.1.1  middle ns  10.71.2.1 --veth-- 10.71.2.2  viewer ns
//                                  hub at 10.71.0.1 (on the middle's lo), ip_forward on
//
// Names are "tw-{pid}-{counter}-{host,mid,view}", so parallel test programs never collide; the
// addresses are the same in every lab (each lab's links are its own). The destructor stops the
// hub and deletes the namespaces (their links go with them); a new lab first deletes the
// namespaces of processes that are gone.
//
// Usage (plain code; engine tests use engine/netns_testing.hpp, which starts engines inside):
//   auto lab = NetnsLab::create();                // the hub config's host is replaced
//   if (!lab) GTEST_SKIP() << lab.error();        // not root, no iproute2 or nft, ...
//   (*lab)->hub().signal_addr();                  // "10.71.0.1:port"
//   auto pool = (*lab)->make_pool(NetnsSide::viewer, 4);  // every thread inside the viewer ns
//   auto x = (*lab)->run_in(NetnsSide::host, [] { return open_some_socket(); });
//   (*lab)->set_udp_block(UdpBlock::between_peers);  // at any moment; UdpBlock::none lifts
//
// Sockets belong to the namespace of the thread that opens them. Code that opens sockets later
// must therefore run on threads that entered the namespace before they were made (threads inherit
// the namespace of the thread that creates them): a pool from make_pool, or a thread of run_in.
// The process-wide blocking pool is shared by every namespace; nothing may open sockets there.
#include <sched.h>

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "tests/support/test_hub.hpp"

namespace tarnwick::test_support {

enum class NetnsSide : std::uint8_t { host, middle, viewer };

enum class UdpBlock : std::uint8_t {
  none,           // everything passes
  between_peers,  // UDP the middle forwards between host and viewer is dropped
  all,            // that, and UDP to and from the middle (the hub) too
};

// Addresses of every lab.
inline constexpr const char* kNetnsHostAddr = "10.71.1.2";
inline constexpr const char* kNetnsViewerAddr = "10.71.2.2";
inline constexpr const char* kNetnsHubAddr = "10.71.0.1";

// A thread pool whose threads all live in one namespace. Joined by the destructor.
class NetnsPool {
 public:
  explicit NetnsPool(std::size_t threads) : pool_(threads) {}
  ~NetnsPool() { join(); }
  NetnsPool(const NetnsPool&) = delete;
  NetnsPool& operator=(const NetnsPool&) = delete;
  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  boost::asio::thread_pool& pool() { return pool_; }
  void join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_;
};

class NetnsLab {
 public:
  // Makes the namespaces, links, routes and nft table and starts the hub in the middle; the text
  // says what could not be had (skip the test with it).
  static base::Result<std::unique_ptr<NetnsLab>, std::string> create(TestHubConfig hub_config = {});
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  TestHub& hub() { return *hub_; }
  const std::string& name(NetnsSide side) const;
  static const char* address(NetnsSide side);  // the middle's is the hub's

  // Replaces the middle's UDP rules in one nft transaction.
  base::Result<void, std::string> set_udp_block(UdpBlock block);

  // Runs `fn` on a fresh thread inside the namespace of `side` and returns what it returns
  // (exceptions are passed on).
  template <class F>
  std::invoke_result_t<F&> run_in(NetnsSide side, F fn) {
    using R = std::invoke_result_t<F&>;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
    std::exception_ptr error;
    std::string enter_error;
    std::thread t([&] {
      if (auto entered = enter(side); !entered) {
        enter_error = entered.error();
        return;
      }
      try {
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
    if (!enter_error.empty()) throw std::runtime_error(enter_error);
    if constexpr (!std::is_void_v<R>) return std::move(*out);
  }

  std::unique_ptr<NetnsPool> make_pool(NetnsSide side, std::size_t threads);

  // Moves the calling thread into the namespace of `side` (for threads the caller owns).
  base::Result<void, std::string> enter(NetnsSide side) const;

 private:
  NetnsLab() = default;
  base::Result<void, std::string> build(TestHubConfig hub_config);

  std::string names_[3];
  base::UniqueFd fds_[3];
  bool made_[3] = {false, false, false};
  std::unique_ptr<TestHub> hub_;
};

// The inode of the network namespace the calling thread is in; 0 when it cannot be read.
std::uint64_t current_netns_inode();
// Whether the calling thread is in another network namespace than the one the process began in.
bool outside_initial_netns();

}  // namespace tarnwick::test_support
