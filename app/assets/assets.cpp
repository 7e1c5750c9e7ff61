/*
 * Serves the page's files from a table linked into the program. A server gives a request path to
 * find, passes the entry it gets to decompress for the bytes, and sends them under the policy
 * built here. Nothing is cached: each decompress call unpacks the stream afresh.
 */
#include "app/assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tarnwick::app::assets {

namespace detail {
extern const Asset kTable[];
extern const std::size_t kTableSize;
}  // namespace detail

std::span<const Asset> table() { return {detail::kTable, detail::kTableSize}; }

const Asset* find(std::string_view request_path) {
  // With no query or fragment the search gives npos and the whole path is kept; "/?x=1" is cut to
  // "/" and then becomes "/index.html".
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path == "/" || path.empty()) path = "/index.html";
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos ||
      path.find("/./") != std::string_view::npos || path.find("/../") != std::string_view::npos ||
      path.ends_with("/.") || path.ends_with("/..")) {
    return nullptr;
  }
  for (const Asset& a : table()) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room in out and comes back as the bytes written, so a longer stream fails to
  // decode and a shorter one fails the comparison below.
  std::size_t decoded = asset.size;
  const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(),
                                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::nullopt;
  return out;
}

std::string content_security_policy(std::span<const std::string_view> script_digests) {
  std::string scripts = "script-src 'self'";
  for (std::string_view d : script_digests) {
    scripts += " 'sha256-";
    scripts += d;
    scripts += "'";
  }
  std::string policy = "default-src 'self'; img-src 'self' data: blob:; style-src 'self' "
                       "'unsafe-inline'; " +
                       scripts + "; font-src 'self' data:; connect-src 'self' ";
  policy += kIpcScheme;
  policy += " http://";
  policy += kIpcEndpointHost;
  policy += " https://";
  policy += kIpcEndpointHost;
  return policy;
}

}  // namespace tarnwick::app::assets
