/*
 * Answers the application's operating-system commands on Linux: where to look when screen or input
 * access is missing, which remote-access services this machine offers, and whether the application
 * starts at login. Clock, ports, folders and programs come from the tools in the application
 * state, so they can be replaced. The readiness and start-at-login handlers share one cached probe
 * result behind a mutex: the first fills it, the second empties it after a successful change.
 */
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
// Keys must be lower case, because the lookup compares them with what lower_kind returns.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kPanes = {{
    {"screen", "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"},
    {"accessibility", kAccessibilityPane},
    {"sharing", "x-apple.systempreferences:com.apple.Sharing-Settings.extension"},
    {"local_network",
     "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_LocalNetwork"},
}};

// Linux has no settings pane that grants these: each kind says what to check instead.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLinuxGuidance = {{
    {"screen",
     "Linux 没有屏幕录制授权面板：请确认 Tarnwick 运行在图形桌面会话中，且 DISPLAY 指向可访问的 X "
     "显示"},
    {"accessibility",
     "Linux 没有辅助功能授权面板：请确认 X 服务器已启用 XTEST 扩展（远端键盘鼠标注入所需）"},
    {"sharing",
     "Linux 没有统一的共享设置面板：SSH :22 请启用 OpenSSH 服务（sudo systemctl enable --now "
     "ssh），VNC :5900 请在桌面环境中开启屏幕共享或启动 VNC 服务"},
    {"local_network",
     "Linux 没有本地网络授权面板：请确认防火墙放行 UDP 28418（直连）与 UDP 28419（局域网发现）"},
}};

constexpr std::string_view kHeadlessAgentText = "无头测试模式下禁止修改用户 autostart 目录";
constexpr std::string_view kNoAgentDirText = "无法定位当前用户的 ~/.config/autostart 目录";
constexpr std::string_view kAgentOnText =
    "已开启 Linux 后台登录自启（XDG autostart），下次登录将自动静默启动";
constexpr std::string_view kAgentOffText = "已关闭 Linux 后台登录自启（XDG autostart）";

// Lowers only A to Z, so the bytes of non-ASCII text pass through unchanged: " SCREEN " becomes
// "screen".
std::string lower_kind(std::string_view kind) {
  std::string k(protocol::trim_unicode_whitespace(kind));
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

base::Task<Reply> open_privacy_settings(CommandContext ctx, Args args) {
  const std::string kind = args.get<std::string>("kind");
  if (ctx.state->headless_test_mode) co_return Reply::nothing();
  // Nothing is started: an opener handed a pane address it cannot open still exits, and a
  // success would tell the user something was opened.
  co_return Reply::error(fmt::format("无法打开 Linux 系统设置: {}", linux_privacy_guidance(kind)));
}

// Answers from the cache while it is fresh, otherwise probes and refills it. The mutex is never
// held across the co_await: a coroutine may resume on another thread, and a std::mutex must be
// unlocked by the thread that locked it.
base::Task<Reply> local_host_capabilities(CommandContext ctx, Args) {
  AppState& st = *ctx.state;
  if (st.headless_test_mode) co_return Reply::value(service::headless_local_host_capabilities());
  {
    std::lock_guard lock(st.host_capabilities_mutex);
    // Strictly less than: a record stored at second 0 still answers at second 4, and at second 5 a
    // new probe runs.
    if (st.host_capabilities_cache &&
        st.tools.now() - st.host_capabilities_cache->first < kHostCapabilitiesCacheFor) {
      co_return Reply::value(st.host_capabilities_cache->second);
    }
  }
  // The probe races its port checks with awaitable operators: it runs on a strand of its own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  service::LocalHostCapabilities caps = co_await asio::co_spawn(
      strand,
      service::probe_local_host_capabilities_async(st.tools.probe_ports, st.tools.autostart_dir),
      asio::use_awaitable);
  {
    std::lock_guard lock(st.host_capabilities_mutex);
    // Stamped after the probe ends, so a slow probe does not use up the record's lifetime.
    st.host_capabilities_cache.emplace(st.tools.now(), caps);
  }
  co_return Reply::value(caps);
}

// Settles the entry's path and the program first, so those refusals come before anything is
// written, then does the file work on the blocking pool.
base::Task<Reply> toggle_launch_agent(CommandContext ctx, Args args) {
  AppState& st = *ctx.state;
  const bool install = args.get<bool>("install");
  if (st.headless_test_mode) co_return Reply::error(kHeadlessAgentText);
  const std::optional<fs::path> entry = autostart_entry_path(st.tools);
  if (!entry) co_return Reply::error(kNoAgentDirText);
  std::string program;
  if (install && st.tools.autostart_program) {
    // An entry that starts nothing would fail silently at every login.
    std::error_code ec;
    // Converted before the check because the error text names it. Given an error code,
    // is_regular_file returns false instead of throwing, so a path that cannot be examined gets
    // the same reply as a missing one.
    program = protocol::url::to_utf8_lossy(st.tools.autostart_program->native());
    if (!fs::is_regular_file(*st.tools.autostart_program, ec)) {
      co_return Reply::error(fmt::format("找不到登录自启要运行的程序: {}", program));
    }
  } else if (install) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
      co_return Reply::error(
          format_user_error(engine::DaemonError::io(ec, "running executable path")));
    }
    program = protocol::url::to_utf8_lossy(exe.native());
  }
  const fs::path dir = entry->parent_path();
  const bool headless = st.headless_test_mode;
  // Only a placeholder: the try block overwrites it or its handler returns.
  base::Result<bool, std::string> toggled = std::unexpected(std::string());
  // Captures copies, so the job on the pool thread holds no reference to this coroutine or the
  // shared state.
  auto job = [install, program, dir, headless] {
    const std::vector<std::string> extra = {"--minimized"};
    return service::toggle_xdg_autostart_live(install, program, extra, headless, dir);
  };
  try {
    toggled = co_await base::spawn_blocking(std::move(job));
  } catch (...) {
    co_return Reply::error(
        fmt::format("切换 autostart 任务失败: {}", exception_text(std::current_exception())));
  }
  // Returns before the reset below, so a failed change leaves the cached record in place.
  if (!toggled) co_return Reply::error(toggled.error());
  {
    std::lock_guard lock(st.host_capabilities_mutex);
    st.host_capabilities_cache.reset();
  }
  LaunchAgentToggleResult result;
  // Taken from the service's answer, not from the request; the message follows the same value.
  result.installed = *toggled;
  result.plist_path = protocol::url::to_utf8_lossy(entry->native());
  result.message = std::string(*toggled ? kAgentOnText : kAgentOffText);
  co_return Reply::value(result);
}

// Installs nothing: ok is true and the message tells the user what to do.
Reply install_service(const CommandContext&, const Args&) {
  ServiceInstallResult r;
  r.ok = true;
  r.privilege_mode = protocol::RuntimePrivilegeMode::LaunchDaemon;
  r.message =
      fmt::format("Linux 请通过 make install 安装的 {} 启用 systemd 服务。", service::kDaemonUnitName);
  return Reply::value(r);
}

}  // namespace

// What is needed from tools is copied before the wait, and the shared pointer keeps the runner
// alive while the pool thread uses it.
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
  const std::string k = lower_kind(kind);
  for (const auto& [name, url] : kPanes) {
    if (k == name) return std::string(url);
  }
  return std::string(kAccessibilityPane);
}

// An unknown or empty kind gets entry 1, the accessibility text, so that entry must keep its place
// in kLinuxGuidance.
std::string linux_privacy_guidance(std::string_view kind) {
  const std::string k = lower_kind(kind);
  for (const auto& [name, text] : kLinuxGuidance) {
    if (k == name) return std::string(text);
  }
  return std::string(kLinuxGuidance[1].second);
}

// Only computes the path; neither the folder nor the entry need exist.
std::optional<fs::path> autostart_entry_path(const SystemTools& tools) {
  const std::optional<fs::path> dir =
      tools.autostart_dir ? tools.autostart_dir : service::xdg_autostart_dir();
  if (!dir) return std::nullopt;
  return *dir / service::kAutostartEntryName;
}

// Callers invoke by these names, macOS and Windows wording included, though the handlers answer
// for Linux. Coroutines are wrapped in AsyncBody, the plain function in SyncBody.
void register_system_commands(Dispatcher& d) {
  d.add("open_macos_privacy_settings", AsyncBody(open_privacy_settings));
  d.add("get_local_host_capabilities", AsyncBody(local_host_capabilities));
  d.add("toggle_macos_launch_agent", AsyncBody(toggle_launch_agent));
  d.add("install_windows_service", SyncBody(install_service));
}

}  // namespace tarnwick::app
