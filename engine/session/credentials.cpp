/*
 * Guards a host's login secrets with one lock for the temporary pair and another for the
 * unattended passcode, and hands them out as clones. A getter clones inside the read callback, so
 * the caller's copy stays valid when a writer replaces the stored one. Changes to the pair finish
 * their write first and then bump the counter that wait_changed waits on; the passcode leaves that
 * counter alone.
 */
#include "engine/session/credentials.hpp"

#include "crypto/codes.hpp"

namespace tarnwick::engine {

HostCredentials::HostCredentials(Initial initial)
    : auth_mode_(initial.auth_mode),
      assist_enabled_(initial.assist_enabled),
      temp_(TempPair{crypto::e2ee::generate_ephemeral_code(),
                     crypto::e2ee::generate_ephemeral_password(), false}),
      unattended_enabled_(initial.unattended_enabled),
      unattended_passcode_(std::move(initial.unattended_passcode)) {}

HostCredentials::TempPair HostCredentials::temp_pair() const {
  return temp_.read([](const TempPair& p) {
    return TempPair{p.code.clone(), p.password.clone(), p.password_custom};
  });
}

base::Secret HostCredentials::temp_code() const {
  return temp_.read([](const TempPair& p) { return p.code.clone(); });
}

base::Secret HostCredentials::temp_password() const {
  return temp_.read([](const TempPair& p) { return p.password.clone(); });
}

bool HostCredentials::temp_password_custom() const {
  return temp_.read([](const TempPair& p) { return p.password_custom; });
}

void HostCredentials::rotate() {
  // Both values are generated before the lock is taken, so readers wait just for the moves. With
  // an owner-chosen password the generated one is simply dropped.
  base::Secret code = crypto::e2ee::generate_ephemeral_code();
  base::Secret password = crypto::e2ee::generate_ephemeral_password();
  temp_.write([&](TempPair& p) {
    p.code = std::move(code);
    if (!p.password_custom) p.password = std::move(password);
  });
  note_changed();
}

void HostCredentials::rotate_password() {
  base::Secret password = crypto::e2ee::generate_ephemeral_password();
  temp_.write([&](TempPair& p) {
    p.password = std::move(password);
    p.password_custom = false;
  });
  note_changed();
}

void HostCredentials::set_custom_password(base::Secret password) {
  temp_.write([&](TempPair& p) {
    p.password = std::move(password);
    p.password_custom = true;
  });
  note_changed();
}

void HostCredentials::note_changed() { changed_.send(changed_.version() + 1); }

base::Task<bool> HostCredentials::wait_changed(std::uint64_t& seen) const {
  co_return (co_await changed_.changed(seen)).has_value();
}

bool HostCredentials::unattended_configured() const {
  return unattended_passcode_.read(
      [](const std::optional<base::Secret>& s) { return s.has_value(); });
}

std::optional<base::Secret> HostCredentials::unattended_passcode() const {
  return unattended_passcode_.read([](const std::optional<base::Secret>& s) {
    return s ? std::optional<base::Secret>(s->clone()) : std::nullopt;
  });
}

bool HostCredentials::replace_unattended_passcode(const base::Secret& passcode) {
  return unattended_passcode_.write([&](std::optional<base::Secret>& s) {
    // Compared before the overwrite and under the same write lock. Nothing stored gives false,
    // "passcode-1" over itself gives false, "passcode-2" over "passcode-1" gives true.
    const bool other = s && !(*s == passcode);
    s = passcode.clone();
    return other;
  });
}

}  // namespace tarnwick::engine
