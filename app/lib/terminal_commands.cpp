#include "app/lib/terminal_commands.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "app/lib/command_support.hpp"
#include "app/lib/system_commands.hpp"
#include "app/lib/user_text.hpp"
#include "engine/engine.hpp"
#include "engine/services/terminal.hpp"
#include "protocol/types.hpp"
#include "services/shell.hpp"

namespace tarnwick::app {

namespace {

namespace asio = boost::asio;

constexpr std::uint16_t kDefaultCols = 100;
constexpr std::uint16_t kDefaultRows = 28;

void emit_pty_data(AppHandle& app, const base::Uuid& session_id, const base::Uuid& term_id,
                   base::ByteView data, bool closed) {
  PtyDataEvent ev;
  ev.session_id = session_id;
  ev.term_id = term_id;
  ev.data_b64 = encode_base64(data);
  ev.closed = closed;
  app.emit_record(kPtyDataEvent, ev);
}

// Takes its state as arguments: it outlives the command that starts it.
base::Task<void> output_pump(std::shared_ptr<AppHandle> app,
                             std::shared_ptr<engine::LiveRemoteEngine> engine,
                             std::shared_ptr<TerminalFlows> flows, base::Uuid session_id,
                             base::Uuid term_id) {
  using namespace asio::experimental::awaitable_operators;
  const auto flow = flows->start(session_id, term_id);
  for (;;) {
    // Looked up anew every round: the session or the terminal may be gone (an ended session's
    // terminal answers until its last output is taken).
    std::shared_ptr<engine::RemotePtyHandle> handle =
        engine->remote_terminal(session_id, term_id);
    if (!handle) break;
    std::uint64_t acks = flow->version();
    // An ended terminal's last output goes out at once, however far behind the page is: no
    // acknowledgement may be needed to end a pump (a page that is gone, or that no longer shows
    // the terminal, sends none).
    if (flow->behind() && !handle->closed.load()) {
      // The page is behind: nothing more leaves the engine until it acknowledges. The output
      // wake is only there to notice a terminal closed or dropped meanwhile.
      co_await (flow->acknowledgement(acks) || handle->output.notified());
      continue;
    }
    // The engine's poll reads the closed flag before it drains, so the drain that reports closed
    // carries the shell's last bytes, and it takes the ended terminal out of the session.
    auto polled = engine->poll_remote_terminal_bytes(session_id, term_id);
    if (!polled) break;
    if (polled->data.empty() && !polled->closed) {
      // Every output chunk and the terminal's end leave a permit when nobody waits, so output
      // that arrived after the drain wakes this wait at once.
      co_await handle->output.notified();
      continue;
    }
    flow->sent(polled->data.size());
    emit_pty_data(*app, session_id, term_id, polled->data, polled->closed);
    if (polled->closed) {
      flows->finish(session_id, term_id, flow);
      co_return;
    }
  }
  // Closed by the user, or gone with its session: one closing event.
  flows->finish(session_id, term_id, flow);
  emit_pty_data(*app, session_id, term_id, {}, true);
}

base::Task<Reply> open_remote_terminal(CommandContext ctx, Args args) {
  const auto session_id = args.get<base::Uuid>("sessionId");
  const std::uint16_t cols = args.get<std::optional<std::uint16_t>>("cols").value_or(kDefaultCols);
  const std::uint16_t rows = args.get<std::optional<std::uint16_t>>("rows").value_or(kDefaultRows);
  std::optional<std::string> shell = args.get<std::optional<std::string>>("shell");
  const auto engine = ctx.state->engine;
  auto op = engine->open_remote_terminal_with_shell(session_id, cols, rows, std::move(shell));
  auto r = co_await std::move(op);
  if (!r) co_return Reply::error(format_user_error(r.error()));
  start_terminal_output_pump(co_await asio::this_coro::executor, ctx.handle, engine,
                             ctx.state->terminal_flows, session_id, r->term_id);
  OpenTerminalResponse response;
  response.term_id = r->term_id;
  response.shell_name = r->shell_name;
  response.remote_os = r->os;
  co_return Reply::value(response);
}

base::Task<Reply> write_remote_terminal(CommandContext ctx, Args args) {
  const auto engine = ctx.state->engine;
  auto op =
      engine->write_remote_terminal(args.get<base::Uuid>("sessionId"),
                                    args.get<base::Uuid>("termId"), args.get<std::string>("data"));
  auto r = co_await std::move(op);
  if (!r) co_return Reply::error(format_user_error(r.error()));
  co_return Reply::nothing();
}

base::Task<Reply> resize_remote_terminal(CommandContext ctx, Args args) {
  const auto engine = ctx.state->engine;
  auto op = engine->resize_remote_terminal(
      args.get<base::Uuid>("sessionId"), args.get<base::Uuid>("termId"),
      args.get<std::uint16_t>("cols"), args.get<std::uint16_t>("rows"));
  auto r = co_await std::move(op);
  if (!r) co_return Reply::error(format_user_error(r.error()));
  co_return Reply::nothing();
}

base::Task<Reply> close_remote_terminal(CommandContext ctx, Args args) {
  const auto engine = ctx.state->engine;
  auto op = engine->close_remote_terminal(args.get<base::Uuid>("sessionId"),
                                          args.get<base::Uuid>("termId"));
  // Closing what is already gone is what the user wanted: never an error.
  (void)co_await std::move(op);
  co_return Reply::nothing();
}

Reply poll_remote_terminal(const CommandContext& ctx, const Args& args) {
  auto r = ctx.state->engine->poll_remote_terminal_output(args.get<base::Uuid>("sessionId"),
                                                          args.get<base::Uuid>("termId"));
  if (!r) return Reply::error(format_user_error(r.error()));
  PollTerminalResponse response;
  response.output = std::move(r->text);
  response.closed = r->closed;
  return Reply::value(response);
}

// Bytes the page's terminal has written; an unknown or ended terminal is no error (the page
// acknowledges what it wrote whenever it gets to it).
Reply ack_remote_terminal(const CommandContext& ctx, const Args& args) {
  ctx.state->terminal_flows->acknowledge(args.get<base::Uuid>("sessionId"),
                                         args.get<base::Uuid>("termId"),
                                         args.get<std::uint64_t>("bytes"));
  return Reply::nothing();
}

Reply get_host_quillton_uri(const CommandContext& ctx, const Args&) {
  return Reply::value(ctx.state->engine->quillton_handoff_uri_for_host());
}

base::Task<Reply> open_quillton_handoff(CommandContext ctx, Args args) {
  const auto& req = args.get<OpenQuilltonHandoffRequest>("req");
  auto uri = build_quillton_handoff_uri(req);
  if (!uri) co_return Reply::error(uri.error());
  QuilltonHandoffResult result;
  result.uri = *uri;
  if (ctx.state->headless_test_mode) {
    result.message = std::string(kHandoffHeadlessMessage);
    co_return Reply::value(result);
  }
  bool launched = false;
  try {
    auto run = co_await run_system_opener(ctx.state->tools, *uri);
    launched = run && run->success();
  } catch (...) {
    launched = false;
  }
  result.launched = launched;
  if (!launched) result.message = std::string(kHandoffNotLaunchedMessage);
  co_return Reply::value(result);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void start_terminal_output_pump(const asio::any_io_executor& executor,
                                const std::shared_ptr<AppHandle>& app,
                                const std::shared_ptr<engine::LiveRemoteEngine>& engine,
                                const std::shared_ptr<TerminalFlows>& flows,
                                base::Uuid session_id, base::Uuid term_id) {
  asio::co_spawn(executor, output_pump(app, engine, flows, session_id, term_id), asio::detached);
}

std::optional<std::string> check_quillton_uri(std::string_view uri) {
  if (!uri.starts_with("quillton://")) {
    return std::string("安全拦截：仅允许拉起 quillton:// 协议深度链接");
  }
  static constexpr std::string_view kMeta = "!\"$'();<>\\^`|";
  for (std::size_t i = 0; i < uri.size(); ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    if (c < 0x21 || c > 0x7E || kMeta.find(static_cast<char>(c)) != std::string_view::npos) {
      return std::string("安全拦截：quillton:// 深度链接包含非法控制或命令注入字符");
    }
    if (c != '%') continue;
    if (i + 2 >= uri.size()) {
      return std::string("安全拦截：quillton:// 深度链接包含非法 % 字符");
    }
    const char hi = uri[i + 1];
    const char lo = uri[i + 2];
    if (!is_hex_digit(hi) || !is_hex_digit(lo)) {
      return std::string("安全拦截：quillton:// 深度链接包含非法 % 字符");
    }
    const int value = hex_value(hi) * 16 + hex_value(lo);
    if (value == 0x25 || value < 0x20 || value > 0x7E) {
      return std::string("安全拦截：quillton:// 深度链接包含非法转义或控制字符");
    }
  }
  return std::nullopt;
}

base::Result<std::string, std::string> build_quillton_handoff_uri(
    const OpenQuilltonHandoffRequest& req) {
  auto trimmed = [](const std::optional<std::string>& s) -> std::string {
    return s ? std::string(protocol::trim_unicode_whitespace(*s)) : std::string();
  };
  const std::string device_id(protocol::trim_unicode_whitespace(req.device_id));
  std::string mode = trimmed(req.mode);
  if (mode.empty()) mode = "terminal";
  std::string shell = trimmed(req.shell);
  std::string lowered = shell;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "auto") shell.clear();
  const std::string direct_addr = trimmed(req.direct_addr);

  std::string uri;
  if (!device_id.empty()) {
    auto id = protocol::DeviceId::parse(device_id);
    if (!id) return std::unexpected(std::string(kInvalidHandoffDeviceId));
    uri = services::pty::quillton_pty_handoff_uri(id->as_str(), mode, shell, direct_addr);
  } else if (direct_addr.empty()) {
    return std::unexpected(std::string(kInvalidHandoffDeviceId));
  } else {
    uri = "quillton://tarnwick/pty?direct_addr=" +
          services::pty::percent_encode_query_value(direct_addr) +
          "&mode=" + services::pty::percent_encode_query_value(mode);
    if (!shell.empty()) uri += "&shell=" + services::pty::percent_encode_query_value(shell);
    uri += "&source=tarnwick";
  }
  if (auto fault = check_quillton_uri(uri)) return std::unexpected(std::move(*fault));
  return uri;
}

void register_terminal_commands(Dispatcher& d) {
  d.add("open_remote_terminal", AsyncBody(open_remote_terminal));
  d.add("write_remote_terminal", AsyncBody(write_remote_terminal));
  d.add("resize_remote_terminal", AsyncBody(resize_remote_terminal));
  d.add("close_remote_terminal", AsyncBody(close_remote_terminal));
  d.add("poll_remote_terminal", SyncBody(poll_remote_terminal));
  d.add("ack_remote_terminal", SyncBody(ack_remote_terminal));
  d.add("get_host_quillton_uri", SyncBody(get_host_quillton_uri));
  d.add("open_quillton_handoff", AsyncBody(open_quillton_handoff));
}

}  // namespace tarnwick::app
