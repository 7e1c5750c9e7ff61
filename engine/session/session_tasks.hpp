#pragma once
// The tasks of one live session and the requests that create sessions.
//
// Host side: admission (admission.cpp) registers an InboundSession, calls
// start_host_session_tasks (video pump, cursor loop, service-stream acceptor), runs
// run_host_control_loop in the admitting task and tears the session down when it returns.
// Viewer side: the handshake (outbound.cpp) registers an OutboundSession and calls
// start_viewer_session_tasks (control loop, cursor loop, and the video loop for control and view
// sessions); the viewer control loop owns the session's end.
//
// Every session task ends when the session's stop watch holds true; that is how teardown stops
// them, from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/secret.hpp"
#include "engine/session/session.hpp"
#include "input/guard.hpp"
#include "input/injector.hpp"
#include "input/keymap.hpp"
#include "protocol/display.hpp"
#include "protocol/types.hpp"

namespace tarnwick::engine {

class LiveRemoteEngine;
using EnginePtr = std::shared_ptr<LiveRemoteEngine>;

// What the viewer's handshake needs besides the connection.
struct OutboundHandshake {
  ConnectionPtr connection;
  base::Secret password;
  protocol::SessionMode mode = protocol::SessionMode::Control;
  protocol::QualityPreset preset = protocol::QualityPreset::Balanced60;
  protocol::KeymapMode keymap_mode = protocol::KeymapMode::SmartCrossPlatform;
  std::optional<protocol::DeviceId> expected_device_id;
  std::optional<std::string> blind_lookup_tag_hex;
  std::optional<std::string> unattended_lookup_tag_hex;
  bool request_trust_pair = false;
  std::string session_label;
  std::string peer_addr;
  std::optional<std::string> client_label;
};

// A direct connect: a target as typed (host[:port], 9 digits, or a link), the host's temporary
// code and password.
struct DirectConnectRequest {
  std::string target;
  std::string passcode;
  std::string temp_password;
  protocol::SessionMode mode = protocol::SessionMode::Control;
  protocol::QualityPreset preset = protocol::QualityPreset::Balanced60;
  protocol::KeymapMode keymap_mode = protocol::KeymapMode::SmartCrossPlatform;
};

// Input handling of a host control loop, set up by admission.
struct HostSessionInput {
  input::InputPolicyGuard guard;
  input::KeymapTranslator translator;
  std::shared_ptr<input::InputInjector> injector;  // control sessions only
  std::uint32_t default_display = 1;
};

// What the service-stream acceptor is handed.
struct HostServiceStreamContext {
  std::shared_ptr<InboundSession> session;
  std::string peer_id;  // the viewer's device id in plain digits
  protocol::SessionMode mode = protocol::SessionMode::View;
  bool allow_lan_bastion = false;
  std::vector<std::uint16_t> own_management_ports;
};

namespace live {

inline constexpr std::string_view kHeadlessNotice =
    "对端运行于无头纯服务模式（无图形显示器），请使用顶部「终端 / 文件 / 映射」工具。";

// ---- host session (host_session.cpp) ----
// Starts the video pump and cursor loop (control and view sessions, as the engine allows) and
// the service-stream acceptor. They run until the session's stop watch holds true.
void start_host_session_tasks(const EnginePtr& self, const HostServiceStreamContext& streams,
                              const std::vector<protocol::DisplayInfo>& displays);
base::Task<void> run_host_video_pump(EnginePtr self, std::shared_ptr<InboundSession> session,
                                     std::uint32_t display_id);
base::Task<void> run_host_cursor_audio_loop(EnginePtr self, std::shared_ptr<InboundSession> session,
                                            std::vector<protocol::DisplayInfo> displays);
// Reads the viewer's control messages until a disconnect, the stop watch, or a receive error on
// the connection that is still the session's; a replaced connection is followed.
base::Task<void> run_host_control_loop(EnginePtr self, std::shared_ptr<InboundSession> session,
                                       HostSessionInput& input,
                                       std::vector<protocol::DisplayInfo> displays);

// ---- service streams (service_streams.cpp) ----
base::Task<void> run_host_service_stream_acceptor(EnginePtr self, HostServiceStreamContext ctx);

// ---- viewer session (viewer_session.cpp) ----
// Control loop and cursor loop always; the video loop for control and view sessions.
void start_viewer_session_tasks(const EnginePtr& self, std::shared_ptr<OutboundSession> session);
base::Task<void> run_viewer_video_loop(EnginePtr self, std::shared_ptr<OutboundSession> session);
base::Task<void> run_viewer_cursor_loop(EnginePtr self, std::shared_ptr<OutboundSession> session);
// Ends on a host disconnect, the stop watch, or a receive error on the session's current
// connection; then the session leaves the engine and its waiters are woken.
base::Task<void> run_viewer_control_loop(EnginePtr self, std::shared_ptr<OutboundSession> session);
// The end of an outbound session that has left the engine's map: its tasks and every one of its
// forwards stop, and the application's waiters are woken. The stop comes first, so a forward
// inserted while this runs is either stopped here or sees the stop when it checks.
void end_outbound_session(OutboundSession& session);

}  // namespace live
}  // namespace tarnwick::engine
