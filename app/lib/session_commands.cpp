/*
 * Binds the page's session commands to the engine: a body reads its arguments by name, calls the
 * engine and turns the outcome into a Reply, failures going through format_user_error. The
 * connects share one tail, which on success also starts two detached tasks that wait on the engine
 * and emit frame and cursor events. A frame event carries only ids; the picture itself is served
 * by poll_latest_frame, in bytes instead of JSON. The event tasks end when a wait on the engine
 * comes back empty.
 */
#include "app/lib/session_commands.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <optional>
#include <vector>

#include "app/lib/user_text.hpp"
#include "engine/engine.hpp"

namespace tarnwick::app {

namespace asio = base::asio;
using EnginePtr = std::shared_ptr<engine::LiveRemoteEngine>;

namespace {

// An event that cannot be emitted is dropped; the task goes on.
template <class T>
void emit_quietly(AppHandle& app, std::string_view event, const T& payload) {
  // An exception leaving here would end the calling event loop, and since the loops run detached,
  // the session would just stop getting events.
  try {
    app.emit_record(event, payload);
  } catch (const std::exception&) {
  }
}

// Passes the last reported id back to the wait, so pictures stored during an emit collapse into
// one event: with 1 being emitted and 2 and 3 stored meanwhile, the next event says 3.
base::Task<void> frame_events(std::shared_ptr<AppHandle> app, EnginePtr engine, base::Uuid id) {
  std::uint64_t last = 0;
  for (;;) {
    const auto next = co_await engine->wait_for_newer_frame(id, last);
    if (!next) co_return;
    last = *next;
    const FrameReadyEvent event{id, last};
    emit_quietly(*app, kFrameReadyEvent, event);
  }
}

base::Task<void> cursor_events(std::shared_ptr<AppHandle> app, EnginePtr engine, base::Uuid id) {
  std::uint64_t last = 0;
  for (;;) {
    auto next = co_await engine->wait_for_cursor_update(id, last);
    if (!next) co_return;
    // The sequence number marks progress, not cursor_id, because the same cursor can move many
    // times under one id.
    last = next->seq;
    const auto& p = next->packet;
    const CursorUpdateEvent event{id, p.cursor_id, p.visible, p.norm_x, p.norm_y};
    emit_quietly(*app, kCursorUpdateEvent, event);
  }
}

// The common tail of the connects: the page's text of a failure, or the viewport events started
// and the snapshot.
base::Task<Reply> connected(const CommandContext& ctx,
                            engine::DaemonResult<engine::LiveSessionSnapshot> snapshot) {
  // ctx is a reference into the caller's coroutine frame, so callers must await this task before
  // they return, as the connects do.
  if (!snapshot) co_return Reply::error(format_user_error(snapshot.error()));
  const auto ex = co_await asio::this_coro::executor;
  // Started before the reply is returned, so an event may reach the page ahead of the snapshot
  // that names its session.
  spawn_session_viewport_events(ex, ctx.handle, ctx.state->engine, snapshot->session_id,
                                snapshot->mode);
  co_return Reply::value(*snapshot);
}

Reply done(const engine::DaemonResult<void>& r) {
  if (!r) return Reply::error(format_user_error(r.error()));
  return Reply::nothing();
}

// The async bodies take ctx and args by value to keep them in the coroutine frame across
// suspensions; the sync bodies finish within the call and take references.
base::Task<Reply> connect_session(CommandContext ctx, Args args) {
  const auto& req = args.get<ConnectSessionRequest>("req");
  engine::DirectConnectRequest request;
  request.target = req.target;
  request.passcode = req.passcode;
  request.temp_password = req.temp_password;
  request.mode = req.mode;
  request.preset = req.preset;
  request.keymap_mode = req.keymap_mode;
  auto snapshot = co_await ctx.state->engine->connect_to_peer(std::move(request));
  co_return co_await connected(ctx, std::move(snapshot));
}

base::Task<Reply> connect_by_code(CommandContext ctx, Args args) {
  const auto& req = args.get<ConnectByCodeRequest>("req");
  engine::ConnectByCodeRequest request;
  request.code = req.code;
  request.password = req.password;
  request.mode = req.mode;
  request.preset = req.preset;
  request.keymap_mode = req.keymap_mode;
  auto snapshot = co_await ctx.state->engine->connect_by_code_internal(std::move(request));
  co_return co_await connected(ctx, std::move(snapshot));
}

base::Task<Reply> connect_by_unattended_id(CommandContext ctx, Args args) {
  const auto& req = args.get<ConnectByUnattendedRequest>("req");
  // A mistyped id never reaches the engine.
  auto id = protocol::DeviceId::parse(req.device_id);
  if (!id) co_return Reply::error(format_user_error(id.error()));
  engine::ConnectByUnattendedRequest request;
  // Passes on the parsed id, not the typed text, so blanks or dashes between groups are gone.
  request.device_id = id->as_str();
  request.passcode = req.passcode;
  request.mode = req.mode;
  request.preset = req.preset;
  request.keymap_mode = req.keymap_mode;
  request.trust_device = req.trust_device;
  request.hub_node_id = req.hub_node_id;
  auto snapshot = co_await ctx.state->engine->connect_by_unattended_id_internal(std::move(request));
  co_return co_await connected(ctx, std::move(snapshot));
}

base::Task<Reply> send_remote_input(CommandContext ctx, Args args) {
  const auto id = args.get<base::Uuid>("sessionId");
  protocol::InputEvent event = args.get<protocol::InputEvent>("event");
  auto r = co_await ctx.state->engine->send_remote_input(id, std::move(event));
  co_return done(r);
}

base::Task<Reply> send_remote_input_batch(CommandContext ctx, Args args) {
  const auto id = args.get<base::Uuid>("sessionId");
  std::vector<protocol::InputEvent> events = args.get<std::vector<protocol::InputEvent>>("events");
  auto r = co_await ctx.state->engine->send_remote_input_batch(id, std::move(events));
  co_return done(r);
}

base::Task<Reply> set_session_quality(CommandContext ctx, Args args) {
  const auto id = args.get<base::Uuid>("sessionId");
  const auto preset = args.get<protocol::QualityPreset>("preset");
  auto r = co_await ctx.state->engine->set_session_quality(id, preset);
  co_return done(r);
}

Reply get_session_snapshot(const CommandContext& ctx, const Args& args) {
  return Reply::value(ctx.state->engine->get_session_snapshot(args.get<base::Uuid>("sessionId")));
}

Reply disconnect_sessions(const CommandContext& ctx, const Args& args) {
  return Reply::value(
      ctx.state->engine->disconnect_sessions(args.get<std::optional<base::Uuid>>("sessionId")));
}

Reply poll_latest_frame(const CommandContext& ctx, const Args& args) {
  auto frame = ctx.state->engine->poll_latest_frame(args.get<base::Uuid>("sessionId"),
                                                    args.get<std::uint64_t>("afterFrameId"));
  // No newer picture is an empty reply, not an error. It cannot be mistaken for a picture, whose
  // reply has at least the 12 header bytes.
  if (!frame) return {Reply::Kind::bytes, {}};
  return {Reply::Kind::bytes, encode_polled_frame(*frame)};
}

// Low byte first: 960 (0x03c0) in two bytes is c0 03. The string must already be long enough, and
// higher bytes of v are dropped silently.
void put_le(std::string& out, std::size_t at, std::uint64_t v, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::string encode_polled_frame(const engine::PolledFrame& frame) {
  // Without the clamp a side of 70000 would be cut to its low 16 bits and read as 4464.
  constexpr std::uint32_t kMaxSide = 65535;
  std::string out(12 + frame.jpeg.size(), '\0');
  put_le(out, 0, frame.frame_id, 8);
  put_le(out, 8, std::min(frame.width, kMaxSide), 2);
  put_le(out, 10, std::min(frame.height, kMaxSide), 2);
  std::copy(frame.jpeg.begin(), frame.jpeg.end(), out.begin() + 12);
  return out;
}

void spawn_session_viewport_events(const asio::any_io_executor& executor,
                                   std::shared_ptr<AppHandle> app, EnginePtr engine,
                                   base::Uuid session_id, protocol::SessionMode mode) {
  if (mode != protocol::SessionMode::Control && mode != protocol::SessionMode::View) return;
  // The first task gets copies and the second the moved pointers; the order matters, as a move
  // first would leave this one empty pointers. Both tasks keep the handle and the engine alive
  // until they end.
  asio::co_spawn(asio::make_strand(executor), frame_events(app, engine, session_id),
                 asio::detached);
  asio::co_spawn(asio::make_strand(executor),
                 cursor_events(std::move(app), std::move(engine), session_id), asio::detached);
}

void register_session_commands(Dispatcher& dispatcher) {
  // The names are what the page invokes. Bodies that await the engine are wrapped in AsyncBody,
  // the ones that answer directly in SyncBody.
  dispatcher.add("connect_session", AsyncBody(&connect_session));
  dispatcher.add("connect_by_code", AsyncBody(&connect_by_code));
  dispatcher.add("connect_by_unattended_id", AsyncBody(&connect_by_unattended_id));
  dispatcher.add("get_session_snapshot", SyncBody(&get_session_snapshot));
  dispatcher.add("disconnect_sessions", SyncBody(&disconnect_sessions));
  dispatcher.add("send_remote_input", AsyncBody(&send_remote_input));
  dispatcher.add("send_remote_input_batch", AsyncBody(&send_remote_input_batch));
  dispatcher.add("set_session_quality", AsyncBody(&set_session_quality));
  dispatcher.add("poll_latest_frame", SyncBody(&poll_latest_frame));
}

}  // namespace tarnwick::app
