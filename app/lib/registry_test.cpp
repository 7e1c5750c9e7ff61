/*
 * Checks the command table, the event names and the argument decoding against expectations written
 * out by hand. The table test renders each registry row as one line of text and compares it by
 * index, which fixes order, kind, family, keys, type labels and optionality together. The decoding
 * tests pass JSON through find_command and decode_arguments, then look either at the error text or
 * at the typed values read back from Args. A last test runs the fuzz target for argument decoding
 * on seeds made from every row of the table.
 */
#include "app/lib/registry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/lib/fuzz_targets.hpp"
#include "app/lib/records.hpp"
#include "protocol/input.hpp"
#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::app {
namespace {

// "name kind family args", args as key:type with "?" for optional ones.
const std::vector<std::string> kExpectedRows = {
    "get_platform_info sync host",
    "take_pending_deep_link sync host",
    "get_status sync host",
    "set_assist_enabled sync host enabled:bool",
    "set_lan_discovery_enabled sync host enabled:bool",
    "set_hub_mode async hub req:SetHubModeRequest",
    "select_hub_node async hub nodeId:text",
    "probe_hub_node async hub nodeId:text?",
    "delete_relay_node async hub id:uuid",
    "configure_p2p_server async hub req:ConfigureP2pServerRequest",
    "import_p2p_server_uri async hub req:ImportP2pServerRequest",
    "clear_p2p_server async hub",
    "connect_by_code async session req:ConnectByCodeRequest",
    "set_unattended_access async hub req:SetUnattendedAccessRequest",
    "get_host_quillton_uri sync terminal",
    "set_inbound_tunnel_policy sync host req:SetTunnelPolicyRequest",
    "list_trusted_peers sync host",
    "revoke_trusted_peer sync host pubkeyHex:text",
    "connect_by_unattended_id async session req:ConnectByUnattendedRequest",
    "open_quillton_handoff async terminal req:OpenQuilltonHandoffRequest",
    "rotate_temp_code sync host",
    "rotate_temp_password sync host",
    "set_temp_password sync host req:SetTempPasswordRequest",
    "set_auth_mode sync host mode:AuthMode",
    "parse_omni_target sync host input:text mode:SessionMode?",
    "list_lan_peers sync host",
    "list_devices sync host",
    "upsert_device sync host req:UpsertDeviceRequest",
    "delete_device sync host id:uuid",
    "list_relay_nodes sync host",
    "upsert_relay_node sync host req:UpsertRelayNodeRequest",
    "list_audit_logs sync host limit:usize?",
    "connect_session async session req:ConnectSessionRequest",
    "disconnect_sessions sync session sessionId:uuid?",
    "get_session_snapshot sync session sessionId:uuid",
    "poll_latest_frame sync viewport sessionId:uuid afterFrameId:u64",
    "send_remote_input async session sessionId:uuid event:InputEvent",
    "send_remote_input_batch async session sessionId:uuid events:list of InputEvent",
    "set_session_quality async session sessionId:uuid preset:QualityPreset",
    "open_remote_terminal async terminal sessionId:uuid cols:u16? rows:u16? shell:text?",
    "write_remote_terminal async terminal sessionId:uuid termId:uuid data:text",
    "resize_remote_terminal async terminal sessionId:uuid termId:uuid cols:u16 rows:u16",
    "close_remote_terminal async terminal sessionId:uuid termId:uuid",
    "poll_remote_terminal sync terminal sessionId:uuid termId:uuid",
    "ack_remote_terminal sync terminal sessionId:uuid termId:uuid bytes:u64",
    "local_list_dir sync files path:text",
    "local_create_dir sync files parentDir:text name:text",
    "reveal_local_path async files path:text",
    "remote_list_dir async files sessionId:uuid path:text",
    "remote_list_dir_info async files sessionId:uuid path:text",
    "remote_download_file async files sessionId:uuid remotePath:text localDest:text?",
    "remote_upload_file async files sessionId:uuid localSrc:text remoteDir:text",
    "remote_upload_paths async files sessionId:uuid localPaths:list of text remoteDir:text",
    "remote_download_items async files sessionId:uuid items:list of RemoteDownloadSpec "
    "localDir:text?",
    "start_remote_port_forward async forwards sessionId:uuid rule:PortForwardRule",
    "list_active_remote_forwards sync forwards sessionId:uuid",
    "stop_remote_port_forward sync forwards sessionId:uuid ruleId:uuid",
    "open_macos_privacy_settings async system kind:text",
    "get_local_host_capabilities async system",
    "open_local_forward_endpoint async forwards scheme:text bindAddr:text port:u16",
    "toggle_macos_launch_agent async system install:bool",
    "install_windows_service sync system",
    "updater_get_status sync updater",
    "updater_check async updater manual:bool?",
    "updater_download_and_install async updater req:UpdaterInstallRequest?",
    "updater_cancel_download sync updater",
    "updater_skip_version sync updater version:text",
    "updater_set_prefs sync updater req:UpdaterPrefsRequest",
    "updater_open_release_page async updater url:text?",
};

// Adding, moving or changing a command means editing kExpectedRows at the same position, as well
// as the two counts below.
TEST(CommandRegistry, MatchesTheCommandTable) {
  const auto& registry = command_registry();
  // Both sizes are asserted, not just expected, because the loop indexes kExpectedRows by registry
  // position and would run past its end if the lists differed in length.
  ASSERT_EQ(registry.size(), 69u);
  // The remote_download_items row is written as two adjacent literals, which the compiler joins
  // into one string, so it counts as one row.
  ASSERT_EQ(kExpectedRows.size(), 69u);
  for (std::size_t i = 0; i < registry.size(); ++i) {
    const CommandSpec& spec = registry[i];
    // A row with an optional argument comes out as "disconnect_sessions sync session
    // sessionId:uuid?", and a row without arguments ends after the family.
    std::string row = std::string(spec.name) + (spec.kind == CommandKind::sync ? " sync " : " async ") +
                      std::string(family_name(spec.family));
    for (const ArgSpec& arg : spec.args) {
      row += " " + std::string(arg.key) + ":" + std::string(arg.type) + (arg.optional ? "?" : "");
      // decode_arguments calls this pointer without testing it, so a row with a null decoder has
      // to be caught here. The message shows the row as built so far, ending with the argument at
      // fault.
      EXPECT_NE(arg.decode, nullptr) << row;
    }
    EXPECT_EQ(row, kExpectedRows[i]) << "row " << i;
    // Compares addresses and not names. If two rows shared a name, the lookup would return the
    // first one and this would fail for the second.
    EXPECT_EQ(find_command(spec.name), &spec);
  }
  // The trailing blank shows that names are matched exactly and not trimmed.
  EXPECT_EQ(find_command("get_status "), nullptr);
}

// Comparing whole vectors checks number, order and spelling in one step. Only the event names take
// part, not the names of their payload records.
TEST(CommandRegistry, EightEvents) {
  std::vector<std::string> names;
  for (const EventSpec& e : kEvents) names.emplace_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "tarnwick://frame-ready", "tarnwick://cursor-update", "tarnwick://pty-data",
                       "tarnwick://file-transfer-event", "tarnwick://os-drag",
                       "tarnwick://deep-link", "tarnwick://update-status",
                       "tarnwick://update-progress"}));
}

// Decodes `args` for `command`; the error text, or "" on success.
std::string decode_error(std::string_view command, std::string_view args) {
  const CommandSpec* spec = find_command(command);
  EXPECT_NE(spec, nullptr) << command;
  auto r = decode_arguments(*spec, args);
  // The empty string can stand for success because every failure text from decode_arguments begins
  // with "invalid args".
  return r ? std::string() : r.error();
}

// A bare member without braces, so that a case can add more members after it: "{" + sid +
// R"(,"afterFrameId":0})" is a complete object.
constexpr std::string_view kSid = R"("sessionId":"123e4567-e89b-12d3-a456-426614174000")";
// The members of a connect-by-code request, again without braces and without a final comma, so
// additions start with a comma. Password is left out on purpose for the tests: one case adds it as
// null, another test checks its default, and adding it here would turn the first into a duplicate.
const std::string kCode = R"("code":"ABCD-2345","mode":"control","preset":"balanced60",)"
                          R"("keymap_mode":"smart_cross_platform")";

// Refusals are matched by fragments, so the wording may change as long as the key, the command or
// the cause a case lists still appears. Doubled keys are refused at two levels with different
// words: decode_arguments reports a "duplicate key" of the argument object, while inside a record
// the text is "duplicate field".
TEST(DecodeArguments, RefusalsNameKeyAndCommand) {
  struct Case {
    std::string command;
    std::string args;
    std::vector<std::string> in_error;  // all must appear in the text; empty: decodes
  };
  // Joining a literal with the std::string_view kSid would not compile, since neither side is a
  // std::string, hence this copy.
  const std::string sid(kSid);
  // Null means none only where the spec says optional: limit and the sessionId of
  // disconnect_sessions accept it, while the sessionId of get_session_snapshot does not. Inside
  // records it depends on the field, so a null id of upsert_device decodes but a null password or
  // allowlist is refused. A value of 0 for afterFrameId is a real value and not an absent one. For
  // cols, 70000 is refused because a std::uint16_t ends at 65535.
  const std::vector<Case> cases = {
      {"poll_latest_frame", "{" + sid + "}", {"afterFrameId", "poll_latest_frame", "missing"}},
      {"poll_latest_frame", "{" + sid + R"(,"afterFrameId":0})", {}},
      {"list_audit_logs", "{}", {}},
      {"list_audit_logs", R"({"limit":null})", {}},
      {"list_audit_logs", R"({"limit":-1})", {"limit", "list_audit_logs"}},
      {"list_audit_logs", R"({"limit":1.5})", {"limit"}},
      {"resize_remote_terminal",
       "{" + sid + R"(,"termId":"123e4567-e89b-12d3-a456-426614174001","cols":70000,"rows":1})",
       {"cols", "resize_remote_terminal", "u16"}},
      {"get_session_snapshot", R"({"sessionId":"not-a-uuid"})", {"sessionId"}},
      {"get_session_snapshot", R"({"sessionId":null})", {"sessionId"}},
      {"disconnect_sessions", R"({"sessionId":null})", {}},
      {"disconnect_sessions", "", {}},
      {"set_assist_enabled", R"({"enabled":"true"})", {"enabled", "set_assist_enabled"}},
      {"set_auth_mode", R"({"mode":"sometimes"})", {"mode", "unknown variant"}},
      {"set_session_quality", "{" + sid + R"(,"preset":"ultra120"})", {}},
      {"set_session_quality", "{" + sid + R"(,"preset":"Ultra120"})", {"preset"}},
      // Arguments must be one object, keys once.
      {"get_status", "[]", {"get_status"}},
      {"get_status", "null", {"get_status"}},
      {"get_status", R"({"a":1} x)", {"get_status", "trailing"}},
      {"set_assist_enabled", R"({"enabled":true,"enabled":false})",
       {"enabled", "set_assist_enabled", "duplicate"}},
      {"get_status", "{\"junk\":\"\xff\"}", {"get_status"}},
      {"get_status", R"({"extra":[1,[2,{"x":[]}]]})", {}},
      {"send_remote_input",
       "{" + sid + R"(,"event":{"input_kind":"key","data":)" + std::string(200, '[') +
           std::string(200, ']') + "}}",
       {"event", "send_remote_input"}},
      // Deep nesting under a key nobody reads is skipped without recursion.
      {"get_status", R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", {}},
      {"get_status", R"({"x":)" + std::string(100000, '[') + "}", {"get_status"}},
      // Records: the connect requests.
      {"connect_by_code", R"({"req":{)" + kCode + "}}", {}},
      {"connect_by_code", R"({"req":{)" + kCode + R"(,"password":null}})", {"req", "null"}},
      {"connect_by_code", R"({"req":[]})", {"req", "struct ConnectByCodeRequest"}},
      {"connect_by_code", R"({"req":"x"})", {"req", "struct ConnectByCodeRequest"}},
      {"connect_by_code", R"({"req":{)" + kCode + R"(,"code":"B"}})",
       {"req", "duplicate field `code`"}},
      {"connect_by_code", R"({"req":{)" + kCode + R"(,"extra":[1,2,3]}})", {}},
      {"connect_session",
       R"({"req":{"target":"h:1","temp_password":"x","mode":"view","preset":"smooth60",)"
       R"("keymap_mode":"physical_raw"}})",
       {"req", "missing field `passcode`"}},
      {"connect_session",
       R"({"req":{"target":"h:1","passcode":"","mode":"view","preset":"smooth60",)"
       R"("keymap_mode":"physical_raw"}})",
       {}},
      {"set_inbound_tunnel_policy", R"({"req":{"scope":"lan_subnet"}})", {}},
      {"set_inbound_tunnel_policy", R"({"req":{"scope":"lan_subnet","allowlist":null}})",
       {"req", "invalid type: null"}},
      {"upsert_device", R"({"req":{"name":"a","os":"linux","id":"nope"}})", {"req"}},
      {"upsert_device", R"({"req":{"name":"a","os":"linux","id":null,"is_favorite":null}})", {}},
      // Input events: unit variants without data, payload variants need it.
      {"send_remote_input", "{" + sid + R"(,"event":{"input_kind":"lock_screen"}})", {}},
      {"send_remote_input", "{" + sid + R"(,"event":{"data":null,"input_kind":"send_sas"}})", {}},
      {"send_remote_input", "{" + sid + R"(,"event":{"input_kind":"key"}})",
       {"event", "missing field `data`"}},
      {"remote_download_items", "{" + sid + R"(,"items":[{"path":"/a","is_dir":true}]})", {}},
      {"remote_download_items", "{" + sid + R"(,"items":[{"path":"/a"}]})", {"items", "is_dir"}},
      {"updater_download_and_install", "{}", {}},
      {"updater_download_and_install", R"({"req":null})", {}},
      {"updater_download_and_install", R"({"req":{"dry_run":1}})", {"req", "expected a boolean"}},
  };
  for (const Case& c : cases) {
    const std::string error = decode_error(c.command, c.args);
    // No fragments means the arguments must decode. Without the `continue`, the check below would
    // demand an error for the same case.
    if (c.in_error.empty()) {
      EXPECT_EQ(error, "") << c.command << " " << c.args;
      continue;
    }
    // The message here shows the command and its arguments, which the messages of the fragment
    // loop leave out.
    EXPECT_NE(error, "") << c.command << " " << c.args;
    for (const std::string& part : c.in_error) {
      EXPECT_NE(error.find(part), std::string::npos) << error << " lacks " << part;
    }
  }
}

// Looks at the decoded values themselves, covering fields and arguments that are left out, given
// as null or given in full.
TEST(DecodeArguments, DefaultsAndNones) {
  auto args = decode_arguments(*find_command("connect_by_code"), R"({"req":{)" + kCode + "}}");
  // Stops the test on a refusal, because the next line reads through the result and needs a value
  // there.
  ASSERT_TRUE(args);
  const auto& req = args->get<ConnectByCodeRequest>("req");
  EXPECT_EQ(req.code, "ABCD-2345");
  // kCode has no password, so the field falls back to the empty string. Leaving it out is the only
  // way to get the default, since an explicit null is refused.
  EXPECT_EQ(req.password, "");
  EXPECT_EQ(req.keymap_mode, protocol::KeymapMode::SmartCrossPlatform);

  auto policy = decode_arguments(*find_command("set_inbound_tunnel_policy"),
                                 R"({"req":{"scope":"lan_subnet"}})");
  ASSERT_TRUE(policy);
  const auto& p = policy->get<SetTunnelPolicyRequest>("req");
  EXPECT_EQ(p.scope, protocol::TunnelTargetScope::LanSubnet);
  // The JSON gives only the scope, so this and the next line check what the other two fields hold
  // when they are left out.
  EXPECT_TRUE(p.allowlist.empty());
  EXPECT_FALSE(p.confirm_lan_bastion);

  // Both spellings must give the same result, because decode_arguments hands the decoder "null"
  // when the key is missing.
  for (std::string_view given : {"{}", R"({"req":null})"}) {
    auto install = decode_arguments(*find_command("updater_download_and_install"), given);
    ASSERT_TRUE(install);
    // The type asked for includes the std::optional, as that is what the decoder of an optional
    // argument stores.
    EXPECT_FALSE(install->get<std::optional<UpdaterInstallRequest>>("req").has_value());
  }

  // One call covers the three states of an optional argument: cols has a value, rows is null and
  // shell is absent.
  auto terminal = decode_arguments(*find_command("open_remote_terminal"),
                                   "{" + std::string(kSid) + R"(,"cols":80,"rows":null})");
  ASSERT_TRUE(terminal);
  // An empty optional never equals a number, so this checks both presence and value.
  EXPECT_EQ(terminal->get<std::optional<std::uint16_t>>("cols"), 80);
  EXPECT_FALSE(terminal->get<std::optional<std::uint16_t>>("rows"));
  EXPECT_FALSE(terminal->get<std::optional<std::string>>("shell"));
  // Reading with the wrong type is a programming error, not a silent default.
  EXPECT_THROW(terminal->get<std::uint16_t>("cols"), std::logic_error);
  // Here the key itself is unknown, which is the second throw in Args::get. The absent shell does
  // not end up there, since it is stored as an empty optional.
  EXPECT_THROW(terminal->get<std::string>("nothing"), std::logic_error);

  auto lock = decode_arguments(*find_command("send_remote_input"),
                               "{" + std::string(kSid) + R"(,"event":{"input_kind":"lock_screen"}})");
  ASSERT_TRUE(lock);
  // An event without data still has to select the right alternative of the variant, which a
  // successful decode alone would not show.
  EXPECT_TRUE(std::holds_alternative<protocol::LockScreen>(
      lock->get<protocol::InputEvent>("event")));
}

TEST(FuzzSmoke, DecodeCommandArguments) {
  std::vector<std::string> seeds;
  const auto& registry = command_registry();
  const std::string sid(kSid);
  // Each body mixes keys of several commands. That works because keys a command does not take are
  // ignored, so one body can get past the required keys of more than one row.
  const std::vector<std::string> bodies = {
      "{" + sid + R"(,"afterFrameId":3,"termId":"123e4567-e89b-12d3-a456-426614174001"})",
      R"({"req":{)" + kCode + R"(,"target":"h","passcode":"","scope":"lan_subnet"}})",
      "{" + sid + R"(,"events":[{"input_kind":"mouse","data":{"kind":"wheel","dx":1,"dy":2}}]})",
      R"({"limit":5,"cols":80,"rows":24,"items":[{"path":"/","is_dir":false,"size":1}]})",
  };
  for (std::size_t i = 0; i < registry.size(); ++i) {
    // The first byte is the row index, 0 to 68, and the rest is one of the four bodies in turn.
    // Row 31, list_audit_logs, gets byte 31 and body 31 % 4 = 3, the one with a limit. Row 0
    // yields a NUL byte, which is kept because the string is built from a count and a character. A
    // table of more than 128 rows would no longer fit a signed char.
    seeds.push_back(std::string(1, static_cast<char>(i)) + bodies[i % bodies.size()]);
  }
  // The listed fragments are texts that matter to the decoder: JSON punctuation, null, two common
  // keys, a negative number, one too large for a u16, a byte that is not valid UTF-8 and a run of
  // 150 opening brackets.
  test_support::run_text_fuzz("app/lib/args_fuzz", fuzz::decode_command_arguments, seeds,
                              {"{", "}", "[", "]", ",", ":", "null", "\"req\"", "\"sessionId\"",
                               "-1", "70000", "\xff", std::string(150, '[')},
                              20000);
}

}  // namespace
}  // namespace tarnwick::app
