#pragma once
// engine/session/: live sessions. Admission of inbound connections, what admits a viewer
// (credentials, unattended access), the registry of sessions, and the loops of both sides once a
// session runs (control, video, cursor, input).
//
// The records of live sessions: InboundSession (this host serves a viewer) and OutboundSession
// (this process views a host), kept in the engine's two maps keyed by session id, and the
// LiveSessionSnapshot the user interface, the daemon and the headless host see of either.
//
// A record is shared: the map holds one handle and every task of the session another. Fields are
// immutable except those behind a lock, an atomic or a shared handle. The connection is replaced
// on a relay-to-direct move: tasks re-read it when `conn_changed` wakes them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "base/bytes.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "engine/sync.hpp"
#include "protocol/json.hpp"
#include "protocol/media.hpp"
#include "protocol/types.hpp"
#include "services/file_transfer.hpp"
#include "transport/session/connection.hpp"

namespace tarnwick::engine {

using ConnectionPtr = std::shared_ptr<transport::KeloBeamConnection>;
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

inline Counter make_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// Holds a counter one higher for as long as it lives (a service stream in progress, an open
// tunnel); `before` is the value it found.
struct CounterHold {
  Counter counter;
  std::uint64_t before;
  explicit CounterHold(Counter c) : counter(std::move(c)), before(counter->fetch_add(1)) {}
  ~CounterHold() { counter->fetch_sub(1); }
  CounterHold(const CounterHold&) = delete;
  CounterHold& operator=(const CounterHold&) = delete;
};

// Raises a counter (a session's in-flight streams) for as long as it lives.
class CounterGuard {
 public:
  explicit CounterGuard(Counter c) : counter_(std::move(c)) { counter_->fetch_add(1); }
  ~CounterGuard() { counter_->fetch_sub(1); }
  CounterGuard(const CounterGuard&) = delete;
  CounterGuard& operator=(const CounterGuard&) = delete;

 private:
  Counter counter_;
};

// The name lookups of one inbound session's tunnel targets that are running, abandoned ones
// included (a lookup cannot be interrupted): few enough that a session whose names never answer
// holds only a small part of the shared lookup threads.
struct LookupSlots {
  std::mutex mutex;
  std::size_t in_use = 0;  // under mutex
  base::Watch<bool> freed{false};

  bool try_take(std::size_t limit) {
    std::lock_guard lock(mutex);
    if (in_use >= limit) return false;
    ++in_use;
    return true;
  }
  void give_back() {
    {
      std::lock_guard lock(mutex);
      --in_use;
    }
    freed.send(true);
  }
};

// Where a host's video frames go, turn by turn of its pump (read by tests and benchmarks): a
// turn captures; a picture the same as the one before has nothing to send; a frame waits for the
// sender while the link is still busy with the one before.
struct HostVideoCounters {
  std::atomic<std::uint64_t> captures{0};     // capture jobs run
  std::atomic<std::uint64_t> unchanged{0};    // nothing new on the screen
  std::atomic<std::uint64_t> failed{0};       // capture or encoding failed
  std::atomic<std::uint64_t> handed_over{0};  // frames given to the sender
  std::atomic<std::uint64_t> sender_busy{0};  // of those, frames that had to wait for the sender
};

// The viewer's side of the same: frames taken from the connection, and those that could not be
// composed (a gap, a bad payload); the published pictures are OutboundSession::frames_received.
struct ViewerVideoCounters {
  std::atomic<std::uint64_t> frames_in{0};
  std::atomic<std::uint64_t> not_composed{0};
  std::atomic<std::uint64_t> keyframe_requests{0};  // sent for frames not composed
};

// Input from viewers without an input window that one session's terminals may keep waiting for
// their shells at once: two terminals' worth (kTerminalHeldInputLimit), not sixteen.
inline constexpr std::uint64_t kSessionTerminalInputLimit = 32ULL << 20;

struct InboundSession {
  base::Uuid session_id;
  std::string peer_device_id;   // three-group form
  std::string peer_pubkey_hex;  // lower-case hex
  std::string peer_fingerprint;
  std::optional<std::string> label;  // already cleaned by sanitize_client_label
  protocol::OsKind peer_os = protocol::OsKind::Unknown;
  protocol::SessionMode mode = protocol::SessionMode::View;
  base::UtcTime started_at{};
  // Tunnels may reach the host's LAN (under the LAN scope): a trusted peer whose record allows
  // it, or a viewer that is not a trusted peer.
  bool allow_lan_bastion = false;
  // Let in by the temporary code (its slot, a claim of it or the direct temporary secret), not by
  // unattended access.
  bool used_temp_code = false;

  RwLock<ConnectionPtr> connection;
  RwLock<std::string> peer_addr;
  base::Notify conn_changed;

  std::shared_ptr<std::atomic<bool>> keyframe_request = std::make_shared<std::atomic<bool>>(true);
  base::Notify video_wake;
  std::shared_ptr<HostVideoCounters> video_counters = std::make_shared<HostVideoCounters>();
  std::shared_ptr<RwLock<protocol::QualityPreset>> preset =
      std::make_shared<RwLock<protocol::QualityPreset>>(protocol::QualityPreset::Balanced60);
  std::shared_ptr<RwLock<protocol::KeymapMode>> keymap_mode =
      std::make_shared<RwLock<protocol::KeymapMode>>(protocol::KeymapMode::SmartCrossPlatform);
  Counter in_flight_streams = make_counter();
  Counter open_tunnels = make_counter();
  Counter open_terminals = make_counter();
  std::shared_ptr<LookupSlots> tunnel_lookups = std::make_shared<LookupSlots>();
  // File requests' threads in use, and what copies of files without a length hold.
  std::shared_ptr<LookupSlots> file_work = std::make_shared<LookupSlots>();
  std::shared_ptr<services::ReadBudget> unsized_reads =
      std::make_shared<services::ReadBudget>(services::file_transfer::kSessionUnsizedBytes);
  // Input waiting for the shells of this session's terminals (kSessionTerminalInputLimit).
  std::shared_ptr<services::ReadBudget> terminal_input =
      std::make_shared<services::ReadBudget>(kSessionTerminalInputLimit);
  // True ends the session's tasks; they wait on copies (Watch copies share the value).
  base::Watch<bool> stop{false};
  // Why the session ended, for its audit row; the first cause noted wins (whoever closes the
  // session notes it before stopping it, the control loop notes the viewer's end).
  RwLock<std::optional<std::string>> end_reason;
  // True once the teardown has run (audit row written, connection closed).
  base::Watch<bool> torn_down{false};

  ConnectionPtr current_connection() const { return connection.get(); }
  void note_end(std::string_view reason) {
    end_reason.write([&](std::optional<std::string>& r) {
      if (!r) r = std::string(reason);
    });
  }
};

// The newest composed picture of an outbound session.
struct LatestFrameSlot {
  base::Bytes jpeg;  // a whole JPEG file; empty until the first frame
  // The host's frame id + 1. Hosts number their frames from 0, while a caller that has no picture
  // yet asks for one newer than 0: counted from 1, the first picture (often the only one of a
  // still screen until the next forced keyframe) is newer than that.
  std::uint64_t frame_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool status_picture = false;  // the host's "capture not permitted" picture
};

// One running viewer-side port forward (forward.hpp); its tasks end when its `stop` turns true.
struct ActiveRemoteForwardHandle;
// One open remote terminal of an outbound session (filled by the terminal code).
struct RemotePtyHandle;

struct OutboundSession {
  base::Uuid session_id;
  std::string peer_name;
  std::string peer_device_id;  // three-group form
  std::string peer_fingerprint;
  protocol::OsKind peer_os = protocol::OsKind::Unknown;
  protocol::SessionMode mode = protocol::SessionMode::Control;
  base::UtcTime started_at{};
  bool headless_host = false;  // the host reported no displays for a control or view session
  std::optional<std::string> headless_notice;  // what the user is told when headless_host

  RwLock<ConnectionPtr> connection;
  RwLock<std::string> peer_addr;
  base::Notify conn_changed;
  RwLock<protocol::QualityPreset> preset{protocol::QualityPreset::Balanced60};
  RwLock<protocol::KeymapMode> keymap_mode{protocol::KeymapMode::SmartCrossPlatform};

  std::shared_ptr<RwLock<LatestFrameSlot>> latest_frame =
      std::make_shared<RwLock<LatestFrameSlot>>();
  base::Notify frame_ready;
  std::shared_ptr<RwLock<std::optional<protocol::CursorPacket>>> latest_cursor =
      std::make_shared<RwLock<std::optional<protocol::CursorPacket>>>();
  base::Notify cursor_ready;
  // Sent after every stored picture (its id) and cursor packet (the number stored so far); closed
  // when the session ends. Waiters key on their versions, so a store between a waiter's check and
  // its wait is never missed (a Notify wakes only who already waits).
  base::Watch<std::uint64_t> picture_stored{0};
  base::Watch<std::uint64_t> cursor_stored{0};
  Counter frames_received = make_counter();
  std::shared_ptr<ViewerVideoCounters> video_counters = std::make_shared<ViewerVideoCounters>();
  std::shared_ptr<RwLock<float>> fps = std::make_shared<RwLock<float>>(0.0f);
  std::shared_ptr<RwLock<float>> bitrate_mbps = std::make_shared<RwLock<float>>(0.0f);
  std::shared_ptr<RwLock<float>> rtt_ms = std::make_shared<RwLock<float>>(0.0f);
  std::shared_ptr<RwLock<std::optional<std::string>>> permission_warning =
      std::make_shared<RwLock<std::optional<std::string>>>();
  Counter in_flight_streams = make_counter();
  ConcurrentMap<base::Uuid, std::shared_ptr<RemotePtyHandle>> terminals;
  // Set when the session's end hands its terminals to the registry; a terminal put in the map
  // after that is handed over by whoever put it there.
  std::atomic<bool> terminals_handed_over{false};
  ConcurrentMap<base::Uuid, std::shared_ptr<ActiveRemoteForwardHandle>> forwards;
  base::Watch<bool> stop{false};

  ConnectionPtr current_connection() const { return connection.get(); }
};

struct LiveSessionSnapshot {
  base::Uuid session_id;
  std::string direction;  // "inbound" or "outbound"
  std::string peer_name;
  std::string peer_addr;
  std::string peer_device_id;
  protocol::OsKind peer_os = protocol::OsKind::Unknown;
  std::string peer_fingerprint;
  protocol::SessionMode mode = protocol::SessionMode::View;
  protocol::QualityPreset preset = protocol::QualityPreset::Balanced60;
  protocol::KeymapMode keymap_mode = protocol::KeymapMode::SmartCrossPlatform;
  protocol::ConnectionPath path = protocol::ConnectionPath::Offline;
  float rtt_ms = 0;
  float fps = 0;
  float bitrate_mbps = 0;
  std::uint64_t fec_recovered_packets = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  std::uint64_t frames_received = 0;
  std::optional<std::string> permission_warning;
  base::UtcTime started_at{};
  bool headless_host = false;

  bool operator==(const LiveSessionSnapshot&) const = default;
  friend constexpr auto json_schema(protocol::json::Tag<LiveSessionSnapshot>) {
    using protocol::json::field;
    using S = LiveSessionSnapshot;
    return protocol::json::record<S>(
        "LiveSessionSnapshot", field("session_id", &S::session_id),
        field("direction", &S::direction), field("peer_name", &S::peer_name),
        field("peer_addr", &S::peer_addr), field("peer_device_id", &S::peer_device_id),
        field("peer_os", &S::peer_os), field("peer_fingerprint", &S::peer_fingerprint),
        field("mode", &S::mode), field("preset", &S::preset), field("keymap_mode", &S::keymap_mode),
        field("path", &S::path), field("rtt_ms", &S::rtt_ms), field("fps", &S::fps),
        field("bitrate_mbps", &S::bitrate_mbps),
        field("fec_recovered_packets", &S::fec_recovered_packets),
        field("frame_width", &S::frame_width), field("frame_height", &S::frame_height),
        field("frames_received", &S::frames_received),
        field("permission_warning", &S::permission_warning), field("started_at", &S::started_at),
        field("headless_host", &S::headless_host));
  }
};

namespace live {

inline constexpr std::size_t kMaxClientLabelChars = 64;

// Control characters (U+0000-U+001F, U+007F-U+009F) dropped, white space trimmed, the first 64
// characters kept; nothing left gives none. Invalid UTF-8 bytes are dropped too.
std::optional<std::string> sanitize_client_label(const std::optional<std::string>& label);

LiveSessionSnapshot inbound_to_snapshot(const InboundSession& session, bool engine_headless_host);
LiveSessionSnapshot outbound_to_snapshot(const OutboundSession& session);

}  // namespace live

}  // namespace tarnwick::engine
