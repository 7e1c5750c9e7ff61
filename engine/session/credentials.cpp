#include "engine/session/credentials.hpp"

#include "crypto/codes.hpp"

namespace tarnwick::engine {

HostCredentials::HostCredentials(Initial initial)
    : auth_mode_(initial.auth_mode),
      assist_enabled_(initial.assist_enabled),
      temp_code_(crypto::e2ee::generate_ephemeral_code()),
      temp_password_(crypto::e2ee::generate_ephemeral_password()),
      unattended_enabled_(initial.unattended_enabled),
      unattended_passcode_(std::move(initial.unattended_passcode)) {}

base::Secret HostCredentials::temp_code() const {
  return temp_code_.read([](const base::Secret& s) { return s.clone(); });
}

base::Secret HostCredentials::temp_password() const {
  return temp_password_.read([](const base::Secret& s) { return s.clone(); });
}

void HostCredentials::rotate() {
  temp_code_.set(crypto::e2ee::generate_ephemeral_code());
  if (!temp_password_custom_.load()) {
    temp_password_.set(crypto::e2ee::generate_ephemeral_password());
  }
  note_changed();
}

void HostCredentials::rotate_password() {
  temp_password_.set(crypto::e2ee::generate_ephemeral_password());
  temp_password_custom_.store(false);
  note_changed();
}

void HostCredentials::set_custom_password(base::Secret password) {
  temp_password_.set(std::move(password));
  temp_password_custom_.store(true);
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
    const bool other = s && !(*s == passcode);
    s = passcode.clone();
    return other;
  });
}

}  // namespace tarnwick::engine
