#pragma once
// Remote terminals inside viewer sessions (open, write, resize, close, poll), the output pump that
// pushes each terminal's output to the page, and the hand-off links to the terminal application.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/lib/app_state.hpp"
#include "app/lib/dispatcher.hpp"
#include "app/lib/records.hpp"
#include "base/async.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"

namespace tarnwick::engine {
class LiveRemoteEngine;
}

namespace tarnwick::app {

inline constexpr std::string_view kInvalidHandoffDeviceId =
    "无效的 9 位设备 ID，无法生成 Quillton 接入链接";
inline constexpr std::string_view kHandoffHeadlessMessage =
    "无头测试模式：已生成 Quillton 接入链接（未拉起外部应用）";
inline constexpr std::string_view kHandoffNotLaunchedMessage =
    "未检测到本地 Quillton 应用，已为您复制深度链接";

// Pushes the terminal's output to the page as "tarnwick://pty-data" until it has sent the one
// event with closed true, taking output from the engine only while the page has acknowledged
// enough of it (ack_remote_terminal into `flows`). Runs on `executor` (the application's);
// returns at once.
void start_terminal_output_pump(const boost::asio::any_io_executor& executor,
                                const std::shared_ptr<AppHandle>& app,
                                const std::shared_ptr<engine::LiveRemoteEngine>& engine,
                                const std::shared_ptr<TerminalFlows>& flows,
                                base::Uuid session_id, base::Uuid term_id);

// The link's fault text, or nothing when the link may be handed to an outside program.
std::optional<std::string> check_quillton_uri(std::string_view uri);
// Builds and checks the hand-off link; the failure is the text the page shows.
base::Result<std::string, std::string> build_quillton_handoff_uri(
    const OpenQuilltonHandoffRequest& req);

// open_remote_terminal, write_remote_terminal, resize_remote_terminal, close_remote_terminal,
// poll_remote_terminal, ack_remote_terminal, get_host_quillton_uri, open_quillton_handoff.
void register_terminal_commands(Dispatcher& dispatcher);

}  // namespace tarnwick::app
