#pragma once
// What the control operations answer in a reply's "result": the daemon's own records and the
// small result objects. Every object inside a result is written with its keys in byte order,
// 32-bit floats widened (12.3f as 12.300000190734863, not finite as null) and times in UTC with
// "Z"; records declare their fields in their own order, which the array forms and readers use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "protocol/json.hpp"
#include "protocol/port_forward.hpp"
#include "protocol/types.hpp"
#include "services/forward_service.hpp"
#include "storage/db.hpp"

namespace tarnwick::daemon {

// The result of get_status.
struct DaemonStatus {
  std::string device_id;
  std::string device_id_formatted;  // "123 456 789"
  std::string hostname;
  protocol::OsKind os = protocol::OsKind::Linux;
  std::string pubkey_hex;
  std::string fingerprint;
  std::uint16_t direct_port = 0;
  bool assist_enabled = false;
  protocol::AuthMode auth_mode = protocol::AuthMode::TempCodeOnly;
  std::string temp_code;
  protocol::RuntimePrivilegeMode runtime_mode = protocol::RuntimePrivilegeMode::PortableUser;
  std::string vault_backend;
  bool biometric_available = false;
  std::uint64_t active_sessions = 0;
  std::uint64_t active_port_forwards = 0;
  std::string direct_uri;

  bool operator==(const DaemonStatus&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<DaemonStatus>) {
    using protocol::json::field;
    using R = DaemonStatus;
    return protocol::json::record<R>(
        "DaemonStatus", field("device_id", &R::device_id),
        field("device_id_formatted", &R::device_id_formatted), field("hostname", &R::hostname),
        field("os", &R::os), field("pubkey_hex", &R::pubkey_hex),
        field("fingerprint", &R::fingerprint), field("direct_port", &R::direct_port),
        field("assist_enabled", &R::assist_enabled), field("auth_mode", &R::auth_mode),
        field("temp_code", &R::temp_code), field("runtime_mode", &R::runtime_mode),
        field("vault_backend", &R::vault_backend),
        field("biometric_available", &R::biometric_available),
        field("active_sessions", &R::active_sessions),
        field("active_port_forwards", &R::active_port_forwards),
        field("direct_uri", &R::direct_uri));
  }
};

// One element of the list_sessions result.
struct ActiveSession {
  base::Uuid session_id;
  std::string direction;  // "inbound" or "outbound"
  std::optional<std::string> peer_device_id;
  std::string peer_name;
  std::string peer_addr;
  std::string peer_fingerprint;
  protocol::SessionMode mode = protocol::SessionMode::Control;
  protocol::ConnectionPath path = protocol::ConnectionPath::Offline;
  std::optional<float> rtt_ms;
  bool used_temp_code = false;
  base::UtcTime started_at;

  bool operator==(const ActiveSession&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<ActiveSession>) {
    using protocol::json::field;
    using R = ActiveSession;
    return protocol::json::record<R>(
        "ActiveSession", field("session_id", &R::session_id), field("direction", &R::direction),
        field("peer_device_id", &R::peer_device_id), field("peer_name", &R::peer_name),
        field("peer_addr", &R::peer_addr), field("peer_fingerprint", &R::peer_fingerprint),
        field("mode", &R::mode), field("path", &R::path), field("rtt_ms", &R::rtt_ms),
        field("used_temp_code", &R::used_temp_code), field("started_at", &R::started_at));
  }
};

// A running forward's figures as the control socket writes them (the bound address as text).
struct ForwardStatsResult {
  base::Uuid rule_id;
  std::string label;
  protocol::ForwardProto proto = protocol::ForwardProto::Tcp;
  std::string bound_addr;
  std::string target_host;
  std::uint16_t target_port = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t active_conns = 0;
  std::uint64_t total_conns = 0;
  bool running = false;

  static ForwardStatsResult from(const services::ForwardStats& stats);

  bool operator==(const ForwardStatsResult&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<ForwardStatsResult>) {
    using protocol::json::field;
    using R = ForwardStatsResult;
    return protocol::json::record<R>(
        "ForwardStats", field("rule_id", &R::rule_id), field("label", &R::label),
        field("proto", &R::proto), field("bound_addr", &R::bound_addr),
        field("target_host", &R::target_host), field("target_port", &R::target_port),
        field("rx_bytes", &R::rx_bytes), field("tx_bytes", &R::tx_bytes),
        field("active_conns", &R::active_conns), field("total_conns", &R::total_conns),
        field("running", &R::running));
  }
};

// ---- small results ----

struct AssistEnabledResult {
  bool assist_enabled = false;
  friend constexpr auto json_schema(protocol::json::Tag<AssistEnabledResult>) {
    return protocol::json::record<AssistEnabledResult>(
        "AssistEnabledResult",
        protocol::json::field("assist_enabled", &AssistEnabledResult::assist_enabled));
  }
};

struct TempCodeResult {
  std::string temp_code;
  friend constexpr auto json_schema(protocol::json::Tag<TempCodeResult>) {
    return protocol::json::record<TempCodeResult>(
        "TempCodeResult", protocol::json::field("temp_code", &TempCodeResult::temp_code));
  }
};

struct IdResult {
  base::Uuid id;
  friend constexpr auto json_schema(protocol::json::Tag<IdResult>) {
    return protocol::json::record<IdResult>("IdResult", protocol::json::field("id", &IdResult::id));
  }
};

struct DeletedResult {
  bool deleted = false;
  friend constexpr auto json_schema(protocol::json::Tag<DeletedResult>) {
    return protocol::json::record<DeletedResult>(
        "DeletedResult", protocol::json::field("deleted", &DeletedResult::deleted));
  }
};

struct DisconnectedResult {
  bool disconnected = false;
  friend constexpr auto json_schema(protocol::json::Tag<DisconnectedResult>) {
    return protocol::json::record<DisconnectedResult>(
        "DisconnectedResult",
        protocol::json::field("disconnected", &DisconnectedResult::disconnected));
  }
};

struct DisconnectedCountResult {
  std::uint64_t disconnected_count = 0;
  friend constexpr auto json_schema(protocol::json::Tag<DisconnectedCountResult>) {
    return protocol::json::record<DisconnectedCountResult>(
        "DisconnectedCountResult",
        protocol::json::field("disconnected_count", &DisconnectedCountResult::disconnected_count));
  }
};

struct PortForwardList {
  std::vector<storage::PortForwardRecord> rules;
  std::vector<ForwardStatsResult> stats;
  friend constexpr auto json_schema(protocol::json::Tag<PortForwardList>) {
    using protocol::json::field;
    return protocol::json::record<PortForwardList>(
        "PortForwardList", field("rules", &PortForwardList::rules),
        field("stats", &PortForwardList::stats));
  }
};

struct UpsertPortForwardResult {
  base::Uuid id;
  std::optional<std::string> bound_addr;  // null when the forward was not started
  friend constexpr auto json_schema(protocol::json::Tag<UpsertPortForwardResult>) {
    using protocol::json::field;
    using R = UpsertPortForwardResult;
    return protocol::json::record<R>("UpsertPortForwardResult", field("id", &R::id),
                                     field("bound_addr", &R::bound_addr));
  }
};

// A result value in its reply form (sorted keys at every depth, widened floats).
template <class T>
protocol::json::RawJson to_result(const T& value) {
  return protocol::json::RawJson{
      protocol::json::write(value, protocol::json::WriteOptions{.sort_keys = true,
                                                                .widen_f32 = true})};
}

// Reads a get_status result (the client's side): all sixteen members required, integers only
// and in range; also the array of the sixteen values. Hand in "null" when the reply had none.
// Errors carry no place: they describe the value, not a line.
protocol::json::Result<DaemonStatus> read_daemon_status(std::string_view result_json);

}  // namespace tarnwick::daemon
