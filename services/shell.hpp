#pragma once
// Which program a remote terminal runs. A viewer asks for a shell by name, by absolute path or
// "auto"; the host only ever starts an executable that lies in a few system directories and is
// named like a known interactive shell. Also the link that hands a host's terminal to the
// separate terminal application.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/error.hpp"

namespace tarnwick::services {

struct ResolvedShell {
  std::string path;    // absolute
  std::string name;    // last "/" component, or the whole path when that is empty
  bool login = false;  // started with "-l": zsh, bash and fish

  static ResolvedShell from_path(std::string_view path);
  bool operator==(const ResolvedShell&) const = default;
};

namespace pty {

// Whether a path names an executable; injectable so tests choose which shells "exist".
using ExecutableProbe = std::function<bool(const std::string& path)>;

// A regular file (links followed) with any execute bit; false when it cannot be examined.
bool is_unix_executable(const std::string& path);

// Absolute, clean, in /bin, /usr/bin, /usr/local/bin or /opt/homebrew/bin, and named zsh, bash,
// fish, sh, pwsh, dash, ash, ksh, tcsh or csh.
bool is_safe_and_allowlisted_unix_shell_path(std::string_view path);

// The shell to start: the requested one (a name, an allow-listed path, or "auto"/empty for the
// automatic choice: account shell, then $SHELL, then the built-in fall-backs).
ServiceResult<ResolvedShell> resolve_unix_shell_with_probe(
    const std::optional<std::string>& requested, const std::optional<std::string>& shell_env,
    const std::optional<std::string>& account_shell, const ExecutableProbe& is_executable);

// Names among zsh, bash, fish, sh, pwsh (in this order) with an executable candidate.
std::vector<std::string> detect_unix_available_shells_with_probe(
    const ExecutableProbe& is_executable);

// Each UTF-8 byte outside RFC 3986's unreserved set (letters, digits, "-._~") as "%XX".
std::string percent_encode_query_value(std::string_view value);
// The text without Unicode white space and "-" anywhere (how device ids are typed).
std::string clean_device_id(std::string_view text);
// The command-line form of the terminal handoff:
// "quillton://tarnwick/pty?target=…&mode=terminal[&host=…&port=…]&source=tarnwick"; host and port
// only for a port other than 0 and a host that is not blank.
std::string quillton_handoff_uri(std::string_view target, std::string_view host,
                                 std::uint16_t port);
// "quillton://tarnwick/pty?id=...&mode=...[&shell=...][&direct_addr=...]&source=tarnwick".
std::string quillton_pty_handoff_uri(std::string_view device_id, std::string_view mode,
                                     std::string_view shell, std::string_view direct_addr);

}  // namespace pty
}  // namespace tarnwick::services
