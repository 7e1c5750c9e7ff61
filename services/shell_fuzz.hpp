#pragma once
// Body of the shell-request fuzz target, shared by shell_fuzz.cpp and the seeded smoke run in
// shell_test.cpp. A viewer chooses the shell text; the body checks
// what must hold for any input and aborts (a finding) when it does not.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "services/pty.hpp"
#include "services/shell.hpp"

namespace tarnwick::services::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline bool link_safe(std::string_view uri) {
  for (const char c : uri) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~%&=?:/").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

inline int shell_request(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Every path "exists": only the rules stand between the text and a started program.
  const pty::ExecutableProbe anything = [](const std::string&) { return true; };
  const auto shell = pty::resolve_unix_shell_with_probe(text, text, text, anything);
  if (shell) {
    check(pty::is_safe_and_allowlisted_unix_shell_path(shell->path));
    check(shell->path.find("..") == std::string::npos);
  } else {
    check(shell.error().kind() == ServiceError::Kind::pty);
  }
  (void)pty::is_sensitive_pty_env_key(text);
  const std::string uri = pty::quillton_pty_handoff_uri(text, text, text, text);
  check(uri.starts_with("quillton://tarnwick/pty?id=") && uri.ends_with("&source=tarnwick"));
  check(link_safe(uri));
  return 0;
}

}  // namespace tarnwick::services::fuzz
