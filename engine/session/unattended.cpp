// Unattended access on the host: switching it on and off and setting, generating or keeping its
// passcode. The passcode and its verifier live in the vault, the switch in the settings; memory
// follows only once both are written, so a failed write never leaves the host answering to a
// passcode it would forget at the next start.
#include "crypto/unattended.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/audit.hpp"
#include "engine/engine.hpp"
#include "engine/hub/hub_ops.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/internal.hpp"

namespace tarnwick::engine {
namespace {

constexpr std::chrono::milliseconds kUnattendedAckPoll{20};

// The switch, the reference to the vault entry while a passcode is stored, and the access mode
// when switching on moves it (saved together, so a start never finds one without the other).
// Blocking.
DaemonResult<void> save_unattended_settings(storage::StorageDb& db, bool enabled,
                                            bool passcode_stored,
                                            std::optional<protocol::AuthMode> mode) {
  auto settings = db.load_app_settings();
  if (!settings) return std::unexpected(DaemonError(settings.error()));
  settings->unattended_enabled = enabled;
  if (mode) settings->auth_mode = *mode;
  settings->unattended_secret_ref =
      passcode_stored ? std::optional<std::string>(kUnattendedSecretRef) : std::nullopt;
  auto saved = db.save_app_settings(*settings);
  if (!saved) return std::unexpected(DaemonError(saved.error()));
  return {};
}

}  // namespace

base::Task<void> hub_ops::wait_for_unattended_slot_ack(LiveRemoteEngine& e) {
  if (e.must_enter(co_await boost::asio::this_coro::executor)) {
    co_await e.enter(hub_ops::wait_for_unattended_slot_ack(e));
    co_return;
  }
  // The machine's clock: a wait of real time, whatever clock the engine's instants come from.
  const auto deadline =
      std::chrono::steady_clock::now() + e.env.timings.publisher.unattended_change_wait;
  for (;;) {
    if (e.shutting_down() || e.hub().mode().get() == protocol::HubMode::DirectOnly ||
        !hub_ops::operational_hub(e) || !e.credentials().unattended_enabled()) {
      co_return;
    }
    const bool acked = e.hub_slots().unattended().read(
        [](const std::optional<PublishedCodeSlot>& s) { return s && s->acknowledged; });
    if (acked || std::chrono::steady_clock::now() >= deadline) co_return;
    co_await base::sleep_for(kUnattendedAckPoll);
  }
}

base::Task<DaemonResult<UnattendedAccessResult>> LiveRemoteEngine::set_unattended_access(
    bool enabled, std::optional<base::Secret> passcode, bool auto_generate) {
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(set_unattended_access(enabled, std::move(passcode), auto_generate));
  // 1. The new passcode, if any. A generated one wins over a given one.
  std::optional<base::Secret> fresh;
  bool generated = false;
  if (auto_generate) {
    fresh = crypto::unattended::generate_unattended_passcode();
    generated = true;
  } else if (passcode) {
    auto valid = crypto::unattended::validate_unattended_passcode(passcode->str());
    if (!valid) {
      co_return std::unexpected(DaemonError::ipc(
          fmt::format(fmt::runtime(kUnattendedPasscodeRejectedText), valid.error().message())));
    }
    fresh = std::move(*valid);
  }
  passcode.reset();

  const auto db_handle = db;
  const auto vault_handle = vault;
  const bool was_enabled = credentials_.unattended_enabled();
  // A host that admits temporary credentials only would refuse every viewer that comes by its
  // device id and passcode: switching unattended access on widens that one mode to admit both.
  // A mode the owner sets afterwards stays as set.
  const std::optional<protocol::AuthMode> moved_mode =
      enabled && credentials_.auth_mode() == protocol::AuthMode::TempCodeOnly
          ? std::optional(protocol::AuthMode::TempOrPermanent)
          : std::nullopt;
  // The stored passcode given again (as programs do at every start) changes no slot.
  const bool first_passcode = fresh && !credentials_.unattended_configured();
  const bool other_passcode =
      fresh && credentials_.unattended_configured() &&
      !credentials_.unattended_passcode_matches([&](const base::Secret& s) { return s == *fresh; });
  // A slot withdrawn or replaced at the hub goes under the hub lock, taken before any publish
  // attempt: one already past its checks could otherwise send the slot again after the revoke.
  const bool withdraws = !enabled || other_passcode;
  bool replaced = false;
  {
    std::optional<transport::AsyncMutex::Guard> hub_guard;
    if (withdraws) hub_guard.emplace(co_await hub_slots_.lock_operations_first());
    if (!fresh) {
      // 2. The stored passcode stays; only the switch changes.
      const bool have_secret = credentials_.unattended_configured();
      if (enabled && !have_secret) {
        co_return std::unexpected(DaemonError::ipc(std::string(kUnattendedNoPasscodeText)));
      }
      auto save = [db_handle, enabled, have_secret, moved_mode] {
        return save_unattended_settings(*db_handle, enabled, have_secret, moved_mode);
      };
      auto saved = co_await base::spawn_blocking(std::move(save));
      if (!saved) {
        co_return std::unexpected(DaemonError::ipc(
            fmt::format(fmt::runtime(kUnattendedSaveSettingsText), saved.error().message())));
      }
    } else {
      // 3. A new passcode. The old one stays in force, direct and through its slot at the hub,
      // until the new one is stored: a viewer arriving meanwhile is still answered by the host it
      // knew, not told that unattended access is off.
      auto secret = std::make_shared<const base::Secret>(fresh->clone());
      auto store = [db_handle, vault_handle, secret, enabled, moved_mode]() -> DaemonResult<void> {
        auto verifier = crypto::unattended::hash_unattended_passcode_verifier(secret->str());
        if (!verifier) return std::unexpected(DaemonError(verifier.error()));
        if (auto r = vault_handle->store_utf8(kUnattendedSecretRef, secret->str()); !r) {
          return std::unexpected(DaemonError(r.error()));
        }
        if (auto r = vault_handle->store_utf8(kUnattendedVerifierRef, *verifier); !r) {
          return std::unexpected(DaemonError(r.error()));
        }
        return save_unattended_settings(*db_handle, enabled, true, moved_mode);
      };
      auto stored = co_await base::spawn_blocking(std::move(store));
      if (!stored) {
        // Nothing changed: the old passcode and its slot go on as before.
        co_return std::unexpected(DaemonError::ipc(
            fmt::format(fmt::runtime(kUnattendedSaveSecretText), stored.error().message())));
      }
      // The swap: from here the old passcode admits nobody, directly or through what its slot
      // granted, and its slot leaves the hub.
      replaced = credentials_.replace_unattended_passcode(*fresh);
      if (replaced) {
        sessions_.drop_unattended_grants();
        co_await hub_ops::revoke_published_unattended_slot(*this);
        sessions_.drop_unattended_grants();  // a claim of the old slot matched during the revoke
      }
    }

    // 4-5. The mode before the switch, so no viewer finds access on but the mode still closed;
    // the switch; switched off, nothing the unattended slot granted survives.
    if (moved_mode) {
      credentials().set_auth_mode(*moved_mode);
      audit_now(
          audit::event::kAuth, audit::outcome::kOk,
          fmt::format(fmt::runtime(audit::msg::kAuthModeSet), protocol::display_text(*moved_mode)));
      log()->info("access mode moved to {} for unattended access",
                  protocol::display_text(*moved_mode));
    }
    credentials().set_unattended_enabled(enabled);
    if (!enabled) {
      sessions_.drop_unattended_grants();
      co_await hub_ops::revoke_published_unattended_slot(*this);
    }
  }
  // 6. The publisher publishes, re-derives or stops the slot now rather than at its next period;
  // a switch that changed nothing (the stored state given again at a start) leaves it alone.
  if (withdraws || replaced || first_passcode || enabled != was_enabled) {
    hub_slots_.wake_publisher();
  }
  // A changed passcode works through the hub as soon as this returns: wait (briefly) for the
  // hub to acknowledge the new slot. A hub that does not answer only delays the answer. A first
  // passcode (or the stored one given again) has nobody waiting, so a slow hub does not hold
  // them up.
  if (enabled && replaced) co_await hub_ops::wait_for_unattended_slot_ack(*this);
  // 7. Never the passcode itself. Rotated: a passcode other than the stored one (or the first);
  // the stored one given again, as a service does at every start, rotates nothing.
  const bool rotated = first_passcode || other_passcode;
  audit_now(audit::event::kUnattended, audit::outcome::kOk,
            fmt::format(fmt::runtime(audit::msg::kUnattendedSet), enabled, rotated));
  log()->info("unattended access set (enabled={}, rotated={})", enabled, rotated);

  UnattendedAccessResult out;
  out.status = status();
  if (generated) out.generated_passcode = std::move(fresh);
  co_return out;
}

}  // namespace tarnwick::engine
