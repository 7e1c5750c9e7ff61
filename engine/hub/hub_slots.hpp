#pragma once
// The blind code slots this host keeps published at its hub (the temporary code's and the
// unattended passcode's), the lock that runs hub operations one at a time, and the publisher's
// wake-up. Publish attempts, revokes, hub changes and passcode swaps take the lock for their whole
// exchange with the hub, so none of them can send a slot another one has just taken back.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/async.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/sync.hpp"
#include "transport/session/async_queue.hpp"

namespace tarnwick::engine {

class HubSlots {
 public:
  // One slot behind its own lock; empty while nothing is published for it.
  using Slot = RwLock<std::optional<PublishedCodeSlot>>;

  HubSlots() = default;
  HubSlots(const HubSlots&) = delete;
  HubSlots& operator=(const HubSlots&) = delete;

  Slot& temp() { return temp_; }
  const Slot& temp() const { return temp_; }
  Slot& unattended() { return unattended_; }
  const Slot& unattended() const { return unattended_; }
  // The slot of the temporary code or, when `reusable`, of the unattended passcode.
  Slot& of(bool reusable) { return reusable ? unattended_ : temp_; }
  const Slot& of(bool reusable) const { return reusable ? unattended_ : temp_; }

  // Whether `secrets` is still the slot published for its kind and, for the temporary code, was
  // derived from the pair now in force (`pair_version`, HostCredentials::changes_seen): checked
  // right before anything is sent, since a viewer may use the code up during any wait.
  bool still_current(bool reusable, const std::shared_ptr<const crypto::BlindCodeSecrets>& secrets,
                     std::uint64_t pair_version) const {
    return of(reusable).read([&](const std::optional<PublishedCodeSlot>& s) {
      return s && s->secrets == secrets && (reusable || s->pair_version == pair_version);
    });
  }
  // The temporary slot with lookup tag `tag`, when it was derived from the pair now in force.
  std::shared_ptr<const crypto::BlindCodeSecrets> current_temp(std::string_view tag,
                                                               std::uint64_t pair_version) const {
    return temp_.read([&](const std::optional<PublishedCodeSlot>& s) {
      const bool match = s && s->secrets && s->pair_version == pair_version &&
                         s->secrets->lookup_tag_hex() == tag;
      return match ? s->secrets : nullptr;
    });
  }

  // Acknowledged by the hub and not yet expired at `now`.
  static bool online(const std::optional<PublishedCodeSlot>& slot, Instant now) {
    return slot && slot->acknowledged && slot->expires_at > now;
  }

  // Held for a hub operation's whole exchange with the hub.
  base::Task<transport::AsyncMutex::Guard> lock_operations() { return operations_.lock(); }
  // The same for an operation the owner waits on (a hub change, unattended access switched off
  // or a new passcode): a publish attempt holding the lock stops at its next wait rather than
  // finish its whole exchange with a hub that may never answer, and one that gets the lock first
  // gives it up at once.
  base::Task<transport::AsyncMutex::Guard> lock_operations_first() {
    struct Waiting {
      std::atomic<int>& n;
      ~Waiting() { n.fetch_sub(1); }
    };
    waiting_first_.fetch_add(1);
    Waiting waiting{waiting_first_};
    preempt_.send(preempt_.get() + 1);
    co_return co_await operations_.lock();
  }
  // Whether such an operation is waiting for the lock.
  bool operation_waiting_first() const { return waiting_first_.load() > 0; }
  // Moves whenever such an operation starts waiting.
  base::Watch<std::uint64_t> preemptions() const { return preempt_; }
  // Calls of lock_operations waiting now (tests see that an operation has come as far as it).
  std::size_t operations_waiting() const { return operations_.waiting(); }

  // The publisher runs an attempt now rather than at its next period.
  void wake_publisher() { wake_.notify_one(); }
  base::Task<void> publisher_woken() { return wake_.notified(); }

 private:
  Slot temp_;
  Slot unattended_;
  transport::AsyncMutex operations_;
  std::atomic<int> waiting_first_{0};
  base::Watch<std::uint64_t> preempt_{0};
  base::Notify wake_;
};

}  // namespace tarnwick::engine
