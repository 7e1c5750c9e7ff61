// Which hub the engine uses: the hub of one outbound connect, switching the hub mode, configuring
// a self-hosted hub, the calibrated hub clock, and the hub-node operations of the application
// (select, probe, delete, clear, import).
#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "engine/audit.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "engine/hub/hub_nodes.hpp"
#include "engine/hub/hub_ops.hpp"
#include "engine/hub/hub_probe.hpp"
#include "engine/hub/hub_state.hpp"
#include "engine/hub/p2p_hubs.hpp"
#include "protocol/uri.hpp"

namespace tarnwick::engine {
namespace {

using protocol::HubMode;

// The tests hold their own copy of this text and the next two and compare the error detail with
// them exactly, so a change of wording has to be made in both places.
constexpr std::string_view kDirectOnlyText =
    "当前处于「仅直连模式（零服务端）」，已关闭 Grellin；请在「Grellin 节点」中启用内置或自建节点，"
    "或在下方折叠栏使用 IP:端口 直连。";
constexpr std::string_view kBuiltinNotReadyText =
    "Ostermoor 内置 Grellin 尚未就绪，请检查网络连接或切换节点配置。";
constexpr std::string_view kSelfHostedMissingText =
    "当前处于「自建 Grellin」模式但尚未导入节点；请在「Grellin 节点」中粘贴 grellin:// "
    "导入链接，或切换回「内置 Grellin」。";
// Used through fmt::runtime, so the placeholder is matched with its argument only when the text is
// formatted: an extra {} here compiles and then throws fmt::format_error.
constexpr std::string_view kInvalidNodeIdText = "该设备绑定的 Grellin 节点标识无效：{}";
constexpr std::string_view kRemovedNodeText =
    "该设备绑定的自建 Grellin 节点已被移除，请在设备设置中重新选择节点。";
constexpr std::string_view kBadServerKeyText = "服务端公钥必须是 64 位十六进制 Ed25519 公钥";
constexpr std::string_view kBadHubNodeIdText = "无效的 Grellin 节点 ID: {}";
constexpr std::string_view kProbeSealText = "官方内置 Grellin 0x02 加密信令封装失败: {}";
// Takes two arguments in this order: the hub's name, then its signal address.
constexpr std::string_view kProbeTimeoutText =
    "Grellin 节点 {} 探测超时（UDP/TCP {} 不可达或密钥不匹配）";

std::string trimmed(std::string_view text) {
  return std::string(protocol::trim_unicode_whitespace(text));
}

// Folds absent, empty and whitespace-only text into nullopt, so callers test for one case only: "
// lab " gives "lab" and "   " gives nullopt.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

using base::ascii_lower;

// Accepts lower-case digits only. The caller trims and lowers the key first, so a key typed in
// capitals passes while 63 or 65 characters, or a "g", do not.
bool is_hex_key(std::string_view key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The built-in hub of a test engine is usable only on this machine.
// Taken with the hub lock by every switch: the switch may have cut short a publish attempt under
// way (lock_operations_first stops it), and whatever the switch then does or fails to do, that
// attempt is redone at once when the switch ends, not at the publisher's next period.
struct RedoCutShortPublish {
  // A reference, so the slots must outlive this object; here they belong to the engine that runs
  // the switch.
  HubSlots& slots;
  ~RedoCutShortPublish() { slots.wake_publisher(); }
};

// Outside test mode every hub passes. In test mode a built-in hub passes only with a loopback
// signal address, while a self-hosted one passes with any address.
bool usable_in_mode(const ActiveP2pServer& hub, bool headless_test_mode) {
  return !headless_test_mode || hub.hub_kind != protocol::HubKind::BuiltIn ||
         p2p::is_loopback_addr_spec(hub.signal_addr);
}

// Picks the text by the mode the caller names, which need not be the engine's: a device bound to
// the built-in preset gets the built-in text in self-hosted mode too. With no default label, a
// compiler can warn when a new mode is not handled.
DaemonError no_hub_error(HubMode mode) {
  switch (mode) {
    case HubMode::BuiltIn:
      return DaemonError::ipc(std::string(kBuiltinNotReadyText));
    case HubMode::SelfHosted:
      return DaemonError::ipc(std::string(kSelfHostedMissingText));
    case HubMode::DirectOnly:
      break;
  }
  return DaemonError::ipc(std::string(kDirectOnlyText));
}

// A new hub starts from nothing: no solve, no keys, cookies, marks or offset, no published slot.
void reset_hub_signalling(LiveRemoteEngine& e) {
  // The solve is cancelled before the exchange, because its cancel flag lives in the state being
  // swapped out and could not be reached through the fresh one. The old state is handed out of the
  // callback and destroyed when this function returns, not inside the write.
  auto old = e.hub().signalling().write([](P2pRuntimeState& s) {
    s.cancel_in_flight_host_pow();
    return std::exchange(s, P2pRuntimeState{});
  });
  // The offset was measured against the hub being left, so it must not shift times meant for the
  // next one.
  e.hub().set_clock_offset_secs(0);
  (void)e.hub_slots().temp().replace(std::nullopt);
  (void)e.hub_slots().unattended().replace(std::nullopt);
}

}  // namespace

// Local time plus the stored offset: with the local clock at 1000 and an offset of 20 the result
// is 1020. The sum saturates, so an extreme offset gives the largest value instead of overflowing.
std::int64_t hub_ops::server_adjusted_unix_now(const LiveRemoteEngine& e) {
  return live::saturating_add(e.unix_now(), e.hub().clock_offset_secs());
}

bool hub_ops::calibrate_server_clock(LiveRemoteEngine& e, std::int64_t hub_unix) {
  const std::int64_t local = e.unix_now();
  // The hub's time is judged against the offset already in force, and no value means that offset
  // stays. From offset 0, a hub 10 s ahead changes nothing and one 20 s ahead stores 20; a later
  // reply 25 s ahead is then only 5 s off and is ignored.
  const auto replaced = live::calibrated_offset(e.hub().clock_offset_secs(), local, hub_unix);
  if (!replaced) return false;
  e.hub().set_clock_offset_secs(*replaced);
  base::logger(std::string(kEngineLogger))
      ->info("auto-calibrated client-to-server clock offset local_unix={} server_unix={} "
             "offset_secs={}",
             local, hub_unix, *replaced);
  return true;
}

// An active hub can be set and still not be operational: a test engine switched to the built-in
// mode has one in active(), yet gets nullopt here. Code about to contact a hub should ask this
// method rather than active().
std::optional<ActiveP2pServer> hub_ops::operational_hub(const LiveRemoteEngine& e) {
  auto hub = e.hub().active().get();
  if (hub && !usable_in_mode(*hub, e.config.headless_test_mode)) return std::nullopt;
  return hub;
}

// The order of precedence is direct-only mode, which refuses even a named node, then the node id
// of the request, then the device's binding, then the operational hub. Once a node is named, a
// failure to resolve it is returned and does not fall back to the active hub, so a bound device
// never lands on another hub unnoticed.
DaemonResult<ActiveP2pServer> hub_ops::resolve_hub_for_connect(
    LiveRemoteEngine& e, const std::optional<protocol::DeviceId>& device,
    const std::optional<std::string>& hub_node_id) {
  const HubMode mode = e.hub().mode().get();
  if (mode == HubMode::DirectOnly) return std::unexpected(no_hub_error(mode));

  // A blank id counts as not given, so the device's binding still applies.
  std::optional<std::string> node_id = non_blank(hub_node_id);
  if (!node_id && device) {
    // A device list that cannot be read binds nothing.
    if (auto devices = e.db->list_devices()) {
      for (const auto& d : *devices) {
        if (!d.device_id) continue;
        // Ids are compared in parsed form, so the stored spelling, for example with separators,
        // does not matter. Rows without an id or with one that does not parse are passed over.
        auto parsed = protocol::DeviceId::parse(*d.device_id);
        if (!parsed || *parsed != *device) continue;
        node_id = non_blank(d.hub_node_id);
        // The first matching device decides, even when its binding is blank; node_id then stays
        // empty and the operational hub is used below.
        break;
      }
    }
  }

  if (node_id) {
    // The preset id is not a UUID to look up, so it is handled before parsing. It is honoured in
    // self-hosted mode as well, with the region currently preferred.
    if (*node_id == protocol::hub::kBuiltinPresetId) {
      auto hub = builtin_hub::resolve_builtin_hub_server(e.config.data_dir,
                                                         e.hub().preferred_region().get());
      if (!usable_in_mode(hub, e.config.headless_test_mode)) {
        return std::unexpected(no_hub_error(HubMode::BuiltIn));
      }
      return hub;
    }
    auto id = base::Uuid::parse(*node_id);
    if (!id) {
      return std::unexpected(
          DaemonError::ipc(fmt::format(fmt::runtime(kInvalidNodeIdText), *node_id)));
    }
    TW_TRY_ASSIGN(
        auto hub,
        p2p::load_p2p_server_by_id(
            p2p::HubStore{e.db, e.vault, e.config.data_dir, e.config.headless_test_mode}, *id));
    // A lookup that fails has already returned its own error above; an empty result means the
    // lookup worked and the node is gone.
    if (!hub) return std::unexpected(DaemonError::not_found(std::string(kRemovedNodeText)));
    return std::move(*hub);
  }

  if (auto hub = hub_ops::operational_hub(e)) return std::move(*hub);
  return std::unexpected(no_hub_error(mode));
}

base::Task<DaemonResult<LiveHostStatus>> LiveRemoteEngine::set_hub_mode(
    HubMode mode, std::optional<std::string> region) {
  // On an executor that must_enter rejects, the whole call is started again through enter and its
  // result passed on. The arguments are moved into that second call, so nothing may use them after
  // this point.
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(set_hub_mode(mode, std::move(region)));
  // Held until the new hub is in place: no publish attempt runs between the revokes and the
  // switch, so none can put a slot back at the hub being left.
  auto hub_guard = co_await hub_slots_.lock_operations_first();
  // Declared after the guard and so destroyed before it: the wake goes out on every way out, early
  // errors included, while the lock is still held.
  const RedoCutShortPublish redo{hub_slots_};
  // The revokes come while active() still names the old hub and the slots still hold what was
  // published there. Further down the hub is replaced and reset_hub_signalling empties the slots,
  // after which there would be nothing left to revoke.
  co_await hub_ops::revoke_published_temp_slot(*this);
  co_await hub_ops::revoke_published_unattended_slot(*this);

  TW_CO_TRY_ASSIGN(auto settings, db->load_app_settings());
  settings.hub_mode = mode;
  // An absent region keeps the stored one and a blank region clears it: "  east " stores "east",
  // nullopt then leaves "east", and "   " removes it.
  if (region) settings.preferred_builtin_region = non_blank(region);
  TW_CO_TRY(db->save_app_settings(settings));

  // Memory follows the store: if the settings cannot be saved, the engine keeps its old mode and
  // region.
  hub_.mode().set(mode);
  hub_.preferred_region().set(settings.preferred_builtin_region);

  std::optional<ActiveP2pServer> hub;
  switch (mode) {
    case HubMode::BuiltIn:
      hub = builtin_hub::resolve_builtin_hub_server(config.data_dir,
                                                    settings.preferred_builtin_region);
      break;
    case HubMode::SelfHosted: {
      TW_CO_TRY_ASSIGN(hub, p2p::load_default_p2p_server(p2p::HubStore{
                                db, vault, config.data_dir, config.headless_test_mode}));
      break;
    }
    case HubMode::DirectOnly:
      break;
  }
  (void)p2p::write_hub_bootstrap_metadata(config.data_dir, mode, hub, config.headless_test_mode);
  // Copied now because hub is moved into active() just below, before the audit entry is written.
  // Direct-only mode has no hub and records no path.
  const std::optional<std::string> audit_path =
      hub ? std::optional<std::string>(hub->signal_addr) : std::nullopt;
  (void)hub_.active().replace(std::move(hub));

  reset_hub_signalling(*this);
  hub_.stop_tcp_listener();
  hub_.cancel_all_standby_relays();

  (void)db->append_audit_log(
      audit::event::kHubMode, std::nullopt, audit_path, audit::outcome::kOk,
      fmt::format(fmt::runtime(audit::msg::kHubModeSwitched), protocol::wire_text(mode)));
  co_return status();
}

// Works on the fields alone, without store or engine, so bad input fails before anything changes.
// The id is left for store_self_hosted_hub to settle.
DaemonResult<ActiveP2pServer> self_hosted_hub_from_fields(const SelfHostedHubFields& fields) {
  TW_TRY_ASSIGN(const auto signal,
                protocol::uri::parse_host_port(fields.signal_addr, p2p::kDefaultSignalPort));
  std::string relay_addr;
  if (auto relay = non_blank(fields.relay_addr)) {
    TW_TRY_ASSIGN(const auto parsed, protocol::uri::parse_host_port(*relay, p2p::kDefaultRelayPort));
    relay_addr = p2p::format_host_port(parsed.host, parsed.port);
  } else {
    // Takes the host of the signal address but not its port: "[::1]:9000" with a blank relay gives
    // "[::1]:28417".
    relay_addr = p2p::format_host_port(signal.host, p2p::kDefaultRelayPort);
  }
  // Stored in one spelling, so that the same key entered in capitals is recognised as the same
  // node later.
  const std::string server_key = ascii_lower(trimmed(fields.server_pubkey_hex));
  if (!is_hex_key(server_key)) {
    return std::unexpected(DaemonError::ipc(std::string(kBadServerKeyText)));
  }
  ActiveP2pServer hub;
  // Without a name the bare host serves, so "[::1]:9000" is called "::1".
  hub.name = non_blank(fields.name).value_or(signal.host);
  hub.signal_addr = p2p::format_host_port(signal.host, signal.port);
  hub.relay_addr = relay_addr;
  hub.server_pubkey_hex = server_key;
  hub.access_key = non_blank(fields.access_key);
  hub.wss_url = non_blank(fields.wss_url);
  hub.hub_kind = protocol::HubKind::SelfHosted;
  return hub;
}

// Works straight on the database under dir, with no engine needed. Only the mode is changed in the
// loaded settings, so the others are kept. A directory error is not examined; the result depends
// on opening, reading and saving.
bool store_direct_only_hub(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto db = storage::StorageDb::open(dir / kDatabaseFile);
  if (!db) return false;
  auto settings = (*db)->load_app_settings();
  if (!settings) return false;
  settings->hub_mode = protocol::HubMode::DirectOnly;
  return static_cast<bool>((*db)->save_app_settings(*settings));
}

// Also writes the chosen id back into hub, which the caller then makes active, so the stored row
// and the hub in memory carry the same id.
DaemonResult<void> store_self_hosted_hub(const p2p::HubStore& store, ActiveP2pServer& hub) {
  // The same node imported again keeps its id (and so the devices bound to it).
  TW_TRY_ASSIGN(const auto nodes, store.db->list_relay_nodes());
  // Address and key together identify a node. Name, relay and access key may differ, and importing
  // with a new access key updates the existing row instead of adding a second one.
  const auto same = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) {
    return n.hub_kind == protocol::HubKind::SelfHosted && n.signal_addr == hub.signal_addr &&
           ascii_lower(n.server_pubkey) == hub.server_pubkey_hex;
  });
  if (same != nodes.end()) {
    hub.id = same->id;
  } else {
    // Drawn again on a clash with the built-in hub's id, so that an id alone tells a stored node
    // from the built-in hub.
    do {
      hub.id = base::Uuid::random_v4();
    } while (hub.id == builtin_hub::builtin_hub_id());
  }
  // The node is saved before the mode, so a failed save cannot leave the settings in self-hosted
  // mode on account of a node that was never stored.
  TW_TRY(p2p::save_default_p2p_server(store, hub));
  TW_TRY_ASSIGN(auto settings, store.db->load_app_settings());
  settings.hub_mode = HubMode::SelfHosted;
  TW_TRY(store.db->save_app_settings(settings));
  return {};
}

base::Task<DaemonResult<LiveHostStatus>> LiveRemoteEngine::configure_p2p_server_full(
    SelfHostedHubFields fields) {
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(configure_p2p_server_full(std::move(fields)));
  // Checked before the lock and the revokes: a bad address or key leaves the hub, the slots and
  // the publisher as they were.
  TW_CO_TRY_ASSIGN(auto hub, self_hosted_hub_from_fields(fields));

  auto hub_guard = co_await hub_slots_.lock_operations_first();  // as in set_hub_mode
  const RedoCutShortPublish redo{hub_slots_};
  co_await hub_ops::revoke_published_temp_slot(*this);
  co_await hub_ops::revoke_published_unattended_slot(*this);

  TW_CO_TRY(store_self_hosted_hub(
      p2p::HubStore{db, vault, config.data_dir, config.headless_test_mode}, hub));
  const std::string signal_addr = hub.signal_addr;

  hub_.mode().set(HubMode::SelfHosted);
  (void)hub_.active().replace(std::move(hub));
  // Unlike set_hub_mode, this path does not stop the TCP listener or cancel the standby relays;
  // the tests expect the listener to be running afterwards.
  reset_hub_signalling(*this);

  (void)db->append_audit_log(audit::event::kP2pServer, std::nullopt, signal_addr,
                             audit::outcome::kOk, audit::msg::kSelfHostedConfigured);
  co_return status();
}

// The engine comes as a shared_ptr by value, so the coroutine's own copy keeps it alive across
// every suspension; the reference e relies on that.
base::Task<DaemonResult<LiveHostStatus>> select_hub_node(std::shared_ptr<LiveRemoteEngine> engine,
                                                         std::string node_id) {
  if (engine->must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await engine->enter(select_hub_node(engine, std::move(node_id)));
  LiveRemoteEngine& e = *engine;
  const std::string id_text = trimmed(node_id);
  if (id_text == protocol::hub::kBuiltinPresetId) {
    // set_hub_mode takes the hub lock itself, so this must stay ahead of the lock taken below. The
    // absent region keeps the stored preference.
    co_return co_await e.set_hub_mode(HubMode::BuiltIn, std::nullopt);
  }
  const auto id = base::Uuid::parse(id_text);
  if (!id)
    co_return std::unexpected(
        DaemonError::ipc(fmt::format(fmt::runtime(kBadHubNodeIdText), id_text)));
  // Nothing is revoked for a node that is not stored or settings that cannot be read.
  const p2p::HubStore store{e.db, e.vault, e.config.data_dir, e.config.headless_test_mode};
  TW_CO_TRY_ASSIGN(const auto row, e.db->get_relay_node(*id));
  // A stored row of another kind is reported as not found too, since only self-hosted nodes are
  // selected this way.
  if (!row || row->hub_kind != protocol::HubKind::SelfHosted) {
    co_return std::unexpected(
        DaemonError::not_found(fmt::format("未找到指定的自建 Grellin 节点 ({})", id->to_string())));
  }
  TW_CO_TRY_ASSIGN(auto settings, e.db->load_app_settings());

  auto hub_guard = co_await e.hub_slots().lock_operations_first();  // as in set_hub_mode
  const RedoCutShortPublish redo{e.hub_slots()};
  co_await hub_ops::revoke_published_temp_slot(e);
  co_await hub_ops::revoke_published_unattended_slot(e);
  TW_CO_TRY_ASSIGN(auto hub, p2p::select_default_p2p_server(store, *id));
  settings.hub_mode = HubMode::SelfHosted;
  TW_CO_TRY(e.db->save_app_settings(settings));

  // The name and address are copied for the audit entry before hub is moved away.
  const std::string name = hub.name;
  const std::string signal_addr = hub.signal_addr;
  e.hub().mode().set(HubMode::SelfHosted);
  (void)e.hub().active().replace(std::move(hub));
  reset_hub_signalling(e);
  e.hub().stop_tcp_listener();
  e.hub().cancel_all_standby_relays();

  (void)e.db->append_audit_log(audit::event::kHubNode, std::nullopt, signal_addr,
                               audit::outcome::kOk,
                               fmt::format(fmt::runtime(audit::msg::kHubNodeSelected), name));
  co_return e.status();
}

// Takes no hub lock and revokes nothing, so the active hub may change while the probe waits; what
// is needed afterwards is therefore read again.
base::Task<DaemonResult<HubProbeResult>> probe_hub_node(std::shared_ptr<LiveRemoteEngine> engine,
                                                        std::optional<std::string> node_id) {
  if (engine->must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await engine->enter(probe_hub_node(engine, std::move(node_id)));
  LiveRemoteEngine& e = *engine;
  // Without a device only the given id counts, and a blank one means the operational hub. In
  // direct-only mode even a named node is refused.
  TW_CO_TRY_ASSIGN(const ActiveP2pServer hub,
                   hub_ops::resolve_hub_for_connect(e, std::nullopt, node_id));
  auto probed = co_await p2p::probe_hub_server(hub, p2p::kHubProbeTimeout, e.resolver());
  if (!probed) {
    if (probed.error().kind() == DaemonError::Kind::Crypto) {
      co_return std::unexpected(
          DaemonError::ipc(fmt::format(fmt::runtime(kProbeSealText), probed.error().detail())));
    }
    co_return std::unexpected(probed.error());
  }
  HubProbeResult result = std::move(*probed);
  // An unreachable hub is a successful call whose result carries the error text; the error branch
  // above is for probes that could not be carried out.
  if (!result.reachable) {
    result.error = fmt::format(fmt::runtime(kProbeTimeoutText), hub.name, hub.signal_addr);
    co_return result;
  }
  // The engine keeps one clock offset, for the active hub. Probing any other node must not move
  // it, so both id and address have to match the hub active now.
  const auto in_use = e.hub().active().get();
  if (in_use && in_use->id == hub.id && in_use->signal_addr == hub.signal_addr &&
      result.server_time_unix) {
    (void)hub_ops::calibrate_server_clock(e, *result.server_time_unix);
  }
  if (hub.hub_kind == protocol::HubKind::SelfHosted) {
    // A node deleted meanwhile stays deleted; a failed write only loses the figure.
    if (auto row = e.db->get_relay_node(hub.id); row && *row) {
      // Starts from the row as read after the probe and changes two fields, so edits saved while
      // the probe ran are kept.
      storage::RelayNodeRecord updated = **row;
      updated.last_latency_ms = result.rtt_ms;
      updated.updated_at = base::utc_now();
      (void)e.db->upsert_relay_node(updated);
    }
  }
  co_return result;
}

base::Task<DaemonResult<LiveHostStatus>> delete_relay_node(std::shared_ptr<LiveRemoteEngine> engine,
                                                           base::Uuid id) {
  if (engine->must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await engine->enter(delete_relay_node(engine, id));
  LiveRemoteEngine& e = *engine;
  const p2p::HubStore store{e.db, e.vault, e.config.data_dir, e.config.headless_test_mode};
  auto hub_guard = co_await e.hub_slots().lock_operations_first();  // as in set_hub_mode
  const RedoCutShortPublish redo{e.hub_slots()};
  const auto current = e.hub().active().get();
  // Decided under the lock, so no other switch can change the active hub between this check and
  // the deletion. A built-in hub is never in use in this sense.
  const bool in_use =
      current && current->hub_kind == protocol::HubKind::SelfHosted && current->id == id;
  // For a node not in use nothing is published there, so the slots at the active hub stay.
  if (in_use) {
    co_await hub_ops::revoke_published_temp_slot(e);
    co_await hub_ops::revoke_published_unattended_slot(e);
  }
  // Yields what takes the deleted node's place; it is put into active() only if the deleted node
  // was the one in use.
  TW_CO_TRY_ASSIGN(auto next, p2p::delete_p2p_server_by_id(store, id));
  if (in_use && e.hub().mode().get() == HubMode::SelfHosted) {
    (void)p2p::write_hub_bootstrap_metadata(e.config.data_dir, HubMode::SelfHosted, next,
                                            e.config.headless_test_mode);
    (void)e.hub().active().replace(std::move(next));
    reset_hub_signalling(e);
    e.hub().stop_tcp_listener();
    e.hub().cancel_all_standby_relays();
  }
  co_return e.status();
}

base::Task<DaemonResult<LiveHostStatus>> clear_p2p_server(
    std::shared_ptr<LiveRemoteEngine> engine) {
  if (engine->must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await engine->enter(clear_p2p_server(engine));
  LiveRemoteEngine& e = *engine;
  // Settings that cannot be read end the operation before anything is revoked or deleted.
  TW_CO_TRY_ASSIGN(auto settings, e.db->load_app_settings());
  auto hub_guard = co_await e.hub_slots().lock_operations_first();  // as in set_hub_mode
  const RedoCutShortPublish redo{e.hub_slots()};
  co_await hub_ops::revoke_published_temp_slot(e);
  co_await hub_ops::revoke_published_unattended_slot(e);
  (void)e.hub().active().replace(std::nullopt);
  // The revokes above needed the old hub, so it is dropped only after them, and the signalling
  // state goes with it.
  reset_hub_signalling(e);
  e.hub().stop_tcp_listener();
  e.hub().cancel_all_standby_relays();

  TW_CO_TRY(p2p::clear_default_p2p_server(
      p2p::HubStore{e.db, e.vault, e.config.data_dir, e.config.headless_test_mode}));
  // Saved after the node is cleared and before the mode in memory changes, so a failed save leaves
  // the in-memory mode alone.
  settings.hub_mode = HubMode::DirectOnly;
  TW_CO_TRY(e.db->save_app_settings(settings));
  e.hub().mode().set(HubMode::DirectOnly);

  (void)e.db->append_audit_log(audit::event::kP2pServer, std::nullopt, std::nullopt,
                               audit::outcome::kOk, audit::msg::kSelfHostedCleared);
  co_return e.status();
}

base::Task<DaemonResult<LiveHostStatus>> import_p2p_server_uri(
    std::shared_ptr<LiveRemoteEngine> engine, std::string uri,
    std::optional<std::string> access_key) {
  if (engine->must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await engine->enter(
        import_p2p_server_uri(engine, std::move(uri), std::move(access_key)));
  LiveRemoteEngine& e = *engine;
  // A link that does not parse ends the import here, with nothing locked or revoked.
  TW_CO_TRY_ASSIGN(auto link, p2p::parse_hub_import_uri(uri));
  SelfHostedHubFields fields;
  fields.signal_addr = std::move(link.signal_addr);
  fields.server_pubkey_hex = std::move(link.server_pubkey_hex);
  fields.relay_addr = std::move(link.relay_addr);
  fields.name = std::move(link.name);
  fields.wss_url = std::move(link.wss_url);
  fields.access_key = std::move(link.access_key);
  // A key given separately wins over the one in the link; a blank one leaves the link's key in
  // place.
  if (auto key = non_blank(access_key)) fields.access_key = std::move(key);
  // No lock is held at this point, because configure_p2p_server_full checks the fields and then
  // takes it itself.
  co_return co_await e.configure_p2p_server_full(std::move(fields));
}

}  // namespace tarnwick::engine
