#pragma once
// Which targets viewers' tunnels may reach on this host: the scope and, for the allow-list scope,
// its entries. Each host tunnel task holds the shared values and reads them when it checks a
// request, so a change is in force for the next request of every session at once.
#include <memory>
#include <string>
#include <vector>

#include "engine/sync.hpp"
#include "protocol/port_forward.hpp"

namespace tarnwick::engine {

class TunnelPolicy {
 public:
  using Scope = RwLock<protocol::TunnelTargetScope>;
  using Allowlist = RwLock<std::vector<std::string>>;

  TunnelPolicy(protocol::TunnelTargetScope scope, std::vector<std::string> allowlist)
      : scope_(std::make_shared<Scope>(scope)),
        allowlist_(std::make_shared<Allowlist>(std::move(allowlist))) {}
  TunnelPolicy(const TunnelPolicy&) = delete;
  TunnelPolicy& operator=(const TunnelPolicy&) = delete;

  protocol::TunnelTargetScope scope() const { return scope_->get(); }
  std::vector<std::string> allowlist() const { return allowlist_->get(); }
  // Entries already checked; the scope goes first.
  void set(protocol::TunnelTargetScope scope, std::vector<std::string> allowlist) {
    scope_->set(scope);
    allowlist_->set(std::move(allowlist));
  }
  // What a host tunnel task reads at each request.
  std::shared_ptr<const Scope> shared_scope() const { return scope_; }
  std::shared_ptr<const Allowlist> shared_allowlist() const { return allowlist_; }

 private:
  const std::shared_ptr<Scope> scope_;
  const std::shared_ptr<Allowlist> allowlist_;
};

}  // namespace tarnwick::engine
