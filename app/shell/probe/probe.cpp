// tarnwick-shell-probe: the window shell with a test page and a recording dispatcher, for the
// shell's own tests. The page runs its checks and hands its report to the "report" command, which
// prints it as one line "report <JSON>"; the exit handler prints "exit handler ran".
//
//   tarnwick-shell-probe [--finish close|N] [--broken-assets]
//
// --finish: after its report the page closes the window (default) or asks the application to exit
// with status N. --broken-assets: starts with an asset table whose last file does not decode.
#include <sodium.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/shell/shell.hpp"
#include "base/log.hpp"

namespace tarnwick::app::shell::probe {
extern const std::string_view kProbeHtml;
extern const std::string_view kProbeJs;
}  // namespace tarnwick::app::shell::probe

namespace {

using namespace tarnwick;
using namespace tarnwick::app;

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
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--finish" && i + 1 < argc) {
      finish = argv[++i];
    } else if (a == "--broken-assets") {
      broken = true;
    } else {
      std::fprintf(stderr, "usage: tarnwick-shell-probe [--finish close|N] [--broken-assets]\n");
      return 2;
    }
  }

  std::vector<assets::Asset> table(assets::table().begin(), assets::table().end());
  static const std::uint8_t kGarbage[] = {0xff, 0xff, 0xff, 0xff};
  if (broken) table.back().compressed = kGarbage;

  boost::asio::thread_pool runtime(2);
  const std::string bytes = pattern_bytes();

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
    auto d = std::make_shared<Dispatcher>(runtime.get_executor(),
                                          CommandContext{std::make_shared<AppState>(), handle});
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
  config.on_exit = [] { say("exit handler ran"); };

  const int status = shell::run(std::move(config));
  runtime.stop();
  runtime.join();
  std::fflush(nullptr);
  std::_Exit(status);
}
