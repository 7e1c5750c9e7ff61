// The viewer's input and quality requests, and the waits the application's viewport events are
// built on.
#include <fmt/format.h>

#include "engine/engine.hpp"
#include "protocol/message.hpp"

namespace tarnwick::engine {

namespace {

// Carries the application's requests into a running outbound session and lets it wait for new
// pictures and cursor packets. Each public method first hands itself to enter when must_enter asks
// for it, then finds the session by id. Input passes a shared gate that checks the session, its
// mode and its connection before anything is sent. The two waits sleep on counters that the video
// and cursor loops advance, and return nothing once the session has gone.
DaemonError session_not_found(const base::Uuid& id) {
  return DaemonError::not_found(fmt::format("session {} not found", id.to_string()));
}

// The session's connection for input, or why input cannot go there.
DaemonResult<ConnectionPtr> input_connection(const LiveRemoteEngine& engine,
                                             const base::Uuid& session_id) {
  auto session = engine.sessions().outbound().get(session_id);
  if (!session) return std::unexpected(session_not_found(session_id));
  // Input for a view-only session is refused here on the viewer's side, before its connection is
  // even looked at.
  if ((*session)->mode == protocol::SessionMode::View) {
    return std::unexpected(DaemonError(protocol::ProtocolError::view_only_forbidden()));
  }
  ConnectionPtr conn = (*session)->current_connection();
  // A session that has lost its connection gives the same error as an unknown id, so callers
  // handle one case.
  if (!conn) return std::unexpected(session_not_found(session_id));
  return conn;
}

// Picks the events that go through send_input_event; other mouse events and all other kinds use
// send_control.
bool is_absolute_move(const protocol::InputEvent& event) {
  const auto* mouse = std::get_if<protocol::MouseEvent>(&event);
  return mouse != nullptr && std::holds_alternative<protocol::MoveAbsolute>(*mouse);
}

// An empty result means success, which lets callers test and return in one line. The text in what
// is put directly before the transport's message, so it has to bring its own separator.
template <class T>
std::optional<DaemonError> failed(const transport::TransportResult<T>& r, std::string_view what) {
  if (r) return std::nullopt;
  return DaemonError::ipc(fmt::format("{}{}", what, r.error().message()));
}

}  // namespace

base::Task<DaemonResult<void>> LiveRemoteEngine::send_remote_input(base::Uuid session_id,
                                                                   protocol::InputEvent event) {
  // The event is moved into the restarted call, so nothing in this frame may use it afterwards.
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(send_remote_input(session_id, std::move(event)));
  auto conn = input_connection(*this, session_id);
  if (!conn) co_return std::unexpected(conn.error());
  if (is_absolute_move(event)) {
    auto sent = co_await (*conn)->send_input_event(std::move(event));
    if (auto e = failed(sent, "发送指针事件失败: ")) co_return std::unexpected(*e);
    co_return DaemonResult<void>{};
  }
  protocol::ControlMsg msg{std::move(event)};
  auto sent = co_await (*conn)->send_control(std::move(msg));
  if (auto e = failed(sent, "发送输入事件失败: ")) co_return std::unexpected(*e);
  co_return DaemonResult<void>{};
}

base::Task<DaemonResult<void>> LiveRemoteEngine::send_remote_input_batch(
    base::Uuid session_id, std::vector<protocol::InputEvent> events) {
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(send_remote_input_batch(session_id, std::move(events)));
  // An empty batch succeeds before the lookup, so even an unknown session id is not reported.
  if (events.empty()) co_return DaemonResult<void>{};
  auto conn = input_connection(*this, session_id);
  if (!conn) co_return std::unexpected(conn.error());
  // Only a lone move takes the pointer route. In a longer batch, such as a move followed by a
  // click, moves share the control channel with the rest, so the click is sent after the move it
  // depends on.
  if (events.size() == 1 && is_absolute_move(events.front())) {
    auto sent = co_await (*conn)->send_input_event(std::move(events.front()));
    if (auto e = failed(sent, "发送指针事件失败: ")) co_return std::unexpected(*e);
    co_return DaemonResult<void>{};
  }
  for (auto& event : events) {
    protocol::ControlMsg msg{std::move(event)};
    auto sent = co_await (*conn)->send_control(std::move(msg));
    // The first failure stops the batch. If the third of five events fails, two have been sent and
    // the last two are not tried, so sending the whole batch again would repeat the first two.
    if (auto e = failed(sent, "发送批量输入事件失败: ")) co_return std::unexpected(*e);
  }
  co_return DaemonResult<void>{};
}

base::Task<DaemonResult<void>> LiveRemoteEngine::set_session_quality(base::Uuid session_id,
                                                                     protocol::QualityPreset preset) {
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(set_session_quality(session_id, preset));
  auto session = sessions().outbound().get(session_id);
  if (!session) co_return std::unexpected(session_not_found(session_id));
  (*session)->preset.set(preset);
  // The preset is stored by now and stays changed even if the connection is missing or the send
  // fails.
  ConnectionPtr conn = (*session)->current_connection();
  if (!conn) co_return std::unexpected(session_not_found(session_id));
  protocol::ControlMsg msg{protocol::SetQuality{preset, std::nullopt}};
  auto sent = co_await conn->send_control(std::move(msg));
  if (auto e = failed(sent, "切换画质失败: ")) co_return std::unexpected(*e);
  co_return DaemonResult<void>{};
}

base::Task<std::optional<std::uint64_t>> LiveRemoteEngine::wait_for_newer_frame(
    base::Uuid session_id, std::uint64_t after) {
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(wait_for_newer_frame(session_id, after));
  auto session = sessions().outbound().get(session_id);
  if (!session) co_return std::nullopt;
  const base::Watch<std::uint64_t> stored = (*session)->picture_stored;
  for (;;) {
    // The version is taken before the slot is read: a picture stored after the read is newer
    // than it, and the wait below returns at once.
    std::uint64_t seen = stored.version();
    // Our pointer keeps the session object alive after it leaves the engine, so its presence in
    // the map has to be checked on each round.
    if (!sessions().outbound().contains(session_id)) co_return std::nullopt;
    // An empty slot reads as 0, which is never greater than after. Published ids are the host's
    // plus one, so host frame 0 appears as 1 and is newer than a starting value of 0.
    const auto id = (*session)->latest_frame->read([](const LatestFrameSlot& slot) {
      return slot.jpeg.empty() ? std::uint64_t{0} : slot.frame_id;
    });
    // Only the latest picture is kept: a caller at 5 that wakes when 7 is stored gets 7 and does
    // not hear of 6.
    if (id > after) co_return id;
    if (!co_await stored.changed(seen)) co_return std::nullopt;  // closed: the session ended
  }
}

base::Task<std::optional<LiveRemoteEngine::CursorUpdate>> LiveRemoteEngine::wait_for_cursor_update(
    base::Uuid session_id, std::uint64_t after_seq) {
  if (must_enter(co_await boost::asio::this_coro::executor))
    co_return co_await enter(wait_for_cursor_update(session_id, after_seq));
  auto session = sessions().outbound().get(session_id);
  if (!session) co_return std::nullopt;
  const base::Watch<std::uint64_t> stored = (*session)->cursor_stored;
  for (;;) {
    std::uint64_t seen = stored.version();
    if (!sessions().outbound().contains(session_id)) co_return std::nullopt;
    // The count is read before the packet: the packet is then at least as new as the count says
    // (at worst one packet is reported twice, never one skipped).
    const std::uint64_t count = stored.get();
    // after_seq counts stored packets and is not an id from the host. With after_seq 3 and a count
    // of 6, one update numbered 6 is returned and the packets between are not replayed.
    if (count > after_seq) {
      auto packet = (*session)->latest_cursor->get();
      if (!packet) co_return std::nullopt;
      co_return CursorUpdate{count, std::move(*packet)};
    }
    if (!co_await stored.changed(seen)) co_return std::nullopt;
  }
}

}  // namespace tarnwick::engine
