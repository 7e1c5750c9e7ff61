/*
 * Puts one object over the live engine, the settings database, the secret vault and the
 * port-forward service, for status queries, settings changes, session control and hub probes. A
 * start prepares the data directory and reads the settings before the object exists; later calls
 * share the engine's database handle. The assist and authentication setters store the value first,
 * then change the engine and write an audit entry, while the dedicated hub calls leave saving to
 * the engine. A settings update lays the request over the stored record and checks it before
 * saving. Failed audit writes are dropped and do not fail the operation.
 */
#include "daemon/runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/engine_startup.hpp"
#include "engine/audit.hpp"
#include "engine/hub/hub_nodes.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "engine/service.hpp"
#include "engine/services/tunnel.hpp"
#include "protocol/uri.hpp"
#include "services/port_forward.hpp"

namespace tarnwick::daemon {

namespace json = protocol::json;
using engine::DaemonError;
using engine::DaemonResult;
using protocol::HubMode;

namespace {

// The placeholder takes the refused member's name. The text is formatted through fmt::runtime, so
// a placeholder left without an argument shows up only as an exception when the refusal is built,
// not at compile time.
constexpr std::string_view kUnattendedMemberText =
    "update_settings cannot change `{}`: unattended access is switched only by its own operation, "
    "which keeps the vault in step";

// Turns a storage error into a DaemonError and moves the value out otherwise, so that plain
// database reads can be returned in one line.
template <class T>
DaemonResult<T> lifted(storage::StorageResult<T> r) {
  if (!r) return std::unexpected(DaemonError(r.error()));
  return std::move(*r);
}

std::string trimmed(std::string_view text) {
  return std::string(protocol::trim_unicode_whitespace(text));
}

// The settings the stored ones become: every member the request gave replaces the stored one (a
// request in the array form gives them all), then the strict reader checks the whole record.
DaemonResult<storage::AppSettings> merged_settings(const storage::AppSettings& stored,
                                                   const ipc::SettingsPatch& patch) {
  using nlohmann::json;
  // With no raw text to tell which members were sent, the typed value is taken as the complete
  // record.
  if (patch.sent.text.empty()) return patch.value;
  std::string merged_text;
  try {
    const json sent = json::parse(patch.sent.text);
    if (!sent.is_object()) return patch.value;
    // The overlay works on top-level members only: stored {"a":1,"b":2} with sent {"b":3} gives
    // {"a":1,"b":3}, while a nested object or array that was sent replaces the stored one whole.
    // The qualified name is needed because plain json means the nlohmann type inside this
    // function.
    json merged = json::parse(protocol::json::write(stored));
    for (const auto& [key, value] : sent.items()) merged[key] = value;
    merged_text = merged.dump();
  } catch (const json::exception& e) {
    return std::unexpected(DaemonError::serialization(e.what()));
  }
  // Reading the merged text back into the typed record is what catches a sent member of the wrong
  // type, since the overlay itself accepts any JSON value.
  auto read = protocol::json::read<storage::AppSettings>(merged_text);
  if (!read) return std::unexpected(DaemonError(read.error()));
  return std::move(*read);
}

}  // namespace

// Members are initialised in the order the class declares them, so engine_ must stay declared
// before db_, and config_ before runtime_mode_. Both initialisers read the members because the
// parameters have already been moved from.
DaemonRuntime::DaemonRuntime(DaemonRuntimeConfig config, Engine engine,
                             std::shared_ptr<storage::SecretVault> vault,
                             services::ForwardLimits limits)
    : config_(std::move(config)),
      engine_(std::move(engine)),
      vault_(std::move(vault)),
      db_(engine_->db),
      port_forwards_(std::make_shared<services::PortForwardService>(limits)),
      runtime_mode_(engine::service::detect_runtime_mode(config_.portable)) {}

DaemonResult<std::shared_ptr<DaemonRuntime>> DaemonRuntime::start_with_default_vault(
    DaemonRuntimeConfig config, Engine engine) {
  // Copied out in its own statement: arguments of one call are initialised in no fixed order, so
  // reading engine->vault beside std::move(engine) could read a handle that was already emptied.
  auto vault = engine->vault;
  return start(std::move(config), std::move(engine), std::move(vault));
}

DaemonResult<std::shared_ptr<DaemonRuntime>> DaemonRuntime::start(
    DaemonRuntimeConfig config, Engine engine, std::shared_ptr<storage::SecretVault> vault,
    services::ForwardLimits forward_limits) {
  TW_TRY(engine::live::create_data_dir(config.data_dir));
  // Only success matters here, the value is not used: a database whose settings cannot be read
  // stops the start before a runtime exists.
  TW_TRY(engine->db->load_app_settings());
  std::shared_ptr<DaemonRuntime> runtime(
      new DaemonRuntime(std::move(config), std::move(engine), std::move(vault), forward_limits));
  // Written last, so a start that failed in one of the steps above leaves no start entry. The
  // values are read through runtime because config, engine and vault were moved into it.
  runtime->audit(runtime_audit::kDaemonStart, runtime->engine_->device_id.as_str(), std::nullopt,
                 fmt::format("started runtime_mode={} vault={} direct_port={}",
                             engine::service::runtime_mode_display_name(runtime->runtime_mode_),
                             runtime->vault_->backend_name(), runtime->config_.direct_port));
  return runtime;
}

// Best effort: the write's result is discarded, so a full or locked database does not undo an
// action that has already happened. The outcome is fixed to kOk, which is why callers record an
// action only after it succeeded.
void DaemonRuntime::audit(std::string_view event, std::optional<std::string_view> peer,
                          std::optional<std::string_view> path, std::string_view message) {
  (void)db_->append_audit_log(event, peer, path, engine::audit::outcome::kOk, message);
}

// Bundles what the hub loaders need. The test-mode flag is read from the engine on each call
// instead of being kept a second time here.
engine::p2p::HubStore DaemonRuntime::hub_store() const {
  return engine::p2p::HubStore{db_, vault_, config_.data_dir, engine_->config.headless_test_mode};
}

// Assist state, authentication mode and the temporary code come from the engine's live
// credentials, not from the stored settings, so the answer shows what is in force now.
DaemonStatus DaemonRuntime::status() const {
  const engine::LiveRemoteEngine& e = *engine_;
  DaemonStatus st;
  st.device_id = e.device_id.as_str();
  st.device_id_formatted = e.device_id.formatted();
  st.hostname = config_.hostname;
  st.os = protocol::OsKind::Linux;
  st.pubkey_hex = e.identity->public_key_hex();
  st.fingerprint = e.fingerprint;
  st.direct_port = config_.direct_port;
  st.assist_enabled = e.credentials().assist_enabled();
  st.auth_mode = e.credentials().auth_mode();
  st.temp_code = std::string(e.credentials().temp_code().str());
  st.runtime_mode = runtime_mode_;
  st.vault_backend = std::string(vault_->backend_name());
  st.biometric_available = vault_->biometric_available();
  st.active_sessions = e.sessions().inbound().size() + e.sessions().outbound().size();
  // The service also lists forwards that are not running, so they are filtered out: three entries
  // with one stopped count as 2.
  const auto forwards = port_forwards_->list_stats();
  st.active_port_forwards = static_cast<std::uint64_t>(
      std::count_if(forwards.begin(), forwards.end(), [](const auto& f) { return f.running; }));
  // The link points at the loopback host, so it is of use on this machine only. It carries the
  // first 12 characters of the fingerprint; substr simply returns the whole text if that is
  // shorter.
  st.direct_uri =
      protocol::TarnwickUri{protocol::TarnwickUri::Direct{
                                "127.0.0.1", config_.direct_port, st.fingerprint.substr(0, 12),
                                protocol::SessionMode::Control, std::nullopt, std::nullopt}}
          .to_uri_string();
  return st;
}

// Loads the whole record, changes one member and saves it, so the other settings keep their stored
// values. A failed load or save returns before the engine is touched, leaving live and stored
// state as they were.
DaemonResult<bool> DaemonRuntime::set_assist_enabled(bool enabled) {
  TW_TRY_ASSIGN(auto settings, db_->load_app_settings());
  settings.assist_enabled = enabled;
  TW_TRY(db_->save_app_settings(settings));
  (void)engine_->set_assist_enabled(enabled);
  audit(runtime_audit::kAssistToggle, std::nullopt, std::nullopt,
        fmt::format("assist_enabled={}", enabled));
  return enabled;
}

// The code goes back to the caller only; the audit text leaves it out, so the log does not hold a
// usable code. Unlike the setters around it, this method saves no settings.
std::string DaemonRuntime::rotate_temp_code() {
  std::string code = engine_->rotate_temp_code().temp_code;
  audit(runtime_audit::kTempCodeRotated, std::nullopt, std::nullopt,
        "ephemeral assist code rotated");
  return code;
}

// Follows the same order as set_assist_enabled: the engine changes only once the new mode has been
// saved.
DaemonResult<protocol::AuthMode> DaemonRuntime::set_auth_mode(protocol::AuthMode mode) {
  TW_TRY_ASSIGN(auto settings, db_->load_app_settings());
  settings.auth_mode = mode;
  TW_TRY(db_->save_app_settings(settings));
  (void)engine_->set_auth_mode(mode);
  audit(runtime_audit::kAuthModeChanged, std::nullopt, std::nullopt,
        fmt::format("auth_mode={}", protocol::display_text(mode)));
  return mode;
}

base::Task<DaemonResult<storage::AppSettings>> DaemonRuntime::set_hub_mode(
    HubMode mode, std::optional<std::string> region) {
  // The engine saves first and switches only after the save.
  auto switched = co_await engine_->set_hub_mode(mode, std::move(region));
  if (!switched) co_return std::unexpected(std::move(switched).error());
  // Read back from the database because the engine did the saving, so the caller gets the record
  // as stored, including the region.
  TW_CO_TRY_ASSIGN(auto saved, db_->load_app_settings());
  audit(runtime_audit::kHubMode, std::nullopt, std::nullopt,
        fmt::format("hub_mode={}", protocol::wire_text(mode)));
  co_return saved;
}

base::Task<DaemonResult<storage::AppSettings>> DaemonRuntime::select_hub_node(std::string node_id) {
  // Trimmed once, so that the comparison, the parse and the error text all work on the same id; "
  // x " is reported as "x".
  const std::string id_text = trimmed(node_id);
  // The built-in hub is chosen by a reserved id and not by a UUID, so it must be tested before the
  // parse below, which would refuse it. set_hub_mode then writes the audit entry for this path.
  if (id_text == kBuiltinHubNodeId) co_return co_await set_hub_mode(HubMode::BuiltIn, std::nullopt);
  if (!base::Uuid::parse(id_text)) {
    co_return std::unexpected(
        DaemonError::ipc(fmt::format(fmt::runtime(kBadHubNodeIdText), id_text)));
  }
  // Makes the stored node the default self-hosted hub and switches the engine to it.
  auto selected = co_await engine::select_hub_node(engine_, id_text);
  if (!selected) co_return std::unexpected(std::move(selected).error());
  // The audit entry names the mode found in the reloaded record, so it reports what was stored.
  TW_CO_TRY_ASSIGN(auto saved, db_->load_app_settings());
  audit(runtime_audit::kHubMode, std::nullopt, std::nullopt,
        fmt::format("hub_mode={}", protocol::wire_text(saved.hub_mode)));
  co_return saved;
}

DaemonResult<storage::AppSettings> DaemonRuntime::get_settings() {
  return lifted(db_->load_app_settings());
}

// Works in the order merge, refuse, check, save, apply. Nothing is stored or switched until the
// whole merged record has passed, so a refused request changes nothing.
base::Task<DaemonResult<storage::AppSettings>> DaemonRuntime::update_settings(
    ipc::SettingsPatch patch) {
  TW_CO_TRY_ASSIGN(const storage::AppSettings stored, db_->load_app_settings());
  TW_CO_TRY_ASSIGN(storage::AppSettings merged, merged_settings(stored, patch));
  // Only the engine's unattended operation keeps these in step with the vault.
  if (merged.unattended_enabled != stored.unattended_enabled) {
    co_return std::unexpected(DaemonError::ipc(
        fmt::format(fmt::runtime(kUnattendedMemberText), "unattended_enabled")));
  }
  if (merged.unattended_secret_ref != stored.unattended_secret_ref) {
    co_return std::unexpected(DaemonError::ipc(
        fmt::format(fmt::runtime(kUnattendedMemberText), "unattended_secret_ref")));
  }
  // An unchanged policy skips both the check and the engine call, so editing an unrelated setting
  // does not put an old tunnel policy through the check again.
  const bool tunnel_changed = merged.inbound_tunnel_scope != stored.inbound_tunnel_scope ||
                              merged.inbound_tunnel_allowlist != stored.inbound_tunnel_allowlist;
  if (tunnel_changed) {
    // The LAN scope needs the owner's explicit confirmation, which only a stored LAN scope is.
    TW_CO_TRY_ASSIGN(merged.inbound_tunnel_allowlist,
                     engine::checked_tunnel_policy(
                         merged.inbound_tunnel_scope, merged.inbound_tunnel_allowlist,
                         stored.inbound_tunnel_scope == protocol::TunnelTargetScope::LanSubnet));
  }
  // From here on the record is stored: an error from the engine steps below is returned to the
  // caller but does not roll the save back.
  TW_CO_TRY(db_->save_app_settings(merged));

  engine::LiveRemoteEngine& e = *engine_;
  // Compared with the live credentials and not with the stored record, so an engine that had
  // drifted from the settings is brought back in line, and one that already agrees is left alone.
  if (merged.assist_enabled != e.credentials().assist_enabled()) {
    (void)e.set_assist_enabled(merged.assist_enabled);
  }
  if (merged.auth_mode != e.credentials().auth_mode()) (void)e.set_auth_mode(merged.auth_mode);
  if (tunnel_changed) {
    // Passes on the allowlist that checked_tunnel_policy returned, which replaced the one in the
    // request before the save, so the stored and the live policy match.
    TW_CO_TRY(e.set_inbound_tunnel_policy(merged.inbound_tunnel_scope,
                                          merged.inbound_tunnel_allowlist, true));
  }
  if (merged.hub_mode != stored.hub_mode ||
      merged.preferred_builtin_region != stored.preferred_builtin_region) {
    // A blank region clears the stored one.
    std::optional<std::string> region = merged.preferred_builtin_region.value_or("");
    auto switched = co_await e.set_hub_mode(merged.hub_mode, std::move(region));
    if (!switched) co_return std::unexpected(std::move(switched).error());
  }
  co_return merged;
}

DaemonResult<std::vector<storage::DeviceRecord>> DaemonRuntime::list_devices() {
  return lifted(db_->list_devices());
}

DaemonResult<std::vector<storage::RelayNodeRecord>> DaemonRuntime::list_relay_nodes() {
  return lifted(db_->list_relay_nodes());
}

DaemonResult<std::vector<storage::AuditLogEntry>> DaemonRuntime::list_audit_logs(
    std::uint64_t limit) {
  // Through the engine: the store reads at least one row, the engine answers 0 with none.
  return engine_->list_audit_logs(limit);
}

std::vector<ActiveSession> DaemonRuntime::list_sessions() const {
  std::vector<ActiveSession> out;
  for (const auto& snap : engine_->list_sessions()) {
    ActiveSession s;
    s.session_id = snap.session_id;
    s.direction = snap.direction;
    // An empty id in the snapshot becomes an unset optional, so clients can tell an unidentified
    // peer from a named one.
    if (!snap.peer_device_id.empty()) s.peer_device_id = snap.peer_device_id;
    s.peer_name = snap.peer_name;
    s.peer_addr = snap.peer_addr;
    s.peer_fingerprint = snap.peer_fingerprint;
    s.mode = snap.mode;
    s.path = snap.path;
    s.rtt_ms = snap.rtt_ms;
    // The flag is looked up only for inbound sessions, in the live table. A session may end
    // between the snapshot and this lookup; its flag then keeps the default value.
    if (snap.direction == "inbound") {
      if (auto session = engine_->sessions().inbound().get(snap.session_id)) {
        s.used_temp_code = (*session)->used_temp_code;
      }
    }
    s.started_at = snap.started_at;
    out.push_back(std::move(s));
  }
  // Oldest first. The stable sort keeps the engine's order for sessions with equal start times, so
  // such entries do not swap places because of the sort.
  std::stable_sort(out.begin(), out.end(), [](const ActiveSession& a, const ActiveSession& b) {
    return a.started_at < b.started_at;
  });
  return out;
}

bool DaemonRuntime::disconnect_session(const base::Uuid& session_id) {
  // The peer and path are copied before closing, because the audit entry below needs them after
  // the session has been torn down.
  std::optional<engine::LiveSessionSnapshot> ended;
  for (auto& snap : engine_->list_sessions()) {
    if (snap.session_id == session_id) ended = std::move(snap);
  }
  // The engine's own teardown rotates the code after a temporary-code session.
  const bool removed =
      engine_->close_outbound_session(session_id, engine::close_reason::kUserDisconnect) ||
      engine_->close_inbound_session(session_id, engine::close_reason::kHostDisconnect);
  // An id that matches neither an outbound nor an inbound session gives false and no audit entry.
  // The inbound close is tried only when the outbound one found nothing.
  if (!removed) return false;
  std::optional<std::string> peer;
  // Offline stands in when the close succeeded but the earlier list did not hold the session.
  std::string path(protocol::display_text(protocol::ConnectionPath::Offline));
  if (ended) {
    if (!ended->peer_device_id.empty()) peer = ended->peer_device_id;
    path = std::string(protocol::display_text(ended->path));
  }
  audit(runtime_audit::kSessionEnded, peer, path,
        fmt::format("session {} disconnected", session_id.to_string()));
  return true;
}

std::uint64_t DaemonRuntime::disconnect_all() {
  std::uint64_t count = 0;
  for (const auto& snap : engine_->list_sessions()) {
    // Counts only sessions this call really closed; one that ended by itself after the list was
    // taken is skipped. Each closed session gets its own audit entry.
    if (disconnect_session(snap.session_id)) ++count;
  }
  return count;
}

DaemonResult<PortForwardList> DaemonRuntime::list_port_forwards() {
  PortForwardList out;
  TW_TRY_ASSIGN(out.rules, db_->list_port_forwards());
  // Rules come from the database and statistics from the service. The two lists are not paired
  // here and may differ in length, so entries must not be matched by position.
  for (const auto& stats : port_forwards_->list_stats()) {
    out.stats.push_back(ForwardStatsResult::from(stats));
  }
  return out;
}

base::Task<DaemonResult<UpsertPortForwardResult>> DaemonRuntime::upsert_port_forward(
    storage::PortForwardRecord record, bool start_immediately) {
  const protocol::PortForwardRule rule = record.to_rule();
  // Checked before the save, so an invalid rule is neither stored nor started.
  if (auto ok = services::port_forward::validate_port_forward_rule(rule); !ok) {
    co_return std::unexpected(DaemonError(ok.error()));
  }
  TW_CO_TRY(db_->upsert_port_forward(record));
  // An unset address tells the caller that the rule was stored without being started.
  if (!start_immediately) co_return UpsertPortForwardResult{record.id, std::nullopt};
  auto bound = co_await port_forwards_->start(rule);
  // The rule is already stored at this point, so a failed start reports the error but keeps the
  // record.
  if (!bound) co_return std::unexpected(DaemonError(bound.error()));
  std::string bound_text = services::forward_address_text(*bound);
  audit(runtime_audit::kPortForwardStarted, std::nullopt, std::nullopt,
        fmt::format("forward {} bound={} -> {}:{}", record.id.to_string(), bound_text,
                    record.target_host, record.target_port));
  co_return UpsertPortForwardResult{record.id, std::move(bound_text)};
}

DaemonResult<bool> DaemonRuntime::delete_port_forward(const base::Uuid& id) {
  (void)port_forwards_->stop_forward(id);  // not running is no error
  // The forward is stopped before its row goes, so no listener outlives the rule that describes
  // it.
  return lifted(db_->delete_port_forward(id));
}

// Picks one hub and probes it without changing the selection. An explicit id wins; otherwise the
// stored hub mode decides.
base::Task<DaemonResult<engine::HubProbeResult>> DaemonRuntime::probe_hub_node(
    std::optional<std::string> node_id) {
  using engine::ActiveP2pServer;
  TW_CO_TRY_ASSIGN(const auto settings, db_->load_app_settings());
  // A test engine never reaches the compiled-in hub: only a built-in hub on this machine counts.
  auto builtin = [&]() -> DaemonResult<ActiveP2pServer> {
    ActiveP2pServer hub = engine::builtin_hub::resolve_builtin_hub_server(
        config_.data_dir, settings.preferred_builtin_region);
    // An empty address means that no built-in hub could be resolved. In test mode an address off
    // this machine gets the same not-found answer.
    if (hub.signal_addr.empty() || (engine_->config.headless_test_mode &&
                                    !engine::p2p::is_loopback_addr_spec(hub.signal_addr))) {
      return std::unexpected(DaemonError::not_found(std::string(kBuiltinUnresolvedText)));
    }
    return hub;
  };
  // A missing id and a blank one both become empty text, and so both mean the hub currently in
  // use.
  const std::string id_text = node_id ? trimmed(*node_id) : std::string();
  // Only a starting value, since the result type must hold something; each branch below replaces
  // it or returns.
  DaemonResult<ActiveP2pServer> chosen = std::unexpected(DaemonError::not_found(""));
  if (id_text == kBuiltinHubNodeId) {
    chosen = builtin();
  } else if (!id_text.empty()) {
    const auto id = base::Uuid::parse(id_text);
    if (!id) {
      co_return std::unexpected(
          DaemonError::ipc(fmt::format(fmt::runtime(kBadHubNodeIdText), id_text)));
    }
    TW_CO_TRY_ASSIGN(const auto row, db_->get_relay_node(*id));
    // A row of another kind is answered like a missing one, so only self-hosted nodes can be
    // probed by UUID.
    if (!row || row->hub_kind != protocol::HubKind::SelfHosted) {
      co_return std::unexpected(
          DaemonError::not_found(fmt::format(fmt::runtime(kHubNodeNotFoundText), id_text)));
    }
    chosen = engine::p2p::load_relay_node_as_active(*row, *vault_, config_.data_dir,
                                                    engine_->config.headless_test_mode);
  } else {
    switch (settings.hub_mode) {
      case HubMode::BuiltIn:
        chosen = builtin();
        break;
      case HubMode::SelfHosted: {
        TW_CO_TRY_ASSIGN(auto hub, engine::p2p::load_default_p2p_server(hub_store()));
        // Loading can succeed and still find no default node, which is a separate case from a
        // storage error and gets its own message.
        if (!hub) {
          co_return std::unexpected(DaemonError::not_found(std::string(kNoSelfHostedNodeText)));
        }
        chosen = std::move(*hub);
        break;
      }
      case HubMode::DirectOnly:
        // Direct-only mode uses no hub, so there is nothing to probe unless the caller names one.
        co_return std::unexpected(DaemonError::ipc(std::string(kDirectOnlyProbeText)));
    }
  }
  // Errors from the built-in lookup and from loading a node by id meet here, before any network
  // traffic.
  if (!chosen) co_return std::unexpected(std::move(chosen).error());
  ActiveP2pServer hub = std::move(*chosen);
  co_return co_await engine::p2p::probe_hub_server(std::move(hub), engine::p2p::kHubProbeTimeout,
                                                   engine_->resolver());
}

// Probes the platform again on each call, whereas status() reports the mode detected once at
// construction.
engine::service::PlatformServiceReport DaemonRuntime::get_runtime_mode() const {
  return engine::service::probe_platform_service(config_.portable);
}

}  // namespace tarnwick::daemon
