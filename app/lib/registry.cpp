/*
 * Builds the command table and uses it to turn an invocation's JSON argument text into typed
 * values. A table row holds, for each argument, a pointer to a decoder instantiated for that
 * argument's C++ type, so decode_arguments can serve any command without knowing the types
 * involved. It first splits the object into keys and raw value texts, then runs the row's decoders
 * in declaration order and stores the results in Args. Callers work with references and pointers
 * into one static vector, which is built on first use and is const from then on.
 */
#include "app/lib/registry.hpp"

#include <optional>

#include "app/lib/records.hpp"
#include "protocol/input.hpp"
#include "protocol/port_forward.hpp"

namespace tarnwick::app {

namespace {

// Hides T behind the common ArgDecodeFn signature. The std::any ends up holding exactly T, which
// is why Args::get must later ask for the same type. On failure `out` is left untouched and only
// `error` is set.
template <class T>
bool decode_as(std::string_view text, std::any& out, std::string& error) {
  json::Result<T> value = json::read<T>(text);
  if (!value) {
    error = value.error().message();
    return false;
  }
  out = std::move(*value);
  return true;
}

// T decides what is accepted, while `type` is just a label, and nothing ties the two together, so
// change them as a pair. The limit argument, for example, is labelled usize but read as
// std::uint64_t. Key and label are kept as views, so pass string literals.
template <class T>
ArgSpec req(std::string_view key, std::string_view type) {
  return {key, type, false, &decode_as<T>};
}
// The label names the plain type, but the stored value is a std::optional<T>, and that is the type
// a command body has to read it back as.
template <class T>
ArgSpec opt(std::string_view key, std::string_view type) {
  return {key, type, true, &decode_as<std::optional<T>>};
}

using protocol::AuthMode;
using protocol::InputEvent;
using protocol::PortForwardRule;
using protocol::QualityPreset;
using protocol::SessionMode;
using Text = std::string;
using TextList = std::vector<std::string>;
using Uuid = base::Uuid;
constexpr auto S = CommandKind::sync;
constexpr auto A = CommandKind::async;
using F = CommandFamily;

// Row order is part of the contract, since the registry test compares rows by index. Names must be
// unique, because find_command returns the first match.
std::vector<CommandSpec> build_registry() {
  // Shared by the many rows that address a session or terminal. Each row gets its own copy, which
  // is just two views, a flag and a function pointer.
  const ArgSpec session_id = req<Uuid>("sessionId", "uuid");
  const ArgSpec term_id = req<Uuid>("termId", "uuid");
  return {
      {"get_platform_info", S, {}, F::host},
      {"take_pending_deep_link", S, {}, F::host},
      {"get_status", S, {}, F::host},
      {"set_assist_enabled", S, {req<bool>("enabled", "bool")}, F::host},
      {"set_lan_discovery_enabled", S, {req<bool>("enabled", "bool")}, F::host},
      {"set_hub_mode", A, {req<SetHubModeRequest>("req", "SetHubModeRequest")}, F::hub},
      {"select_hub_node", A, {req<Text>("nodeId", "text")}, F::hub},
      {"probe_hub_node", A, {opt<Text>("nodeId", "text")}, F::hub},
      {"delete_relay_node", A, {req<Uuid>("id", "uuid")}, F::hub},
      {"configure_p2p_server", A,
       {req<ConfigureP2pServerRequest>("req", "ConfigureP2pServerRequest")}, F::hub},
      {"import_p2p_server_uri", A, {req<ImportP2pServerRequest>("req", "ImportP2pServerRequest")},
       F::hub},
      {"clear_p2p_server", A, {}, F::hub},
      {"connect_by_code", A, {req<ConnectByCodeRequest>("req", "ConnectByCodeRequest")},
       F::session},
      {"set_unattended_access", A,
       {req<SetUnattendedAccessRequest>("req", "SetUnattendedAccessRequest")}, F::hub},
      {"get_host_quillton_uri", S, {}, F::terminal},
      {"set_inbound_tunnel_policy", S,
       {req<SetTunnelPolicyRequest>("req", "SetTunnelPolicyRequest")}, F::host},
      {"list_trusted_peers", S, {}, F::host},
      {"revoke_trusted_peer", S, {req<Text>("pubkeyHex", "text")}, F::host},
      {"connect_by_unattended_id", A,
       {req<ConnectByUnattendedRequest>("req", "ConnectByUnattendedRequest")}, F::session},
      {"open_quillton_handoff", A,
       {req<OpenQuilltonHandoffRequest>("req", "OpenQuilltonHandoffRequest")}, F::terminal},
      {"rotate_temp_code", S, {}, F::host},
      {"rotate_temp_password", S, {}, F::host},
      {"set_temp_password", S, {req<SetTempPasswordRequest>("req", "SetTempPasswordRequest")},
       F::host},
      {"set_auth_mode", S, {req<AuthMode>("mode", "AuthMode")}, F::host},
      {"parse_omni_target", S, {req<Text>("input", "text"), opt<SessionMode>("mode", "SessionMode")},
       F::host},
      {"list_lan_peers", S, {}, F::host},
      {"list_devices", S, {}, F::host},
      {"upsert_device", S, {req<UpsertDeviceRequest>("req", "UpsertDeviceRequest")}, F::host},
      {"delete_device", S, {req<Uuid>("id", "uuid")}, F::host},
      {"list_relay_nodes", S, {}, F::host},
      {"upsert_relay_node", S, {req<UpsertRelayNodeRequest>("req", "UpsertRelayNodeRequest")},
       F::host},
      {"list_audit_logs", S, {opt<std::uint64_t>("limit", "usize")}, F::host},
      {"connect_session", A, {req<ConnectSessionRequest>("req", "ConnectSessionRequest")},
       F::session},
      {"disconnect_sessions", S, {opt<Uuid>("sessionId", "uuid")}, F::session},
      {"get_session_snapshot", S, {session_id}, F::session},
      {"poll_latest_frame", S, {session_id, req<std::uint64_t>("afterFrameId", "u64")},
       F::viewport},
      {"send_remote_input", A, {session_id, req<InputEvent>("event", "InputEvent")}, F::session},
      {"send_remote_input_batch", A,
       {session_id, req<std::vector<InputEvent>>("events", "list of InputEvent")}, F::session},
      {"set_session_quality", A, {session_id, req<QualityPreset>("preset", "QualityPreset")},
       F::session},
      {"open_remote_terminal", A,
       {session_id, opt<std::uint16_t>("cols", "u16"), opt<std::uint16_t>("rows", "u16"),
        opt<Text>("shell", "text")},
       F::terminal},
      {"write_remote_terminal", A, {session_id, term_id, req<Text>("data", "text")}, F::terminal},
      {"resize_remote_terminal", A,
       {session_id, term_id, req<std::uint16_t>("cols", "u16"), req<std::uint16_t>("rows", "u16")},
       F::terminal},
      {"close_remote_terminal", A, {session_id, term_id}, F::terminal},
      {"poll_remote_terminal", S, {session_id, term_id}, F::terminal},
      {"ack_remote_terminal", S, {session_id, term_id, req<std::uint64_t>("bytes", "u64")},
       F::terminal},
      {"local_list_dir", S, {req<Text>("path", "text")}, F::files},
      {"local_create_dir", S, {req<Text>("parentDir", "text"), req<Text>("name", "text")},
       F::files},
      {"reveal_local_path", A, {req<Text>("path", "text")}, F::files},
      {"remote_list_dir", A, {session_id, req<Text>("path", "text")}, F::files},
      {"remote_list_dir_info", A, {session_id, req<Text>("path", "text")}, F::files},
      {"remote_download_file", A,
       {session_id, req<Text>("remotePath", "text"), opt<Text>("localDest", "text")}, F::files},
      {"remote_upload_file", A,
       {session_id, req<Text>("localSrc", "text"), req<Text>("remoteDir", "text")}, F::files},
      {"remote_upload_paths", A,
       {session_id, req<TextList>("localPaths", "list of text"), req<Text>("remoteDir", "text")},
       F::files},
      {"remote_download_items", A,
       {session_id, req<std::vector<RemoteDownloadSpec>>("items", "list of RemoteDownloadSpec"),
        opt<Text>("localDir", "text")},
       F::files},
      {"start_remote_port_forward", A, {session_id, req<PortForwardRule>("rule", "PortForwardRule")},
       F::forwards},
      {"list_active_remote_forwards", S, {session_id}, F::forwards},
      {"stop_remote_port_forward", S, {session_id, req<Uuid>("ruleId", "uuid")}, F::forwards},
      {"open_macos_privacy_settings", A, {req<Text>("kind", "text")}, F::system},
      {"get_local_host_capabilities", A, {}, F::system},
      {"open_local_forward_endpoint", A,
       {req<Text>("scheme", "text"), req<Text>("bindAddr", "text"),
        req<std::uint16_t>("port", "u16")},
       F::forwards},
      {"toggle_macos_launch_agent", A, {req<bool>("install", "bool")}, F::system},
      {"install_windows_service", S, {}, F::system},
      {"updater_get_status", S, {}, F::updater},
      {"updater_check", A, {opt<bool>("manual", "bool")}, F::updater},
      {"updater_download_and_install", A,
       {opt<UpdaterInstallRequest>("req", "UpdaterInstallRequest")}, F::updater},
      {"updater_cancel_download", S, {}, F::updater},
      {"updater_skip_version", S, {req<Text>("version", "text")}, F::updater},
      {"updater_set_prefs", S, {req<UpdaterPrefsRequest>("req", "UpdaterPrefsRequest")},
       F::updater},
      {"updater_open_release_page", A, {opt<Text>("url", "text")}, F::updater},
  };
}

// For key limit of list_audit_logs the text starts "invalid args `limit` for command
// `list_audit_logs`: " and ends with `why`.
std::string invalid_args(const CommandSpec& spec, std::string_view key, std::string_view why) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += spec.name;
  text += "`: ";
  text += why;
  return text;
}

}  // namespace

std::string_view family_name(CommandFamily family) {
  // Indexed by the numeric value of the enum, so the order must match CommandFamily: hub is the
  // seventh enumerator, value 6, and kNames[6] is "hub". A new family needs its name at the same
  // position and a larger array size.
  static constexpr std::array<std::string_view, 9> kNames = {
      "host", "session", "viewport", "terminal", "files", "forwards", "hub", "system", "updater"};
  return kNames[static_cast<std::size_t>(family)];
}

const std::vector<CommandSpec>& command_registry() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. As the vector never changes afterwards, addresses of its rows stay valid for the
  // rest of the run.
  static const std::vector<CommandSpec> registry = build_registry();
  return registry;
}

// Scans the rows in order for an exact match, so case and blanks count. An unknown name gives
// nullptr, which the caller must check before using the spec.
const CommandSpec* find_command(std::string_view name) {
  for (const CommandSpec& spec : command_registry()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// decode_as has internal linkage, so other source files can reach it only through this function.
// The body is defined here and not in the header, which limits them to the types instantiated
// below.
template <class T>
ArgDecodeFn arg_decoder() {
  return &decode_as<T>;
}
// Another argument type used from outside needs its own line here, or the program fails to link.
template ArgDecodeFn arg_decoder<bool>();
template ArgDecodeFn arg_decoder<std::string>();
template ArgDecodeFn arg_decoder<std::uint64_t>();
template ArgDecodeFn arg_decoder<std::optional<std::uint64_t>>();
template ArgDecodeFn arg_decoder<std::optional<std::string>>();

base::Result<Args, std::string> decode_arguments(const CommandSpec& spec,
                                                 std::string_view args_json) {
  // The whole object is read first, so a key given twice is refused wherever it stands.
  std::vector<std::pair<std::string, std::string_view>> given;
  if (args_json.empty()) args_json = "{}";  // an invocation without arguments
  json::Reader r(args_json);
  bool has = false;
  // `ok` carries the first failure through the rest of the reading. Once it is false no further
  // reading step is tried, so take_error below reports that first failure.
  bool ok = r.begin_object(json::Expected{"a map of command arguments"});
  while (ok) {
    std::string_view key;
    ok = r.next_key(key, has);
    // Two ways out meet here: with `ok` still true the object has no more keys, and with `ok`
    // false the key could not be read. The check after the loop tells them apart.
    if (!ok || !has) break;
    std::string owned(key);
    // Every earlier key is compared, including those the command does not take, so an ignored key
    // given twice is refused as well.
    for (const auto& [k, v] : given) {
      if (k == owned) {
        ok = r.fail_here(json::ErrorKind::duplicate_field, "duplicate key `" + owned + "`");
        // This leaves only the inner loop. The false `ok` then skips the value and ends the outer
        // loop.
        break;
      }
    }
    std::string_view raw;
    // Takes the value's text without decoding it to a type, because which type applies is known
    // only once the key is matched to the spec. From {"limit":5} this keeps the key limit and the
    // text 5.
    ok = ok && r.colon() && r.raw_value(raw);
    if (ok) given.emplace_back(std::move(owned), raw);
  }
  // finish() refuses text after the closing brace, as in {"a":1} x.
  ok = ok && r.end_object() && r.finish();
  if (!ok) {
    // A failure here concerns the object as a whole, so the text names the command but has no
    // argument key to put in front, unlike invalid_args.
    std::string text = "invalid args for command `";
    text += spec.name;
    text += "`: ";
    text += r.take_error().message();
    return std::unexpected(std::move(text));
  }

  Args args;
  // Walks the spec and not the input, so if several arguments are wrong the one declared first is
  // reported, wherever it stands in the JSON. Keys that no argument asks for are simply never
  // looked up.
  for (const ArgSpec& arg : spec.args) {
    std::string_view raw;
    bool present = false;
    for (const auto& [k, v] : given) {
      if (k == arg.key) {
        raw = v;
        present = true;
        break;
      }
    }
    if (!present) {
      if (!arg.optional) {
        return std::unexpected(invalid_args(spec, arg.key, "missing required key " +
                                                               std::string(arg.key)));
      }
      // An absent optional argument takes the same path as an explicit null and decodes to an
      // empty std::optional. A required argument given as null is not caught here; its own decoder
      // has to refuse it.
      raw = "null";
    }
    std::any value;
    std::string why;
    if (!arg.decode(raw, value, why)) return std::unexpected(invalid_args(spec, arg.key, why));
    // Each argument of the spec gets an entry, even an absent optional one, so Args::get finds
    // every declared key. The key is a view of the spec's text and not of the input, so it remains
    // valid after args_json is gone.
    args.values_.emplace_back(arg.key, std::move(value));
  }
  return args;
}

}  // namespace tarnwick::app
