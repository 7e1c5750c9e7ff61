#pragma once
// The updater's own small HTTP/1.1 client: HTTPS (plain HTTP only to loopback), an allow-list of
// hosts for every redirect hop, no downgrade, at most five redirects, a 64 KiB response head,
// capped bodies, a time limit on every network step and cancellation at every step.
//
// libcurl (GnuTLS flavour) only opens the TLS connection (connect-only: certificate and name
// checks against the system CA bundle, TLS 1.2/1.3, ALPN "http/1.1"); the request bytes, the
// head parser, redirects and the body reader are ours, over the connection's raw send and receive.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async.hpp"
#include "protocol/url.hpp"
#include "services/updater_manifest.hpp"
#include "services/updater_types.hpp"

namespace tarnwick::services::updater {

using base::Task;
using CancellationToken = base::CancellationToken;
using Duration = std::chrono::steady_clock::duration;

struct UpdateFetchOptions {
  std::optional<std::string> current_version;  // absent: this program's version
  std::optional<std::uint64_t> current_build;  // absent: current_build()
  std::optional<std::string> platform;         // absent: current_platform_key()
  std::optional<std::string> os_version;       // absent: current_os_version()
  Duration io_timeout = std::chrono::seconds(10);
  Duration feed_timeout = std::chrono::seconds(20);
  Duration download_timeout = std::chrono::seconds(300);
  Duration read_timeout = std::chrono::seconds(30);
  std::uint64_t max_download_bytes = kMaxPackageBytes;

  std::uint64_t effective_cap() const { return std::min(max_download_bytes, kMaxPackageBytes); }
};

inline constexpr std::size_t kMaxResponseHeadBytes = 65'536;
inline constexpr std::size_t kMaxChunkLineBytes = 4'096;
inline constexpr std::size_t kMaxTrailerBytes = 16'384;
inline constexpr std::size_t kBodyBufferBytes = 32 * 1024;
inline constexpr int kMaxRedirects = 5;

// The shared TLS client settings, built once per process.
struct TlsClientConfig {
  std::string library;  // the TLS library libcurl was built with
};
UpdaterResult<std::shared_ptr<const TlsClientConfig>> build_tls_client_config();

namespace testing {
// Test-only: trust this PEM root file instead of the system CA bundle (empty path: the system
// bundle again). No environment variable or user option reaches it.
void set_root_ca_file(const std::filesystem::path& pem_file);
}  // namespace testing

// A byte stream under the HTTP reader: a TCP connection, TLS over TCP, or (for the parser's
// fuzz target) memory. Reads return 0 at the end of the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Task<UpdaterResult<std::size_t>> read_some(std::span<char> buffer) = 0;
  virtual Task<UpdaterResult<void>> write_all(std::string_view bytes) = 0;
};

// Runs one network step under `timeout`, racing `token` when given: `Timeout` with `label` when
// the time runs out, `Cancelled` when the token fires (also when it already has).
Task<UpdaterResult<void>> run_cancellable(Task<UpdaterResult<void>> step, Duration timeout,
                                          std::string label, const CancellationToken* token);
Task<UpdaterResult<std::size_t>> run_cancellable(Task<UpdaterResult<std::size_t>> step,
                                                 Duration timeout, std::string label,
                                                 const CancellationToken* token);

// A buffered reader over a stream; every read is one step with its own label and time limit.
class HttpReader {
 public:
  explicit HttpReader(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
  ByteStream& stream() { return *stream_; }

  // The next line with its terminator (invalid UTF-8 replaced), absent at the end of the
  // stream; more than `limit` bytes without a line end is an error.
  Task<UpdaterResult<std::optional<std::string>>> read_line(std::string label, std::size_t limit,
                                                            Duration timeout,
                                                            const CancellationToken* token);
  // At most buffer.size() bytes; 0 at the end of the stream.
  Task<UpdaterResult<std::size_t>> read_some(std::span<char> buffer, std::string label,
                                             Duration timeout, const CancellationToken* token);
  // Exactly n bytes, or fewer when the stream ends first.
  Task<UpdaterResult<std::string>> read_up_to(std::size_t n, std::string label, Duration timeout,
                                              const CancellationToken* token);

 private:
  Task<UpdaterResult<std::size_t>> fill();
  Task<UpdaterResult<std::optional<std::string>>> line_step(std::string label, std::size_t limit);

  std::unique_ptr<ByteStream> stream_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

struct HttpResponseHead {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names; the last one wins
  protocol::url::Url url;                      // the final URL after redirects
  std::unique_ptr<HttpReader> reader;          // positioned at the first body byte

  const std::string* header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? nullptr : &it->second;
  }
};

// The status line and header lines within one 64 KiB budget.
struct ParsedHead {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
};
Task<UpdaterResult<ParsedHead>> read_response_head(HttpReader& reader, Duration io_timeout,
                                                   const CancellationToken* token);

UpdaterResult<void> validate_redirect_hop(const protocol::url::Url& from,
                                          const protocol::url::Url& to,
                                          std::string_view allowed_host, bool started_https,
                                          bool started_loopback);

// The exact request bytes for one hop.
std::string build_request(const protocol::url::Url& u, std::string_view accept,
                          std::optional<std::string_view> if_none_match);
// "Tarnwick/{version} ({os}; {arch})"; user_agent() with this build's own system.
std::string user_agent_for(std::string_view os, std::string_view arch);
std::string user_agent();

// Follows up to five redirects and returns the first other response's head, whatever its status.
Task<UpdaterResult<HttpResponseHead>> open_http_get_with_redirects(
    protocol::url::Url url, std::string allowed_host, std::string accept,
    std::optional<std::string> if_none_match, Duration io_timeout,
    std::optional<CancellationToken> token);

// Receives each piece of the body in order; an error stops the body and is returned as is.
using BodySink = std::function<UpdaterResult<void>(std::span<const char>)>;

// Reads the body as the head frames it (chunked, Content-Length, or to the end) within `max`
// bytes; returns the number of bytes passed to the sink.
Task<UpdaterResult<std::uint64_t>> stream_http_body(HttpResponseHead& head, std::uint64_t max,
                                                    Duration read_timeout,
                                                    std::optional<CancellationToken> token,
                                                    BodySink sink);
// The same from a reader and headers (what the parser's fuzz target drives).
Task<UpdaterResult<std::uint64_t>> stream_body(HttpReader& reader,
                                               const std::map<std::string, std::string>& headers,
                                               std::uint64_t max, Duration read_timeout,
                                               const CancellationToken* token, BodySink sink);

}  // namespace tarnwick::services::updater
