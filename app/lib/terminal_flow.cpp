/*
 * Two locked pieces work together here: a pair of running byte totals for one terminal, whose
 * difference tells the pump how far the page lags, and a map that finds those totals by session
 * and terminal id.
 */
#include "app/lib/terminal_flow.hpp"

#include <algorithm>

namespace tarnwick::app {

void TerminalFlow::sent(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  sent_ += bytes;
}

void TerminalFlow::acknowledged(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // The clamp keeps acknowledged_ from passing sent_, so the unsigned difference cannot wrap:
    // with 100 sent and 90 acknowledged, a report of 50 adds 10.
    acknowledged_ += std::min(bytes, sent_ - acknowledged_);
  }
  acks_.send(0);
}

std::uint64_t TerminalFlow::unacknowledged() const {
  std::lock_guard lock(mutex_);
  return sent_ - acknowledged_;
}

base::Task<void> TerminalFlow::acknowledgement(std::uint64_t& seen) const {
  co_await acks_.changed(seen);
}

std::shared_ptr<TerminalFlow> TerminalFlows::start(const base::Uuid& session_id,
                                                   const base::Uuid& term_id) {
  auto flow = std::make_shared<TerminalFlow>();
  std::lock_guard lock(mutex_);
  flows_[{session_id, term_id}] = flow;
  return flow;
}

void TerminalFlows::finish(const base::Uuid& session_id, const base::Uuid& term_id,
                           const std::shared_ptr<TerminalFlow>& flow) {
  std::lock_guard lock(mutex_);
  const auto it = flows_.find({session_id, term_id});
  // A later start under the same ids replaces the entry, so only the pump whose flow is still
  // stored may remove it.
  if (it != flows_.end() && it->second == flow) flows_.erase(it);
}

void TerminalFlows::acknowledge(const base::Uuid& session_id, const base::Uuid& term_id,
                                std::uint64_t bytes) {
  std::shared_ptr<TerminalFlow> flow;
  {
    std::lock_guard lock(mutex_);
    const auto it = flows_.find({session_id, term_id});
    if (it == flows_.end()) return;
    flow = it->second;
  }
  flow->acknowledged(bytes);
}

std::size_t TerminalFlows::size() const {
  std::lock_guard lock(mutex_);
  return flows_.size();
}

}  // namespace tarnwick::app
