/*
 * Maps the control socket's messages to and from JSON. The schemas tie wire names to struct
 * members and drive request decoding, request encoding and reply reading, while encode_ipc_reply
 * writes its object by hand so that an already encoded result goes in unchanged. Two codecs add
 * what a schema cannot say: another type name in error texts, and a settings value kept both as a
 * record and as sent. Lines are framed here too: the encoders append the line feed, and
 * trim_unicode_space strips what surrounds a line before decoding.
 */
#include "daemon/ipc_messages.hpp"

namespace tarnwick::protocol::json {

template <>
struct Codec<daemon::ipc::Usize> {
  static void write(Writer& w, const daemon::ipc::Usize& v) { w.u64(v.value); }
  static bool read(Reader& r, daemon::ipc::Usize& out) {
    // The full u64 range is accepted; only the name in the error differs, as in "invalid value:
    // integer `-1`, expected usize".
    return r.read_u64(out.value, std::numeric_limits<std::uint64_t>::max(), "usize");
  }
};

template <>
struct Codec<daemon::ipc::SettingsPatch> {
  // Writes the record and not `sent`, which is empty for a patch built in code.
  static void write(Writer& w, const daemon::ipc::SettingsPatch& v) {
    Codec<storage::AppSettings>::write(w, v.value);
  }
  // Read as the record (its errors and places unchanged), then its text taken again whole.
  static bool read(Reader& r, daemon::ipc::SettingsPatch& out) {
    r.peek();
    const std::size_t start = r.offset();
    if (!Codec<storage::AppSettings>::read(r, out.value)) return false;
    const std::size_t end = r.offset();
    // The record is read first so that a bad member is reported by its own codec; only a value
    // known to be good is read a second time as raw text.
    r.seek(start);
    std::string_view sent;
    if (!r.raw_value(sent)) return false;
    // Copied, because `sent` here is a view and the patch may outlive the line it was read from.
    out.sent.text.assign(sent);
    // Puts the reader back where the record ended, so the enclosing object goes on with its next
    // member.
    r.seek(end);
    return true;
  }
};

}  // namespace tarnwick::protocol::json

namespace tarnwick::daemon {

namespace json = protocol::json;

namespace ipc {

using json::field;
using json::Presence;

// Argument-dependent lookup finds these overloads through the type inside Tag, so each must stay
// in the namespace of its type: the parameter structs here in ipc, the messages in daemon.
constexpr auto json_schema(json::Tag<SetAssistEnabled>) {
  return json::record<SetAssistEnabled>("SetAssistEnabled",
                                        field("enabled", &SetAssistEnabled::enabled));
}
constexpr auto json_schema(json::Tag<SetAuthMode>) {
  return json::record<SetAuthMode>("SetAuthMode", field("mode", &SetAuthMode::mode));
}
constexpr auto json_schema(json::Tag<UpsertDevice>) {
  return json::record<UpsertDevice>("UpsertDevice", field("device", &UpsertDevice::device));
}
constexpr auto json_schema(json::Tag<DeleteDevice>) {
  return json::record<DeleteDevice>("DeleteDevice", field("id", &DeleteDevice::id));
}
constexpr auto json_schema(json::Tag<DisconnectSession>) {
  return json::record<DisconnectSession>("DisconnectSession",
                                         field("session_id", &DisconnectSession::session_id));
}
constexpr auto json_schema(json::Tag<UpsertPortForward>) {
  using R = UpsertPortForward;
  // When `start_immediately` is left out it keeps the struct's false, but an explicit null is
  // refused as not a boolean; `record` is required.
  return json::record<R>("UpsertPortForward", field("record", &R::record),
                         field("start_immediately", &R::start_immediately, Presence::defaulted));
}
constexpr auto json_schema(json::Tag<DeletePortForward>) {
  return json::record<DeletePortForward>("DeletePortForward", field("id", &DeletePortForward::id));
}
constexpr auto json_schema(json::Tag<UpsertRelayNode>) {
  return json::record<UpsertRelayNode>("UpsertRelayNode", field("node", &UpsertRelayNode::node));
}
constexpr auto json_schema(json::Tag<SetHubMode>) {
  return json::record<SetHubMode>("SetHubMode", field("mode", &SetHubMode::mode),
                                  field("preferred_region", &SetHubMode::preferred_region));
}
constexpr auto json_schema(json::Tag<SelectHubNode>) {
  return json::record<SelectHubNode>("SelectHubNode", field("node_id", &SelectHubNode::node_id));
}
constexpr auto json_schema(json::Tag<ProbeHubNode>) {
  return json::record<ProbeHubNode>("ProbeHubNode", field("node_id", &ProbeHubNode::node_id));
}
constexpr auto json_schema(json::Tag<UpdateSettings>) {
  return json::record<UpdateSettings>("UpdateSettings",
                                      field("settings", &UpdateSettings::settings));
}
constexpr auto json_schema(json::Tag<ParseOmniTarget>) {
  return json::record<ParseOmniTarget>("ParseOmniTarget", field("target", &ParseOmniTarget::target),
                                       field("default_mode", &ParseOmniTarget::default_mode));
}
constexpr auto json_schema(json::Tag<ListAuditLogs>) {
  // An absent limit stays at the struct's 100; null is an error and 0 is taken as 0.
  return json::record<ListAuditLogs>("ListAuditLogs",
                                     field("limit", &ListAuditLogs::limit, Presence::defaulted));
}

}  // namespace ipc

// The variant names of the texts are the wire names in CamelCase; a request's "params" met
// before its "op" is taken in whole (and counted toward the depth limit) before it is decoded.
constexpr auto json_schema(json::Tag<IpcMethod>) {
  using json::fields;
  using json::unit;
  using namespace ipc;
  // The entries must follow the order of the alternatives in IpcMethod, because op() uses the
  // variant's index to look up a name here. Swapping two entries would put one operation's name on
  // another's parameters.
  return json::adjacent<IpcMethod>(
             "IpcMethod", "op", "params", unit<GetStatus>("get_status"),
             fields<SetAssistEnabled>("set_assist_enabled"),
             unit<RotateTempCode>("rotate_temp_code"), fields<SetAuthMode>("set_auth_mode"),
             unit<ListDevices>("list_devices"), fields<UpsertDevice>("upsert_device"),
             fields<DeleteDevice>("delete_device"), unit<ListSessions>("list_sessions"),
             fields<DisconnectSession>("disconnect_session"),
             unit<DisconnectAll>("disconnect_all"), unit<ListPortForwards>("list_port_forwards"),
             fields<UpsertPortForward>("upsert_port_forward"),
             fields<DeletePortForward>("delete_port_forward"),
             unit<ListRelayNodes>("list_relay_nodes"),
             fields<UpsertRelayNode>("upsert_relay_node"), fields<SetHubMode>("set_hub_mode"),
             fields<SelectHubNode>("select_hub_node"), fields<ProbeHubNode>("probe_hub_node"),
             unit<GetSettings>("get_settings"), fields<UpdateSettings>("update_settings"),
             fields<ParseOmniTarget>("parse_omni_target"),
             fields<ListAuditLogs>("list_audit_logs"), unit<GetRuntimeMode>("get_runtime_mode"))
      .kept_content();
}

constexpr auto json_schema(json::Tag<IpcRequest>) {
  return json::record<IpcRequest>("IpcRequest", json::field("id", &IpcRequest::id),
                                  json::field("method", &IpcRequest::method));
}

constexpr auto json_schema(json::Tag<IpcResponse>) {
  using json::field;
  return json::record<IpcResponse>("IpcResponse", field("id", &IpcResponse::id),
                                   field("ok", &IpcResponse::ok),
                                   field("result", &IpcResponse::result),
                                   field("error", &IpcResponse::error));
}

std::string_view IpcMethod::op() const {
  // The index of the held alternative picks the name: GetStatus is 0 and gives "get_status",
  // ListAuditLogs is 21 and gives "list_audit_logs".
  return json::schema_of<IpcMethod>.names[index()];
}

// Together with failure() this keeps the pairing of `ok` with exactly one of `result` and `error`;
// the reader does not enforce it.
IpcResponse IpcResponse::success(std::uint64_t id, protocol::json::RawJson result) {
  return IpcResponse{id, true, std::move(result), std::nullopt};
}

IpcResponse IpcResponse::failure(std::uint64_t id, std::string error) {
  return IpcResponse{id, false, std::nullopt, std::move(error)};
}

namespace {

// Length of a Unicode White_Space character at the start (`front`) or end of `s`, 0 for none.
std::size_t space_at(std::string_view s, bool front) {
  // The white space characters beyond ASCII, each as its whole UTF-8 sequence of two or three
  // bytes.
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
  };
  if (s.empty()) return 0;
  const char c = front ? s.front() : s.back();
  // The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view m : kMultiByte) {
    // Whole sequences are compared, so the final byte A0 of "à" (C3 A0) is not mistaken for the
    // end of a no-break space (C2 A0).
    if (front ? s.starts_with(m) : s.ends_with(m)) return m.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = space_at(text, true)) text.remove_prefix(n);
  while (std::size_t n = space_at(text, false)) text.remove_suffix(n);
  // Still a view into the caller's text, valid only as long as that text is. Blank input ends up
  // empty, since space_at gives 0 for an empty view and stops both loops.
  return text;
}

base::Result<IpcRequest, std::string> decode_ipc_request(std::string_view line) {
  auto request = json::read<IpcRequest>(line);
  if (request) return std::move(*request);
  json::Error e = std::move(request.error());
  if (e.line == 0) {  // every failure names its place in the line
    e.line = 1;
    e.column = line.size();
  }
  return std::unexpected(e.message());
}

std::string encode_ipc_reply(const IpcResponse& reply) {
  std::string out;
  json::Writer w(out, {});
  w.begin_object();
  w.key("id");
  w.u64(reply.id);
  w.key("ok");
  w.boolean(reply.ok);
  if (reply.result) {
    w.key("result");
    // Inserted as it stands, so the text must already be one valid JSON value without a raw line
    // feed, which would split the reply in two.
    w.raw(reply.result->text);
  }
  if (reply.error) {
    w.key("error");
    w.string(*reply.error);
  }
  w.end_object();
  out += '\n';
  return out;
}

std::string encode_ipc_request(const IpcRequest& request) {
  // Goes through the schema, so an empty optional parameter is written as null, whereas an absent
  // `result` or `error` in a reply is left out.
  std::string out = json::write(request);
  out += '\n';
  return out;
}

protocol::json::Result<IpcResponse> read_ipc_response(std::string_view line) {
  return json::read<IpcResponse>(line);
}

}  // namespace tarnwick::daemon
