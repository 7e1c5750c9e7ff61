#include "app/lib/system_commands.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "app/lib/command_support.hpp"
#include "app/lib/user_text.hpp"
#include "engine/error.hpp"
#include "engine/service.hpp"
#include "protocol/types.hpp"
#include "protocol/url.hpp"

namespace tarnwick::app {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace service = engine::service;

constexpr std::string_view kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPanes = {{
    {"screen", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
    {"accessibility", kAccessibilityPane},
    {"sharing", "x-apple.systempreferences:com.apple.Sharing-Settings.extension"},
    {"local_network",
     "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_LocalNetwork"},
}};

constexpr std::string_view kHeadlessAgentText = "无头测试模式下禁止修改用户 LaunchAgents 目录";
constexpr std::string_view kNoAgentDirText = "无法定位当前用户的 ~/Library/LaunchAgents 目录";
constexpr std::string_view kAgentOnText =
    "已开启 macOS 后台登录自启（LaunchAgent），下次登录将自动静默启动";
constexpr std::string_view kAgentOffText = "已关闭 macOS 后台登录自启（LaunchAgent）";

std::optional<fs::path> user_home() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr && *out->pw_dir != '\0') {
    return fs::path(out->pw_dir);
  }
  return std::nullopt;
}

base::Task<Reply> open_privacy_settings(CommandContext ctx, Args args) {
  const std::string url = macos_privacy_settings_url(args.get<std::string>("kind"));
  if (ctx.state->headless_test_mode) co_return Reply::nothing();
  std::string failure;
  try {
    auto run = co_await run_system_opener(ctx.state->tools, url);
    if (run) co_return Reply::nothing();  // its exit status does not matter
    failure = run.error().message();
  } catch (...) {
    failure = exception_text(std::current_exception());
  }
  co_return Reply::error(fmt::format("无法打开 macOS 系统设置: {}", failure));
}

base::Task<Reply> local_host_capabilities(CommandContext ctx, Args) {
  AppState& st = *ctx.state;
  if (st.headless_test_mode) co_return Reply::value(service::headless_local_host_capabilities());
  {
    std::lock_guard lock(st.host_capabilities_mutex);
    if (st.host_capabilities_cache &&
        st.tools.now() - st.host_capabilities_cache->first < kHostCapabilitiesCacheFor) {
      co_return Reply::value(st.host_capabilities_cache->second);
    }
  }
  // The probe races its port checks with awaitable operators: it runs on a strand of its own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  service::LocalHostCapabilities caps = co_await asio::co_spawn(
      strand, service::probe_local_host_capabilities_async(st.tools.probe_ports),
      asio::use_awaitable);
  {
    std::lock_guard lock(st.host_capabilities_mutex);
    st.host_capabilities_cache.emplace(st.tools.now(), caps);
  }
  co_return Reply::value(caps);
}

base::Task<Reply> toggle_launch_agent(CommandContext ctx, Args args) {
  AppState& st = *ctx.state;
  const bool install = args.get<bool>("install");
  if (st.headless_test_mode) co_return Reply::error(kHeadlessAgentText);
  const std::optional<fs::path> plist = macos_launch_agent_plist_path(st.tools);
  if (!plist) co_return Reply::error(kNoAgentDirText);
  std::string program;
  if (install) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      co_return Reply::error(
          format_user_error(engine::DaemonError::io(ec, "running executable path")));
    }
    program = protocol::url::to_utf8_lossy(exe.native());
  }
  service::LaunchctlTool tool = st.tools.launchctl;
  std::shared_ptr<base::CommandRunner> runner = st.tools.runner;
  tool.runner = runner.get();
  const bool headless = st.headless_test_mode;
  base::Result<bool, std::string> toggled = std::unexpected(std::string());
  auto job = [install, program, tool, runner, headless] {
    const std::vector<std::string> extra = {"--minimized"};
    return service::toggle_macos_launch_agent_live(install, program, extra, false, headless, tool);
  };
  try {
    toggled = co_await base::spawn_blocking(std::move(job));
  } catch (...) {
    co_return Reply::error(
        fmt::format("切换 LaunchAgent 任务失败: {}", exception_text(std::current_exception())));
  }
  if (!toggled) co_return Reply::error(toggled.error());
  {
    std::lock_guard lock(st.host_capabilities_mutex);
    st.host_capabilities_cache.reset();
  }
  LaunchAgentToggleResult result;
  result.installed = *toggled;
  result.plist_path = protocol::url::to_utf8_lossy(plist->native());
  result.message = std::string(*toggled ? kAgentOnText : kAgentOffText);
  co_return Reply::value(result);
}

Reply install_service(const CommandContext&, const Args&) {
  ServiceInstallResult r;
  r.ok = true;
  r.privilege_mode = protocol::RuntimePrivilegeMode::LaunchDaemon;
  r.message = fmt::format("macOS 请通过 platforms/macos/{}.plist 安装 LaunchDaemon。",
                          service::default_background_service_label());
  return Reply::value(r);
}

}  // namespace

base::Task<base::Result<base::CommandOutput, base::CommandError>> run_system_opener(
    const SystemTools& tools, std::string target) {
  base::CommandSpec spec;
  spec.program = tools.opener;
  spec.args = {std::move(target)};
  spec.timeout = tools.opener_timeout;
  std::shared_ptr<base::CommandRunner> runner = tools.runner;
  // Named first: g++ 12 destroys a capturing temporary twice inside a co_await call.
  auto job = [runner, spec = std::move(spec)] { return runner->run(spec); };
  co_return co_await base::spawn_blocking(std::move(job));
}

std::string macos_privacy_settings_url(std::string_view kind) {
  std::string k(protocol::trim_unicode_whitespace(kind));
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [name, url] : kPanes) {
    if (k == name) return std::string(url);
  }
  return std::string(kAccessibilityPane);
}

std::optional<fs::path> macos_launch_agent_plist_path(const SystemTools& tools) {
  const std::optional<fs::path> home = tools.launchctl.home ? tools.launchctl.home : user_home();
  if (!home) return std::nullopt;
  return *home / "Library" / "LaunchAgents" / service::kAgentPlistName;
}

void register_system_commands(Dispatcher& d) {
  d.add("open_macos_privacy_settings", AsyncBody(open_privacy_settings));
  d.add("get_local_host_capabilities", AsyncBody(local_host_capabilities));
  d.add("toggle_macos_launch_agent", AsyncBody(toggle_launch_agent));
  d.add("install_windows_service", SyncBody(install_service));
}

}  // namespace tarnwick::app
