/*
 * Declares the messages of a session's control channel as plain structs and gathers them in one
 * variant, ControlMsg. Each struct pairs its fields with the JSON keys they are written under, and
 * ControlMsg adds the tag that tells the alternatives apart. A session opens with Hello and
 * HelloAck, passes through the SPAKE2 pair to AuthResult, and then carries requests, probes and
 * notices until Disconnect. The types don't enforce that sequence. A message has two identities to
 * keep stable: its tag string in JSON and its index in the variant.
 */
#pragma once
// The control conversation of a session: handshake, SPAKE2 exchange and verdict, input, stream
// requests, probes, path-change notice, statistics and farewell.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/uuid.hpp"
#include "protocol/display.hpp"
#include "protocol/input.hpp"
#include "protocol/json.hpp"
#include "protocol/types.hpp"

namespace tarnwick::protocol {

struct Hello {
  std::uint16_t protocol_version = 1;
  std::string device_id;   // sender's 9-digit id, validated where used
  std::string pubkey_hex;  // Ed25519 identity key, 64 hex digits
  // The empty braces on this and the other enum fields give the value zero, so a Hello built by
  // hand starts defined but still needs its real values set.
  OsKind os{};
  SessionMode mode{};
  QualityPreset requested_preset{};
  KeymapMode keymap_mode{};
  std::optional<std::string> blind_lookup_tag_hex;
  std::optional<std::string> unattended_lookup_tag_hex;
  std::optional<std::string> client_label;
  bool request_trust_pair = false;

  bool operator==(const Hello&) const = default;
  friend constexpr auto json_schema(json::Tag<Hello>) {
    using json::field;
    using json::Presence;
    using H = Hello;
    // The strings are the JSON keys and are separate from the member names: renaming a member is
    // harmless to peers, renaming a string is not. The three optionals are marked omitted and the
    // flag defaulted, unlike the optionals of the other messages here, which pass no Presence.
    return json::record<H>(
        "Hello", field("protocol_version", &H::protocol_version), field("device_id", &H::device_id),
        field("pubkey_hex", &H::pubkey_hex), field("os", &H::os), field("mode", &H::mode),
        field("requested_preset", &H::requested_preset), field("keymap_mode", &H::keymap_mode),
        field("blind_lookup_tag_hex", &H::blind_lookup_tag_hex, Presence::omitted),
        field("unattended_lookup_tag_hex", &H::unattended_lookup_tag_hex, Presence::omitted),
        field("client_label", &H::client_label, Presence::omitted),
        field("request_trust_pair", &H::request_trust_pair, Presence::defaulted));
  }
};

struct HelloAck {
  std::uint16_t protocol_version = 1;
  std::string device_id;
  std::string pubkey_hex;
  OsKind os{};
  // Holds the DisplayInfo entries whose ids a later SelectDisplay can name.
  std::vector<DisplayInfo> displays;
  AuthMode auth_required{};
  std::optional<std::string> spake2_challenge_hex;

  bool operator==(const HelloAck&) const = default;
  friend constexpr auto json_schema(json::Tag<HelloAck>) {
    using json::field;
    using H = HelloAck;
    return json::record<H>("HelloAck", field("protocol_version", &H::protocol_version),
                           field("device_id", &H::device_id), field("pubkey_hex", &H::pubkey_hex),
                           field("os", &H::os), field("displays", &H::displays),
                           field("auth_required", &H::auth_required),
                           field("spake2_challenge_hex", &H::spake2_challenge_hex));
  }
};

struct Spake2ClientMsg {
  std::string msg_hex;
  // A SPAKE2 confirmation can be computed only once the other side's share is known, so a client
  // that sends its share first leaves this empty. The server's confirmation is a plain string
  // because it answers a share already received.
  std::optional<std::string> client_confirm_hex;

  bool operator==(const Spake2ClientMsg&) const = default;
  friend constexpr auto json_schema(json::Tag<Spake2ClientMsg>) {
    using json::field;
    using S = Spake2ClientMsg;
    return json::record<S>("Spake2ClientMsg", field("msg_hex", &S::msg_hex),
                           field("client_confirm_hex", &S::client_confirm_hex));
  }
};

struct Spake2ServerMsg {
  std::string msg_hex;
  std::string server_confirm_hex;

  bool operator==(const Spake2ServerMsg&) const = default;
  friend constexpr auto json_schema(json::Tag<Spake2ServerMsg>) {
    using json::field;
    using S = Spake2ServerMsg;
    return json::record<S>("Spake2ServerMsg", field("msg_hex", &S::msg_hex),
                           field("server_confirm_hex", &S::server_confirm_hex));
  }
};

struct AuthResult {
  // Starts false, so a result nobody filled in reads as a refusal.
  bool ok = false;
  std::optional<base::Uuid> session_id;
  // Not optional, so it has a value even in a refusal; check ok before using it.
  SessionMode granted_mode{};
  // An absent value and 0 are different here, so test for presence rather than for zero.
  std::optional<std::uint64_t> lockout_secs;
  std::optional<std::string> error;

  bool operator==(const AuthResult&) const = default;
  friend constexpr auto json_schema(json::Tag<AuthResult>) {
    using json::field;
    using A = AuthResult;
    return json::record<A>("AuthResult", field("ok", &A::ok), field("session_id", &A::session_id),
                           field("granted_mode", &A::granted_mode),
                           field("lockout_secs", &A::lockout_secs), field("error", &A::error));
  }
};

// Input is carried as the InputEvent itself (newtype).

struct SelectDisplay {
  // The default 0 is what the X11 capture tests pass to get the main display; the id they read
  // from enumeration is expected to be non-zero.
  std::uint32_t display_id = 0;

  bool operator==(const SelectDisplay&) const = default;
  friend constexpr auto json_schema(json::Tag<SelectDisplay>) {
    return json::record<SelectDisplay>("SelectDisplay",
                                       json::field("display_id", &SelectDisplay::display_id));
  }
};

struct SetQuality {
  QualityPreset preset{};
  // Absent means no figure was given, which stays distinct from an explicit 0.
  std::optional<std::uint32_t> max_bitrate_kbps;

  bool operator==(const SetQuality&) const = default;
  friend constexpr auto json_schema(json::Tag<SetQuality>) {
    using json::field;
    return json::record<SetQuality>("SetQuality", field("preset", &SetQuality::preset),
                                    field("max_bitrate_kbps", &SetQuality::max_bitrate_kbps));
  }
};

struct SetPrivacyCurtain {
  bool enabled = false;
  bool lock_remote_input = false;

  bool operator==(const SetPrivacyCurtain&) const = default;
  friend constexpr auto json_schema(json::Tag<SetPrivacyCurtain>) {
    using json::field;
    using S = SetPrivacyCurtain;
    return json::record<S>("SetPrivacyCurtain", field("enabled", &S::enabled),
                           field("lock_remote_input", &S::lock_remote_input));
  }
};

struct RequestKeyframe {
  KeyframeReason reason{};
  // Optional because 0 can be a frame id: a receiver with no good frame yet leaves it empty
  // instead of sending 0.
  std::optional<std::uint64_t> last_good_frame_id;

  bool operator==(const RequestKeyframe&) const = default;
  friend constexpr auto json_schema(json::Tag<RequestKeyframe>) {
    using json::field;
    using R = RequestKeyframe;
    return json::record<R>("RequestKeyframe", field("reason", &R::reason),
                           field("last_good_frame_id", &R::last_good_frame_id));
  }
};

// Has no fields, so any two compare equal and the type itself is the message. It needs no schema
// of its own because ControlMsg lists it as a unit.
struct RequestControlUpgrade {
  bool operator==(const RequestControlUpgrade&) const = default;
};

struct ControlUpgradeResult {
  // False by default, so an upgrade has to be granted explicitly.
  bool granted = false;

  bool operator==(const ControlUpgradeResult&) const = default;
  friend constexpr auto json_schema(json::Tag<ControlUpgradeResult>) {
    return json::record<ControlUpgradeResult>(
        "ControlUpgradeResult", json::field("granted", &ControlUpgradeResult::granted));
  }
};

struct Ping {
  std::uint64_t seq = 0;
  std::uint64_t sent_us = 0;

  bool operator==(const Ping&) const = default;
  friend constexpr auto json_schema(json::Tag<Ping>) {
    using json::field;
    return json::record<Ping>("Ping", field("seq", &Ping::seq), field("sent_us", &Ping::sent_us));
  }
};

// Repeats the seq and sent_us of Ping so that a reply can be matched to its probe without a table
// of sent times. The times are unsigned: subtracting a sent_us of 1000 from a recv_us of 900 wraps
// to a huge number instead of giving -100.
struct Pong {
  std::uint64_t seq = 0;
  std::uint64_t sent_us = 0;
  std::uint64_t recv_us = 0;
  // A percentage times 100, kept as an integer: 1.25% is 125, and 100% is 10000, which fits in 16
  // bits.
  std::uint16_t loss_pct_x100 = 0;

  bool operator==(const Pong&) const = default;
  friend constexpr auto json_schema(json::Tag<Pong>) {
    using json::field;
    return json::record<Pong>("Pong", field("seq", &Pong::seq), field("sent_us", &Pong::sent_us),
                              field("recv_us", &Pong::recv_us),
                              field("loss_pct_x100", &Pong::loss_pct_x100));
  }
};

struct PathUpgradeNotice {
  ConnectionPath new_path{};
  float new_rtt_ms = 0;

  // Compares the float exactly, so a notice whose new_rtt_ms is NaN is not equal even to itself.
  bool operator==(const PathUpgradeNotice&) const = default;
  friend constexpr auto json_schema(json::Tag<PathUpgradeNotice>) {
    using json::field;
    using P = PathUpgradeNotice;
    return json::record<P>("PathUpgradeNotice", field("new_path", &P::new_path),
                           field("new_rtt_ms", &P::new_rtt_ms));
  }
};

struct Disconnect {
  std::string reason;

  bool operator==(const Disconnect&) const = default;
  friend constexpr auto json_schema(json::Tag<Disconnect>) {
    return json::record<Disconnect>("Disconnect", json::field("reason", &Disconnect::reason));
  }
};

// The variant index is the message's position, which the transport relies on (datagram choice):
// never reorder.
struct ControlMsg : std::variant<Hello, HelloAck, Spake2ClientMsg, Spake2ServerMsg, AuthResult,
                                 InputEvent, SelectDisplay, SetQuality, SetPrivacyCurtain,
                                 RequestKeyframe, RequestControlUpgrade, ControlUpgradeResult, Ping,
                                 Pong, PathUpgradeNotice, TelemetrySnapshot, Disconnect> {
  using variant::variant;

  // Positions count from 0 in the base list above: Hello is 0, AuthResult 4 and InputEvent 5.
  // These constants are written by hand, so a type inserted before InputEvent would make 5 mean
  // the new type without a compile error here. A type added after Disconnect takes index 17 and
  // leaves them right.
  static constexpr std::size_t kInputPosition = 5;
  static constexpr std::size_t kRequestKeyframePosition = 9;
  static constexpr std::size_t kPingPosition = 12;
  static constexpr std::size_t kPongPosition = 13;

  // Gives variant_npos, which matches none of the constants, if an exception during assignment
  // left the variant without a value.
  std::size_t position() const { return index(); }

  friend constexpr auto json_schema(json::Tag<ControlMsg>) {
    using json::fields;
    using json::newtype;
    // Tag and body go under separate keys, as in
    // {"ctrl":"select_display","payload":{"display_id":2}}, so a payload may use any field names.
    // The entries follow the order of the base list; keep the two in step when adding a message.
    // InputEvent and TelemetrySnapshot are newtypes, their payload being the value itself.
    return json::adjacent<ControlMsg>(
        "ControlMsg", "ctrl", "payload", fields<Hello>("hello"), fields<HelloAck>("hello_ack"),
        fields<Spake2ClientMsg>("spake2_client_msg"), fields<Spake2ServerMsg>("spake2_server_msg"),
        fields<AuthResult>("auth_result"), newtype<InputEvent>("input"),
        fields<SelectDisplay>("select_display"), fields<SetQuality>("set_quality"),
        fields<SetPrivacyCurtain>("set_privacy_curtain"),
        fields<RequestKeyframe>("request_keyframe"),
        json::unit<RequestControlUpgrade>("request_control_upgrade"),
        fields<ControlUpgradeResult>("control_upgrade_result"), fields<Ping>("ping"),
        fields<Pong>("pong"), fields<PathUpgradeNotice>("path_upgrade_notice"),
        newtype<TelemetrySnapshot>("telemetry"), fields<Disconnect>("disconnect"));
  }
};

}  // namespace tarnwick::protocol
