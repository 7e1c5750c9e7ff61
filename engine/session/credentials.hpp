#pragma once
// What admits a viewer to this host, in memory: the temporary code and password (and whether the
// owner chose the password), the unattended switch and passcode, the auth mode and the assist
// switch. Every change of the temporary pair happens here, so a rotation is one step: the new
// values are in place before the change counter moves.
#include <atomic>
#include <cstdint>
#include <optional>

#include "base/async.hpp"
#include "base/secret.hpp"
#include "engine/sync.hpp"
#include "protocol/types.hpp"

namespace tarnwick::engine {

class HostCredentials {
 public:
  struct Initial {
    protocol::AuthMode auth_mode{};
    bool assist_enabled = false;
    bool unattended_enabled = false;
    std::optional<base::Secret> unattended_passcode;
  };
  // A fresh temporary code and password.
  explicit HostCredentials(Initial initial);
  HostCredentials(const HostCredentials&) = delete;
  HostCredentials& operator=(const HostCredentials&) = delete;

  // ---- the temporary pair ----
  struct TempPair {
    base::Secret code;
    base::Secret password;
    bool password_custom = false;
  };
  // Code and password read in one step: never one from before a change and one from after it.
  TempPair temp_pair() const;
  base::Secret temp_code() const;
  base::Secret temp_password() const;
  bool temp_password_custom() const;
  // A new code and, unless the owner chose the password, a new password.
  void rotate();
  // A new generated password; the owner's choice, if any, is forgotten.
  void rotate_password();
  // The owner's password (already checked); rotations keep it until rotate_password.
  void set_custom_password(base::Secret password);
  // Counts changes of the pair, so a host program can show the new one (the old one no longer
  // admits anyone). Moves after the new values are in place.
  std::uint64_t changes_seen() const { return changed_.version(); }
  // Waits for a change past `seen` (updated); false once the counter is closed.
  base::Task<bool> wait_changed(std::uint64_t& seen) const;

  // ---- modes ----
  protocol::AuthMode auth_mode() const { return auth_mode_.get(); }
  void set_auth_mode(protocol::AuthMode mode) { auth_mode_.set(mode); }
  // Runs `f(mode)` under the mode's read lock (the status's fixed nesting reads the session maps
  // inside it).
  template <class F>
  decltype(auto) with_auth_mode(F&& f) const {
    return auth_mode_.read(std::forward<F>(f));
  }
  bool assist_enabled() const { return assist_enabled_.load(std::memory_order_acquire); }
  void set_assist_enabled(bool enabled) {
    assist_enabled_.store(enabled, std::memory_order_release);
  }

  // ---- unattended access ----
  bool unattended_enabled() const { return unattended_enabled_.load(); }
  void set_unattended_enabled(bool enabled) { unattended_enabled_.store(enabled); }
  bool unattended_configured() const;
  std::optional<base::Secret> unattended_passcode() const;
  // Whether a passcode is stored and `pred(passcode)` holds, under the passcode's read lock.
  template <class Pred>
  bool unattended_passcode_matches(Pred&& pred) const {
    return unattended_passcode_.read(
        [&](const std::optional<base::Secret>& s) { return s && std::forward<Pred>(pred)(*s); });
  }
  // Puts `passcode` in force; true when it replaced a different one.
  bool replace_unattended_passcode(const base::Secret& passcode);

 private:
  RwLock<protocol::AuthMode> auth_mode_;
  std::atomic<bool> assist_enabled_;
  // Code and password change together, under one lock.
  RwLock<TempPair> temp_;
  base::Watch<std::uint64_t> changed_{0};
  std::atomic<bool> unattended_enabled_;
  RwLock<std::optional<base::Secret>> unattended_passcode_;

  void note_changed();
};

}  // namespace tarnwick::engine
