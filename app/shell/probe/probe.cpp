// tarnwick-shell-probe: the window shell with a test page and a recording dispatcher, for the
// shell's own tests. The page runs its checks and hands its report to the "report" command, which
// prints it as one line "report <JSON>"; the exit handler prints "exit handler ran".
//
//   tarnwick-shell-probe [--finish close|N|stay] [--broken-assets] [ARG ...]
//
// --finish: after its report the page closes the window (default), asks the application to exit
// with status N, (stay) stays open reporting the pending link and every deep-link and drag event,
// or (bench) times round trips in the page and reports them. --broken-assets: starts with an asset
// table whose last file does not decode. The real set-up hook runs over a direct-only engine in
// $HOME/tw-probe-data and sees every argument (links,
// --minimized) as the product's does.
#include <sodium.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/lib/commands.hpp"
#include "app/lib/lifecycle.hpp"
#include "app/shell/shell.hpp"
#include "base/log.hpp"
#include "engine/engine.hpp"
#include "engine/engine_startup.hpp"
#include "storage/db.hpp"

namespace tarnwick::app::shell::probe {
extern const std::string_view kProbeHtml;
extern const std::string_view kProbeJs;
}  // namespace tarnwick::app::shell::probe

namespace {

using namespace tarnwick;
using namespace tarnwick::app;
namespace fs = std::filesystem;

// The argument "value" as its JSON text, whatever it holds.
bool raw_json(std::string_view text, std::any& out, std::string&) {
  out = std::optional<std::string>(std::string(text));
  return true;
}

CommandSpec spec(std::string_view name, CommandKind kind) {
  return {name, kind, {ArgSpec{"value", "json", true, &raw_json}}, CommandFamily::host};
}

std::string value_of(const Args& args) {
  const auto& v = args.get<std::optional<std::string>>("value");
  return v.value_or("null");
}

std::string pattern_bytes() {
  std::string out(256 * 1024, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  base::init_logging("tarnwick_app=info", base::LogStream::standard_error);
  if (sodium_init() < 0) return 1;
  std::string finish = "close";
  bool broken = false;
  const std::vector<std::string> args(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--finish" && i + 1 < argc) {
      finish = argv[++i];
    } else if (a == "--broken-assets") {
      broken = true;
    }
  }

  std::vector<assets::Asset> table(assets::table().begin(), assets::table().end());
  static const std::uint8_t kGarbage[] = {0xff, 0xff, 0xff, 0xff};
  if (broken) table.back().compressed = kGarbage;

  boost::asio::thread_pool runtime(4);
  std::shared_ptr<AppState> state;
  const std::string bytes = pattern_bytes();
  const std::string frame(200 * 1024, '\x5a');

  shell::ShellConfig config;
  config.application_id = "io.tarnwick.ShellProbe";
  config.asset_table = table;
  const shell::ResourceLookup shipped = shell::embedded_resources(table);
  config.resources = [&](std::string_view path) -> std::optional<shell::Resource> {
    if (path == "/" || path == "/index.html") {
      return shell::Resource{"text/html; charset=utf-8", std::string(shell::probe::kProbeHtml)};
    }
    if (path == "/probe.js") {
      return shell::Resource{"text/javascript; charset=utf-8", std::string(shell::probe::kProbeJs)};
    }
    return shipped(path);
  };
  config.setup = [&](const std::shared_ptr<AppHandle>& handle)
      -> base::Result<std::shared_ptr<Dispatcher>, std::string> {
    const char* home = std::getenv("HOME");
    const fs::path data = fs::path(home ? home : "/tmp") / "tw-probe-data";
    if (!engine::store_direct_only_hub(data))
      return std::unexpected("cannot prepare " + data.string());
    AppSetupInput input;
    input.engine_config.data_dir = data;
    input.engine_config.listen_port = 0;
    input.engine_config.headless_test_mode = true;
    input.engine_env.lan_discovery_port = 0;
    input.engine_env.lan_ipv4 = "127.0.0.1";
    input.args = args;
    auto set_up = run_setup_hook(handle, runtime.get_executor(), std::move(input));
    if (!set_up) return std::unexpected(set_up.error());
    state = *set_up;
    auto d = std::make_shared<Dispatcher>(runtime.get_executor(), CommandContext{state, handle});
    register_commands(*d);
    d->add(spec("frame", CommandKind::sync), SyncBody([&](const CommandContext&, const Args&) {
             return Reply{Reply::Kind::bytes, frame};
           }));
    d->add(spec("pending_link", CommandKind::sync),
           SyncBody([](const CommandContext& ctx, const Args&) -> Reply {
             auto link = ctx.state->take_pending_deep_link();
             return link ? Reply::value(*link) : Reply::nothing();
           }));
    d->add(spec("echo", CommandKind::sync), SyncBody([](const CommandContext&, const Args& a) {
             return Reply{Reply::Kind::json, value_of(a)};
           }));
    d->add(spec("bytes", CommandKind::sync), SyncBody([&](const CommandContext&, const Args&) {
             return Reply{Reply::Kind::bytes, bytes};
           }));
    d->add(spec("bytes_sha256", CommandKind::sync),
           SyncBody([&](const CommandContext&, const Args&) {
             return Reply::value(sha256_hex(bytes));
           }));
    d->add(spec("fail_text", CommandKind::sync), SyncBody([](const CommandContext&, const Args&) {
             return Reply::error("plain failure");
           }));
    d->add(spec("fail_object", CommandKind::sync), SyncBody([](const CommandContext&, const Args&) {
             return Reply::error(UpdaterCommandError{"internal", "对象失败", "object failure"});
           }));
    d->add(spec("slow", CommandKind::async),
           AsyncBody([](CommandContext, Args a) -> base::Task<Reply> {
             const int ms = std::atoi(value_of(a).c_str());
             boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                             std::chrono::milliseconds(ms));
             co_await timer.async_wait(boost::asio::use_awaitable);
             co_return Reply::value(std::string("late"));
           }));
    d->add(spec("burst", CommandKind::sync),
           SyncBody([&runtime](const CommandContext& ctx, const Args& a) {
             const int count = std::atoi(value_of(a).c_str());
             boost::asio::post(runtime, [handle = ctx.handle, count] {
               for (int n = 0; n < count; ++n) {
                 handle->emit("probe://tick", "{\"n\":" + std::to_string(n) + "}");
               }
             });
             return Reply::nothing();
           }));
    // Emitted from another thread while this call holds the main loop, so that all of them wait
    // before the first is delivered: past the bounds of the event queue.
    d->add(spec("burst_held", CommandKind::sync),
           SyncBody([](const CommandContext& ctx, const Args& a) {
             const auto what = nlohmann::json::parse(value_of(a));
             const auto event = what.at("event").get<std::string>();
             const int count = what.at("count").get<int>();
             std::thread([&] {
               for (int n = 0; n < count; ++n) {
                 ctx.handle->emit(event, "{\"n\":" + std::to_string(n) + "}");
               }
             }).join();
             return Reply::nothing();
           }));
    d->add(spec("report", CommandKind::sync), SyncBody([](const CommandContext&, const Args& a) {
             say("report " + value_of(a));
             return Reply::nothing();
           }));
    d->add(
        spec("finish_mode", CommandKind::sync),
        SyncBody([&finish](const CommandContext&, const Args&) { return Reply::value(finish); }));
    d->add(spec("quit", CommandKind::sync), SyncBody([](const CommandContext& ctx, const Args& a) {
             ctx.handle->exit(
                 std::atoi(nlohmann::json::parse(value_of(a)).get<std::string>().c_str()));
             return Reply::nothing();
           }));
    return d;
  };
  config.args = args;
  config.on_second_launch = [&](const std::shared_ptr<AppHandle>& handle,
                                const std::vector<std::string>& more) {
    shell::answer_second_launch(*handle, state.get(), more);
  };
  config.on_exit = [&] {
    handle_exit(state);
    say("exit handler ran");
  };

  const int status = shell::run(std::move(config));
  runtime.stop();
  runtime.join();
  std::fflush(nullptr);
  std::_Exit(status);
}
