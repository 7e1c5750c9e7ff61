/*
 * Turns a viewer's shell request into one path to start, or into a pty error with a message, and
 * builds the links that open a terminal elsewhere. A request passes the character check, the known
 * names, the Windows names, the allow-list and last the probe; a blank or "auto" request goes to
 * the account shell, $SHELL or a fixed path instead. The resolver sees the file system only
 * through the probe it is given. The link builders clean or trim each text value, then
 * percent-encode it. Nothing is kept between calls except constant tables.
 */
#include "services/shell.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>

#include "base/text.hpp"
#include "protocol/types.hpp"
#include "protocol/url.hpp"

namespace tarnwick::services {

// Splits text only and checks nothing, so callers vet the path first. "/bin/bash" has its last
// slash at index 4 and gives "bash"; "weird/" has nothing after the slash and keeps the whole text
// as its name.
ResolvedShell ResolvedShell::from_path(std::string_view path) {
  ResolvedShell shell;
  shell.path = std::string(path);
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  shell.name = std::string(last.empty() ? path : last);
  shell.login = shell.name == "zsh" || shell.name == "bash" || shell.name == "fish";
  return shell;
}

namespace pty {
namespace {

struct NamedShell {
  std::string_view name;
  std::vector<std::string_view> candidates;
};

// Order matters twice: the first executable candidate in a row wins, and the rows set the order of
// the detected names. The views point at string literals, so they stay valid for the whole run.
const std::array<NamedShell, 5>& named_shells() {
  static const std::array<NamedShell, 5> table = {{
      {"zsh", {"/bin/zsh", "/opt/homebrew/bin/zsh", "/usr/local/bin/zsh", "/usr/bin/zsh"}},
      {"bash", {"/opt/homebrew/bin/bash", "/usr/local/bin/bash", "/bin/bash", "/usr/bin/bash"}},
      {"fish", {"/opt/homebrew/bin/fish", "/usr/local/bin/fish", "/usr/bin/fish"}},
      {"sh", {"/bin/sh", "/usr/bin/sh"}},
      {"pwsh", {"/opt/homebrew/bin/pwsh", "/usr/local/bin/pwsh", "/usr/bin/pwsh"}},
  }};
  return table;
}

// Entries are lower case because the lowered request is compared with them. Plain "pwsh" is absent
// since it is a named shell here.
constexpr std::array<std::string_view, 7> kWindowsShells = {
    "powershell", "powershell.exe", "cmd", "cmd.exe", "wsl", "wsl.exe", "pwsh.exe"};
constexpr std::array<std::string_view, 4> kShellDirs = {"/bin", "/usr/bin", "/usr/local/bin",
                                                        "/opt/homebrew/bin"};
// The names from "dash" on have no row in named_shells(), so a request reaches them only by
// absolute path.
constexpr std::array<std::string_view, 10> kShellNames = {"zsh",  "bash", "fish", "sh",   "pwsh",
                                                          "dash", "ash",  "ksh",  "tcsh", "csh"};
// Tried in this order with the probe alone; each entry already meets the allow-list, so a new one
// must too.
constexpr std::array<std::string_view, 4> kAutoFallbacks = {"/bin/zsh", "/bin/bash", "/bin/sh",
                                                            "/usr/bin/sh"};

// Explicit ASCII ranges keep the answer independent of the locale and refuse each byte of a
// multi-byte UTF-8 character.
bool is_safe_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  for (const auto& item : list) {
    if (item == s) return true;
  }
  return false;
}

using base::ascii_lower;

std::optional<std::string> first_executable(const std::vector<std::string_view>& paths,
                                            const ExecutableProbe& is_executable) {
  for (const auto p : paths) {
    std::string path(p);
    if (is_executable(path)) return path;
  }
  return std::nullopt;
}

// The allow-list is tested before the probe, so an account or environment path outside it is never
// probed.
bool usable(const std::optional<std::string>& path, const ExecutableProbe& is_executable) {
  return path && is_safe_and_allowlisted_unix_shell_path(*path) && is_executable(*path);
}

}  // namespace

bool is_unix_executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Directories carry execute bits too, meaning search, hence the regular-file test. The mask 0111
  // covers owner, group and others, so one bit is enough.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool is_safe_and_allowlisted_unix_shell_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.back() == '/') return false;
  for (const char c : path) {
    if (!is_safe_char(c)) return false;
  }
  std::size_t components = 0;
  // For "/bin/bash" (size 9) the parts are [1,4) "bin" and [5,9) "bash"; start then becomes 10 and
  // the loop ends. In "/bin//zsh" the second part starts on a slash, is empty and refuses the
  // path.
  for (std::size_t start = 1; start <= path.size();) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    ++components;
    start = end + 1;
  }
  if (components < 2) return false;
  const auto slash = path.rfind('/');
  // Both halves must match exactly, case included: "/usr/bin/zsh" splits into "/usr/bin" and
  // "zsh", while a subdirectory of a listed directory does not match.
  return one_of(kShellDirs, path.substr(0, slash)) && one_of(kShellNames, path.substr(slash + 1));
}

ServiceResult<ResolvedShell> resolve_unix_shell_with_probe(
    const std::optional<std::string>& requested, const std::optional<std::string>& shell_env,
    const std::optional<std::string>& account_shell, const ExecutableProbe& is_executable) {
  const std::string_view wanted =
      requested ? protocol::trim_unicode_whitespace(*requested) : std::string_view{};
  // A missing, blank or "auto" request in any letter case skips this block. Any other request
  // returns from inside it, so a refused shell is never replaced by an automatic choice.
  if (!wanted.empty() && ascii_lower(wanted) != "auto") {
    // ".." is refused anywhere, even inside a name. Inner spaces fail the character test, as only
    // the ends were trimmed.
    bool safe = wanted.find("..") == std::string_view::npos;
    for (const char c : wanted) safe = safe && is_safe_char(c);
    if (!safe) {
      return std::unexpected(ServiceError::pty(fmt::format(
          "非法 Shell 参数 '{}'：包含不允许的路径遍历或特殊字符，仅允许使用安全白名单 Shell "
          "别名（zsh/bash/fish/sh/pwsh/auto）或受信任绝对路径 (rejected unsafe shell parameter).",
          wanted)));
    }
    // Lower case serves the name lookups only; a path is checked as typed, so "/BIN/ZSH" is
    // refused.
    const std::string lower = ascii_lower(wanted);
    for (const auto& shell : named_shells()) {
      if (shell.name != lower) continue;
      if (auto path = first_executable(shell.candidates, is_executable)) {
        return ResolvedShell::from_path(*path);
      }
      return std::unexpected(ServiceError::pty(fmt::format(
          "请求的 Shell '{0}' 在当前主机上未安装或不可执行；请安装 '{0}' 或改用 zsh / bash / sh / "
          "auto (requested shell '{0}' is not installed).",
          shell.name)));
    }
    // Comes before the allow-list, which would also refuse "cmd.exe" but with a message that does
    // not mention the platform.
    if (one_of(kWindowsShells, lower)) {
      return std::unexpected(ServiceError::pty(fmt::format(
          "当前被控主机为 Linux/Unix，不支持 Windows 专用 Shell '{}'；请改用 zsh、bash、fish、pwsh "
          "或 auto (target host is Linux/Unix, not Windows; use zsh, bash, fish, pwsh, or auto "
          "instead).",
          wanted)));
    }
    // A bare name without a row, such as "dash", ends here because it has no leading slash.
    if (!is_safe_and_allowlisted_unix_shell_path(wanted)) {
      return std::unexpected(ServiceError::pty(
          fmt::format("拒绝不在安全白名单中的 Shell '{}'；请使用 zsh、bash、fish、sh、pwsh、auto "
                      "或受信任的系统 Shell 路径 (shell not in security allowlist).",
                      wanted)));
    }
    if (!is_executable(std::string(wanted))) {
      return std::unexpected(ServiceError::pty(fmt::format(
          "指定的 Shell 路径 '{}' 不存在或不可执行 (requested shell path is not executable).",
          wanted)));
    }
    return ResolvedShell::from_path(wanted);
  }

  // Unlike a requested shell, an unusable account or environment shell is passed over without an
  // error.
  if (usable(account_shell, is_executable)) return ResolvedShell::from_path(*account_shell);
  if (usable(shell_env, is_executable)) return ResolvedShell::from_path(*shell_env);
  for (const auto path : kAutoFallbacks) {
    if (is_executable(std::string(path))) return ResolvedShell::from_path(path);
  }
  return std::unexpected(
      ServiceError::pty("未在当前 Linux/Unix 主机上找到可用的交互式 Shell（已尝试 passwd/SHELL 与 "
                        "/bin/zsh、/bin/bash、/bin/sh）(no executable Unix shell found)."));
}

std::vector<std::string> detect_unix_available_shells_with_probe(
    const ExecutableProbe& is_executable) {
  std::vector<std::string> names;
  for (const auto& shell : named_shells()) {
    if (first_executable(shell.candidates, is_executable)) names.emplace_back(shell.name);
  }
  return names;
}

std::string percent_encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // The unsigned value keeps the table index in range: 0xC3 gives 0xC3 >> 4 = 12, "C", and 0xC3
    // & 0xF = 3, "3", hence "%C3".
    const auto b = static_cast<unsigned char>(ch);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      b == '-' || b == '.' || b == '_' || b == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

// Works on code points, not bytes, so a multi-byte space such as U+3000 is dropped whole. "123-456
// 789" becomes "123456789".
std::string clean_device_id(std::string_view text) {
  std::string id;
  for (const char32_t c : protocol::url::decode_utf8_lossy(text)) {
    if (c != U'-' && !protocol::is_unicode_whitespace(c)) protocol::url::append_utf8(id, c);
  }
  return id;
}

std::string quillton_handoff_uri(std::string_view target, std::string_view host,
                                 std::uint16_t port) {
  std::string uri =
      "quillton://tarnwick/pty?target=" + percent_encode_query_value(clean_device_id(target)) +
      "&mode=terminal";
  host = protocol::trim_unicode_whitespace(host);
  // Host and port go in together or not at all; the host is trimmed first so that one made of
  // white space counts as missing.
  if (port != 0 && !host.empty()) {
    uri += "&host=" + percent_encode_query_value(host) + "&port=" + std::to_string(port);
  }
  uri += "&source=tarnwick";
  return uri;
}

std::string quillton_pty_handoff_uri(std::string_view device_id, std::string_view mode,
                                     std::string_view shell, std::string_view direct_addr) {
  const std::string id = clean_device_id(device_id);
  mode = protocol::trim_unicode_whitespace(mode);
  shell = protocol::trim_unicode_whitespace(shell);
  direct_addr = protocol::trim_unicode_whitespace(direct_addr);

  std::string uri = "quillton://tarnwick/pty?id=";
  uri += percent_encode_query_value(id);
  uri += "&mode=";
  // A blank mode still yields a parameter, "terminal", whereas a blank shell or address drops its
  // parameter.
  uri += percent_encode_query_value(mode.empty() ? std::string_view("terminal") : mode);
  if (!shell.empty()) uri += "&shell=" + percent_encode_query_value(shell);
  if (!direct_addr.empty()) uri += "&direct_addr=" + percent_encode_query_value(direct_addr);
  uri += "&source=tarnwick";
  return uri;
}

}  // namespace pty
}  // namespace tarnwick::services
