/*
 * Binds the page's host-side commands (status, access settings, trusted peers, devices, relay
 * nodes, audit log) to the engine in ctx.state. Most bodies are thin: they read decoded arguments,
 * make one engine call and wrap the value or the error text in a Reply. The longer ones flatten a
 * parsed connection target into one result struct, or build a record to save. Saving first merges
 * in the stored fields that the request lacks, so the store is read before it is written.
 */
#include "app/lib/host_commands.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/lib/lifecycle.hpp"
#include "app/lib/user_text.hpp"
#include "base/time.hpp"
#include "engine/engine.hpp"
#include "protocol/uri.hpp"

namespace tarnwick::app {

namespace {

using protocol::OmniTarget;
using protocol::TarnwickUri;

// Used only when the request carries no limit; an explicit one, 0 included, is passed on as it is.
constexpr std::uint64_t kDefaultAuditLimit = 30;

std::string trimmed_text(std::string_view text) {
  return std::string(protocol::trim_unicode_whitespace(text));
}

// Missing and blank input both become nullopt, so an optional field of a record is either absent
// or holds trimmed, non-empty text.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trimmed_text(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// Dereferences without a check, so the engine has to be set before a command body runs.
engine::LiveRemoteEngine& engine_of(const CommandContext& ctx) { return *ctx.state->engine; }

// The host_reply of an engine call: its value, or its error in page text.
template <class T>
Reply host_reply(const engine::DaemonResult<T>& r) {
  if (!r) return Reply::error(format_user_error(r.error()));
  return Reply::value(*r);
}

// The stored record of `id` (none without an id or when absent), or the store's error.
template <class R>
engine::DaemonResult<std::optional<R>> stored_with_id(engine::DaemonResult<std::vector<R>> all,
                                                      const std::optional<base::Uuid>& id) {
  // Tested before the listing's own error: a new record has nothing to merge, so a failed listing
  // does not block it.
  if (!id) return std::optional<R>();
  if (!all) return std::unexpected(all.error());
  for (R& r : *all) {
    // The vector was passed by value, so the match can be moved out rather than copied.
    if (r.id == *id) return std::optional<R>(std::move(r));
  }
  return std::optional<R>();
}

std::string host_port_text(const std::string& host, std::uint16_t port) {
  const bool bracket = host.find(':') != std::string::npos && !host.starts_with('[');
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Shared by a typed device id and a connect link. It leaves target and shell alone, since only a
// link carries them.
OmniParseResult device_result(const protocol::DeviceId& id, protocol::SessionMode mode) {
  OmniParseResult r;
  r.kind = "p2p_id";
  r.display_badge = "⇄ 设备 ID";
  r.normalized = id.formatted();
  r.device_id = id.as_str();
  r.mode = mode;
  return r;
}

// normalized may gain brackets for display, whereas host keeps the text it was given.
OmniParseResult direct_result(const std::string& host, std::uint16_t port,
                              const std::optional<std::string>& fingerprint,
                              protocol::SessionMode mode) {
  OmniParseResult r;
  r.kind = "direct";
  r.display_badge = "↗ 零服务端直连";
  r.normalized = host_port_text(host, port);
  r.host = host;
  r.port = port;
  r.fingerprint_prefix = fingerprint;
  r.mode = mode;
  return r;
}

// Turns each kind of link into the flat result, with kind telling the page which fields are
// filled. The last branch takes every alternative not named before it, so a new link type needs
// its own branch above.
OmniParseResult link_result(const TarnwickUri& link) {
  return std::visit(
      [](const auto& v) -> OmniParseResult {
        using V = std::decay_t<decltype(v)>;
        OmniParseResult r;
        if constexpr (std::is_same_v<V, TarnwickUri::Connect>) {
          // This assigns the whole result, so target and shell have to be set after it.
          r = device_result(v.device_id, v.mode);
          r.target = v.target;
          r.shell = v.shell;
        } else if constexpr (std::is_same_v<V, TarnwickUri::Direct>) {
          r = direct_result(v.host, v.port, v.fingerprint_prefix, v.mode);
          r.target = v.target;
          r.shell = v.shell;
        } else if constexpr (std::is_same_v<V, TarnwickUri::Assist>) {
          r.kind = "assist_uri";
          r.display_badge = "⇄ 协助链接";
          r.normalized = v.device_id.formatted();
          r.device_id = v.device_id.as_str();
          // No mode is read from an assist link: the result is Control, whatever mode the command
          // was called with.
          r.mode = protocol::SessionMode::Control;
        } else {
          r.kind = "server_import";
          r.display_badge = "☁ Grellin 节点";
          r.normalized = v.host;
          r.host = v.host;
          r.server_pubkey = v.server_pubkey;
          r.mode = protocol::SessionMode::Control;
        }
        return r;
      },
      link.value);
}

Reply take_pending_deep_link(const CommandContext& ctx, const Args&) {
  auto link = ctx.state->take_pending_deep_link();
  // Having no link waiting is an ordinary answer, not an error.
  if (!link) return Reply::nothing();
  return Reply::value(*link);
}

Reply set_inbound_tunnel_policy(const CommandContext& ctx, const Args& args) {
  const auto& req = args.get<SetTunnelPolicyRequest>("req");
  auto status =
      engine_of(ctx).set_inbound_tunnel_policy(req.scope, req.allowlist, req.confirm_lan_bastion);
  if (!status) return Reply::error(format_user_error(status.error()));
  // Runs only after the engine has accepted the policy, and uses the status it returned, so the
  // tooltip and the reply agree.
  refresh_tray_tooltip(*ctx.handle, *status);
  return Reply::value(*status);
}

Reply set_temp_password(const CommandContext& ctx, const Args& args) {
  return host_reply(engine_of(ctx).set_temp_password(args.get<SetTempPasswordRequest>("req").password));
}

// Parses what the user typed as a device id, a direct address or a link, and gives all three the
// same result shape. Without a mode, Control is assumed.
Reply parse_omni_target(const CommandContext&, const Args& args) {
  const auto mode = args.get<std::optional<protocol::SessionMode>>("mode").value_or(
      protocol::SessionMode::Control);
  auto target = OmniTarget::parse(args.get<std::string>("input"), mode);
  if (!target) return Reply::error(format_user_error(target.error().message()));
  const OmniParseResult result = std::visit(
      [](const auto& v) -> OmniParseResult {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, OmniTarget::DeviceId>) {
          return device_result(v.id, v.mode);
        } else if constexpr (std::is_same_v<V, OmniTarget::Direct>) {
          return direct_result(v.host, v.port, v.fingerprint_prefix, v.mode);
        } else {
          return link_result(v.uri);
        }
      },
      target->value);
  return Reply::value(result);
}

// Builds the record from the request, lays the kept fields of the stored one over it, then saves.
// If the given id is not in the store, nothing is merged and the record is saved under that id
// with the defaults below.
Reply upsert_device(const CommandContext& ctx, const Args& args) {
  const auto& req = args.get<UpsertDeviceRequest>("req");
  const std::string name = trimmed_text(req.name);
  if (name.empty()) return Reply::error("设备名称不能为空");
  std::optional<std::string> device_id;
  if (auto text = non_blank(req.device_id)) {
    // A malformed id is refused even when a direct address is present, and a good one is stored in
    // its formatted spelling.
    auto parsed = protocol::DeviceId::parse(*text);
    if (!parsed) return Reply::error(format_user_error(parsed.error().message()));
    device_id = parsed->formatted();
  }
  const std::optional<std::string> direct_addr = non_blank(req.direct_addr);
  // Checked after blanks have become nullopt, so two fields of spaces count as no way to reach the
  // device.
  if (!device_id && !direct_addr) {
    return Reply::error("请至少填写「直连地址 (IP:端口)」或「9 位设备 ID」");
  }

  storage::DeviceRecord record;
  record.id = req.id ? *req.id : base::Uuid::random_v4();
  record.name = name;
  record.device_id = device_id;
  record.os = req.os;
  // The group here and last_path below are starting values for a new device; the merge replaces
  // them on an edit.
  record.group_name = "我的设备";
  record.is_favorite = req.is_favorite.value_or(false);
  record.direct_addr = direct_addr;
  record.pubkey_fingerprint = non_blank(req.pubkey_fingerprint);
  record.mac_addr = non_blank(req.mac_addr);
  record.hub_node_id = non_blank(req.hub_node_id);
  record.last_path = protocol::ConnectionPath::DirectUrl;
  record.updated_at = base::utc_now();
  // What the page does not edit survives an edit: the stored credential, group and history.
  auto stored = stored_with_id(engine_of(ctx).list_saved_devices(), req.id);
  // Stops before the write: saving after a failed read would replace the stored record with one
  // lacking its credential and history.
  if (!stored) return Reply::error(format_user_error(stored.error()));
  if (const auto& old = *stored) {
    record.credential_ref = old->credential_ref;
    record.group_name = old->group_name;
    record.last_path = old->last_path;
    record.last_rtt_ms = old->last_rtt_ms;
    record.last_seen_at = old->last_seen_at;
  }
  return host_reply(engine_of(ctx).upsert_saved_device(record));
}

Reply upsert_relay_node(const CommandContext& ctx, const Args& args) {
  const auto& req = args.get<UpsertRelayNodeRequest>("req");
  const std::string signal_addr = trimmed_text(req.signal_addr);
  const std::string server_pubkey = trimmed_text(req.server_pubkey);
  if (signal_addr.empty() || server_pubkey.empty()) {
    return Reply::error("节点地址和服务端公钥不能为空");
  }
  storage::RelayNodeRecord record;
  record.id = req.id ? *req.id : base::Uuid::random_v4();
  record.name = non_blank(req.name).value_or(signal_addr);
  record.signal_addr = signal_addr;
  record.relay_addr = non_blank(req.relay_addr).value_or(signal_addr);
  record.server_pubkey = server_pubkey;
  record.use_kelo_proxy = false;
  record.is_default = req.is_default.value_or(false);
  record.updated_at = base::utc_now();
  record.hub_kind = protocol::HubKind::SelfHosted;
  record.wss_url = non_blank(req.wss_url);
  record.region = non_blank(req.region);
  // An edit keeps the node's access key and its last measured latency.
  auto stored = stored_with_id(engine_of(ctx).list_relay_nodes(), req.id);
  // As with devices, a failed read ends the command, since a save without the merge would drop the
  // access key reference.
  if (!stored) return Reply::error(format_user_error(stored.error()));
  if (const auto& old = *stored) {
    record.access_key_ref = old->access_key_ref;
    record.last_latency_ms = old->last_latency_ms;
  }
  return host_reply(engine_of(ctx).upsert_relay_node(record));
}

}  // namespace

// Short bodies are capture-free lambdas that take everything from ctx and args. Engine calls that
// return a plain value go straight to Reply::value, while those returning a DaemonResult go
// through host_reply, so their errors become page text.
void register_host_commands(Dispatcher& d) {
  using C = const CommandContext&;
  using A = const Args&;
  d.add("get_platform_info", SyncBody([](C ctx, A) { return Reply::value(ctx.state->platform); }));
  d.add("take_pending_deep_link", SyncBody(take_pending_deep_link));
  d.add("get_status", SyncBody([](C ctx, A) { return Reply::value(engine_of(ctx).status()); }));
  d.add("set_assist_enabled", SyncBody([](C ctx, A args) {
          return Reply::value(engine_of(ctx).set_assist_enabled(args.get<bool>("enabled")));
        }));
  d.add("set_lan_discovery_enabled", SyncBody([](C ctx, A args) {
          return Reply::value(engine_of(ctx).set_lan_discovery_enabled(args.get<bool>("enabled")));
        }));
  d.add("set_inbound_tunnel_policy", SyncBody(set_inbound_tunnel_policy));
  d.add("list_trusted_peers",
        SyncBody([](C ctx, A) { return host_reply(engine_of(ctx).list_trusted_peers()); }));
  d.add("revoke_trusted_peer", SyncBody([](C ctx, A args) {
          return host_reply(engine_of(ctx).revoke_trusted_peer(args.get<std::string>("pubkeyHex")));
        }));
  d.add("rotate_temp_code",
        SyncBody([](C ctx, A) { return Reply::value(engine_of(ctx).rotate_temp_code()); }));
  d.add("rotate_temp_password",
        SyncBody([](C ctx, A) { return Reply::value(engine_of(ctx).rotate_temp_password()); }));
  d.add("set_temp_password", SyncBody(set_temp_password));
  d.add("set_auth_mode", SyncBody([](C ctx, A args) {
          return Reply::value(engine_of(ctx).set_auth_mode(args.get<protocol::AuthMode>("mode")));
        }));
  d.add("parse_omni_target", SyncBody(parse_omni_target));
  d.add("list_lan_peers",
        SyncBody([](C ctx, A) { return Reply::value(engine_of(ctx).list_lan_peers()); }));
  d.add("list_devices",
        SyncBody([](C ctx, A) { return host_reply(engine_of(ctx).list_saved_devices()); }));
  d.add("upsert_device", SyncBody(upsert_device));
  d.add("delete_device", SyncBody([](C ctx, A args) {
          // The id is decoded as a Uuid and turned back into text for the engine, so the engine
          // receives the canonical spelling, not the page's.
          return host_reply(engine_of(ctx).delete_saved_device(args.get<base::Uuid>("id").to_string()));
        }));
  d.add("list_relay_nodes",
        SyncBody([](C ctx, A) { return host_reply(engine_of(ctx).list_relay_nodes()); }));
  d.add("upsert_relay_node", SyncBody(upsert_relay_node));
  d.add("list_audit_logs", SyncBody([](C ctx, A args) {
          const auto limit = args.get<std::optional<std::uint64_t>>("limit");
          return host_reply(engine_of(ctx).list_audit_logs(limit.value_or(kDefaultAuditLimit)));
        }));
}

}  // namespace tarnwick::app
