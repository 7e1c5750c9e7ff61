#pragma once
// Flow control between a terminal's output pump and the page: the pump counts the bytes it hands
// to the page, the page acknowledges the bytes its terminal widget has written, and the pump
// takes nothing more from the engine while too much is unacknowledged. The engine's buffer then
// fills and its flow control holds the host's shell back, instead of output piling up in the
// window shell or the page (where an interrupt would have to wait behind all of it).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/async.hpp"
#include "base/uuid.hpp"

namespace tarnwick::app {

class TerminalFlow {
 public:
  // The pump stops polling at this many unacknowledged bytes. The page acknowledges once its
  // widget has little left to write, so the pump resumes with the widget nearly idle.
  static constexpr std::uint64_t kHighWatermark = 524'288;

  void sent(std::uint64_t bytes);
  // More than was sent counts as everything sent: a page cannot buy credit in advance.
  void acknowledged(std::uint64_t bytes);
  std::uint64_t unacknowledged() const;
  bool behind() const { return unacknowledged() >= kHighWatermark; }
  // Changes on every acknowledgement; read before behind() so that none is missed.
  std::uint64_t version() const { return acks_.version(); }
  // Waits for an acknowledgement after `seen`.
  base::Task<void> acknowledgement(std::uint64_t& seen) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t sent_ = 0;
  std::uint64_t acknowledged_ = 0;
  base::Watch<std::uint64_t> acks_{0};
};

// The flows of the pumps running now, by session and terminal.
class TerminalFlows {
 public:
  std::shared_ptr<TerminalFlow> start(const base::Uuid& session_id, const base::Uuid& term_id);
  // The pump ended: later acknowledgements for it are ignored.
  void finish(const base::Uuid& session_id, const base::Uuid& term_id,
              const std::shared_ptr<TerminalFlow>& flow);
  // Unknown terminals are ignored: the page may acknowledge after the pump's end.
  void acknowledge(const base::Uuid& session_id, const base::Uuid& term_id, std::uint64_t bytes);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<base::Uuid, base::Uuid>, std::shared_ptr<TerminalFlow>> flows_;
};

}  // namespace tarnwick::app
