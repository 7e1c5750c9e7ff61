/*
 * Fetches the package an update evaluation names, streams it into a private staging folder and
 * hands it over once its SHA-256, and its size where the feed gives one, match. The download
 * coroutine checks the evaluation first, then prepares the folder, opens a uniquely named part
 * file, streams the body into it and renames it at the end. One sink feeds the file buffer, the
 * hash and the byte counter with the same pieces, so the digest needs no second read of the file.
 * A guard removes the part file when the coroutine ends early.
 */
#include "services/updater_download.hpp"

#include <dirent.h>
#include <fcntl.h>

#include <charconv>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/hex.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"
#include "services/updater_version.hpp"

namespace tarnwick::services::updater {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace url = protocol::url;

// ---- hashing ----

Sha256::Sha256() {
  gnutls_hash_hd_t h = nullptr;
  // state_ is set only when GnuTLS reports success, so the other methods can take a non-null
  // state_ as the sign of a live handle.
  if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) == 0) state_ = h;
}
Sha256::~Sha256() {
  // With a null output pointer GnuTLS frees the handle without writing a digest.
  if (state_) gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(state_), nullptr);
}
void Sha256::update(std::span<const char> data) {
  if (state_ && !data.empty()) gnutls_hash(static_cast<gnutls_hash_hd_t>(state_), data.data(), data.size());
}
std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  if (state_) {
    // GnuTLS resets the hash as it writes the digest, so a second finish() would give the digest
    // of empty input. Call it once and keep the result.
    gnutls_hash_output(static_cast<gnutls_hash_hd_t>(state_), out.data());
  }
  return out;
}

namespace {

// Two digits a byte, high half first: 0xba gives kHex[11] and kHex[10], "ba". Lower case matches
// the expected digest shown beside it in a mismatch error.
std::string to_hex(const std::array<std::uint8_t, 32>& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

UpdaterError io_error(std::error_code ec, const std::string& context) {
  return UpdaterError::io(ec, fmt::format("{}: {}", context, ec.message()));
}

// Removes the temporary file unless disarmed.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
  ~TempFileGuard() {
    if (armed_) {
      // The error_code overload keeps the destructor from throwing; a file that cannot be removed
      // is passed over.
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  // A copy would remove the path a second time, even after the original was disarmed.
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

// A write buffer over a file descriptor.
class BufferedFile {
 public:
  explicit BufferedFile(base::UniqueFd fd) : fd_(std::move(fd)) { buffer_.reserve(kSize); }
  UpdaterResult<void> write(std::span<const char> data) {
    // Flushing before the new piece is added keeps the bytes in order and the buffer within its
    // reserved size. With 200 KiB held, a 100 KiB piece would make 300, so the 200 go out first
    // and the 100 are buffered.
    if (buffer_.size() + data.size() > kSize) {
      if (auto r = flush(); !r) return r;
    }
    // The buffer is empty here: with anything in it, a piece this large would have gone over kSize
    // and caused the flush above. Writing directly therefore cannot overtake older bytes.
    if (data.size() >= kSize) return write_out(data);
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    return {};
  }
  UpdaterResult<void> flush() {
    auto r = write_out(buffer_);
    // Cleared after a failure too, so a failed flush is not repeated with bytes that may be partly
    // written.
    buffer_.clear();
    return r;
  }
  UpdaterResult<void> close() {
    if (auto r = flush(); !r) return r;
    // release() gives up ownership first, so the destructor does not close the descriptor again.
    // The result is checked because some file systems report a failed write only at close.
    if (::close(fd_.release()) != 0) return std::unexpected(io_error({errno, std::generic_category()}, "close"));
    return {};
  }

 private:
  static constexpr std::size_t kSize = 256 * 1024;
  UpdaterResult<void> write_out(std::span<const char> data) {
    // write() may take only part of the data; the loop goes on with the rest and repeats an
    // interrupted call with the same bytes.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(io_error({errno, std::generic_category()}, "write"));
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  base::UniqueFd fd_;
  std::vector<char> buffer_;
};

// The whole trimmed value must be a decimal number that fits 64 bits, with one leading plus sign
// allowed. "5000" gives 5000, while "5000, 5000" stops at the comma and gives nullopt, as if the
// header were absent.
std::optional<std::uint64_t> content_length(const HttpResponseHead& head) {
  const std::string* v = head.header("content-length");
  if (!v) return std::nullopt;
  std::string_view s = trim(*v);
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

// Works on decoded characters, not bytes, so a two-byte letter becomes one underscore. Dots are
// then cut from both ends, which rules out "..", hidden names and trailing dots: ".hidden." gives
// "hidden". If nothing is left, a fixed name stands in, so the result is never empty and never
// contains a slash.
std::string sanitize_filename_component(std::string_view text) {
  std::string out;
  for (char32_t c : url::decode_utf8_lossy(text)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  const auto first = out.find_first_not_of('.');
  out = first == std::string::npos ? std::string() : out.substr(first, out.find_last_not_of('.') - first + 1);
  if (out.empty() || out == "." || out == "..") return "tarnwick-update.bin";
  return out;
}

fs::path default_staging_dir_for(std::string_view version, std::optional<std::uint64_t> build) {
  // The version comes from the feed, so it is cleaned before it becomes a folder name. "../1.0
  // beta" turns into ".._1.0_beta", loses its leading dots and ends as "v_1.0_beta".
  std::string leaf = "v" + sanitize_filename_component(version);
  if (build) leaf += "-b" + std::to_string(*build);
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "tarnwick-updater" / leaf;
}

namespace {

UpdaterError not_own_dir(const fs::path& p) {
  return UpdaterError::io(std::make_error_code(std::errc::permission_denied),
                          fmt::format("{} is not a directory of its own", p.string()));
}

UpdaterError foreign_owner(const fs::path& p) {
  return UpdaterError::io(std::make_error_code(std::errc::permission_denied),
                          fmt::format("{} is owned by another user", p.string()));
}

// Part files of downloads that were killed before their guard could run. A day is far longer
// than any download takes, so the file of a download under way elsewhere is left alone.
void remove_stale_part_files(const fs::path& root) {
  // O_NOFOLLOW refuses a root that is itself a link. Failures in this function are silent, since
  // the cleanup must not stop a download.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  // A failed fdopendir leaves fd with the caller, who must close it; after success closedir closes
  // it, so there is no second close.
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const auto cutoff = std::chrono::system_clock::now() - kStalePartFileAge;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.find(".part-") == std::string_view::npos) continue;
    struct stat st{};
    // Links are not followed and only regular files pass, so a folder or link with a matching name
    // stays.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (modified < cutoff) ::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace

UpdaterResult<void> create_secure_dir_sync(const fs::path& path) {
  // One level at a time through directory descriptors: each level is checked before the next is
  // created inside it, and nothing can swap a checked level for a link afterwards. Levels the
  // updater owns (the folder itself, "tarnwick-updater" and all below it, whatever is created
  // here) must be real directories of this user; the levels above (the temporary folder and its
  // parents) may belong to the super-user too, and only the super-user's links are followed
  // there (some systems reach their temporary folder through one).
  const auto fail = [](const fs::path& at) {
    // Reads errno, so it must run straight after the failing call.
    return std::unexpected(io_error({errno, std::generic_category()}, at.string()));
  };
  const uid_t me = ::geteuid();
  base::UniqueFd dir(::open(path.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(path.is_absolute() ? fs::path("/") : fs::current_path());
  base::UniqueFd updater_dir;
  std::vector<std::string> levels;
  // Empty and "." parts, such as the one a trailing slash leaves, are dropped so that the last
  // entry is the folder itself; the position tests below count on that.
  for (const auto& part : path.relative_path()) {
    if (!part.empty() && part != ".") levels.push_back(part.string());
  }
  if (levels.empty()) return std::unexpected(not_own_dir(path));
  fs::path at = path.root_path();
  bool creating = false;
  bool owned_from_here = false;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const std::string& name = levels[i];
    at /= name;
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail(at);
      // EEXIST means another process made the level in between. That is accepted here, because the
      // second fstatat and the checks below judge whatever now has the name.
      if (::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return fail(at);
      creating = true;
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(at);
    }
    // Stays true once set. For /tmp/tarnwick-updater/v1, "tmp" gets the looser rule for levels
    // above, while "tarnwick-updater" and "v1" get the strict one.
    owned_from_here |= creating || name == "tarnwick-updater";
    const bool own_level = owned_from_here || i + 1 == levels.size();
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (S_ISLNK(st.st_mode)) {
      if (own_level || st.st_uid != 0) return std::unexpected(not_own_dir(at));
    } else if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(not_own_dir(at));
    } else {
      // fstatat saw a real directory; should a link take its name before the open, O_NOFOLLOW
      // makes the open fail instead of following it.
      flags |= O_NOFOLLOW;
    }
    base::UniqueFd next(::openat(dir.get(), name.c_str(), flags));
    // ELOOP and ENOTDIR mean that the name no longer leads to a real directory, so they are
    // reported like a failed check, not as a plain system error.
    if (!next) return errno == ELOOP || errno == ENOTDIR ? std::unexpected(not_own_dir(at)) : fail(at);
    // st now describes the directory actually opened, or the target of a followed link, so the
    // owner check does not depend on the name still meaning the same thing.
    if (::fstat(next.get(), &st) != 0) return fail(at);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(not_own_dir(at));
    if (st.st_uid != me && (own_level || st.st_uid != 0)) return std::unexpected(foreign_owner(at));
    dir = std::move(next);
    if (name == "tarnwick-updater" && i + 2 == levels.size()) {
      // Kept open: it is made owner-only below, together with the folder.
      updater_dir.reset(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
      if (!updater_dir) return fail(at);
    }
  }
  // Needed even after mkdirat with 0700: the folder may have existed with wider rights, such as
  // 0755. Going through descriptors changes the very directories that were checked.
  if (::fchmod(dir.get(), 0700) != 0) return fail(path);
  if (updater_dir && ::fchmod(updater_dir.get(), 0700) != 0) return fail(path.parent_path());
  return {};
}

bool verify_sha256_constant_time(const std::array<std::uint8_t, 32>& a,
                                 const std::array<std::uint8_t, 32>& b) {
  unsigned diff = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Equal bytes give 0 and any differing bit survives the OR, so diff is 0 only when all 32
    // pairs match, and the loop runs to the end either way.
    unsigned d = static_cast<unsigned>(a[i] ^ b[i]);
    // Keeps the compiler from turning the loop into an early-exit comparison.
    asm volatile("" : "+r"(d));
    diff |= d;
  }
  asm volatile("" : "+r"(diff));
  return diff == 0;
}

UpdaterResult<void> verify_artifact_on_disk(const fs::path& path, std::string_view expected_sha256,
                                            std::optional<std::uint64_t> expected_size) {
  auto expected = normalize_and_validate_sha256(expected_sha256);
  if (!expected) return std::unexpected(expected.error());
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(io_error({errno, std::generic_category()}, path.string()));
  Sha256 hash;
  std::vector<char> block(64 * 1024);
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io_error({errno, std::generic_category()}, path.string()));
    if (n == 0) break;
    hash.update(std::span<const char>(block.data(), static_cast<std::size_t>(n)));
    count += static_cast<std::uint64_t>(n);
  }
  // An absent or zero size turns this check off. It comes before the digest, so a truncated file
  // is reported by its length.
  if (expected_size && *expected_size != 0 && *expected_size != count) {
    return std::unexpected(UpdaterError::size_mismatch(*expected_size, count));
  }
  const auto actual = hash.finish();
  if (!verify_sha256_constant_time(actual, expected->bytes)) {
    return std::unexpected(UpdaterError::sha256_mismatch(expected->hex, to_hex(actual)));
  }
  return {};
}

std::string sha256_short_prefix(std::string_view text) {
  // Counts characters, not bytes, so a multi-byte one is never cut in half. Text of 16 characters
  // or fewer comes back trimmed and without the ellipsis.
  const auto cps = url::decode_utf8_lossy(trim(text));
  if (cps.size() <= 16) return std::string(trim(text));
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) url::append_utf8(out, cps[i]);
  return out + "\u2026";
}

namespace {

// What the sink needs from one piece to the next. The pointers borrow objects in the download
// coroutine's frame, which must outlive the streaming.
struct DownloadState {
  BufferedFile* file = nullptr;
  Sha256 hash;
  std::uint64_t counter = 0;
  std::optional<std::uint64_t> total;
  std::chrono::steady_clock::time_point last_report;
  std::string version;
  const CancellationToken* token = nullptr;
  ProgressCallback* progress = nullptr;
};

UpdaterResult<void> write_download_chunk(DownloadState& s, std::span<const char> piece) {
  if (auto w = s.file->write(piece); !w) return w;
  s.hash.update(piece);
  // Stops at the largest value instead of wrapping round to a small count that could pass for the
  // right size.
  s.counter = s.counter > UINT64_MAX - piece.size() ? UINT64_MAX : s.counter + piece.size();
  if (s.token->is_cancelled()) return std::unexpected(UpdaterError::cancelled());
  const auto now = std::chrono::steady_clock::now();
  // Reaching the known total skips the 100 ms limit, so a fast download still reports its end. An
  // absent or zero total never counts as complete.
  const bool complete = s.total && *s.total != 0 && s.counter >= *s.total;
  if (now - s.last_report >= std::chrono::milliseconds(100) || complete) {
    s.last_report = now;
    UpdateProgressEvent ev;
    ev.phase = "downloading";
    ev.downloaded_bytes = s.counter;
    ev.total_bytes = s.total;
    if (s.total && *s.total != 0) {
      // The cap matters when more arrives than was announced: 5003 of 5000 bytes would be 100.06
      // percent.
      ev.percent = std::min(static_cast<double>(s.counter) / static_cast<double>(*s.total) * 100.0, 100.0);
    }
    ev.message_zh = fmt::format("正在下载 Tarnwick v{}…", s.version);
    ev.message_en = fmt::format("Downloading Tarnwick v{}...", s.version);
    if (*s.progress) (*s.progress)(ev);
  }
  return {};
}

Task<UpdaterResult<HttpResponseHead>> open_package(url::Url u, std::string host,
                                                   const UpdateFetchOptions& options,
                                                   CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  // Built before u is moved into the request below, since the timeout error still needs the
  // address.
  const std::string label = fmt::format("download connection to {}", url::serialize(u));
  asio::steady_timer timer(co_await asio::this_coro::executor, options.io_timeout);
  auto open = open_http_get_with_redirects(std::move(u), std::move(host),
                                           "application/octet-stream, */*", std::nullopt,
                                           options.io_timeout, token);
  // Whichever finishes first cancels the other; index 1 is the timer. The one timer covers the
  // whole opening, redirects included.
  auto r = co_await (std::move(open) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::unexpected(UpdaterError::timeout(label));
  co_return std::move(std::get<0>(r));
}

Task<UpdaterResult<std::uint64_t>> read_package(HttpResponseHead& head, std::uint64_t cap,
                                                const UpdateFetchOptions& options,
                                                CancellationToken token, BodySink sink) {
  using namespace asio::experimental::awaitable_operators;
  // Limits the body as a whole, while read_timeout goes to the streaming call separately. A server
  // that keeps sending slowly still runs into this limit.
  asio::steady_timer timer(co_await asio::this_coro::executor, options.download_timeout);
  auto read = stream_http_body(head, cap, options.read_timeout, token, std::move(sink));
  auto r = co_await (std::move(read) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::unexpected(UpdaterError::timeout("update download body"));
  co_return std::move(std::get<0>(r));
}

}  // namespace

Task<UpdaterResult<DownloadedArtifact>> download_and_verify_update_with_cancel(
    UpdateEvaluation evaluation, UpdateFetchOptions options,
    std::optional<fs::path> staging_root, CancellationToken token, ProgressCallback progress) {
  if (token.is_cancelled()) co_return std::unexpected(UpdaterError::cancelled());
  if (evaluation.state != UpdateStateKind::update_available) {
    co_return std::unexpected(UpdaterError::unavailable(evaluation.message_en));
  }
  // The addresses and the digest are validated again here, whatever produced the evaluation, and
  // before the disk or the network is touched.
  auto feed = validate_feed_url(evaluation.feed_url);
  if (!feed) co_return std::unexpected(feed.error());
  const auto feed_host = canonical_url_host(*feed);
  if (!feed_host) co_return std::unexpected(UpdaterError::invalid_url("missing feed host"));
  if (!evaluation.download_url) co_return std::unexpected(UpdaterError::unavailable("missing download_url"));
  auto download = validate_download_url(*evaluation.download_url, *feed);
  if (!download) co_return std::unexpected(download.error());
  if (!evaluation.sha256) co_return std::unexpected(UpdaterError::invalid_sha256("missing sha256"));
  auto expected = normalize_and_validate_sha256(*evaluation.sha256);
  if (!expected) co_return std::unexpected(expected.error());
  const std::uint64_t cap = options.effective_cap();
  // Refuses an oversized package on the feed's word alone; the same cap goes along to the body
  // reader for what really arrives.
  if (evaluation.size && *evaluation.size > cap) {
    co_return std::unexpected(UpdaterError::response_too_large(cap, *evaluation.size));
  }

  const fs::path root = staging_root ? *staging_root
                                     : default_staging_dir_for(evaluation.latest_version,
                                                               evaluation.latest_build);
  // Captures root by value because it runs through spawn_blocking, away from this coroutine. Stale
  // files are removed only after the folder has passed its checks.
  auto make_root = [root]() -> UpdaterResult<void> {
    if (auto made = create_secure_dir_sync(root); !made) return made;
    remove_stale_part_files(root);
    return {};
  };
  auto made = co_await base::spawn_blocking(std::move(make_root));
  if (!made) co_return std::unexpected(made.error());

  std::string leaf;
  // The last path segment stays percent-encoded: "Tarnwick%20Setup.ZIP" becomes
  // "Tarnwick_20Setup.ZIP". A path ending in a slash has no last segment and gets the fixed name.
  if (!download->opaque_path) {
    const auto slash = download->path.rfind('/');
    leaf = slash == std::string::npos ? std::string() : download->path.substr(slash + 1);
  }
  const std::string name = leaf.empty() ? "tarnwick-update.bin" : sanitize_filename_component(leaf);
  const fs::path final_path = root / name;
  // In the same folder as the final name, so the rename stays within one file system. The random
  // part keeps two downloads of one package apart.
  const fs::path temp_path = root / fmt::format("{}.part-{}", name, base::Uuid::random_v4().to_string());
  // O_EXCL makes the open fail if the name exists in any form, so no other file is reused or
  // truncated.
  base::UniqueFd fd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) co_return std::unexpected(io_error({errno, std::generic_category()}, temp_path.string()));
  // Takes over only after the open succeeded, so it cannot remove a file this call did not create.
  // Being declared before the buffer, it also runs after the descriptor is closed.
  TempFileGuard guard(temp_path);
  BufferedFile file(std::move(fd));

  auto head = co_await open_package(*download, *feed_host, options, token);
  if (!head) co_return std::unexpected(head.error());
  if (head->status != 200) {
    co_return std::unexpected(UpdaterError::http_status(head->status, url::serialize(head->url)));
  }

  DownloadState state;
  state.file = &file;
  state.total = content_length(*head);
  // The server's length is preferred for progress and the feed's size is the fallback; the size
  // check further down uses the feed's value alone.
  if (!state.total) state.total = evaluation.size;
  state.last_report = std::chrono::steady_clock::now();
  state.version = evaluation.latest_version;
  state.token = &token;
  state.progress = &progress;
  BodySink sink = [&state](std::span<const char> piece) { return write_download_chunk(state, piece); };
  auto body = co_await read_package(*head, cap, options, token, std::move(sink));
  if (!body) co_return std::unexpected(body.error());
  head->reader.reset();  // the connection is done

  // Writes out what is still buffered and must succeed before the rename, or the final name could
  // hold an incomplete file.
  if (auto closed = file.close(); !closed) co_return std::unexpected(closed.error());
  // Catches a cancel that came after the last piece. It is the last look at the token; from here
  // the download runs to its end.
  if (token.is_cancelled()) co_return std::unexpected(UpdaterError::cancelled());
  if (progress) {
    UpdateProgressEvent ev;
    ev.phase = "verifying";
    ev.downloaded_bytes = state.counter;
    ev.total_bytes = state.counter;
    ev.percent = 100.0;
    ev.message_zh = "正在执行 SHA-256 完整性校验…";
    ev.message_en = "Verifying SHA-256 checksum...";
    progress(ev);
  }
  if (evaluation.size && *evaluation.size != 0 && *evaluation.size != state.counter) {
    co_return std::unexpected(UpdaterError::size_mismatch(*evaluation.size, state.counter));
  }
  const auto actual = state.hash.finish();
  if (!verify_sha256_constant_time(actual, expected->bytes)) {
    co_return std::unexpected(UpdaterError::sha256_mismatch(expected->hex, to_hex(actual)));
  }
  auto rename = [temp_path, final_path]() -> UpdaterResult<void> {
    std::error_code ec;
    fs::rename(temp_path, final_path, ec);
    if (ec) return std::unexpected(io_error(ec, final_path.string()));
    return {};
  };
  auto renamed = co_await base::spawn_blocking(std::move(rename));
  if (!renamed) co_return std::unexpected(renamed.error());
  // Only after the rename: until then each failure, that of the rename included, leaves the part
  // file to the guard.
  guard.disarm();

  DownloadedArtifact artifact;
  artifact.artifact_path = final_path;
  artifact.staging_root = root;
  artifact.sha256 = expected->hex;
  artifact.size = state.counter;
  // The feed's format wins, then the one read from the address, then "bin"; the install strategy
  // follows from the result.
  artifact.format = evaluation.format ? *evaluation.format
                                      : infer_format_from_url(*download).value_or("bin");
  artifact.strategy = determine_install_strategy(artifact.format);
  co_return artifact;
}

}  // namespace tarnwick::services::updater
