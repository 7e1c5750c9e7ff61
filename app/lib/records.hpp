/*
 * Plain aggregates that carry values between the command code and the page, each with its own JSON
 * mapping. A record's json_schema friend lists its members as key names paired with member
 * pointers, and the protocol::json reader and writer work from that list. The argument schemas end
 * in strict(); the result and event schemas do not, since they describe output. Presence marks
 * refine a key: defaulted lets an argument leave it out, and omitted drops an empty optional from
 * the output, where an unmarked empty optional is written as null. The records hold data and check
 * no ranges or formats, so the code that takes an argument record has to do that.
 */
#pragma once
// The records the command layer exchanges with the web page: argument records (read strictly,
// objects only), result records and event payloads (written with their fields in declaration
// order). Records that other libraries own travel inside these unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "engine/status.hpp"
#include "protocol/file_transfer.hpp"
#include "protocol/json.hpp"
#include "protocol/port_forward.hpp"
#include "protocol/types.hpp"
#include "services/updater_manifest.hpp"
#include "services/updater_types.hpp"

namespace tarnwick::app {

namespace json = protocol::json;
using json::field;
using json::Presence;

// ---------------------------------------------------------------------------------------------
// Argument records

struct ConnectSessionRequest {
  std::string target;
  std::string passcode;  // required, but may be empty
  // The page may leave this key out, which reads as an empty string. The passcode field has no
  // such mark: {"passcode":""} is accepted for that key, a request without it is not.
  std::string temp_password;
  // The initialisers of mode, preset and keymap_mode give a record built in C++ a starting value.
  // Their fields are not marked defaulted, so a request must still send all three keys, and
  // changing an initialiser here does not make its key optional.
  protocol::SessionMode mode = protocol::SessionMode::Control;
  protocol::QualityPreset preset = protocol::QualityPreset::Balanced60;
  protocol::KeymapMode keymap_mode = protocol::KeymapMode::SmartCrossPlatform;
  // Defined inside the class, this friend is found by argument-dependent lookup through
  // Tag<ConnectSessionRequest>, so no separate table of record types is needed. The tag has no
  // name because it only selects the type. The member pointers can be formed here because a
  // friend's body is compiled with the class complete.
  friend constexpr auto json_schema(json::Tag<ConnectSessionRequest>) {
    using R = ConnectSessionRequest;
    // The link between member and key is made by hand. A member added without a field() entry
    // still compiles, but its value is not carried by the JSON.
    return json::record<R>("ConnectSessionRequest", field("target", &R::target),
                           field("passcode", &R::passcode),
                           field("temp_password", &R::temp_password, Presence::defaulted),
                           field("mode", &R::mode), field("preset", &R::preset),
                           field("keymap_mode", &R::keymap_mode))
        .strict();
  }
};

struct ConnectByCodeRequest {
  std::string code;
  // Marked defaulted, unlike the passcode of ConnectSessionRequest: a request without a password
  // reads as an empty one, so the two cases look the same to the command.
  std::string password;
  protocol::SessionMode mode = protocol::SessionMode::Control;
  protocol::QualityPreset preset = protocol::QualityPreset::Balanced60;
  protocol::KeymapMode keymap_mode = protocol::KeymapMode::SmartCrossPlatform;
  friend constexpr auto json_schema(json::Tag<ConnectByCodeRequest>) {
    using R = ConnectByCodeRequest;
    return json::record<R>("ConnectByCodeRequest", field("code", &R::code),
                           field("password", &R::password, Presence::defaulted),
                           field("mode", &R::mode), field("preset", &R::preset),
                           field("keymap_mode", &R::keymap_mode))
        .strict();
  }
};

struct ConnectByUnattendedRequest {
  std::string device_id;
  // A plain field, so the key must be sent; an empty value still gets through the record and is
  // for the command to judge.
  std::string passcode;
  protocol::SessionMode mode = protocol::SessionMode::Control;
  protocol::QualityPreset preset = protocol::QualityPreset::Balanced60;
  protocol::KeymapMode keymap_mode = protocol::KeymapMode::SmartCrossPlatform;
  // A missing key reads as false, so the page has to send true explicitly to ask for this.
  bool trust_device = false;
  // Null and an empty string stay distinct: null means no node was named, while "" arrives as a
  // present but empty id.
  std::optional<std::string> hub_node_id;
  friend constexpr auto json_schema(json::Tag<ConnectByUnattendedRequest>) {
    using R = ConnectByUnattendedRequest;
    return json::record<R>("ConnectByUnattendedRequest", field("device_id", &R::device_id),
                           field("passcode", &R::passcode), field("mode", &R::mode),
                           field("preset", &R::preset), field("keymap_mode", &R::keymap_mode),
                           field("trust_device", &R::trust_device, Presence::defaulted),
                           field("hub_node_id", &R::hub_node_id))
        .strict();
  }
};

struct SetTempPasswordRequest {
  // The key is required but its content is not checked, so "" reaches the command as an ordinary
  // value.
  std::string password;
  friend constexpr auto json_schema(json::Tag<SetTempPasswordRequest>) {
    using R = SetTempPasswordRequest;
    return json::record<R>("SetTempPasswordRequest", field("password", &R::password)).strict();
  }
};

struct SetUnattendedAccessRequest {
  bool enabled = false;
  // Independent of auto_generate as far as the record goes: a request can carry a passcode
  // together with auto_generate true, or neither, so the command has to settle which one counts.
  std::optional<std::string> passcode;
  bool auto_generate = false;
  friend constexpr auto json_schema(json::Tag<SetUnattendedAccessRequest>) {
    using R = SetUnattendedAccessRequest;
    return json::record<R>("SetUnattendedAccessRequest", field("enabled", &R::enabled),
                           field("passcode", &R::passcode),
                           field("auto_generate", &R::auto_generate, Presence::defaulted))
        .strict();
  }
};

struct SetTunnelPolicyRequest {
  // LoopbackOnly is the starting value for a record built in C++. A request must name its scope,
  // as the field is not marked defaulted.
  protocol::TunnelTargetScope scope = protocol::TunnelTargetScope::LoopbackOnly;
  // A missing key and [] both read as an empty list, so the command cannot tell "not sent" from
  // "cleared".
  std::vector<std::string> allowlist;
  // Leaving the key out reads as false, so a client that does not know this flag cannot confirm by
  // accident.
  bool confirm_lan_bastion = false;
  friend constexpr auto json_schema(json::Tag<SetTunnelPolicyRequest>) {
    using R = SetTunnelPolicyRequest;
    return json::record<R>("SetTunnelPolicyRequest", field("scope", &R::scope),
                           field("allowlist", &R::allowlist, Presence::defaulted),
                           field("confirm_lan_bastion", &R::confirm_lan_bastion,
                                 Presence::defaulted))
        .strict();
  }
};

struct SetHubModeRequest {
  protocol::HubMode mode = protocol::HubMode::BuiltIn;
  // Null says that no region was chosen; an empty string would arrive as a chosen but blank one,
  // so test has_value() and the text separately.
  std::optional<std::string> preferred_region;
  friend constexpr auto json_schema(json::Tag<SetHubModeRequest>) {
    using R = SetHubModeRequest;
    return json::record<R>("SetHubModeRequest", field("mode", &R::mode),
                           field("preferred_region", &R::preferred_region))
        .strict();
  }
};

// The mode here is text and not protocol::SessionMode as in the connect requests, so reading does
// not narrow it to the known modes. Only device_id is a plain required field; each of the others
// can be null.
struct OpenQuilltonHandoffRequest {
  std::string device_id;
  std::optional<std::string> mode;  // any text: the link carries it as given
  std::optional<std::string> shell;
  std::optional<std::string> direct_addr;
  friend constexpr auto json_schema(json::Tag<OpenQuilltonHandoffRequest>) {
    using R = OpenQuilltonHandoffRequest;
    return json::record<R>("OpenQuilltonHandoffRequest", field("device_id", &R::device_id),
                           field("mode", &R::mode), field("shell", &R::shell),
                           field("direct_addr", &R::direct_addr))
        .strict();
  }
};

struct ConfigureP2pServerRequest {
  std::string signal_addr;
  std::optional<std::string> relay_addr;
  // Carried as text: neither its length nor its digits are checked on reading, so it must be
  // decoded, and a decoding failure handled, before it is used as a key.
  std::string server_pubkey_hex;
  std::optional<std::string> access_key;
  std::optional<std::string> name;
  std::optional<std::string> wss_url;
  friend constexpr auto json_schema(json::Tag<ConfigureP2pServerRequest>) {
    using R = ConfigureP2pServerRequest;
    return json::record<R>("ConfigureP2pServerRequest", field("signal_addr", &R::signal_addr),
                           field("relay_addr", &R::relay_addr),
                           field("server_pubkey_hex", &R::server_pubkey_hex),
                           field("access_key", &R::access_key), field("name", &R::name),
                           field("wss_url", &R::wss_url))
        .strict();
  }
};

struct ImportP2pServerRequest {
  std::string uri;
  // Separate from the uri, and the record does not compare the two. Null means no key was given
  // beside the uri, which differs from a key given as "".
  std::optional<std::string> access_key;
  friend constexpr auto json_schema(json::Tag<ImportP2pServerRequest>) {
    using R = ImportP2pServerRequest;
    return json::record<R>("ImportP2pServerRequest", field("uri", &R::uri),
                           field("access_key", &R::access_key))
        .strict();
  }
};

struct UpsertDeviceRequest {
  // Optional so that a request without an identity needs no special Uuid value as a marker. Check
  // it before dereferencing.
  std::optional<base::Uuid> id;
  std::string name;
  std::optional<std::string> device_id;
  std::optional<std::string> direct_addr;
  // Unknown is the value of a record built in C++, not a fallback for a missing key: the field is
  // not marked defaulted, so the page has to send an os.
  protocol::OsKind os = protocol::OsKind::Unknown;
  // Three states: null for not stated, and true or false for a stated choice. Testing the optional
  // itself, as in if (r.is_favorite), is also true when it holds false, so read the value after
  // checking that there is one.
  std::optional<bool> is_favorite;
  std::optional<std::string> mac_addr;
  std::optional<std::string> pubkey_fingerprint;
  std::optional<std::string> hub_node_id;
  friend constexpr auto json_schema(json::Tag<UpsertDeviceRequest>) {
    using R = UpsertDeviceRequest;
    return json::record<R>("UpsertDeviceRequest", field("id", &R::id), field("name", &R::name),
                           field("device_id", &R::device_id),
                           field("direct_addr", &R::direct_addr), field("os", &R::os),
                           field("is_favorite", &R::is_favorite), field("mac_addr", &R::mac_addr),
                           field("pubkey_fingerprint", &R::pubkey_fingerprint),
                           field("hub_node_id", &R::hub_node_id))
        .strict();
  }
};

struct UpsertRelayNodeRequest {
  std::optional<base::Uuid> id;
  std::string name;
  std::string signal_addr;
  // Required here, while ConfigureP2pServerRequest takes relay_addr as an optional. Code that
  // turns one record into the other has to decide what a null address becomes.
  std::string relay_addr;
  // The JSON key is server_pubkey, but ConfigureP2pServerRequest uses server_pubkey_hex. The key
  // names are the contract with the page, so renaming either one breaks its callers.
  std::string server_pubkey;
  // Null leaves the choice unstated and false states it, so the two must not be folded together
  // with value_or(false) unless the command means to treat them alike.
  std::optional<bool> is_default;
  std::optional<std::string> wss_url;
  std::optional<std::string> region;
  friend constexpr auto json_schema(json::Tag<UpsertRelayNodeRequest>) {
    using R = UpsertRelayNodeRequest;
    return json::record<R>("UpsertRelayNodeRequest", field("id", &R::id), field("name", &R::name),
                           field("signal_addr", &R::signal_addr),
                           field("relay_addr", &R::relay_addr),
                           field("server_pubkey", &R::server_pubkey),
                           field("is_default", &R::is_default), field("wss_url", &R::wss_url),
                           field("region", &R::region))
        .strict();
  }
};

struct UpdaterPrefsRequest {
  // The one key is required: {} is not read as "switch the checks off".
  bool auto_check_updates = false;
  friend constexpr auto json_schema(json::Tag<UpdaterPrefsRequest>) {
    using R = UpdaterPrefsRequest;
    return json::record<R>("UpdaterPrefsRequest",
                           field("auto_check_updates", &R::auto_check_updates))
        .strict();
  }
};

struct UpdaterInstallRequest {
  // Both flags are marked defaulted, so {} is a complete request and means an unforced, real
  // install: force_with_active_sessions false and dry_run false.
  bool force_with_active_sessions = false;
  bool dry_run = false;
  friend constexpr auto json_schema(json::Tag<UpdaterInstallRequest>) {
    using R = UpdaterInstallRequest;
    return json::record<R>(
               "UpdaterInstallRequest",
               field("force_with_active_sessions", &R::force_with_active_sessions,
                     Presence::defaulted),
               field("dry_run", &R::dry_run, Presence::defaulted))
        .strict();
  }
};

// One item of a batch download, as the page's file workbench sends it.
struct RemoteDownloadSpec {
  std::string path;
  bool is_dir = false;
  std::optional<std::uint64_t> size;  // as listed; bounds the downloaded file
  // Compares all three members, so the same path with no size and with size 0 counts as two
  // different items.
  bool operator==(const RemoteDownloadSpec&) const = default;
  friend constexpr auto json_schema(json::Tag<RemoteDownloadSpec>) {
    using R = RemoteDownloadSpec;
    // An unset size leaves its key out when written, instead of the null that unmarked optionals
    // give: {"path":"/a","is_dir":true} is a whole item.
    return json::record<R>("RemoteDownloadSpec", field("path", &R::path),
                           field("is_dir", &R::is_dir),
                           field("size", &R::size, Presence::omitted))
        .strict();
  }
};

// ---------------------------------------------------------------------------------------------
// Result records

struct PlatformInfo {
  protocol::OsKind os = protocol::OsKind::Unknown;
  std::string arch;
  std::string version;
  std::uint64_t build = 0;
  protocol::RuntimePrivilegeMode privilege_mode = protocol::RuntimePrivilegeMode::PortableUser;
  bool is_portable = false;
  bool service_installed = false;
  // Plain flags and not optionals, so the page gets them whatever os says; the golden test writes
  // uac_ready as true beside os "linux". A reader should look at os before giving such a flag a
  // meaning.
  bool uac_ready = false;
  std::string backdrop;
  std::string default_shell;
  std::string gpu_backend;
  std::string credential_vault;
  // The four directory members are plain strings, so one that was not filled in reaches the page
  // as "" and not as null.
  std::string default_downloads_dir;
  std::string default_desktop_dir;
  std::string default_documents_dir;
  std::string default_home_dir;
  friend constexpr auto json_schema(json::Tag<PlatformInfo>) {
    using R = PlatformInfo;
    // No strict() here: this record is written for the page and is not taken as a command
    // argument. The order of the entries is the order of the keys in the text, which the golden
    // test compares character by character.
    return json::record<R>(
        "PlatformInfo", field("os", &R::os), field("arch", &R::arch),
        field("version", &R::version), field("build", &R::build),
        field("privilege_mode", &R::privilege_mode), field("is_portable", &R::is_portable),
        field("service_installed", &R::service_installed), field("uac_ready", &R::uac_ready),
        field("backdrop", &R::backdrop), field("default_shell", &R::default_shell),
        field("gpu_backend", &R::gpu_backend), field("credential_vault", &R::credential_vault),
        field("default_downloads_dir", &R::default_downloads_dir),
        field("default_desktop_dir", &R::default_desktop_dir),
        field("default_documents_dir", &R::default_documents_dir),
        field("default_home_dir", &R::default_home_dir));
  }
};

// An aggregate that the test fills by position, so inserting or reordering members shifts the
// values given in such braces. Neighbours of the same type, such as the optional strings at the
// end, would swap without a compile error.
struct OmniParseResult {
  std::string kind;
  std::string display_badge;
  std::string normalized;
  protocol::SessionMode mode = protocol::SessionMode::Control;
  std::optional<std::string> host;
  // Null stands for no port, so 0 is not needed as a marker. The 16-bit type limits a value to
  // 65535, and any wider number has to be checked before it is stored here.
  std::optional<std::uint16_t> port;
  std::optional<std::string> device_id;
  std::optional<std::string> fingerprint_prefix;
  std::optional<std::string> server_pubkey;
  std::optional<std::string> target;
  std::optional<std::string> shell;
  friend constexpr auto json_schema(json::Tag<OmniParseResult>) {
    using R = OmniParseResult;
    // Two ways of saying "absent" meet here. An empty host, port, device_id, fingerprint_prefix or
    // server_pubkey is written as null, while an empty target or shell has no key at all. With
    // just a device id the text ends at "server_pubkey":null, so the page must be ready for both
    // forms.
    return json::record<R>("OmniParseResult", field("kind", &R::kind),
                           field("display_badge", &R::display_badge),
                           field("normalized", &R::normalized), field("mode", &R::mode),
                           field("host", &R::host), field("port", &R::port),
                           field("device_id", &R::device_id),
                           field("fingerprint_prefix", &R::fingerprint_prefix),
                           field("server_pubkey", &R::server_pubkey),
                           field("target", &R::target, Presence::omitted),
                           field("shell", &R::shell, Presence::omitted));
  }
};

struct UnattendedAccessResponse {
  // Written as a nested object under "status", not merged into the outer keys, so a key added to
  // the engine's status cannot collide with the two members below.
  engine::LiveHostStatus status;
  // Null unless a passcode was set in this response; a caller that made one has to fill it in here
  // for the page to see it.
  std::optional<std::string> generated_passcode;
  std::string quillton_uri;
  friend constexpr auto json_schema(json::Tag<UnattendedAccessResponse>) {
    using R = UnattendedAccessResponse;
    return json::record<R>("UnattendedAccessResponse", field("status", &R::status),
                           field("generated_passcode", &R::generated_passcode),
                           field("quillton_uri", &R::quillton_uri));
  }
};

struct QuilltonHandoffResult {
  bool launched = false;
  // Not optional, so the link is sent whether launched is true or false, and a page that gets
  // false still has the text to show.
  std::string uri;
  std::optional<std::string> message;
  friend constexpr auto json_schema(json::Tag<QuilltonHandoffResult>) {
    using R = QuilltonHandoffResult;
    return json::record<R>("QuilltonHandoffResult", field("launched", &R::launched),
                           field("uri", &R::uri), field("message", &R::message));
  }
};

struct OpenTerminalResponse {
  // The same kind of id that PtyDataEvent carries as term_id. It is written as a quoted,
  // hyphenated string, so the page can match the two by plain text comparison.
  base::Uuid term_id;
  std::string shell_name;
  protocol::OsKind remote_os = protocol::OsKind::Unknown;
  friend constexpr auto json_schema(json::Tag<OpenTerminalResponse>) {
    using R = OpenTerminalResponse;
    return json::record<R>("OpenTerminalResponse", field("term_id", &R::term_id),
                           field("shell_name", &R::shell_name),
                           field("remote_os", &R::remote_os));
  }
};

struct PollTerminalResponse {
  // Terminal text as an ordinary JSON string, with a line feed escaped as \n. PtyDataEvent carries
  // its data as base64 instead, so the two cannot share a decoding step on the page.
  std::string output;
  // Can be true together with a non-empty output, as in {"output":"a\n","closed":true}. The reader
  // should take the output first and act on closed after it, or the last text is lost.
  bool closed = false;
  friend constexpr auto json_schema(json::Tag<PollTerminalResponse>) {
    using R = PollTerminalResponse;
    return json::record<R>("PollTerminalResponse", field("output", &R::output),
                           field("closed", &R::closed));
  }
};

struct FileTransferResult {
  std::uint64_t bytes = 0;
  // The digest as text. Its length and form are not checked here; the test passes "ab".
  std::string blake3;
  std::string saved_path;
  friend constexpr auto json_schema(json::Tag<FileTransferResult>) {
    using R = FileTransferResult;
    return json::record<R>("FileTransferResult", field("bytes", &R::bytes),
                           field("blake3", &R::blake3), field("saved_path", &R::saved_path));
  }
};

struct DirListingResponse {
  std::string path;
  // The entries are written by the protocol library's own schema. An entry can show fewer keys
  // than FileEntry has members: in the golden test a last member set to nullopt leaves no key.
  std::vector<protocol::FileEntry> entries;
  friend constexpr auto json_schema(json::Tag<DirListingResponse>) {
    using R = DirListingResponse;
    return json::record<R>("DirListingResponse", field("path", &R::path),
                           field("entries", &R::entries));
  }
};

struct ServiceInstallResult {
  // False is a normal answer, not an error value: privilege_mode and message are sent in both
  // cases, so the caller has to look at ok and not just at whether the command returned.
  bool ok = false;
  protocol::RuntimePrivilegeMode privilege_mode = protocol::RuntimePrivilegeMode::PortableUser;
  std::string message;
  friend constexpr auto json_schema(json::Tag<ServiceInstallResult>) {
    using R = ServiceInstallResult;
    return json::record<R>("ServiceInstallResult", field("ok", &R::ok),
                           field("privilege_mode", &R::privilege_mode),
                           field("message", &R::message));
  }
};

struct LaunchAgentToggleResult {
  bool installed = false;
  // A plain string, so the key is present for both values of installed; with no path set it is ""
  // and not null.
  std::string plist_path;
  std::string message;
  friend constexpr auto json_schema(json::Tag<LaunchAgentToggleResult>) {
    using R = LaunchAgentToggleResult;
    return json::record<R>("LaunchAgentToggleResult", field("installed", &R::installed),
                           field("plist_path", &R::plist_path), field("message", &R::message));
  }
};

// A default record already writes all 34 keys: the 18 optionals as null and the others with their
// starting values. The page can therefore count on the keys and needs to test only for null.
struct UpdaterStatusDto {
  services::updater::UpdateStateKind state = services::updater::UpdateStateKind::idle;
  std::string current_version;
  std::uint64_t current_build = 0;
  std::string platform;
  std::string feed_url;
  bool auto_check_updates = false;
  bool direct_only_paused = false;
  protocol::HubMode hub_mode = protocol::HubMode::BuiltIn;
  std::optional<std::string> skipped_version;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> latest_version;
  std::optional<std::uint64_t> latest_build;
  std::optional<std::string> published_at;
  std::optional<services::updater::ReleaseNotes> release_notes;
  // A plain flag, so false covers both "the release is not mandatory" and "no release is known".
  // Look at latest_version first to tell the two apart.
  bool mandatory = false;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  // Filled separately from sha256. The record does not derive one from the other, so code that
  // sets the full digest must set this one too.
  std::optional<std::string> sha256_short;
  // Null means the size is not known, which 0 would not say; check it before computing a share of
  // the download from it.
  std::optional<std::uint64_t> size;
  std::optional<std::string> format;
  std::optional<std::string> homepage_url;
  std::optional<std::string> download_page_url;
  std::optional<std::string> platform_status;
  std::uint64_t active_sessions_count = 0;
  bool is_skipped = false;
  bool show_badge = false;
  bool busy = false;
  bool can_cancel = false;
  std::optional<std::string> last_failed_op;
  // A nested object, or null when there is no progress to report. Its percent is a floating-point
  // number and is written as such: 50 appears as 50.0.
  std::optional<services::updater::UpdateProgressEvent> progress;
  std::string message_zh;
  std::string message_en;
  // The two error texts are optional where message_zh and message_en are plain strings, so "no
  // error" is null while "no message" is "". Set or clear both languages together, as nothing here
  // keeps them in step.
  std::optional<std::string> error_zh;
  std::optional<std::string> error_en;
  friend constexpr auto json_schema(json::Tag<UpdaterStatusDto>) {
    using R = UpdaterStatusDto;
    // Adding, removing or moving an entry also changes the exact text and the count of 34 in the
    // test, and the end of the text of UpdaterInstallResponse, which embeds this record.
    return json::record<R>(
        "UpdaterStatusDto", field("state", &R::state),
        field("current_version", &R::current_version),
        field("current_build", &R::current_build), field("platform", &R::platform),
        field("feed_url", &R::feed_url), field("auto_check_updates", &R::auto_check_updates),
        field("direct_only_paused", &R::direct_only_paused), field("hub_mode", &R::hub_mode),
        field("skipped_version", &R::skipped_version),
        field("last_checked_at", &R::last_checked_at),
        field("latest_version", &R::latest_version), field("latest_build", &R::latest_build),
        field("published_at", &R::published_at), field("release_notes", &R::release_notes),
        field("mandatory", &R::mandatory), field("download_url", &R::download_url),
        field("sha256", &R::sha256), field("sha256_short", &R::sha256_short),
        field("size", &R::size), field("format", &R::format),
        field("homepage_url", &R::homepage_url),
        field("download_page_url", &R::download_page_url),
        field("platform_status", &R::platform_status),
        field("active_sessions_count", &R::active_sessions_count),
        field("is_skipped", &R::is_skipped), field("show_badge", &R::show_badge),
        field("busy", &R::busy), field("can_cancel", &R::can_cancel),
        field("last_failed_op", &R::last_failed_op), field("progress", &R::progress),
        field("message_zh", &R::message_zh), field("message_en", &R::message_en),
        field("error_zh", &R::error_zh), field("error_en", &R::error_en));
  }
};

struct UpdaterInstallResponse {
  bool started = false;
  // Lets the reply say that nothing was started because an answer is wanted first, without using
  // an error. Nothing here ties it to started or to active_sessions_count, so the code that fills
  // the reply must keep the three consistent.
  bool requires_session_confirm = false;
  std::uint64_t active_sessions_count = 0;
  bool requires_restart = false;
  // Null when there is no outcome to report; started has to be read separately, as the record does
  // not link the two.
  std::optional<services::updater::InstallOutcome> outcome;
  UpdaterStatusDto status;
  // The embedded status has message_zh and message_en keys of its own. These two sit one level
  // higher and are set separately, so filling in the status does not fill them.
  std::string message_zh;
  std::string message_en;
  friend constexpr auto json_schema(json::Tag<UpdaterInstallResponse>) {
    using R = UpdaterInstallResponse;
    return json::record<R>("UpdaterInstallResponse", field("started", &R::started),
                           field("requires_session_confirm", &R::requires_session_confirm),
                           field("active_sessions_count", &R::active_sessions_count),
                           field("requires_restart", &R::requires_restart),
                           field("outcome", &R::outcome), field("status", &R::status),
                           field("message_zh", &R::message_zh),
                           field("message_en", &R::message_en));
  }
};

// The error value of the updater commands: sent to the page as an object, not a text.
struct UpdaterCommandError {
  std::string code;
  std::string message_zh;
  std::string message_en;

  // The updater service's failure with its two messages, under the code of its kind.
  static UpdaterCommandError from_updater(const services::updater::UpdaterError& error);

  // Compares the texts as well as the code, so two errors with the code "busy" but different
  // wording are unequal. Compare code alone to test for a kind of failure.
  bool operator==(const UpdaterCommandError&) const = default;
  friend constexpr auto json_schema(json::Tag<UpdaterCommandError>) {
    using R = UpdaterCommandError;
    return json::record<R>("UpdaterCommandError", field("code", &R::code),
                           field("message_zh", &R::message_zh),
                           field("message_en", &R::message_en));
  }
};

// ---------------------------------------------------------------------------------------------
// Event payloads

struct FrameReadyEvent {
  // The event names a frame by its session and number and carries no picture data, so the receiver
  // has to get the pixels by another path.
  base::Uuid session_id;
  std::uint64_t frame_id = 0;
  friend constexpr auto json_schema(json::Tag<FrameReadyEvent>) {
    using R = FrameReadyEvent;
    return json::record<R>("FrameReadyEvent", field("session_id", &R::session_id),
                           field("frame_id", &R::frame_id));
  }
};

struct CursorUpdateEvent {
  base::Uuid session_id;
  std::uint64_t cursor_id = 0;
  bool visible = false;
  // Kept as float so that 0.1f is written as 0.1; widened to double first, the same value would
  // print as 0.10000000149011612. The record does not clamp the position, and it is sent even when
  // visible is false.
  float norm_x = 0;
  float norm_y = 0;
  friend constexpr auto json_schema(json::Tag<CursorUpdateEvent>) {
    using R = CursorUpdateEvent;
    return json::record<R>("CursorUpdateEvent", field("session_id", &R::session_id),
                           field("cursor_id", &R::cursor_id), field("visible", &R::visible),
                           field("norm_x", &R::norm_x), field("norm_y", &R::norm_y));
  }
};

struct PtyDataEvent {
  base::Uuid session_id;
  base::Uuid term_id;
  // Base64, since terminal output is a byte stream that can break off inside a multi-byte
  // character, while a JSON string must hold whole characters. The record does not encode: the
  // sender stores text that is already base64, such as aGk= for the two bytes of "hi".
  std::string data_b64;
  bool closed = false;
  friend constexpr auto json_schema(json::Tag<PtyDataEvent>) {
    using R = PtyDataEvent;
    return json::record<R>("PtyDataEvent", field("session_id", &R::session_id),
                           field("term_id", &R::term_id), field("data_b64", &R::data_b64),
                           field("closed", &R::closed));
  }
};

struct OsDragItemMeta {
  std::string path;
  std::string name;
  bool is_dir = false;
  // Not optional, so an item with no meaningful size still sends a number: the test's directory
  // goes out with 0. Read is_dir before showing it.
  std::uint64_t size = 0;
  friend constexpr auto json_schema(json::Tag<OsDragItemMeta>) {
    using R = OsDragItemMeta;
    return json::record<R>("OsDragItemMeta", field("path", &R::path), field("name", &R::name),
                           field("is_dir", &R::is_dir), field("size", &R::size));
  }
};

struct OsDragEventPayload {
  std::string kind;
  double x = 0;
  double y = 0;
  // The record does not keep paths and items in step: the test sends two paths with one item.
  // Match them by path and not by index.
  std::vector<std::string> paths;
  std::vector<OsDragItemMeta> items;
  friend constexpr auto json_schema(json::Tag<OsDragEventPayload>) {
    using R = OsDragEventPayload;
    return json::record<R>("OsDragEventPayload", field("kind", &R::kind), field("x", &R::x),
                           field("y", &R::y), field("paths", &R::paths),
                           field("items", &R::items));
  }
};

}  // namespace tarnwick::app
