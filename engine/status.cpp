// Host status, the hub status inside it, and the host's credential and setting changes.
#include <fmt/format.h>

#include "crypto/codes.hpp"
#include "engine/audit.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "engine/hub/hub_state.hpp"
#include "input/injector.hpp"
#include "transport/udp/udp.hpp"

namespace tarnwick::engine {
namespace {

using Clock = std::chrono::steady_clock;

// The single display reported in headless test mode, built from constants so that no display
// server is needed. StatusCarriesEveryFieldInOrder checks the name, the width and both flags, so a
// change here has to be made there too.
protocol::DisplayInfo headless_test_display() {
  protocol::DisplayInfo d;
  d.id = 1;
  d.name = "Headless Test Display";
  d.origin_x = 0;
  d.origin_y = 0;
  d.width = 1280;
  d.height = 720;
  d.scale_factor = 1.0f;
  d.refresh_hz = 60;
  d.is_primary = true;
  d.is_virtual = true;
  return d;
}

}  // namespace

// Without an active hub it returns early: hub_mode is filled and the other fields keep their
// defaults, whatever the signalling state still holds.
P2pServerStatus LiveRemoteEngine::p2p_server_status() const {
  P2pServerStatus out;
  out.hub_mode = hub_.mode().get();
  const auto hub = hub_.active().get();
  if (!hub) return out;
  // The lambda copies the seven wanted fields into a local struct, so the code below works on
  // values from one read and does not touch the shared state again.
  const auto state = hub_.signalling().read([](const P2pRuntimeState& s) {
    struct {
      bool published;
      std::optional<Instant> last_ack_at;
      std::optional<boost::asio::ip::udp::endpoint> reflexive_addr;
      protocol::NatType nat_type;
      std::optional<std::string> hub_version;
      std::optional<std::uint64_t> relay_rate_mbps;
      std::optional<std::string> last_error;
    } snap{s.published,   s.last_ack_at,     s.reflexive_addr, s.nat_type,
           s.hub_version, s.relay_rate_mbps, s.last_error};
    return snap;
  });
  // One reading of the clock serves both the acknowledgement's age and the code's remaining time.
  const Instant now = steady_now();
  out.hub_kind = hub->hub_kind;
  out.configured = true;
  out.name = hub->name;
  out.signal_addr = hub->signal_addr;
  out.relay_addr = hub->relay_addr;
  out.wss_url = hub->wss_url;
  out.server_pubkey_hex = hub->server_pubkey_hex;
  out.has_access_key = hub->access_key.has_value();
  // Being published is not enough: the last acknowledgement must be at most 90 seconds old. An age
  // of exactly 90 s still counts, 91 s does not. The test of last_ack_at has to stand before its
  // dereference.
  out.connected =
      state.published && state.last_ack_at && now - *state.last_ack_at <= std::chrono::seconds(90);
  if (state.reflexive_addr) {
    out.reflexive_addr = transport::format_socket_addr(transport::unmap_v4(*state.reflexive_addr));
  }
  out.nat_type = state.nat_type;
  hub_slots_.temp().read([&](const std::optional<PublishedCodeSlot>& slot) {
    // This check has to come before slot is dereferenced below. When it fails, code_published
    // stays false and the seconds stay 0.
    if (!HubSlots::online(slot, now)) return;
    out.code_published = true;
    // The cast cuts off fractions, so 299.9 s left is reported as 299. The subtraction uses the
    // same now that the online check was given.
    out.code_expires_in_secs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(slot->expires_at - now).count());
  });
  out.hub_version = state.hub_version;
  out.relay_rate_mbps = state.relay_rate_mbps;
  out.last_error = state.last_error;
  return out;
}

// Gathers the answer anew on each call, and the setters below return it last so that the caller
// sees their effect. The parts are read one after another, so only values taken in the same block
// belong to one moment. It locks lan_mutex_ itself, so a caller must have released that mutex
// first.
LiveHostStatus LiveRemoteEngine::status() {
  LiveHostStatus st;
  st.version = std::string(kProgramVersion);
  st.device_id = device_id.formatted();
  st.device_name = hostname;
  // The truth about this build's platform, not the platform the host software was first made for.
  st.os = protocol::OsKind::Linux;
  st.ed25519_fingerprint = fingerprint;
  st.assist_enabled = credentials().assist_enabled();
  {
    std::lock_guard lan(lan_mutex_);
    st.lan_discovery_enabled = lan_discovery_.has_value();
    // The mode and the session list are filled inside one callback, so the list is taken while
    // that mode is being read. lan_mutex_ is still held here, so code reached from this callback
    // should not wait for it.
    credentials().with_auth_mode([&](protocol::AuthMode mode) {
      st.auth_mode = mode;
      st.active_sessions = list_sessions();
    });
  }
  {
    // One read: a rotation between two would show a code and a password that never were a pair.
    const HostCredentials::TempPair pair = credentials_.temp_pair();
    st.temp_code = std::string(pair.code.str());
    // A dash goes after the fourth of the eight characters, as in abcd-efgh for abcdefgh.
    st.temp_code_formatted = protocol::format_ephemeral_code(pair.code.str());
    st.temp_password = std::string(pair.password.str());
    st.temp_password_custom = pair.password_custom;
  }
  st.listen_port = bound_port;
  st.lan_ipv4 = lan_ipv4;
  st.direct_addr = fmt::format("{}:{}", lan_ipv4, bound_port);
  // This may be a cached answer, so a permission granted a moment ago can still show as missing.
  const DisplayProbe probe = probe_displays();
  st.screen_capture_granted = probe.screen_capture_granted;
  st.accessibility_granted = probe.accessibility_granted;
  st.displays = probe.displays;
  st.p2p_server = p2p_server_status();
  // A copy of the hub status's value, so it has to follow the line above. Without a hub it is
  // Unknown.
  st.nat_type = st.p2p_server.nat_type;
  st.privilege_mode = privilege_mode;
  st.unattended_enabled = credentials().unattended_enabled();
  st.unattended_configured = credentials_.unattended_configured();
  st.unattended_slot_online =
      hub_slots_.unattended().read([now = steady_now()](const std::optional<PublishedCodeSlot>& s) {
        return HubSlots::online(s, now);
      });
  st.inbound_tunnel_scope = tunnel_policy_.scope();
  st.inbound_tunnel_allowlist = tunnel_policy_.allowlist();
  st.trusted_peers_count = trusted_peers_.load();
  return st;
}

// Answers without touching the screen where it can; nullopt tells probe_displays to enumerate. The
// test flag is checked first and wins if both headless flags are set: it gives one display and
// both permissions, while a headless host gives no displays and neither permission.
std::optional<DisplayProbe> LiveRemoteEngine::recent_display_probe() {
  if (config.headless_test_mode) {
    return DisplayProbe{{headless_test_display()}, Clock::now(), true, true};
  }
  if (config.headless_host) return DisplayProbe{{}, Clock::now(), false, false};
  return display_cache_.recent(Clock::now());
}

DisplayProbe LiveRemoteEngine::probe_displays() {
  if (auto recent = recent_display_probe()) return std::move(*recent);
  // Enumeration talks to the display server: never under the cache mutex.
  DisplayProbe fresh;
  fresh.displays = screen->enumerate_displays();
  fresh.screen_capture_granted = screen->capture_permitted();
  // A probe supplied through env takes the place of the platform injector, which is then not asked
  // at all.
  fresh.accessibility_granted = env.accessibility_probe
                                    ? env.accessibility_probe()
                                    : input::platform_injector()->has_accessibility_permission();
  // Stamped after the enumeration, so the time that took does not count towards the age of the
  // cached answer.
  fresh.taken_at = Clock::now();
  display_cache_.store(fresh);
  return fresh;
}

// Unlike rotate_temp_code, this obeys the auto_rotate_temp_code setting, and it wakes the
// publisher even when nothing was rotated.
void LiveRemoteEngine::rotate_after_temp_code_use() {
  // The stored setting, read at the moment (settings that cannot be read rotate, as by default).
  const bool rotate =
      db->load_app_settings().value_or(storage::AppSettings{}).auto_rotate_temp_code;
  if (rotate) credentials_.rotate();
  hub_slots_.wake_publisher();
}

// The rotation comes before the wake so that the publisher finds the new code, and status() comes
// last so that the answer carries it. A custom password survives this call; a generated one is
// replaced together with the code.
LiveHostStatus LiveRemoteEngine::rotate_temp_code() {
  credentials_.rotate();
  hub_slots_.wake_publisher();
  audit_now(audit::event::kAuth, audit::outcome::kOk, audit::msg::kTempCodeRotated);
  return status();
}

// Also ends a custom password: the replacement is a generated one of six characters and
// temp_password_custom goes back to false.
LiveHostStatus LiveRemoteEngine::rotate_temp_password() {
  credentials_.rotate_password();
  hub_slots_.wake_publisher();
  audit_now(audit::event::kAuth, audit::outcome::kOk, audit::msg::kTempPasswordRotated);
  return status();
}

// A refused password returns before anything is changed, woken or audited, with the validator's
// message in the error. Three characters and 65 are refused, 64 are accepted.
DaemonResult<LiveHostStatus> LiveRemoteEngine::set_temp_password(std::string_view password) {
  auto valid = crypto::e2ee::validate_ephemeral_password(password);
  if (!valid) return std::unexpected(DaemonError::auth_denied(valid.error().message()));
  // Stores the validator's result, not the argument: "  hunter22 " is kept as "hunter22".
  credentials_.set_custom_password(std::move(*valid));
  hub_slots_.wake_publisher();
  audit_now(audit::event::kAuth, audit::outcome::kOk, audit::msg::kCustomPasswordSet);
  return status();
}

// Changes the live mode first, then loads the stored record, replaces one field and saves it,
// which keeps the other settings. The returned status shows the live mode.
LiveHostStatus LiveRemoteEngine::set_auth_mode(protocol::AuthMode mode) {
  credentials().set_auth_mode(mode);
  auto settings = db->load_app_settings().value_or(storage::AppSettings{});
  settings.auth_mode = mode;
  (void)db->save_app_settings(settings);
  audit_now(audit::event::kAuth, audit::outcome::kOk,
            fmt::format(fmt::runtime(audit::msg::kAuthModeSet), protocol::display_text(mode)));
  return status();
}

LiveHostStatus LiveRemoteEngine::set_assist_enabled(bool enabled) {
  credentials().set_assist_enabled(enabled);
  auto settings = db->load_app_settings().value_or(storage::AppSettings{});
  settings.assist_enabled = enabled;
  (void)db->save_app_settings(settings);
  // Comes after the flag is set, so that the woken publisher meets the new value.
  hub_slots_.wake_publisher();
  audit_now(audit::event::kAssist, audit::outcome::kOk,
            fmt::format(fmt::runtime(audit::msg::kAssistEnabledSet), enabled));
  return status();
}

// Enabling twice keeps the running pair and its port, and disabling twice does nothing more. An
// audit row is written each time, even when nothing changed.
LiveHostStatus LiveRemoteEngine::set_lan_discovery_enabled(bool enabled) {
  std::optional<LanDiscoveryPair> stopped;
  {
    std::lock_guard lock(lan_mutex_);
    if (enabled && !lan_discovery_) {
      lan_discovery_ = live::start_lan_discovery_pair(device_id, hostname, bound_port, fingerprint,
                                                     env, executor);
    } else if (!enabled) {
      // stopped is still empty here, so the swap leaves lan_discovery_ empty and hands the running
      // pair, if there is one, to this call.
      stopped.swap(lan_discovery_);
    }
  }
  // Runs after the lock is released, so that status() and the other users of lan_mutex_ need not
  // wait for the stop.
  if (stopped) stopped->handle.stop();
  audit_now(audit::event::kPrivacy, audit::outcome::kOk,
            fmt::format(fmt::runtime(audit::msg::kLanDiscoverySet), enabled));
  return status();
}

// Empty while discovery is off.
std::optional<std::uint16_t> LiveRemoteEngine::lan_discovery_port() {
  std::lock_guard lock(lan_mutex_);
  if (!lan_discovery_) return std::nullopt;
  return lan_discovery_->handle.local_port();
}

bool LiveRemoteEngine::lan_discovery_running() {
  std::lock_guard lock(lan_mutex_);
  return lan_discovery_.has_value();
}

std::vector<protocol::InputEvent> LiveRemoteEngine::recorded_input_events() const {
  return recorded_input_.events();
}

void LiveRemoteEngine::record_input_event(const protocol::InputEvent& event) {
  recorded_input_.record(event);
}

}  // namespace tarnwick::engine
