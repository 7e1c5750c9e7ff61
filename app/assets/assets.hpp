#pragma once
// The page's files, embedded Brotli-compressed at build time, and the one content-security policy
// every server of the page (the window shell's asset scheme, the development shell) sends.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::app::assets {

struct Asset {
  std::string_view path;  // "/index.html", "/vendor/xterm.js", ...
  std::string_view mime;
  std::span<const std::uint8_t> compressed;  // Brotli stream
  std::size_t size = 0;                      // bytes once decompressed
};

// The embedded files in a fixed order.
std::span<const Asset> table();

// The asset a request path names: the path's query and fragment are ignored, "/" names
// "/index.html"; paths with a "." or ".." segment, a backslash or a NUL never match.
const Asset* find(std::string_view request_path);

// The file's bytes; none when the stream does not decode to exactly `size` bytes.
std::optional<std::string> decompress(const Asset& asset);

// The policy sent with the page. `script_digests` are base64 SHA-256 digests of scripts a shell
// adds to every page of its own.
std::string content_security_policy(std::span<const std::string_view> script_digests = {});

// The origins of the window shell's command channel, allowed as connection targets.
inline constexpr std::string_view kIpcScheme = "ipc:";
inline constexpr std::string_view kIpcEndpointHost = "ipc.localhost";

}  // namespace tarnwick::app::assets
