/*
 * Pins the control socket's texts byte for byte: which request lines decode and to what, how
 * refusals are worded, how requests, replies and results are encoded, and how the client reads
 * replies and status. Most tests are tables walked by a short loop, so a new case is usually one
 * more row. The shared samples come in pairs, a JSON text and a function building the same value
 * (kRecord with sample_record, kStatusJson with sample_status), and the two halves of a pair must
 * change together. The last test feeds the same decoders mutated and oversized input.
 */
#include "daemon/ipc_messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include "daemon/ipc_fuzz.hpp"
#include "daemon/ipc_results.hpp"
#include "engine/hub/hub_probe.hpp"
#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::daemon {
namespace {

using namespace ipc;

// The result is unwrapped unchecked, here and in at(), because the arguments are literals that are
// meant to parse.
base::Uuid uuid(std::string_view text) { return base::Uuid::parse(text).value(); }
base::UtcTime at(const char* text) { return base::parse_rfc3339(text).value(); }

// The decoder lists the operations in this order when it meets an unknown one, so a new operation
// has to be added here at its place in the variant.
const std::string kAllOps =
    "`get_status`, `set_assist_enabled`, `rotate_temp_code`, `set_auth_mode`, `list_devices`, "
    "`upsert_device`, `delete_device`, `list_sessions`, `disconnect_session`, `disconnect_all`, "
    "`list_port_forwards`, `upsert_port_forward`, `delete_port_forward`, `list_relay_nodes`, "
    "`upsert_relay_node`, `set_hub_mode`, `select_hub_node`, `probe_hub_node`, `get_settings`, "
    "`update_settings`, `parse_omni_target`, `list_audit_logs`, `get_runtime_mode`";

// `device_ref` is left out on purpose: the record must decode without it and equal
// sample_record(), which does not set it either.
const std::string kRecord =
    R"({"id":"00000000-0000-4000-8000-000000000001","label":"ssh","direction":"local",)"
    R"("proto":"tcp","bind_host":"127.0.0.1","bind_port":2222,"target_host":"10.0.0.5",)"
    R"("target_port":22,"allow_lan_exposure":false,"updated_at":"2024-05-01T10:00:00Z"})";

// Direction, protocol and LAN exposure are not set, so the comparison with kRecord also pins their
// defaults as local, tcp and false.
storage::PortForwardRecord sample_record() {
  storage::PortForwardRecord r;
  r.id = uuid("00000000-0000-4000-8000-000000000001");
  r.label = "ssh";
  r.bind_host = "127.0.0.1";
  r.bind_port = 2222;
  r.target_host = "10.0.0.5";
  r.target_port = 22;
  r.updated_at = at("2024-05-01T10:00:00Z");
  return r;
}

// The method text is pasted in unchecked, so a row can pass broken or wrongly typed JSON:
// request("5") gives {"id":7,"method":5}.
std::string request(std::string_view method) {
  return R"({"id":7,"method":)" + std::string(method) + "}";
}

// One table from request line to the decoded request or the refusal's text (its place checked
// apart: every refusal ends " at line 1 column N").
TEST(IpcRequestDecoding, LinesToRequestsOrTexts) {
  // The UUID rows spell this one value without hyphens, in upper case, in braces and with a
  // urn:uuid: prefix in mixed case, and all of them must decode to it.
  const base::Uuid id = uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // These two sit on either side of the depth limit. Inside the request object and the method
  // object, 126 arrays reach depth 128 and are refused, while 125 reach 127 and get as far as the
  // type error. The row with deep.substr(1, 250) strips one pair, leaving 125 arrays, but wraps
  // them in one more object and so arrives at 128 again.
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  const std::string less_deep = std::string(125, '[') + std::string(125, ']');
  // `want` decides the branch: an IpcRequest means the line must decode to it, a string means the
  // line must be refused with that text.
  struct Case {
    std::string line;
    std::variant<IpcRequest, std::string> want;
  };
  // Uses the same id 7 that request() writes; rows that spell out their own line must use 7 as
  // well if they are to decode.
  auto ok = [](IpcMethod m) { return IpcRequest{7, std::move(m)}; };
  // Some rows depend on exact counts. Cutting the get_status line to 30 bytes ends it after
  // `"get_st`, inside the string, which gives the EOF text for strings. The id
  // 18446744073709551616 is one more than a u64 holds and is therefore reported as a floating
  // point number. The 31-digit UUID fails on its length, and the `g` in the 32-digit one is
  // reported at position 32, counted from 1. Rows with "params" before "op" take another path than
  // those after it, so several inputs appear in both orders with different results.
  const std::vector<Case> cases = {
      // unit operations: no params, null params; {} refused
      {request(R"({"op":"get_status"})"), ok(GetStatus{})},
      {request(R"({"op":"get_status","params":null})"), ok(GetStatus{})},
      {request(R"({"params":null,"op":"get_status"})"), ok(GetStatus{})},
      {request(R"({"op":"get_status","params":{}})"),
       "invalid type: map, expected unit variant IpcMethod::GetStatus"},
      {request(R"({"params":{},"op":"get_status"})"),
       "invalid type: map, expected unit variant IpcMethod::GetStatus"},
      {request(R"({"op":{"get_status":null}})"), ok(GetStatus{})},
      // content first, both array forms
      {request(R"({"params":{"enabled":true},"op":"set_assist_enabled"})"),
       ok(SetAssistEnabled{true})},
      {request(R"({"op":"set_assist_enabled","params":{"enabled":true}})"),
       ok(SetAssistEnabled{true})},
      {R"([7,["set_assist_enabled",{"enabled":false}]])", ok(SetAssistEnabled{false})},
      {R"([7,["get_status",null]])", ok(GetStatus{})},
      {R"([7,["get_status"]])", "invalid length 1, expected adjacently tagged enum IpcMethod"},
      {R"([7,[]])", "invalid length 0, expected adjacently tagged enum IpcMethod"},
      {R"([7,["get_status",null,1]])", "trailing characters"},
      {R"([7])", "invalid length 1, expected struct IpcRequest with 2 elements"},
      {R"([])", "invalid length 0, expected struct IpcRequest with 2 elements"},
      {R"([7,["get_status",null],1])", "trailing characters"},
      {R"([7,["get_status",null],])", "trailing comma"},
      {R"("get_status")", "invalid type: string \"get_status\", expected struct IpcRequest"},
      {request("5"), "invalid type: integer `5`, expected adjacently tagged enum IpcMethod"},
      {request(R"({"op":"set_assist_enabled","params":[true]})"),
       "invalid type: sequence, expected struct variant IpcMethod::SetAssistEnabled"},
      {request(R"({"op":"set_assist_enabled","params":null})"),
       "invalid type: null, expected struct variant IpcMethod::SetAssistEnabled"},
      // struct operations need params, even when every member may be absent
      {request(R"({"op":"probe_hub_node"})"), "missing field `params`"},
      {request(R"({"op":"probe_hub_node","params":{}})"), ok(ProbeHubNode{})},
      {request(R"({"op":"probe_hub_node","params":{"node_id":null}})"), ok(ProbeHubNode{})},
      {request(R"({"op":"probe_hub_node","params":{"node_id":""}})"), ok(ProbeHubNode{""})},
      {request(R"({"op":"set_hub_mode","params":{"mode":"self_hosted"}})"),
       ok(SetHubMode{protocol::HubMode::SelfHosted, std::nullopt})},
      {request(R"({"op":"parse_omni_target","params":{"target":"x","default_mode":null}})"),
       ok(ParseOmniTarget{"x", std::nullopt})},
      // limit: 100 when absent, never null, u64 range under the name usize
      {request(R"({"op":"list_audit_logs","params":{}})"), ok(ListAuditLogs{Usize{100}})},
      {request(R"({"op":"list_audit_logs","params":{"limit":0}})"), ok(ListAuditLogs{Usize{0}})},
      {request(R"({"op":"list_audit_logs","params":{"limit":18446744073709551615}})"),
       ok(ListAuditLogs{Usize{std::numeric_limits<std::uint64_t>::max()}})},
      {request(R"({"op":"list_audit_logs","params":{"limit":-1}})"),
       "invalid value: integer `-1`, expected usize"},
      {request(R"({"op":"list_audit_logs","params":{"limit":1.5}})"),
       "invalid type: floating point `1.5`, expected usize"},
      {request(R"({"op":"list_audit_logs","params":{"limit":null}})"),
       "invalid type: null, expected usize"},
      {request(R"({"op":"upsert_port_forward","params":{"record":)" + kRecord + "}}"),
       ok(UpsertPortForward{sample_record(), false})},
      {request(R"({"op":"upsert_port_forward","params":{"start_immediately":null,"record":)" +
               kRecord + "}}"),
       "invalid type: null, expected a boolean"},
      // enumerations: exact names only
      {request(R"({"op":"set_hub_mode","params":{"mode":"builtin"}})"),
       "unknown variant `builtin`, expected one of `built_in`, `self_hosted`, `direct_only`"},
      {request(R"({"op":"set_hub_mode","params":{"mode":"BUILT_IN"}})"),
       "unknown variant `BUILT_IN`, expected one of `built_in`, `self_hosted`, `direct_only`"},
      {request(R"({"op":"set_auth_mode","params":{"mode":{"manual_approve":null}}})"),
       ok(SetAuthMode{protocol::AuthMode::ManualApprove})},
      {request(R"({"op":"Get_Status"})"),
       "unknown variant `Get_Status`, expected one of " + kAllOps},
      {request(R"({"op":5})"), "expected value"},
      // content met before the tag: the kept value's wording and its {} unit
      {request(R"({"params":{"mode":5},"op":"set_auth_mode"})"),
       "invalid type: integer `5`, expected string or map"},
      {request(R"({"params":{"mode":{}},"op":"set_auth_mode"})"),
       "invalid value: map, expected map with a single key"},
      {request(R"({"params":{"mode":{"manual_approve":{}}},"op":"set_auth_mode"})"),
       ok(SetAuthMode{protocol::AuthMode::ManualApprove})},
      {request(R"({"op":"set_auth_mode","params":{"mode":{"manual_approve":{}}}})"),
       "invalid type: map, expected unit"},
      // members outside the schema are skipped at every level; names compare exactly
      {R"({"extra":[1,{"a":"\ud83d\ude00"}],"id":7,"method":{"Op":1,"op":"get_status","x":{}}})",
       ok(GetStatus{})},
      {request(R"({"Op":"get_status"})"), "missing field `op`"},
      {request("{}"), "missing field `op`"},
      {request(R"({"params":{}})"), "missing field `op`"},
      {request(R"({"params":{},"params":{},"op":"probe_hub_node"})"), "duplicate field `params`"},
      {request(R"({"op":"get_status","op":"get_status"})"), "duplicate field `op`"},
      {request(R"({"op":"probe_hub_node","params":{},"params":{}})"), "duplicate field `params`"},
      {request(R"({"params":{},"op":"probe_hub_node","op":"get_status"})"),
       "duplicate field `op`"},
      {request(R"({"op":"set_assist_enabled","params":{"enabled":true,"enabled":5}})"),
       "duplicate field `enabled`"},
      {request(R"({"op":"set_assist_enabled","params":{}})"), "missing field `enabled`"},
      // the id
      {R"({"id":7,"id":8,"method":{"op":"get_status"}})", "duplicate field `id`"},
      {R"({"method":{"op":"get_status"}})", "missing field `id`"},
      {R"({"id":7})", "missing field `method`"},
      {R"({"id":-1,"method":{"op":"get_status"}})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"7","method":{"op":"get_status"}})",
       "invalid type: string \"7\", expected u64"},
      {R"({"id":1e3,"method":{"op":"get_status"}})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"id":18446744073709551616,"method":{"op":"get_status"}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      // UUID forms
      {request(R"({"op":"delete_device","params":{"id":"67e5504410b1426f9247bb680e5fe0c8"}})"),
       ok(DeleteDevice{id})},
      {request(R"({"op":"delete_device","params":{"id":"67E55044-10B1-426F-9247-BB680E5FE0C8"}})"),
       ok(DeleteDevice{id})},
      {request(
           R"({"op":"delete_device","params":{"id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"}})"),
       ok(DeleteDevice{id})},
      {request(
           R"({"op":"disconnect_session","params":{"session_id":"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"}})"),
       ok(DisconnectSession{id})},
      {request(
           R"({"op":"disconnect_session","params":{"session_id":"Urn:Uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}})"),
       ok(DisconnectSession{id})},
      {request(R"({"op":"delete_device","params":{"id":"67e5504410b1426f9247bb680e5fe0c"}})"),
       "UUID parsing failed: invalid length: found 31"},
      {request(R"({"op":"delete_device","params":{"id":"67e5504410b1426f9247bb680e5fe0cg"}})"),
       "UUID parsing failed: invalid character: found `g` at 32"},
      // malformed text and what follows the request
      {"", "EOF while parsing a value"},
      {request(R"({"op":"get_status"})") + request(R"({"op":"get_status"})"),
       "trailing characters"},
      {request(R"({"op":"get_status",})"), "trailing comma"},
      {request(R"({"op":"get_status"})").substr(0, 30), "EOF while parsing a string"},
      {request(R"({"op":"get_\x"})"), "invalid escape"},
      {request(R"({"op":"\udc00"})"), "lone leading surrogate in hex escape"},
      {request(R"({"op":"\ud800"})"), "unexpected end of hex escape"},
      // depth: a params value kept before its op counts; under an unknown member it does not
      {request(R"({"params":)" + deep + R"(,"op":"set_assist_enabled"})"),
       "recursion limit exceeded"},
      {request(R"({"params":{"x":)" + deep.substr(1, 250) + R"(},"op":"set_assist_enabled"})"),
       "recursion limit exceeded"},
      {request(R"({"params":)" + less_deep + R"(,"op":"set_assist_enabled"})"),
       "invalid type: sequence, expected struct variant IpcMethod::SetAssistEnabled"},
      {R"({"zz":)" + deep + R"(,"id":7,"method":{"op":"get_status","x":)" + deep + "}}",
       ok(GetStatus{})},
  };
  for (const Case& c : cases) {
    auto got = decode_ipc_request(c.line);
    if (const auto* want = std::get_if<IpcRequest>(&c.want)) {
      // ASSERT leaves the test here, so the dereference below never touches a failed result; the
      // line is printed because the loop gives no other hint of the row.
      ASSERT_TRUE(got) << c.line << "\n-> " << got.error();
      EXPECT_EQ(*got, *want) << c.line;
    } else {
      const std::string& text = std::get<std::string>(c.want);
      ASSERT_FALSE(got) << c.line;
      EXPECT_TRUE(got.error().starts_with(text + " at line 1 column "))
          << c.line << "\n-> " << got.error() << "\n want " << text;
    }
  }
  // One error compared in full, at the edge where there is no text at all and the column is 0.
  EXPECT_EQ(decode_ipc_request("").error(), "EOF while parsing a value at line 1 column 0");
}

TEST(IpcRequestDecoding, TrimsUnicodeWhiteSpace) {
  // The front loses U+3000, a tab and a space. The back loses U+2029, a no-break space, a carriage
  // return and a space, one per pass, so ASCII and multi-byte characters may alternate.
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80\t {} \r\xC2\xA0\xE2\x80\xA9"), "{}");
  // The bytes C2 A1 share their lead byte with the no-break space C2 A0, so a match on the first
  // byte alone would cut the text.
  EXPECT_EQ(trim_unicode_space("\xC2\xA1x"), "\xC2\xA1x");  // ¡ is not white space
  // The pass from the front takes everything, and the pass from the back must then cope with an
  // empty view.
  EXPECT_EQ(trim_unicode_space(" \n "), "");
}

// Every operation encodes in its wire form and decodes back; the CLI's status line is 38 bytes.
TEST(IpcRequestEncoding, AllOperationsRoundTrip) {
  const std::string status = encode_ipc_request(IpcRequest{1, GetStatus{}});
  EXPECT_EQ(status, "{\"id\":1,\"method\":{\"op\":\"get_status\"}}\n");
  // The JSON is 37 bytes and the line feed makes 38.
  EXPECT_EQ(status.size(), 38u);
  storage::DeviceRecord device;
  device.id = uuid("00000000-0000-4000-8000-0000000000aa");
  device.name = "office";
  // 12.3 has no exact binary form, so the round trip succeeds only if the number is written with
  // enough digits to give back the same float.
  device.last_rtt_ms = 12.3f;
  // A half second makes the round trip cover a timestamp with a fraction; the relay node below
  // covers one without.
  device.updated_at = at("2024-05-01T10:00:00.5Z");
  storage::RelayNodeRecord node;
  node.id = uuid("00000000-0000-4000-8000-0000000000bb");
  node.updated_at = at("2024-05-01T10:00:00Z");
  storage::AppSettings settings;
  settings.theme = "dark";
  const base::Uuid id = uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  // The rows stand in the order of the variant's alternatives, because the loop compares each
  // row's position with the variant index.
  const std::vector<std::pair<IpcMethod, std::string>> ops = {
      {GetStatus{}, "get_status"},
      {SetAssistEnabled{true}, "set_assist_enabled"},
      {RotateTempCode{}, "rotate_temp_code"},
      {SetAuthMode{protocol::AuthMode::TrustedPubkeyOnly}, "set_auth_mode"},
      {ListDevices{}, "list_devices"},
      {UpsertDevice{device}, "upsert_device"},
      {DeleteDevice{id}, "delete_device"},
      {ListSessions{}, "list_sessions"},
      {DisconnectSession{id}, "disconnect_session"},
      {DisconnectAll{}, "disconnect_all"},
      {ListPortForwards{}, "list_port_forwards"},
      {UpsertPortForward{sample_record(), true}, "upsert_port_forward"},
      {DeletePortForward{id}, "delete_port_forward"},
      {ListRelayNodes{}, "list_relay_nodes"},
      {UpsertRelayNode{node}, "upsert_relay_node"},
      {SetHubMode{protocol::HubMode::DirectOnly, "eu"}, "set_hub_mode"},
      {SelectHubNode{"ostermoor-builtin"}, "select_hub_node"},
      {ProbeHubNode{}, "probe_hub_node"},
      {GetSettings{}, "get_settings"},
      {UpdateSettings{settings}, "update_settings"},
      {ParseOmniTarget{"123456789", protocol::SessionMode::View}, "parse_omni_target"},
      {ListAuditLogs{Usize{5}}, "list_audit_logs"},
      {GetRuntimeMode{}, "get_runtime_mode"},
  };
  // Fails as soon as an alternative is added without a row. The size is asked of the base class
  // through its injected name, since std::variant_size is not defined for a type derived from
  // std::variant.
  ASSERT_EQ(ops.size(), std::variant_size_v<IpcMethod::variant>);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& [method, name] = ops[i];
    EXPECT_EQ(method.index(), i);
    EXPECT_EQ(method.op(), name);
    // Ids run from 100 to 122, a different one for each row, so an id that was fixed or dropped on
    // the way would show.
    const IpcRequest req{i + 100, method};
    const std::string line = encode_ipc_request(req);
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    // Finds formatting white space, which works only as long as no value in the rows contains a
    // blank itself.
    EXPECT_EQ(line.find_first_of(" \t\r"), std::string::npos) << line;
    // The decoder expects the line without its line feed, so the last byte is cut off before
    // reading back.
    auto back = decode_ipc_request(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back) << line << "\n-> " << back.error();
    // For update_settings this holds although the decoded patch carries its sent text and the
    // original has none, because SettingsPatch compares only the records.
    EXPECT_EQ(*back, req) << line;
  }
  // An unset region is written as null and not left out.
  EXPECT_EQ(encode_ipc_request(IpcRequest{2, SetHubMode{protocol::HubMode::SelfHosted, {}}}),
            R"({"id":2,"method":{"op":"set_hub_mode","params":{"mode":"self_hosted",)"
            R"("preferred_region":null}}})"
            "\n");
  // The default limit is written out too, so the receiver does not have to know it.
  EXPECT_EQ(encode_ipc_request(IpcRequest{3, ListAuditLogs{}}),
            R"({"id":3,"method":{"op":"list_audit_logs","params":{"limit":100}}})"
            "\n");
}

TEST(IpcReplyEncoding, GoldenLines) {
  // The result is embedded as an object, not as a string holding JSON.
  EXPECT_EQ(encode_ipc_reply(IpcResponse::success(7, to_result(AssistEnabledResult{true}))),
            "{\"id\":7,\"ok\":true,\"result\":{\"assist_enabled\":true}}\n");
  // A result may also be a bare string, here the wire name of an enumeration value.
  EXPECT_EQ(encode_ipc_reply(IpcResponse::success(8, to_result(protocol::AuthMode::TempCodeOnly))),
            "{\"id\":8,\"ok\":true,\"result\":\"temp_code_only\"}\n");
  EXPECT_EQ(encode_ipc_reply(IpcResponse::failure(
                std::numeric_limits<std::uint64_t>::max(),
                "q\"b\\s\b\f\n\r\t\x01\x1f\x7f/\xE8\xBF\x9E\xF0\x9F\x98\x80")),
            "{\"id\":18446744073709551615,\"ok\":false,\"error\":"
            "\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xE8\xBF\x9E\xF0\x9F\x98\x80\"}\n");
  // Inside a result an empty optional is shown as null, whereas the reply's own absent `error` has
  // no key at all.
  EXPECT_EQ(encode_ipc_reply(IpcResponse::success(
                9, to_result(UpsertPortForwardResult{uuid("00000000-0000-4000-8000-000000000001"),
                                                     std::nullopt}))),
            R"({"id":9,"ok":true,"result":{"bound_addr":null,)"
            R"("id":"00000000-0000-4000-8000-000000000001"}})"
            "\n");
  // Empty lists stay visible as [], so a reader can rely on both keys.
  EXPECT_EQ(to_result(PortForwardList{}).text, R"({"rules":[],"stats":[]})");

  // Keys sorted at every depth, arrays in order.
  PortForwardList list;
  list.rules.push_back(sample_record());
  services::ForwardStats stats;
  stats.rule_id = sample_record().id;
  stats.label = "ssh";
  // An IPv6 address has to appear in brackets, "[::1]:2222", or its colons would run into the
  // port.
  stats.bound_addr = services::ForwardAddress(boost::asio::ip::make_address("::1"), 2222);
  stats.target_host = "10.0.0.5";
  stats.target_port = 22;
  // The maximum again, this time as a counter inside a result, where rounding would be just as
  // wrong.
  stats.rx_bytes = 18446744073709551615u;
  stats.total_conns = 3;
  stats.running = true;
  list.stats.push_back(ForwardStatsResult::from(stats));
  // Fields that were not set appear too: active_conns and tx_bytes as 0, device_ref as null.
  EXPECT_EQ(to_result(list).text,
            R"({"rules":[{"allow_lan_exposure":false,"bind_host":"127.0.0.1","bind_port":2222,)"
            R"("device_ref":null,"direction":"local","id":"00000000-0000-4000-8000-000000000001",)"
            R"("label":"ssh","proto":"tcp","target_host":"10.0.0.5","target_port":22,)"
            R"("updated_at":"2024-05-01T10:00:00Z"}],)"
            R"("stats":[{"active_conns":0,"bound_addr":"[::1]:2222","label":"ssh","proto":"tcp",)"
            R"("rule_id":"00000000-0000-4000-8000-000000000001","running":true,)"
            R"("rx_bytes":18446744073709551615,"target_host":"10.0.0.5","target_port":22,)"
            R"("total_conns":3,"tx_bytes":0}]})");

  // 32-bit floats widened; not finite as null.
  storage::DeviceRecord device;
  device.last_rtt_ms = 12.3f;
  // The float nearest to 12.3 is 12.300000190734863 once it is a double, and those digits are part
  // of the format. Searching for the fragment keeps the test independent of the record's other
  // fields.
  EXPECT_NE(to_result(std::vector{device}).text.find(R"("last_rtt_ms":12.300000190734863,)"),
            std::string::npos);
  // JSON has no way to write NaN, so the key stays and its value becomes null.
  device.last_rtt_ms = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(to_result(device).text.find(R"("last_rtt_ms":null,)"), std::string::npos);

  // A probe result leaves out what the probe has no value for.
  engine::HubProbeResult probe;
  probe.signal_addr = "127.0.0.1:28416";
  probe.rtt_ms = 12.3f;
  // `error` and `relay_rate_mbps` are unset and their keys are missing, unlike device_ref above,
  // which shows null.
  EXPECT_EQ(to_result(probe).text,
            R"({"reachable":false,"requires_access_key":false,"rtt_ms":12.300000190734863,)"
            R"("signal_addr":"127.0.0.1:28416","supports_ws443":false})");
  probe.error = "timed out";
  probe.relay_rate_mbps = 100;
  // Once set, both keys appear at their sorted places: `error` first, `relay_rate_mbps` between
  // `reachable` and `requires_access_key`.
  EXPECT_EQ(to_result(probe).text,
            R"({"error":"timed out","reachable":false,"relay_rate_mbps":100,)"
            R"("requires_access_key":false,"rtt_ms":12.300000190734863,)"
            R"("signal_addr":"127.0.0.1:28416","supports_ws443":false})");

  // Timestamps: no fraction when zero, else 3, 6 or 9 digits.
  ActiveSession s;
  // Given in upper case and expected in lower case below, so the output does not depend on how the
  // id was written.
  s.session_id = uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");
  s.direction = "inbound";
  s.peer_name = "laptop";
  s.peer_addr = "192.0.2.1:5000";
  s.peer_fingerprint = "0123456789abcdef01234567";
  s.path = protocol::ConnectionPath::LanDirect;
  s.rtt_ms = 0.1f;
  s.used_temp_code = true;
  // Each pair is an input and its expected form: 120 ms needs three digits, 1 µs six and 7 ns
  // nine. The last input is 12:00 at +02:00 and must come out as 10:00 in UTC with its 7 ns
  // intact.
  for (auto [time, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
           {"2024-05-01T10:00:00.120Z", "2024-05-01T10:00:00.120Z"},
           {"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z"},
           {"2024-05-01T12:00:00.000000007+02:00", "2024-05-01T10:00:00.000000007Z"},
       }) {
    s.started_at = at(time);
    EXPECT_EQ(to_result(s).text,
              std::string(R"({"direction":"inbound","mode":"control","path":"lan_direct",)"
                          R"("peer_addr":"192.0.2.1:5000","peer_device_id":null,)"
                          R"("peer_fingerprint":"0123456789abcdef01234567","peer_name":"laptop",)"
                          R"("rtt_ms":0.10000000149011612,)"
                          R"("session_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
                          R"("started_at":")") +
                  text + R"(","used_temp_code":true})");
  }
}

// active_sessions and biometric_available are left at their defaults and must show up in
// kStatusJson as 0 and false.
DaemonStatus sample_status() {
  DaemonStatus s;
  s.device_id = "123456789";
  s.device_id_formatted = "123 456 789";
  s.hostname = "build-host";
  s.os = protocol::OsKind::Linux;
  s.pubkey_hex = std::string(64, 'a');
  s.fingerprint = std::string(24, 'b');
  s.direct_port = 28418;
  s.assist_enabled = true;
  s.auth_mode = protocol::AuthMode::TempOrPermanent;
  s.temp_code = "ABCD2345";
  s.runtime_mode = protocol::RuntimePrivilegeMode::PortableUser;
  s.vault_backend = "linux-file-vault";
  s.active_port_forwards = 2;
  s.direct_uri = "tarnwick://direct/127.0.0.1:28418";
  return s;
}

// The keys are in sorted order because the text is compared whole with the encoder's output,
// besides serving as the base of the reader's cases.
const std::string kStatusJson =
    R"({"active_port_forwards":2,"active_sessions":0,"assist_enabled":true,)"
    R"("auth_mode":"temp_or_permanent","biometric_available":false,"device_id":"123456789",)"
    R"("device_id_formatted":"123 456 789","direct_port":28418,)"
    R"("direct_uri":"tarnwick://direct/127.0.0.1:28418","fingerprint":"bbbbbbbbbbbbbbbbbbbbbbbb",)"
    R"("hostname":"build-host","os":"linux",)"
    R"("pubkey_hex":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("runtime_mode":"portable_user","temp_code":"ABCD2345","vault_backend":"linux-file-vault"})";

TEST(DaemonStatusReader, StrictRecordAndItsForms) {
  EXPECT_EQ(to_result(sample_status()).text, kStatusJson);
  // Changes only the first occurrence. A fragment that is no longer in the text makes find return
  // npos and replace throw std::out_of_range, so an outdated row fails instead of testing the
  // unchanged text.
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The array form has no keys, so its 16 values follow the record's field order and not the
  // sorted order of the object; near the end, false, 0 and 2 are biometric_available,
  // active_sessions and active_port_forwards. The os value uses the map spelling {"linux":null} to
  // cover that as well.
  const std::string array =
      R"(["123456789","123 456 789","build-host",{"linux":null},")" + std::string(64, 'a') +
      R"(",")" + std::string(24, 'b') +
      R"(",28418,true,"temp_or_permanent","ABCD2345","portable_user","linux-file-vault",false,)"
      R"(0,2,"tarnwick://direct/127.0.0.1:28418"])";
  struct Case {
    std::string text;
    std::string error;  // empty: decodes to sample_status()
  };
  // Replacing "28418" hits direct_port and not the port in direct_uri, because direct_port comes
  // first; 70000 is above the 65535 a u16 can hold. Dropping the last array value leaves 15 of 16,
  // which is refused by length, while a seventeenth is refused as trailing characters. An unknown
  // member is skipped whatever it nests.
  const std::vector<Case> cases = {
      {kStatusJson, ""},
      {replace(kStatusJson, "{", R"({"extra":{"deep":[null]},)"), ""},
      {array, ""},
      {replace(array, "]", R"(,1])"), "trailing characters"},
      {replace(array, R"(,"tarnwick://direct/127.0.0.1:28418")", ""),
       "invalid length 15, expected struct DaemonStatus with 16 elements"},
      {replace(kStatusJson, R"("temp_code":"ABCD2345",)", ""), "missing field `temp_code`"},
      {replace(kStatusJson, "28418", "70000"), "invalid value: integer `70000`, expected u16"},
      {replace(kStatusJson, R"("active_sessions":0)", R"("active_sessions":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {replace(kStatusJson, R"("active_sessions":0)", R"("active_sessions":0.0)"),
       "invalid type: floating point `0.0`, expected u64"},
      {replace(kStatusJson, R"("active_sessions":0)", R"("active_sessions":null)"),
       "invalid type: null, expected u64"},
      {replace(kStatusJson, R"("os":"linux")", R"("os":"Linux")"),
       "unknown variant `Linux`, expected one of `windows`, `macos`, `linux`, `ios`, `unknown`"},
      {replace(kStatusJson, R"("hostname":"build-host")", R"("hostname":"a","hostname":"b")"),
       "duplicate field `hostname`"},
      {"null", "invalid type: null, expected struct DaemonStatus"},
      {"\"up\"", "invalid type: string \"up\", expected struct DaemonStatus"},
      {"true", "invalid type: boolean `true`, expected struct DaemonStatus"},
  };
  for (const Case& c : cases) {
    auto got = read_daemon_status(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << "\n-> " << got.error().message();
      EXPECT_EQ(*got, sample_status());
    } else {
      ASSERT_FALSE(got) << c.text;
      // Compared in full: errors from this reader carry no line and column, unlike those for
      // request and reply lines.
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(IpcResponseReader, NullIsAbsentArrayOfFourDuplicatesRefused) {
  using json = protocol::json::RawJson;
  // An empty `want` marks a line that must be refused, and only then is `error` used.
  struct Case {
    std::string line;
    std::optional<IpcResponse> want;
    std::string error;
  };
  // The first row shows that a result is kept as sent, with its blank in `[1, 2]` and `b` before
  // `a`, and is not encoded anew. A reply with ok true and both other members null is accepted, so
  // the reader does not check that they fit together. In array form all four places must be
  // filled: `[5,true]` fails on its length although the object form may leave out both optional
  // members.
  const std::vector<Case> cases = {
      {R"({"id":1,"ok":true,"result":{"b":[1, 2],"a":null}})",
       IpcResponse{1, true, json{R"({"b":[1, 2],"a":null})"}, std::nullopt}, ""},
      {R"( {"ok":false,"error":"boom","id":99,"x":[{}]} )",
       IpcResponse{99, false, std::nullopt, "boom"}, ""},
      {R"({"id":1,"ok":true,"result":null,"error":null})", IpcResponse{1, true, {}, {}}, ""},
      {R"([5,false,null,"no"])", IpcResponse{5, false, std::nullopt, "no"}, ""},
      {R"([5,true])", std::nullopt, "invalid length 2, expected struct IpcResponse with 4 elements"},
      {R"([5,true,1,null,0])", std::nullopt, "trailing characters"},
      {R"({"id":1,"ok":true,"ok":false})", std::nullopt, "duplicate field `ok`"},
      {R"({"id":1})", std::nullopt, "missing field `ok`"},
      {R"({"id":1,"ok":true,"error":5})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"({"id":1,"ok":true} {})", std::nullopt, "trailing characters"},
      {"", std::nullopt, "EOF while parsing a value"},
      {"7", std::nullopt, "invalid type: integer `7`, expected struct IpcResponse"},
  };
  for (const Case& c : cases) {
    auto got = read_ipc_response(c.line);
    if (c.want) {
      ASSERT_TRUE(got) << c.line << "\n-> " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.line;
    } else {
      ASSERT_FALSE(got) << c.line;
      // The reply reader states the place as the request decoder does, and here too the column is
      // left open.
      EXPECT_TRUE(got.error().message().starts_with(c.error + " at line 1 column "))
          << c.line << "\n-> " << got.error().message();
    }
  }
}

// Hostile lines: the exact text, never a crash, and a reader that keeps no more than the line.
TEST(IpcFuzzSmoke, RequestsRepliesAndStatus) {
  // Well-formed lines to start from, covering both member orders, the array form, nested records
  // and an encoded settings patch.
  const std::vector<std::string> requests = {
      request(R"({"op":"get_status"})"),
      request(R"({"params":{"enabled":true},"op":"set_assist_enabled"})"),
      R"([7,["set_hub_mode",{"mode":"self_hosted","preferred_region":"eu"}]])",
      request(R"({"op":"upsert_port_forward","params":{"record":)" + kRecord +
              R"(,"start_immediately":true}})"),
      request(R"({"params":{"default_mode":{"view":{}},"target":"1"},"op":"parse_omni_target"})"),
      request(R"({"op":"list_audit_logs","params":{"limit":3}})"),
      encode_ipc_request(IpcRequest{1, UpdateSettings{}}),
  };
  // Fragments that tend to reach edge paths: lone brackets and quotes, numbers outside their range
  // such as 1e999 and 2^64, half of a surrogate pair, a UTF-8 lead byte with nothing after it, and
  // multi-byte white space.
  const std::vector<std::string> words = {
      "{",     "}",  "[",       "]",       ",",    ":",    "\"",    "null", "true", "-1",
      "1e999", "{}", "\"op\"",  "\"params\"", "\\u", "\\ud800", "\xC3", " ",   "\xE3\x80\x80",
      "\"id\"", "0.5", "18446744073709551616", "\"get_status\"", "{\"a\":null}"};
  // The body calls abort when one of its rules is broken, so a failure ends the whole test program
  // and does not appear as a failed expectation.
  test_support::run_text_fuzz("daemon/ipc_request_fuzz", fuzz::ipc_request, requests, words, 4000);
  // The bare status text is among them because ipc_reply tries every input both as a reply and as
  // a status.
  const std::vector<std::string> replies = {
      R"({"id":1,"ok":true,"result":)" + kStatusJson + "}",
      R"({"id":1,"ok":false,"error":"x"})",
      R"([1,true,[1,2],null])",
      kStatusJson,
  };
  test_support::run_text_fuzz("daemon/ipc_reply_fuzz", fuzz::ipc_reply, replies, words, 4000);

  // Deep nesting and a 1 MiB line end in a text.
  const std::string kept = R"({"id":7,"method":{"params":)" + std::string(1 << 20, '[');
  EXPECT_TRUE(decode_ipc_request(kept).error().starts_with("recursion limit exceeded at line 1"));
  // Under an unknown member the same brackets are only skipped. No depth limit applies there, so
  // the reader gets through the whole 1 MiB and fails because the text ends.
  const std::string skipped = R"({"id":7,"x":)" + std::string(1 << 20, '[');
  EXPECT_TRUE(decode_ipc_request(skipped).error().starts_with("EOF while parsing a list at "));
  // The text around the id takes 66 bytes, so with 80 subtracted the line is 1048562 bytes, 14
  // short of 1 MiB.
  std::string big = request(R"({"op":"select_hub_node","params":{"node_id":")" +
                            std::string((1 << 20) - 80, 'x') + "\"}}");
  auto decoded = decode_ipc_request(big);
  ASSERT_TRUE(decoded);
  // The length shows that the long string arrived whole, 1048496 characters, and was not cut.
  EXPECT_EQ(std::get<SelectHubNode>(decoded->method).node_id.size(), (1u << 20) - 80);
}

}  // namespace
}  // namespace tarnwick::daemon
