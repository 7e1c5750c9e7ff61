/*
 * Defines plain value records whose defaults stand for "nothing known yet", each with a
 * json_schema friend that lists its fields for the JSON layer. LiveRemoteEngine::status() fills a
 * LiveHostStatus field by field and puts the result of p2p_server_status() inside it. The schema,
 * not the struct, decides what is written and in which order, so a new field has to be added in
 * both places. The two smaller records can be compared for equality, while LiveHostStatus instead
 * wipes its password when it is destroyed.
 */
#pragma once
// Records the host side reports about itself: LiveHostStatus (answer of every host-setting
// operation), the hub status inside it, and the hosts LAN discovery has seen.
//
// LiveHostStatus carries the temporary password in clear, for the host's own user: never write a
// status to a log as a whole.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "base/time.hpp"
#include "engine/session/session.hpp"
#include "protocol/display.hpp"
#include "protocol/json.hpp"
#include "protocol/port_forward.hpp"
#include "protocol/signaling.hpp"
#include "protocol/types.hpp"

namespace tarnwick::engine {

// The program version of this build.
inline constexpr std::string_view kProgramVersion = "0.8.1";

// Default-made, apart from hub_mode, this is what a host without an active hub reports.
struct P2pServerStatus {
  protocol::HubMode hub_mode = protocol::HubMode::BuiltIn;
  protocol::HubKind hub_kind = protocol::HubKind::SelfHosted;
  // True once there is an active hub, whether or not that hub can be reached; connected tells the
  // latter.
  bool configured = false;
  std::string name;
  std::string signal_addr;
  std::string relay_addr;
  std::optional<std::string> wss_url;
  std::string server_pubkey_hex;
  // Tells only that a key is set. The key itself is not part of this record.
  bool has_access_key = false;
  // Published, and acknowledged within the last 90 seconds at the time the status was taken.
  bool connected = false;
  std::optional<std::string> reflexive_addr;
  protocol::NatType nat_type = protocol::NatType::Unknown;
  bool code_published = false;
  // Whole seconds, rounded down. It is 0 while no code is published, but also in the last second
  // of a published one, so read code_published to tell the two apart.
  std::uint64_t code_expires_in_secs = 0;
  std::optional<std::string> hub_version;
  std::optional<std::uint64_t> relay_rate_mbps;
  std::optional<std::string> last_error;

  // Compares the countdown too, so two statuses of an unchanged hub taken a second apart can
  // differ.
  bool operator==(const P2pServerStatus&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<P2pServerStatus>) {
    using protocol::json::field;
    using protocol::json::Presence;
    using S = P2pServerStatus;
    // Absent optionals are written in two ways: wss_url, hub_version and relay_rate_mbps leave
    // their key out, while reflexive_addr and last_error appear as null. A test compares the whole
    // text, so moving a field or changing its presence breaks it.
    return protocol::json::record<S>(
        "P2pServerStatus", field("hub_mode", &S::hub_mode), field("hub_kind", &S::hub_kind),
        field("configured", &S::configured), field("name", &S::name),
        field("signal_addr", &S::signal_addr), field("relay_addr", &S::relay_addr),
        field("wss_url", &S::wss_url, Presence::omitted),
        field("server_pubkey_hex", &S::server_pubkey_hex),
        field("has_access_key", &S::has_access_key), field("connected", &S::connected),
        field("reflexive_addr", &S::reflexive_addr), field("nat_type", &S::nat_type),
        field("code_published", &S::code_published),
        field("code_expires_in_secs", &S::code_expires_in_secs),
        field("hub_version", &S::hub_version, Presence::omitted),
        field("relay_rate_mbps", &S::relay_rate_mbps, Presence::omitted),
        field("last_error", &S::last_error));
  }
};

struct LiveHostStatus {
  std::string version;
  std::string device_id;
  std::string device_name;
  // The default is not what a host reports: status() sets Linux, so a record made elsewhere has to
  // set this itself.
  protocol::OsKind os = protocol::OsKind::Macos;
  std::string ed25519_fingerprint;
  bool assist_enabled = false;
  // Whether discovery is really running, read from the running pair and not from a stored wish.
  bool lan_discovery_enabled = false;
  protocol::AuthMode auth_mode = protocol::AuthMode::TempCodeOnly;
  std::string temp_code;
  // The same code with a dash in the middle, for display.
  std::string temp_code_formatted;
  std::string temp_password;  // in clear: whoever receives a status can hand out access
  // True after set_temp_password, false again once rotate_temp_password has generated a new one.
  bool temp_password_custom = false;
  std::uint16_t listen_port = 0;
  std::string lan_ipv4;
  // lan_ipv4 and listen_port joined by a colon.
  std::string direct_addr;
  bool screen_capture_granted = false;
  bool accessibility_granted = false;
  // Repeats p2p_server.nat_type at the top level; status() keeps the two equal.
  protocol::NatType nat_type = protocol::NatType::Unknown;
  protocol::RuntimePrivilegeMode privilege_mode = protocol::RuntimePrivilegeMode::PortableUser;
  P2pServerStatus p2p_server;
  std::vector<protocol::DisplayInfo> displays;
  std::vector<LiveSessionSnapshot> active_sessions;
  bool unattended_enabled = false;
  bool unattended_configured = false;
  // Separate from unattended_enabled and unattended_configured: it tells whether the unattended
  // code's slot is online at the hub at this moment.
  bool unattended_slot_online = false;
  protocol::TunnelTargetScope inbound_tunnel_scope = protocol::TunnelTargetScope::LoopbackOnly;
  std::vector<std::string> inbound_tunnel_allowlist;
  std::uint64_t trusted_peers_count = 0;

  // These five are spelled out because of the destructor below. A declared destructor suppresses
  // the implicit moves, so a move would quietly become a copy of the password, and declaring the
  // copy constructor removes the implicit default constructor. Each copy of the record wipes its
  // own bytes.
  LiveHostStatus() = default;
  LiveHostStatus(const LiveHostStatus&) = default;
  LiveHostStatus(LiveHostStatus&&) = default;
  LiveHostStatus& operator=(const LiveHostStatus&) = default;
  LiveHostStatus& operator=(LiveHostStatus&&) = default;
  // The password's bytes do not outlive the record.
  ~LiveHostStatus() { base::secure_wipe(temp_password.data(), temp_password.size()); }

  friend constexpr auto json_schema(protocol::json::Tag<LiveHostStatus>) {
    using protocol::json::field;
    using S = LiveHostStatus;
    // The keys come out in this order, which StatusCarriesEveryFieldInOrder checks. temp_password
    // is part of the output, so the written JSON needs the same care as the record, and the
    // destructor's wipe does not reach it.
    return protocol::json::record<S>(
        "LiveHostStatus", field("version", &S::version), field("device_id", &S::device_id),
        field("device_name", &S::device_name), field("os", &S::os),
        field("ed25519_fingerprint", &S::ed25519_fingerprint),
        field("assist_enabled", &S::assist_enabled),
        field("lan_discovery_enabled", &S::lan_discovery_enabled),
        field("auth_mode", &S::auth_mode), field("temp_code", &S::temp_code),
        field("temp_code_formatted", &S::temp_code_formatted),
        field("temp_password", &S::temp_password),
        field("temp_password_custom", &S::temp_password_custom),
        field("listen_port", &S::listen_port), field("lan_ipv4", &S::lan_ipv4),
        field("direct_addr", &S::direct_addr),
        field("screen_capture_granted", &S::screen_capture_granted),
        field("accessibility_granted", &S::accessibility_granted), field("nat_type", &S::nat_type),
        field("privilege_mode", &S::privilege_mode), field("p2p_server", &S::p2p_server),
        field("displays", &S::displays), field("active_sessions", &S::active_sessions),
        field("unattended_enabled", &S::unattended_enabled),
        field("unattended_configured", &S::unattended_configured),
        field("unattended_slot_online", &S::unattended_slot_online),
        field("inbound_tunnel_scope", &S::inbound_tunnel_scope),
        field("inbound_tunnel_allowlist", &S::inbound_tunnel_allowlist),
        field("trusted_peers_count", &S::trusted_peers_count));
  }
};

// A host LAN discovery has heard.
struct LiveLanPeer {
  std::string device_id;  // three-group form
  std::string hostname;
  protocol::OsKind os = protocol::OsKind::Unknown;
  std::string direct_addr;
  std::string fingerprint_prefix;
  base::UtcTime last_seen{};

  bool operator==(const LiveLanPeer&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<LiveLanPeer>) {
    using protocol::json::field;
    using P = LiveLanPeer;
    // No field here is optional, so all six keys are present in the output.
    return protocol::json::record<P>(
        "LiveLanPeer", field("device_id", &P::device_id), field("hostname", &P::hostname),
        field("os", &P::os), field("direct_addr", &P::direct_addr),
        field("fingerprint_prefix", &P::fingerprint_prefix), field("last_seen", &P::last_seen));
  }
};

}  // namespace tarnwick::engine
