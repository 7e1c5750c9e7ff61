/*
 * Answers questions about how this Linux host runs the program and writes the files that start it
 * at login. Environment variables and the account database give the home folder, the XDG folders
 * build on that, and the data, unit and autostart paths build on those. Reports combine these
 * paths with file-existence checks and loopback connects, while the install and uninstall command
 * lines are only composed as text. The two start-at-login switches validate, render a document,
 * write it atomically and turn failures into text for the user. No state is kept between calls, so
 * each call sees the environment and disk as they are then.
 */
#include "engine/service.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <algorithm>
#include <cstdlib>

#include "base/async.hpp"
#include "engine/atomic_file.hpp"
#include "services/shell.hpp"
#include "storage/utf8.hpp"

#ifndef TW_INSTALL_PREFIX
// Used when the build passes no prefix of its own. The shipped unit paths, the program path and
// the form of the systemctl argument all derive from it, so it has to match where the files really
// get installed.
#define TW_INSTALL_PREFIX "/usr/local"
#endif

namespace tarnwick::engine::service {
namespace {

namespace asio = boost::asio;

// Keeps an unset variable (nullopt) apart from one set to an empty string; callers decide what
// empty means. The text is copied because getenv's pointer may stop being valid once the
// environment changes.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool valid_utf8(std::string_view s) { return !storage::utf8_error(s); }

// An XDG variable counts only when it holds an absolute path (the base-directory rules).
std::optional<std::filesystem::path> xdg_variable(const char* name) {
  if (auto v = env_text(name); v && !v->empty() && v->front() == '/') {
    return std::filesystem::path(*v);
  }
  return std::nullopt;
}

// The variable wins outright when usable. A relative or empty value is treated as unset and goes
// on to the home folder, so XDG_CONFIG_HOME=conf yields ~/.config.
std::optional<std::filesystem::path> xdg_or_home(const char* name, const char* under_home) {
  if (auto v = xdg_variable(name)) return v;
  if (auto home = home_dir()) return *home / under_home;
  return std::nullopt;
}

// A desktop-entry Exec argument, always quoted: the quoting rule escapes " ` $ and \, the
// string rule then doubles every backslash, and % stands for itself only as %%.
std::string exec_argument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    // One backslash becomes four: the quoting rule makes it two, and the string rule doubles both.
    if (c == '\\') {
      out += R"(\\\\)";
    } else if (c == '"' || c == '`' || c == '$') {
      // The escaping backslash is itself doubled by the string rule, so a$b comes out as "a\\$b"
      // with its surrounding quotes.
      out += R"(\\)";
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// An error such as a folder that may not be searched counts as absent instead of throwing.
// Symbolic links are followed, so a dangling link is absent too.
bool exists_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

IoFailure invalid_input(std::string text) {
  return IoFailure{std::make_error_code(std::errc::invalid_argument), std::move(text)};
}

// Takes a plain errno value. The text pairs the system's message with the number, so ENOENT reads
// "No such file or directory (os error 2)".
IoFailure os_failure(int err) {
  const std::error_code ec(err, std::generic_category());
  return IoFailure{ec, fmt::format("{} (os error {})", ec.message(), err)};
}

// Makes a child process's output fit for a message to the user. Trimming comes last, so it works
// on text that is already valid UTF-8.
std::string lossy_trimmed(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Invalid sequences become U+FFFD, one per offending byte.
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte announces the sequence length: 0xe4 gives 3, 0xc3 gives 2, and ASCII keeps 1.
    if (c >= 0xc0) len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    // The length test comes before substr, so a sequence cut off at the end is caught here. With
    // only e4 b8 left, e4 needs three bytes and is replaced, then b8 is a stray continuation byte
    // and is replaced as well, giving two marks. Only one byte is skipped each time, so a valid
    // character right after a bad byte survives.
    if (c >= 0x80 && (c < 0xc0 || i + len > bytes.size() || !valid_utf8(bytes.substr(i, len)))) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    out.append(bytes, i, len);
    i += len;
  }
  return std::string(protocol::trim_unicode_whitespace(out));
}

}  // namespace

// HOME is taken as it stands when not empty, without a check that it is absolute. The account
// entry is looked up by effective user id, so a set-uid or sudo process gets the home of the user
// it acts as.
std::optional<std::filesystem::path> home_dir() {
  if (auto home = env_text("HOME"); home && !home->empty()) return std::filesystem::path(*home);
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 even when the account has no entry and signals that with a null result,
  // so both need testing. An entry too large for the buffer gives an error and ends in nullopt.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    // pw_dir points into buf, so the path has to be built before buf goes out of scope.
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_data_home() {
  return xdg_or_home("XDG_DATA_HOME", ".local/share");
}
std::optional<std::filesystem::path> xdg_config_home() {
  return xdg_or_home("XDG_CONFIG_HOME", ".config");
}
std::optional<std::filesystem::path> xdg_cache_home() {
  return xdg_or_home("XDG_CACHE_HOME", ".cache");
}
std::optional<std::filesystem::path> xdg_runtime_dir() { return xdg_variable("XDG_RUNTIME_DIR"); }

// Tries the environment first, then the kernel's name, then a fixed name, so the result is never
// empty. A source that is blank or not valid UTF-8 is passed over rather than repaired.
std::string detect_hostname() {
  for (const char* name : {"HOSTNAME", "COMPUTERNAME"}) {
    if (auto v = env_text(name); v && valid_utf8(*v)) {
      const auto trimmed = protocol::trim_unicode_whitespace(*v);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf) == 0) {
    // POSIX does not promise a terminator when the name was cut short, so the length is bounded by
    // the buffer.
    const std::string raw(buf, ::strnlen(buf, sizeof buf));
    if (valid_utf8(raw)) {
      const auto trimmed = protocol::trim_unicode_whitespace(raw);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return "Tarnwick-Host";
}

std::filesystem::path default_data_dir() {
  if (auto data = xdg_data_home()) return *data / "Tarnwick";
  // This last resort is relative, so it resolves against the process's current folder.
  return ".tarnwick";
}

std::string current_os_string() { return "linux"; }

// The order matters: force_portable overrides even root, and root counts as the daemon without any
// variable. Otherwise only the exact value "1" selects daemon mode; "true" or "1 " leaves it a
// portable user. SystemService and ElevatedPortable are never returned here.
protocol::RuntimePrivilegeMode detect_runtime_mode(bool force_portable) {
  using M = protocol::RuntimePrivilegeMode;
  if (force_portable) return M::PortableUser;
  if (::geteuid() == 0) return M::LaunchDaemon;
  if (auto v = env_text("TARNWICK_LAUNCHD"); v && *v == "1") return M::LaunchDaemon;
  return M::PortableUser;
}

std::string_view runtime_mode_display_name(protocol::RuntimePrivilegeMode mode) {
  using M = protocol::RuntimePrivilegeMode;
  // There is no default case, so compilers that check enum switches can point out a newly added
  // mode. The return after the switch catches values outside the enumeration. The views refer to
  // string literals and stay valid for the whole run.
  switch (mode) {
    case M::SystemService:
      return "system service";
    case M::LaunchDaemon:
      // Root's daemon, whether systemd started it or someone did by hand: the mode cannot tell,
      // and neither can a program that reads it from the daemon's status.
      return "system daemon";
    case M::PortableUser:
      return "user";
    case M::ElevatedPortable:
      return "elevated user";
  }
  return "user";
}

// Without a home folder, and with the XDG variables unset, the two per-user entries are left out
// and the fixed folders remain. The order has no effect on detect_daemon_units, which only asks
// whether some folder has the unit.
SystemdUnitDirs default_systemd_unit_dirs() {
  SystemdUnitDirs d;
  d.system = {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
              "/usr/lib/systemd/system", "/lib/systemd/system"};
  if (auto config = xdg_config_home()) d.user.push_back(*config / "systemd" / "user");
  d.user.emplace_back("/etc/systemd/user");
  if (auto data = xdg_data_home()) d.user.push_back(*data / "systemd" / "user");
  for (const char* dir : {"/usr/local/lib/systemd/user", "/usr/lib/systemd/user"}) {
    d.user.emplace_back(dir);
  }
  return d;
}

// Looks for the unit file alone. A unit found here may still be disabled or stopped, since systemd
// itself is not asked.
DaemonUnits detect_daemon_units(const SystemdUnitDirs& dirs) {
  const auto any_has = [](const std::vector<std::filesystem::path>& list) {
    for (const auto& dir : list) {
      if (exists_quietly(dir / kDaemonUnitName)) return true;
    }
    return false;
  };
  return DaemonUnits{any_has(dirs.system), any_has(dirs.user)};
}

// With the default prefix this is /usr/local/lib/systemd/system/tarnwickd.service. The part
// appended must stay relative, because an absolute right-hand side would replace the prefix.
std::filesystem::path shipped_system_unit_path() {
  return std::filesystem::path(TW_INSTALL_PREFIX) / "lib/systemd/system" / kDaemonUnitName;
}
std::filesystem::path shipped_user_unit_path() {
  return std::filesystem::path(TW_INSTALL_PREFIX) / "lib/systemd/user" / kDaemonUnitName;
}
// `name` should be a bare program name: one starting with a slash would discard the prefix under
// the path join rules.
std::filesystem::path installed_program_path(std::string_view name) {
  return std::filesystem::path(TW_INSTALL_PREFIX) / "bin" / name;
}

namespace {

// The unit as systemctl names it: its name when systemd finds it in its own folders, else its
// path (which `systemctl enable` links in).
std::string unit_argument(const std::filesystem::path& unit) {
  // Normalising folds doubled slashes and dot segments but keeps a trailing slash, which is why
  // the list below holds both forms. "/usr//local/" becomes "/usr/local/" and matches, while
  // "/opt/tw" matches nothing and gives the full path of the unit.
  const std::string prefix = std::filesystem::path(TW_INSTALL_PREFIX).lexically_normal().string();
  for (const std::string_view known : {"/usr/local", "/usr", "/usr/", "/usr/local/"}) {
    if (prefix == known) return std::string(kDaemonUnitName);
  }
  return unit.string();
}

}  // namespace

// The reload comes first so that systemd has read a freshly copied unit file before it is enabled,
// and --now also starts it.
std::string daemon_install_command() {
  return fmt::format("sudo systemctl daemon-reload && sudo systemctl enable --now {}",
                     unit_argument(shipped_system_unit_path()));
}

// Both unit files lie where `make install` put them, under the prefix; `disable` removes the
// links that `enable` made. The user unit is this user's to stop (its manager may not run, as
// under sudo or over ssh: the rest goes on regardless).
std::string daemon_uninstall_command() {
  // The semicolon lets the system part run whatever the user part returned. From there && chains
  // the steps: the files go only after the system unit was disabled, and the closing reload makes
  // systemd forget them.
  return fmt::format(
      "systemctl --user disable --now {0}; sudo systemctl disable --now {0} && sudo rm -f {1} {2} "
      "&& sudo systemctl daemon-reload",
      kDaemonUnitName, shipped_system_unit_path().string(), shipped_user_unit_path().string());
}

// Runs without sudo, because under sudo --user would address root's manager instead of this
// user's.
std::string user_unit_install_command() {
  return fmt::format("systemctl --user daemon-reload && systemctl --user enable --now {}",
                     unit_argument(shipped_user_unit_path()));
}

std::string macos_daemon_install_command() {
  const std::string p(kDaemonPlistPath);
  // The plist path fills four places: copy target, chown, chmod and bootstrap. Ownership and mode
  // are set before bootstrap because launchd refuses a daemon plist that is not root's or that
  // others can write. Application Support is quoted for its space.
  return fmt::format(
      "sudo mkdir -p /Library/LaunchDaemons /var/run/tarnwick \"/Library/Application "
      "Support/Tarnwick\" /Library/Logs/Tarnwick && sudo cp "
      "/Applications/Tarnwick.app/Contents/Resources/{}.plist {} && sudo chown root:wheel {} && "
      "sudo chmod 644 {} && sudo launchctl bootstrap system {}",
      kDaemonLabel, p, p, p, p);
}

std::string default_background_service_label() { return std::string(kDaemonUnitName); }

PlatformServiceReport probe_platform_service(bool force_portable, const SystemdUnitDirs& dirs) {
  using M = protocol::RuntimePrivilegeMode;
  PlatformServiceReport r;
  r.os = protocol::OsKind::Linux;
  // The mode is worked out once and also drives the running and lock-screen flags below, so the
  // three agree within one report.
  r.runtime_mode = detect_runtime_mode(force_portable);
  r.service_name = std::string(kDaemonUnitName);
  // Either kind of unit counts, system or per-user.
  r.service_installed = detect_daemon_units(dirs).any();
  // Tells whether this very process runs as the daemon; systemd is not queried. A portable process
  // therefore reports false even while a daemon runs beside it.
  r.service_running = r.runtime_mode == M::LaunchDaemon;
  r.can_control_uac_and_lockscreen = r.runtime_mode == M::LaunchDaemon;
  // The third member, granted_hint, stays nullopt in every row: nothing here tests whether the
  // capability is really available.
  r.permissions = {
      {"X Display (屏幕采集)", "X11 XShm/XGetImage 屏幕画面采集", std::nullopt,
       "在图形桌面会话中运行，并确认 DISPLAY 指向可访问的 X 显示（Wayland 会话需 XWayland）。"},
      {"XTest (输入注入)", "XTest 远端键盘鼠标注入与系统快捷键透传", std::nullopt,
       "确认 X 服务器已启用 XTEST 扩展（xdpyinfo 的扩展列表中有 XTEST）。"},
      {"Local Network (本地网络)", "组播 224.0.0.251:28419 局域网自动发现与直链", std::nullopt,
       "防火墙 → 放行 UDP 28418（直连）与 UDP 28419（局域网发现）。"},
  };
  r.install_command_hint = daemon_install_command();
  r.uninstall_command_hint = daemon_uninstall_command();
  return r;
}

// Each input character is handled once and the output is never scanned again, so the ampersand of
// an inserted entity is not escaped a second time: a&b<c becomes a&amp;b&lt;c. Bytes of multi-byte
// UTF-8 characters pass through unchanged.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string macos_launch_agent_plist_xml_with_args(std::string_view program,
                                                   const std::vector<std::string>& args,
                                                   bool keep_alive) {
  std::string x;
  auto line = [&x](int indent, std::string_view text) {
    x.append(static_cast<std::size_t>(indent), ' ');
    x += text;
    x += '\n';
  };
  line(0, R"(<?xml version="1.0" encoding="UTF-8"?>)");
  line(
      0,
      R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)");
  line(0, R"(<plist version="1.0">)");
  line(0, "<dict>");
  line(2, "<key>Label</key>");
  // Must stay the same label that toggle_macos_launch_agent_live puts in its launchctl target, or
  // bootout would address another job.
  line(2, fmt::format("<string>{}</string>", kAgentLabel));
  line(2, "<key>ProgramArguments</key>");
  line(2, "<array>");
  line(4,
       fmt::format("<string>{}</string>", xml_escape(protocol::trim_unicode_whitespace(program))));
  // Each argument gets its own array element and reaches the program as one argument, spaces
  // included; there is no shell to split it. Arguments are not trimmed, unlike the program path.
  for (const auto& a : args) line(4, fmt::format("<string>{}</string>", xml_escape(a)));
  line(2, "</array>");
  line(2, "<key>RunAtLoad</key>");
  line(2, "<true/>");
  line(2, "<key>KeepAlive</key>");
  // The dictionary form restarts the agent after a non-zero exit or a crash, while a clean exit is
  // final, so a user who quits the program is not overruled. Without keep_alive, launchd starts it
  // at load and leaves it at that.
  if (keep_alive) {
    line(2, "<dict>");
    line(4, "<key>SuccessfulExit</key>");
    line(4, "<false/>");
    line(4, "<key>Crashed</key>");
    line(4, "<true/>");
    line(2, "</dict>");
  } else {
    line(2, "<false/>");
  }
  // Fixed settings: at least 5 seconds between launches, the priority of an interactive program,
  // and loading only in a graphical login session (Aqua). The last dict opens here and is closed
  // after the variable below.
  for (std::string_view l :
       {"<key>ThrottleInterval</key>", "<integer>5</integer>", "<key>ProcessType</key>",
        "<string>Interactive</string>", "<key>LimitLoadToSessionType</key>",
        "<string>Aqua</string>", "<key>EnvironmentVariables</key>", "<dict>"}) {
    line(2, l);
  }
  // This marker differs from the TARNWICK_LAUNCHD variable that detect_runtime_mode reads, so it
  // does not put the agent into daemon mode.
  line(4, "<key>TARNWICK_LAUNCHAGENT</key>");
  line(4, "<string>1</string>");
  line(2, "</dict>");
  line(0, "</dict>");
  line(0, "</plist>");
  return x;
}

base::Result<std::filesystem::path, IoFailure> install_macos_launch_agent_at_with_args(
    const std::filesystem::path& dir, std::string_view raw_program,
    const std::vector<std::string>& args, bool keep_alive) {
  const std::string_view program = protocol::trim_unicode_whitespace(raw_program);
  // The explicit length 3 matters: built from the literal alone, the view would end at the leading
  // NUL and the search would match nothing.
  if (program.empty() || program.front() != '/' ||
      program.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return std::unexpected(invalid_input("invalid LaunchAgent executable path"));
  }
  // Compares whole path components: "/Volumes/Disk/x" is refused, "/VolumesOld/x" is not. An app
  // on a mounted image would be gone at the next login.
  if (program == "/Volumes" || program.starts_with("/Volumes/")) {
    return std::unexpected(invalid_input(
        "请先将 Tarnwick.app 拷贝至 /Applications 后再开启开机自启（拒绝挂载卷 /Volumes/ 路径）"));
  }
  // Gatekeeper runs a quarantined app from a temporary randomised path, which would no longer
  // exist when launchd tries it at login.
  if (program.find("AppTranslocation") != std::string_view::npos) {
    return std::unexpected(
        invalid_input("检测到 macOS Gatekeeper AppTranslocation 临时路径，请先将 Tarnwick.app 移至 "
                      "/Applications 目录后再开启开机自启"));
  }
  const std::string doc = macos_launch_agent_plist_xml_with_args(program, args, keep_alive);
  // The name ends in .tmp rather than .plist, so a leftover from an interrupted write is not
  // picked up as an agent.
  const std::string temp_name = fmt::format(".{}.{}.tmp", kAgentPlistName, unique_temp_suffix());
  if (auto ec = write_file_atomically(dir, kAgentPlistName, temp_name, doc, 0644)) {
    return std::unexpected(os_failure(ec.value()));
  }
  return dir / kAgentPlistName;
}

// True means the file was removed, false that there was none; both are success. It leaves a loaded
// agent running, which is why the live switch calls bootout first.
base::Result<bool, IoFailure> uninstall_macos_launch_agent_at(const std::filesystem::path& dir) {
  const auto target = dir / kAgentPlistName;
  if (::unlink(target.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_failure(errno));
}

// Program and arguments are quoted one by one and joined by spaces, so /opt/t with --hidden gives
// Exec="/opt/t" "--hidden". Line breaks are not handled here; install_xdg_autostart_at rejects
// them beforehand.
std::string xdg_autostart_entry(std::string_view program, const std::vector<std::string>& args) {
  std::string exec = exec_argument(protocol::trim_unicode_whitespace(program));
  for (const auto& a : args) {
    exec += ' ';
    exec += exec_argument(a);
  }
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tarnwick\n"
      "Comment=Start Tarnwick hidden at login\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec);
}

std::optional<std::filesystem::path> xdg_autostart_dir() {
  if (auto config = xdg_config_home()) return *config / "autostart";
  return std::nullopt;
}

base::Result<std::filesystem::path, IoFailure> install_xdg_autostart_at(
    const std::filesystem::path& dir, std::string_view raw_program,
    const std::vector<std::string>& args) {
  const std::string_view program = protocol::trim_unicode_whitespace(raw_program);
  // A line break would end the Exec line and let the rest be read as further keys of the entry. As
  // in the LaunchAgent check, the length 3 keeps the NUL in the set.
  const auto bad = [](std::string_view text) {
    return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
  };
  if (program.empty() || program.front() != '/' || bad(program) ||
      std::any_of(args.begin(), args.end(), bad)) {
    return std::unexpected(invalid_input("invalid autostart executable path"));
  }
  const std::string doc = xdg_autostart_entry(program, args);
  // Without the .desktop ending, a leftover temporary file is not taken for an autostart entry.
  const std::string temp_name =
      fmt::format(".{}.{}.tmp", kAutostartEntryName, unique_temp_suffix());
  if (auto ec = write_file_atomically(dir, kAutostartEntryName, temp_name, doc, 0644)) {
    return std::unexpected(os_failure(ec.value()));
  }
  return dir / kAutostartEntryName;
}

base::Result<bool, IoFailure> uninstall_xdg_autostart_at(const std::filesystem::path& dir) {
  const auto target = dir / kAutostartEntryName;
  if (::unlink(target.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(os_failure(errno));
}

// The bool inside a successful result is the new state, so switching off yields a result holding
// false. Callers must test for the error first and not read false as failure.
base::Result<bool, std::string> toggle_xdg_autostart_live(
    bool enable, std::string_view program, const std::vector<std::string>& args,
    bool headless_test_mode, const std::optional<std::filesystem::path>& dir_override) {
  // Refuses before a folder is even looked up, and does so with a dir_override too.
  if (headless_test_mode) {
    return std::unexpected(std::string(
        "无头测试模式下禁止修改用户 autostart 目录 (refusing autostart mutation in "
        "headless_test_mode)"));
  }
  const auto dir = dir_override ? dir_override : xdg_autostart_dir();
  if (!dir) return std::unexpected(std::string("无法定位当前用户的 ~/.config/autostart 目录"));
  // The desktop session reads the folder at the next login: there is nothing to load now.
  if (!enable) {
    // Tests for an error, not for the bool: an entry that was already missing still counts as
    // switched off.
    if (auto removed = uninstall_xdg_autostart_at(*dir); !removed) {
      return std::unexpected(fmt::format("移除 autostart 配置失败: {}", removed.error().text));
    }
    return false;
  }
  auto written = install_xdg_autostart_at(*dir, program, args);
  if (!written) {
    return std::unexpected(fmt::format("写入 autostart 配置失败: {}", written.error().text));
  }
  return true;
}

base::Result<bool, std::string> toggle_macos_launch_agent_live(
    bool enable, std::string_view program, const std::vector<std::string>& args, bool keep_alive,
    bool headless_test_mode, const LaunchctlTool& tool) {
  if (headless_test_mode) {
    return std::unexpected(std::string(
        "无头测试模式下禁止修改用户 LaunchAgents 目录 (refusing LaunchAgent mutation in "
        "headless_test_mode)"));
  }
  // An injected home moves the plist folder only; the launchctl domain below still names the
  // effective user.
  const auto home = tool.home ? tool.home : home_dir();
  if (!home) return std::unexpected(std::string("无法定位当前用户的 ~/Library/LaunchAgents 目录"));
  const auto dir = *home / "Library" / "LaunchAgents";
  const std::string domain = fmt::format("gui/{}", ::geteuid());
  const std::string target = fmt::format("{}/{}", domain, kAgentLabel);

  // Lives until the function returns because runner may refer to it.
  base::ProcessCommandRunner process_runner;
  base::CommandRunner& runner = tool.runner != nullptr ? *tool.runner : process_runner;
  auto launchctl = [&](std::vector<std::string> a) {
    base::CommandSpec spec;
    spec.program = tool.path;
    spec.args = std::move(a);
    return runner.run(spec);
  };

  // The agent is unloaded before its file goes. The outcome of bootout is ignored, since it also
  // fails when the agent was simply not loaded.
  if (!enable) {
    (void)launchctl({"bootout", target});
    if (auto removed = uninstall_macos_launch_agent_at(dir); !removed) {
      return std::unexpected(fmt::format("移除 LaunchAgent 配置失败: {}", removed.error().text));
    }
    return false;
  }

  // The order is write, bootout, bootstrap. Invalid input thus fails before a running agent is
  // touched, and bootstrap, which launchd refuses for a label already loaded, finds the label free
  // and reads the new file.
  auto written = install_macos_launch_agent_at_with_args(dir, program, args, keep_alive);
  if (!written) {
    return std::unexpected(fmt::format("写入 LaunchAgent 配置失败: {}", written.error().text));
  }
  (void)launchctl({"bootout", target});
  auto out = launchctl({"bootstrap", domain, written->string()});
  // This error means launchctl could not be run at all; a run that ended badly is reported further
  // down with its exit code and output.
  if (!out)
    return std::unexpected(fmt::format("执行 launchctl bootstrap 失败: {}", out.error().message()));
  if (out->success()) return true;
  // Standard error is preferred, and standard output is used when the former is empty after
  // trimming.
  std::string detail = lossy_trimmed(out->stderr_text);
  if (detail.empty()) detail = lossy_trimmed(out->stdout_text);
  // A child ended by a signal has no exit code, so the text says None; an ordinary exit with 5
  // shows Some(5).
  const std::string code =
      out->term_signal == 0 ? fmt::format("Some({})", out->exit_code) : std::string("None");
  return std::unexpected(
      fmt::format("launchctl bootstrap {} 失败（退出码 {}）: {}", domain, code, detail));
}

// Fills in constants and touches neither disk nor network, so the result is the same on every
// machine with the same build; the port and installed flags keep their default of false.
LocalHostCapabilities headless_local_host_capabilities() {
  LocalHostCapabilities c;
  c.os = current_os_string();
  c.available_shells = {"zsh", "bash", "sh"};
  c.background_service_label = default_background_service_label();
  c.daemon_install_cmd = daemon_install_command();
  return c;
}

FsCapabilities probe_local_host_fs_capabilities(
    const std::optional<std::filesystem::path>& autostart_dir, const SystemdUnitDirs& units) {
  FsCapabilities c;
  c.shells =
      services::pty::detect_unix_available_shells_with_probe(services::pty::is_unix_executable);
  c.daemon_installed = detect_daemon_units(units).any();
  c.label = default_background_service_label();
  // Without any autostart folder, agent_installed keeps its default of false.
  if (const auto dir = autostart_dir ? autostart_dir : xdg_autostart_dir()) {
    c.agent_installed = exists_quietly(*dir / kAutostartEntryName);
    // The daemon takes precedence: the label names the autostart entry only when that entry exists
    // and no unit does.
    if (c.agent_installed && !c.daemon_installed) c.label = std::string(kAutostartEntryName);
  }
  return c;
}

asio::awaitable<bool> probe_loopback_tcp_port_async(std::uint16_t port,
                                                    std::chrono::milliseconds timeout) {
  // Owned by this coroutine's frame and captured by reference in connect, so both must outlive the
  // awaited attempt. Its destructor closes a connection that was made; nothing is sent.
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = [&]() -> asio::awaitable<bool> {
    // A refused connection lands in ec instead of being thrown, and becomes a plain false.
    boost::system::error_code ec;
    // Only IPv4 loopback is tried, so a service listening on ::1 alone is not seen.
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                  asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  const auto r = co_await base::with_timeout(connect(), timeout);
  // An attempt that gave no result in time counts as not listening.
  co_return r.value_or(false);
}

asio::awaitable<LocalHostCapabilities> probe_local_host_capabilities_async(
    ProbePorts ports, std::optional<std::filesystem::path> autostart_dir) {
  using namespace asio::experimental::awaitable_operators;
  // Catches everything and answers nullopt, because an exception leaving one operand of && would
  // cancel the port probes and fail the whole call.
  auto fs_job = [&autostart_dir]() -> asio::awaitable<std::optional<FsCapabilities>> {
    try {
      // Named before it is awaited: g++ 12 destroys what a lambda captures by value a second time
      // when the lambda is made inside a co_await expression.
      auto probe = [dir = autostart_dir] { return probe_local_host_fs_capabilities(dir); };
      // The file-system checks block, so they run on the blocking pool rather than hold up this
      // coroutine's executor.
      co_return co_await base::spawn_blocking(std::move(probe));
    } catch (...) {
      co_return std::nullopt;
    }
  };
  // The && operators wait for all four and flatten their results into one tuple in operand order,
  // so the names here must follow the order of the calls. Running side by side, the port probes
  // share roughly one 80 ms timeout instead of adding up to 240 ms.
  auto [ssh, vnc, rdp, fs] =
      co_await (probe_loopback_tcp_port_async(ports.ssh, kLoopbackProbeTimeout) &&
                probe_loopback_tcp_port_async(ports.vnc, kLoopbackProbeTimeout) &&
                probe_loopback_tcp_port_async(ports.rdp, kLoopbackProbeTimeout) && fs_job());
  LocalHostCapabilities c;
  c.os = current_os_string();
  c.ssh_port_22_listening = ssh;
  c.vnc_port_5900_listening = vnc;
  c.rdp_port_3389_listening = rdp;
  // When the file-system probe failed, the port results are still returned, with no shells, both
  // installed flags false and the default label.
  if (fs) {
    c.available_shells = std::move(fs->shells);
    c.launch_daemon_installed = fs->daemon_installed;
    c.launch_agent_installed = fs->agent_installed;
    c.background_service_label = std::move(fs->label);
  } else {
    c.background_service_label = default_background_service_label();
  }
  c.daemon_install_cmd = daemon_install_command();
  co_return c;
}

}  // namespace tarnwick::engine::service
