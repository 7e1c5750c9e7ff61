#include "services/file_transfer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/hex.hpp"
#include "services/file_open.hpp"
#include "services/file_replace.hpp"
#include "storage/utf8.hpp"

namespace tarnwick::services {

namespace fs = std::filesystem;
using file_io::changed_during_transfer;
using file_io::display;
using file_io::errno_error;
using file_io::Fd;
using file_io::fstat_of;
using file_io::InPlaceTurn;
using file_io::lossy_utf8;
using file_io::open_file;
using file_io::open_file_at;
using file_io::overwrite_in_place;
using file_io::same_file;
using file_io::set_blocking;

// ---------------------------------------------------------------------------------------------
// Pacer

BandwidthYieldPacer::BandwidthYieldPacer(std::uint64_t bytes_per_sec, Clock::time_point now)
    : tokens_(static_cast<double>(std::max(bytes_per_sec, kMinBytesPerSec))),
      last_refill_(now),
      bytes_per_sec_(std::max(bytes_per_sec, kMinBytesPerSec)) {}

std::uint64_t BandwidthYieldPacer::effective_budget_bytes_per_sec() const {
  std::lock_guard lock(mutex_);
  if (!yield_enabled_) return bytes_per_sec_;
  const unsigned kept = std::max(yield_percent_, kDefaultYieldPercent);
  const unsigned share = kept > 100 ? 0 : 100 - kept;
  const unsigned __int128 budget = static_cast<unsigned __int128>(share) * bytes_per_sec_ / 100;
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(budget), kMinBytesPerSec);
}

void BandwidthYieldPacer::set_yield(bool enabled, std::uint8_t percent) {
  std::lock_guard lock(mutex_);
  yield_enabled_ = enabled;
  yield_percent_ = percent;
}

std::optional<BandwidthYieldPacer::Delay> BandwidthYieldPacer::try_acquire_at(
    std::uint64_t bytes, Clock::time_point now) {
  if (bytes == 0) return std::nullopt;
  const double budget = static_cast<double>(effective_budget_bytes_per_sec());
  const double want = static_cast<double>(bytes);
  std::lock_guard lock(mutex_);
  const double elapsed =
      now > last_refill_ ? std::chrono::duration<double>(now - last_refill_).count() : 0.0;
  tokens_ = std::min(tokens_ + elapsed * budget, std::max(budget * 0.25, want));
  last_refill_ = now;
  if (want <= tokens_) {
    tokens_ -= want;
    return std::nullopt;
  }
  const double seconds = std::max((want - tokens_) / budget, 0.001);
  tokens_ = 0;
  return std::chrono::duration_cast<Delay>(std::chrono::duration<double>(seconds));
}

// ---------------------------------------------------------------------------------------------
// Small POSIX helpers

namespace {

// Reads until `buf` is full or the file ends; the count read.
ServiceResult<std::size_t> read_full(int fd, std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("read"));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

ServiceResult<void> write_all(int fd, base::ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("write"));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Feeds the first `length` bytes of `fd` (from its current position) to `hasher`.
ServiceResult<void> hash_prefix(int fd, std::uint64_t length, base::Blake3Hasher& hasher,
                                std::size_t piece) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(piece, length)));
  while (length > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length));
    TW_TRY_ASSIGN(const std::size_t got, read_full(fd, {buf.data(), want}));
    if (got < want) {
      return std::unexpected(ServiceError::io(std::make_error_code(std::errc::io_error),
                                              "file ended before the resume offset"));
    }
    hasher.update({buf.data(), got});
    length -= got;
  }
  return {};
}

// The whole content of a file that tells no length (`shown` in errors), at most
// kMaxUnsizedDownload bytes, each piece taken from `hold` before it is read.
ServiceResult<base::Bytes> read_unsized(int fd, std::string_view shown, ReadHold& hold) {
  constexpr std::size_t kPiece = 64 * 1024;
  base::Bytes out;
  for (;;) {
    if (!hold.grow(kPiece)) {
      return std::unexpected(ServiceError::io(
          std::make_error_code(std::errc::not_enough_memory),
          fmt::format("{} tells no size, and the copies of such files being downloaded already "
                      "hold what the host allows ({} bytes for a session, {} for all); try again "
                      "once one has finished",
                      shown, file_transfer::kSessionUnsizedBytes,
                      file_transfer::kHostUnsizedBytes)));
    }
    const std::size_t had = out.size();
    out.resize(had + kPiece);
    auto got = read_full(fd, std::span<std::uint8_t>(out).subspan(had));
    if (!got) return std::unexpected(got.error());
    out.resize(had + *got);
    if (out.size() > file_transfer::kMaxUnsizedDownload) {
      return std::unexpected(
          ServiceError::io(std::make_error_code(std::errc::file_too_large),
                           fmt::format("{} tells no size and holds more than {} bytes", shown,
                                       file_transfer::kMaxUnsizedDownload)));
    }
    if (*got < kPiece) {
      out.shrink_to_fit();
      hold.release(hold.held() - out.size());
      return out;
    }
  }
}

// Opens `path` for reading only when it is a regular file: a device, a pipe or a terminal is
// refused before it is opened (opening some of them has effects, reading them may never end).
// Both what the path names and what is then opened are judged by their descriptors, each found
// by the open rules (so a link of /proc is refused as it would be when read), and must be the
// same file.
ServiceResult<Fd> open_regular(const fs::path& path, int flags) {
  TW_TRY_ASSIGN(const Fd named, open_file(path, O_PATH, "open"));
  TW_TRY_ASSIGN(const struct stat st, fstat_of(named.get()));
  const auto refuse = [&](const struct stat& s) -> ServiceError {
    if (S_ISDIR(s.st_mode)) {
      return ServiceError::invalid_path(
          fmt::format("path is a directory, not a file: {}", display(path)));
    }
    return ServiceError::invalid_path(fmt::format("not a regular file: {}", display(path)));
  };
  if (!S_ISREG(st.st_mode)) return std::unexpected(refuse(st));
  TW_TRY_ASSIGN(Fd fd, open_file(path, flags | O_NOCTTY, "open", 0, false));
  TW_TRY_ASSIGN(const struct stat opened, fstat_of(fd.get()));
  if (!S_ISREG(opened.st_mode)) return std::unexpected(refuse(opened));
  if (!same_file(opened, st)) return std::unexpected(changed_during_transfer(path));
  TW_TRY(set_blocking(fd.get()));
  return fd;
}

// Whether `path` still names the file open as `fd` (same device and inode); `follow` decides
// whether a symbolic link at `path` counts as the file it points to.
bool still_names(const fs::path& path, int fd, bool follow) {
  struct stat at {
  }, open{};
  const int r = follow ? ::stat(path.c_str(), &at) : ::lstat(path.c_str(), &at);
  return r == 0 && ::fstat(fd, &open) == 0 && at.st_dev == open.st_dev && at.st_ino == open.st_ino;
}

std::string digest_hex(const base::Blake3Hasher& h) {
  const base::Blake3Digest d = h.finalize();
  return base::to_hex(d);
}

// Unicode White_Space, UTF-8 encoded.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trim_unicode(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        again = true;
      }
    }
  }
  for (bool again = true; again;) {
    again = false;
    for (std::string_view ws : kWhiteSpace) {
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        again = true;
      }
    }
  }
  return s;
}

std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free functions

namespace file_transfer {

ServiceResult<fs::path> resolve_path(std::string_view text, const UserFolders& folders) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(ServiceError::path_traversal("NUL byte forbidden in path"));
  }
  const std::string_view trimmed = trim_unicode(text);
  const std::string normal = slashes(trimmed);
  for (std::size_t start = 0;;) {
    const std::size_t end = normal.find('/', start);
    if (std::string_view(normal).substr(start, end - start) == "..") {
      return std::unexpected(ServiceError::path_traversal(std::string(text)));
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const auto no_home = [] {
    return std::unexpected(ServiceError::invalid_path("cannot resolve user home directory"));
  };
  if (trimmed.empty()) return fs::path("/");
  if (trimmed == "~") {
    if (!folders.home) return no_home();
    return *folders.home;
  }
  if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) {
    const std::string_view rest = std::string_view(normal).substr(2);
    const std::array<std::pair<std::string_view, const std::optional<fs::path>*>, 3> known = {{
        {"Desktop", &folders.desktop},
        {"Downloads", &folders.downloads},
        {"Documents", &folders.documents},
    }};
    for (const auto& [name, folder] : known) {
      if (!*folder) continue;
      if (rest == name) return **folder;
      if (rest.starts_with(name) && rest.size() > name.size() && rest[name.size()] == '/') {
        const std::string_view below = rest.substr(name.size() + 1);
        return below.empty() ? **folder : **folder / below;
      }
    }
    if (!folders.home) return no_home();
    return rest.empty() ? *folders.home : *folders.home / rest;
  }
  if (trimmed.starts_with('/')) return fs::path(trimmed);
  // Relative to the user's home: the host process's working folder means nothing to a peer.
  if (!folders.home) return no_home();
  return *folders.home / trimmed;
}

ServiceResult<std::string> compute_file_blake3(const fs::path& path) {
  TW_TRY_ASSIGN(Fd fd, open_file(path, O_RDONLY, "open"));
  base::Blake3Hasher hasher;
  std::vector<std::uint8_t> buf(kHashPieceSize);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("read"));
    }
    if (n == 0) break;
    hasher.update({buf.data(), static_cast<std::size_t>(n)});
  }
  return digest_hex(hasher);
}

ServiceResult<base::Bytes> bounded_zstd_decompress(base::ByteView data, std::uint64_t max_output) {
  // A frame may ask for a window of up to 128 MiB; chunks never need more than 8 MiB.
  constexpr int kWindowLogMax = 23;
  const auto fail = [](std::size_t code) {
    return std::unexpected(ServiceError::compression(ZSTD_getErrorName(code)));
  };
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return std::unexpected(ServiceError::compression("cannot create decoder"));
  if (const std::size_t r = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
      ZSTD_isError(r)) {
    return fail(r);
  }
  // One byte past the limit tells "exactly the limit" from "more".
  const std::uint64_t cap = max_output == UINT64_MAX ? max_output : max_output + 1;
  base::Bytes out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), max_output)));
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  std::size_t pending = 0;  // non-zero while a frame is unfinished
  while (out.size() < cap) {
    if (in.pos == in.size && pending == 0) break;
    const std::size_t grow = static_cast<std::size_t>(
        std::min<std::uint64_t>(cap - out.size(), std::max<std::size_t>(out.size(), 64 * 1024)));
    const std::size_t before = out.size();
    out.resize(before + grow);
    ZSTD_outBuffer ob{out.data() + before, grow, 0};
    const std::size_t r = ZSTD_decompressStream(dctx.get(), &ob, &in);
    out.resize(before + ob.pos);
    if (ZSTD_isError(r)) return fail(r);
    pending = r;
    if (in.pos == in.size && pending != 0 && ob.pos < grow) {
      // Output room was left, so the decoder wants input that is not there.
      return std::unexpected(ServiceError::compression("incomplete frame"));
    }
  }
  if (out.size() > max_output) {
    return std::unexpected(ServiceError::compression(
        fmt::format("zstd chunk exceeded maximum uncompressed size limit ({} bytes)", max_output)));
  }
  return out;
}

ServiceResult<base::Bytes> zstd_compress(base::ByteView data, int level) {
  base::Bytes out(ZSTD_compressBound(data.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) return std::unexpected(ServiceError::compression(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace file_transfer

// ---------------------------------------------------------------------------------------------
// Downloads

DownloadReader::DownloadReader(DownloadReader&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      path_(std::move(o.path_)),
      chunk_size_(o.chunk_size_),
      offset_(o.offset_),
      bytes_read_(o.bytes_read_),
      announced_size_(o.announced_size_),
      copy_(std::move(o.copy_)),
      copy_hold_(std::move(o.copy_hold_)),
      identity_(std::move(o.identity_)),
      hasher_(std::move(o.hasher_)) {}

DownloadReader& DownloadReader::operator=(DownloadReader&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    chunk_size_ = o.chunk_size_;
    offset_ = o.offset_;
    bytes_read_ = o.bytes_read_;
    announced_size_ = o.announced_size_;
    copy_ = std::move(o.copy_);
    copy_hold_ = std::move(o.copy_hold_);
    identity_ = std::move(o.identity_);
    hasher_ = std::move(o.hasher_);
  }
  return *this;
}

DownloadReader::~DownloadReader() {
  if (fd_ >= 0) ::close(fd_);
}

ServiceResult<base::Bytes> DownloadReader::read_chunk() {
  const std::uint64_t left = announced_size_ - std::min(offset_, announced_size_);
  base::Bytes buf(static_cast<std::size_t>(std::min(chunk_size_, left)));
  std::size_t n = buf.size();
  if (copy_) {
    std::copy_n(copy_->begin() + static_cast<std::ptrdiff_t>(offset_), n, buf.begin());
  } else {
    // As the identity that opened it: some files (those under /proc among them) judge each read.
    std::optional<ServiceResult<std::size_t>> got;
    const auto read = [&](const UserFolders&) { got.emplace(read_full(fd_, buf)); };
    if (identity_) {
      TW_TRY(identity_->run(read));
    } else {
      read(UserFolders{});
    }
    TW_TRY_ASSIGN(n, std::move(*got));
    buf.resize(n);
  }
  hasher_.update(buf);
  offset_ += n;
  bytes_read_ += n;
  return buf;
}

std::string DownloadReader::digest_hex() const { return services::digest_hex(hasher_); }

// ---------------------------------------------------------------------------------------------
// Service

namespace {

// What an upload to `path` would replace: nothing, or a regular file the identity may write. A
// symbolic link is refused rather than followed (where it points is not what the peer named) or
// replaced (the link would silently become a file).
ServiceResult<std::optional<struct stat>> replaceable_target(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return std::unexpected(errno_error(fmt::format("stat {}", display(path))));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(
        ServiceError::invalid_path(fmt::format("path is a symbolic link: {}", display(path))));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        ServiceError::invalid_path(fmt::format("not a regular file: {}", display(path))));
  }
  // As writing it would be: the file identity, not the process's privileges, decides.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno_error(fmt::format("write {}", display(path))));
  }
  return st;
}

// Whether an upload over `existing` is written into it rather than renamed onto it: a new file
// in its place (`temp`, as the upload made it) would lose another owner or group, or its other
// names.
bool written_in_place(const struct stat& existing, const struct stat& temp) {
  return existing.st_nlink > 1 || existing.st_uid != temp.st_uid || existing.st_gid != temp.st_gid;
}

// Makes `folder` and its missing ancestors; the ones made, outermost first.
ServiceResult<std::vector<fs::path>> make_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path at = folder; !at.empty() && ::stat(at.c_str(), &st) != 0;
       at = at.parent_path()) {
    if (errno != ENOENT) break;  // mkdir tells why
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      made.push_back(*it);
    } else if (errno != EEXIST) {  // one made meanwhile by someone else is used, not taken back
      const std::error_code ec(errno, std::generic_category());
      for (auto m = made.rbegin(); m != made.rend(); ++m) ::rmdir(m->c_str());
      return std::unexpected(
          ServiceError::io(ec, fmt::format("create {}: {}", display(folder), ec.message())));
    }
  }
  return made;
}

// ".{name}.{first 8 of the id}{suffix}", the name cut (at a character) so the whole stays within
// the 255 bytes a file name may have.
std::string temp_name_for(const fs::path& target, const base::Uuid& transfer_id,
                          std::string_view suffix = ".tarnwick.part") {
  constexpr std::size_t kNameMax = 255;
  const std::string id = transfer_id.to_string().substr(0, 8);
  const std::size_t room = kNameMax - 2 - id.size() - suffix.size();
  std::string name = lossy_utf8(target.filename().native());
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return fmt::format(".{}.{}{}", name, id, suffix);
}

}  // namespace

struct FileTransferService::ActiveUpload {
  fs::path temp_path;
  fs::path final_path;
  // The folder the temporary file was made in, and its name there: it is removed from there even
  // when the folder has been moved meanwhile.
  Fd dir;
  std::string temp_name;
  std::string backup_name;  // where an in-place replacement keeps what it overwrites
  // Whose rights every step of the upload has.
  std::shared_ptr<const FileAccessIdentity> identity;
  Fd file;  // the temporary file
  // Resumed uploads: the target, open since begin_upload, and where the new bytes go in it.
  Fd target;
  std::uint64_t resume_offset = 0;
  base::Blake3Hasher hasher;
  std::uint64_t total_bytes = 0;
  std::uint64_t offset = 0;
  std::uint64_t bytes_received = 0;
  std::string expected_blake3;
  // The file the target named at begin_upload (not followed), if any: what the upload replaces.
  std::optional<struct stat> existing;
  // Resumed uploads: the target's change time once its prefix was hashed.
  struct timespec target_changed {};
};

struct FileTransferService::Entry {
  std::mutex mutex;
  bool closed = false;  // finished or aborted; late chunks find nothing
  ActiveUpload upload;
};

std::size_t FileTransferService::UuidHash::operator()(const base::Uuid& id) const noexcept {
  std::uint64_t h;
  std::memcpy(&h, id.bytes.data(), sizeof h);
  return static_cast<std::size_t>(h);
}

FileTransferService::FileTransferService(std::shared_ptr<BandwidthYieldPacer> pacer)
    : FileTransferService(std::move(pacer), default_file_identity()) {}

FileTransferService::FileTransferService(std::shared_ptr<BandwidthYieldPacer> pacer,
                                         std::shared_ptr<const FileAccessIdentity> identity)
    : pacer_(std::move(pacer)), identity_(std::move(identity)) {}

FileTransferService::~FileTransferService() {
  std::unordered_map<base::Uuid, std::shared_ptr<Entry>, UuidHash> left;
  {
    std::lock_guard lock(uploads_mutex_);
    left.swap(uploads_);
  }
  for (auto& [id, entry] : left) {
    std::lock_guard lock(entry->mutex);
    entry->closed = true;
    discard_as_owner(entry->upload);
  }
}

template <class T, class Fn>
ServiceResult<T> FileTransferService::as_identity(Fn&& fn) const {
  std::optional<ServiceResult<T>> result;
  TW_TRY(identity_->run([&](const UserFolders& folders) { result.emplace(fn(folders)); }));
  return std::move(*result);
}

ServiceResult<fs::path> FileTransferService::resolve_and_validate_path(
    std::string_view text) const {
  return as_identity<fs::path>(
      [&](const UserFolders& folders) { return file_transfer::resolve_path(text, folders); });
}

ServiceResult<std::string> FileTransferService::resolve_dir_display_path(
    std::string_view text) const {
  TW_TRY_ASSIGN(const fs::path path, resolve_and_validate_path(trim_unicode(text)));
  return display(path);
}

ServiceResult<std::vector<protocol::FileEntry>> FileTransferService::list_dir(
    std::string_view text) const {
  using Entries = std::vector<protocol::FileEntry>;
  return as_identity<Entries>([&](const UserFolders& folders) -> ServiceResult<Entries> {
    TW_TRY_ASSIGN(const fs::path dir, file_transfer::resolve_path(text, folders));
    struct CloseDir {
      void operator()(DIR* d) const { ::closedir(d); }
    };
    TW_TRY_ASSIGN(Fd opened, open_file(dir, O_RDONLY | O_DIRECTORY, "open directory"));
    std::unique_ptr<DIR, CloseDir> d(::fdopendir(opened.get()));
    if (!d) return std::unexpected(errno_error(fmt::format("open directory {}", display(dir))));
    (void)opened.release();  // the listing owns it now
    Entries out;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      protocol::FileEntry fe;
      fe.name = lossy_utf8(name);
      fe.path = display(dir / name);
      // A name that is not UTF-8 cannot come back in a request as it is: say so rather than
      // offer a replacement that names nothing.
      if (storage::utf8_error((dir / name).native())) fe.transferable = false;
      fe.is_dir = S_ISDIR(st.st_mode);
      fe.size = fe.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
      fe.modified_unix = std::max<std::int64_t>(st.st_mtim.tv_sec, 0);
      out.push_back(std::move(fe));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      if (a.is_dir != b.is_dir) return a.is_dir;
      return a.name < b.name;
    });
    return out;
  });
}

namespace {

// Runs `fn` as `identity`; `fn` returns a ServiceResult<T>.
template <class T, class Fn>
ServiceResult<T> run_as(const FileAccessIdentity& identity, Fn&& fn) {
  std::optional<ServiceResult<T>> result;
  TW_TRY(identity.run([&](const UserFolders& folders) { result.emplace(fn(folders)); }));
  return std::move(*result);
}

}  // namespace

void FileTransferService::discard(ActiveUpload& up) noexcept {
  // Only our own file, wherever its folder has gone: a newer upload under the same id, or
  // someone else, may hold the name now.
  struct stat at {}, own{};
  if (up.file && up.dir &&
      ::fstatat(up.dir.get(), up.temp_name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
      ::fstat(up.file.get(), &own) == 0 && same_file(at, own)) {
    ::unlinkat(up.dir.get(), up.temp_name.c_str(), 0);
  }
  up.file.reset();
  up.target.reset();
  up.dir.reset();
}

void FileTransferService::discard_as_owner(ActiveUpload& up) noexcept {
  if (up.identity && up.identity->run([&](const UserFolders&) { discard(up); })) return;
  // Nobody to act as: the files are closed, and nothing is removed with the process's rights.
  close_files(up);
}

void FileTransferService::close_files(ActiveUpload& up) noexcept {
  up.file.reset();
  up.target.reset();
  up.dir.reset();
}

std::shared_ptr<FileTransferService::Entry> FileTransferService::take_entry(
    const base::Uuid& transfer_id) {
  std::lock_guard lock(uploads_mutex_);
  auto it = uploads_.find(transfer_id);
  if (it == uploads_.end()) return nullptr;
  auto entry = std::move(it->second);
  uploads_.erase(it);
  return entry;
}

ServiceResult<void> FileTransferService::begin_upload(const base::Uuid& transfer_id,
                                                      std::string_view remote_path,
                                                      std::uint64_t total_bytes,
                                                      std::uint64_t resume_offset,
                                                      std::string_view blake3_hex) {
  auto entry = std::make_shared<Entry>();
  ActiveUpload& up = entry->upload;
  up.identity = identity_->for_transfer();
  if (!up.identity) up.identity = identity_;
  std::vector<fs::path> made_folders;
  TW_TRY(run_as<void>(*up.identity, [&](const UserFolders& folders) -> ServiceResult<void> {
    TW_TRY_ASSIGN(up.final_path, file_transfer::resolve_path(remote_path, folders));
    std::error_code ec;
    if (fs::is_directory(up.final_path, ec)) {
      return std::unexpected(ServiceError::invalid_path(
          fmt::format("path is a directory, not a file: {}", display(up.final_path))));
    }
    // "dir/" names no file: the rename at the end could only fail.
    if (!up.final_path.has_filename()) {
      return std::unexpected(ServiceError::invalid_path(
          fmt::format("path names no file: {}", display(up.final_path))));
    }
    TW_TRY_ASSIGN(up.existing, replaceable_target(up.final_path));
    // A resumed upload needs its target: no folder is made for one that cannot be there.
    if (resume_offset > 0 && !up.existing) {
      return std::unexpected(errno_error(fmt::format("open {}", display(up.final_path)), ENOENT));
    }
    TW_TRY_ASSIGN(made_folders, make_folders(up.final_path.parent_path()));
    return {};
  }));
  // A refusal from here on takes back the folders made for it.
  struct TakeBack {
    const FileAccessIdentity& identity;
    std::vector<fs::path>& folders;
    bool armed = true;
    ~TakeBack() {
      if (!armed || folders.empty()) return;
      (void)identity.run([&](const UserFolders&) {
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
      });
    }
  } take_back{*up.identity, made_folders};
  // Before the temporary file exists: an older upload under this id has the same temporary name.
  abort_upload(transfer_id);

  TW_TRY(run_as<void>(*up.identity, [&](const UserFolders&) -> ServiceResult<void> {
    const fs::path parent = up.final_path.parent_path();
    if (resume_offset > 0) {
      // The target stays as it is until finish_upload's checks pass; the new bytes go to the
      // temporary file meanwhile.
      TW_TRY_ASSIGN(up.target, open_file(up.final_path, O_RDWR | O_NOFOLLOW, "open"));
      TW_TRY_ASSIGN(const struct stat st, fstat_of(up.target.get()));
      if (!S_ISREG(st.st_mode)) {
        return std::unexpected(ServiceError::invalid_path(
            fmt::format("not a regular file: {}", display(up.final_path))));
      }
      const auto length = static_cast<std::uint64_t>(st.st_size);
      if (length < resume_offset) {
        return std::unexpected(ServiceError::offset_mismatch(length, resume_offset));
      }
      TW_TRY(hash_prefix(up.target.get(), resume_offset, up.hasher, file_transfer::kHashPieceSize));
      up.resume_offset = resume_offset;
      // Any write to the target from now on (another upload's among them) shows here.
      TW_TRY_ASSIGN(const struct stat hashed, fstat_of(up.target.get()));
      up.target_changed = hashed.st_ctim;
    }

    up.temp_name = temp_name_for(up.final_path, transfer_id);
    up.backup_name = temp_name_for(up.final_path, transfer_id, ".tarnwick.old");
    up.temp_path = parent.empty() ? fs::path(up.temp_name) : parent / up.temp_name;
    TW_TRY_ASSIGN(up.dir, open_file(parent.empty() ? fs::path(".") : parent,
                                    O_PATH | O_DIRECTORY, "open directory"));
    // Never through a link someone planted at the predictable name. Readable by its owner alone
    // until it takes the final file's mode.
    TW_TRY_ASSIGN(up.file, open_file_at(up.dir.get(), up.temp_name, up.temp_path,
                                        O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, "create", 0600));
    TW_TRY_ASSIGN(const struct stat tst, fstat_of(up.file.get()));
    if (!S_ISREG(tst.st_mode)) {
      up.file.reset();
      return std::unexpected(
          ServiceError::invalid_path(fmt::format("not a regular file: {}", display(up.temp_path))));
    }
    // A target that will be written into must be readable too (what is overwritten is saved
    // first): refused now, before any byte is sent, as it would be at the end.
    if (!up.target && up.existing && written_in_place(*up.existing, tst)) {
      auto opened = open_file(up.final_path, O_RDWR | O_NOFOLLOW, "open");
      struct stat st {};
      if (opened && (::fstat(opened->get(), &st) != 0 || !same_file(st, *up.existing))) {
        opened = std::unexpected(changed_during_transfer(up.final_path));
      }
      if (!opened) {
        discard(up);
        return std::unexpected(opened.error());
      }
    }
    return {};
  }));
  take_back.armed = false;

  up.total_bytes = total_bytes;
  up.offset = resume_offset;
  std::string digest(trim_unicode(blake3_hex));
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  up.expected_blake3 = std::move(digest);

  std::shared_ptr<Entry> replaced;
  {
    std::lock_guard lock(uploads_mutex_);
    auto& slot = uploads_[transfer_id];
    replaced = std::exchange(slot, std::move(entry));
  }
  if (replaced) {
    // A begin under the same id raced this one; the later registration wins.
    std::lock_guard lock(replaced->mutex);
    replaced->closed = true;
    discard_as_owner(replaced->upload);
  }
  return {};
}

ServiceResult<void> FileTransferService::apply_chunk(const base::Uuid& transfer_id,
                                                     std::uint64_t offset, base::ByteView data) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(uploads_mutex_);
    auto it = uploads_.find(transfer_id);
    if (it != uploads_.end()) entry = it->second;
  }
  if (!entry) return std::unexpected(ServiceError::transfer_not_found(transfer_id));
  std::lock_guard lock(entry->mutex);
  if (entry->closed) return std::unexpected(ServiceError::transfer_not_found(transfer_id));
  ActiveUpload& up = entry->upload;
  if (offset != up.offset) return std::unexpected(ServiceError::offset_mismatch(up.offset, offset));
  // As the identity: its quota and the file system's room for it decide, not the process's.
  TW_TRY(run_as<void>(*up.identity,
                      [&](const UserFolders&) { return write_all(up.file.get(), data); }));
  up.hasher.update(data);
  up.offset += data.size();
  up.bytes_received += data.size();
  return {};
}

namespace {

// The process's umask, without setting it (umask() would change it for every thread).
mode_t process_umask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
  }
  return 022;
}

}  // namespace

// What the target names now must be what it named at begin_upload.
static ServiceResult<void> target_unchanged(const fs::path& path,
                                            const std::optional<struct stat>& existing) {
  struct stat now {};
  const bool present = ::lstat(path.c_str(), &now) == 0;
  if (present != existing.has_value() || (present && !same_file(now, *existing))) {
    return std::unexpected(changed_during_transfer(path));
  }
  return {};
}

ServiceResult<bool> FileTransferService::replace_target(ActiveUpload& up,
                                                        std::chrono::steady_clock::duration wait) {
  if (auto unchanged = target_unchanged(up.final_path, up.existing); !unchanged) {
    discard(up);
    return std::unexpected(unchanged.error());
  }
  TW_TRY_ASSIGN(const struct stat temp, fstat_of(up.file.get()));
  if (up.existing && written_in_place(*up.existing, temp)) {
    // Another owner or group, or other names for the same file: a new file in its place would
    // lose them, so the verified bytes go into the file itself (read too, for its backup).
    auto target = open_file(up.final_path, O_RDWR | O_NOFOLLOW, "open");
    if (!target) {
      discard(up);
      return std::unexpected(target.error());
    }
    struct stat st {};
    if (::fstat(target->get(), &st) != 0 || !same_file(st, *up.existing)) {
      discard(up);
      return std::unexpected(changed_during_transfer(up.final_path));
    }
    auto turn = InPlaceTurn::take(target->get(), up.final_path, up.backup_name, 0, wait);
    if (!turn) discard(up);
    TW_TRY(turn);
    if (!*turn) return false;
    auto copied = overwrite_in_place(**turn, up.dir.get(), up.backup_name, up.final_path,
                                     target->get(), 0, up.file.get(), up.bytes_received);
    discard(up);
    TW_TRY(copied);
    return true;
  }
  // Set-id bits are not carried over to new content, as a write by anyone would clear them.
  const mode_t mode = up.existing ? (up.existing->st_mode & 0777) : (0666 & ~process_umask());
  if (::fchmod(up.file.get(), mode) != 0) {
    const int err = errno;
    discard(up);
    return std::unexpected(errno_error(fmt::format("chmod {}", display(up.temp_path)), err));
  }
  up.file.reset();
  if (::rename(up.temp_path.c_str(), up.final_path.c_str()) != 0) {
    // The verified temporary file stays where it is.
    return std::unexpected(errno_error(
        fmt::format("rename {} to {}", display(up.temp_path), display(up.final_path))));
  }
  return true;
}

ServiceResult<protocol::FileComplete> FileTransferService::finish_upload(
    const base::Uuid& transfer_id) {
  TW_TRY_ASSIGN(auto done, finish_within(transfer_id, kInPlaceReplaceWait, false));
  return std::move(*done);  // never left waiting
}

ServiceResult<std::optional<protocol::FileComplete>> FileTransferService::try_finish_upload(
    const base::Uuid& transfer_id, bool last_try) {
  return finish_within(transfer_id, std::chrono::steady_clock::duration::zero(), !last_try);
}

ServiceResult<std::optional<protocol::FileComplete>> FileTransferService::finish_within(
    const base::Uuid& transfer_id, std::chrono::steady_clock::duration wait, bool keep_when_busy) {
  using Finished = std::optional<protocol::FileComplete>;
  std::shared_ptr<Entry> entry = take_entry(transfer_id);
  if (!entry) return std::unexpected(ServiceError::transfer_not_found(transfer_id));
  std::lock_guard lock(entry->mutex);
  entry->closed = true;
  ActiveUpload& up = entry->upload;

  auto done = run_as<Finished>(*up.identity, [&](const UserFolders&) -> ServiceResult<Finished> {
    if (up.total_bytes != 0 && up.offset != up.total_bytes) {
      discard(up);
      return std::unexpected(ServiceError::offset_mismatch(up.total_bytes, up.offset));
    }
    std::string digest = digest_hex(up.hasher);
    if (!up.expected_blake3.empty() && up.expected_blake3 != digest) {
      discard(up);
      return std::unexpected(
          ServiceError::checksum_mismatch(up.expected_blake3, std::move(digest)));
    }
    // The temporary file's folder was moved, or someone replaced or removed the file: what the
    // path names now is not what we hashed. Ours goes, wherever it now is.
    if (!still_names(up.temp_path, up.file.get(), false)) {
      discard(up);
      return std::unexpected(changed_during_transfer(up.temp_path));
    }
    // The target's turn did not come: the upload stays whole for another try, or goes.
    const auto busy = [&]() -> ServiceResult<Finished> {
      if (keep_when_busy) return Finished();
      discard(up);
      return std::unexpected(file_io::replaced_by_another(up.final_path));
    };
    if (up.target) {
      if (!still_names(up.final_path, up.target.get(), true)) {
        discard(up);
        return std::unexpected(changed_during_transfer(up.final_path));
      }
      auto turn =
          InPlaceTurn::take(up.target.get(), up.final_path, up.backup_name, up.resume_offset, wait);
      if (!turn) discard(up);
      TW_TRY(turn);
      if (!*turn) return busy();
      auto put = overwrite_in_place(**turn, up.dir.get(), up.backup_name, up.final_path,
                                    up.target.get(), up.resume_offset, up.file.get(),
                                    up.bytes_received, &up.target_changed);
      turn->reset();
      discard(up);
      TW_TRY(put);
    } else {
      TW_TRY_ASSIGN(const bool replaced, replace_target(up, wait));
      if (!replaced) return busy();
    }
    return protocol::FileComplete{transfer_id, std::move(digest), up.bytes_received};
  });
  if (!done || *done || !keep_when_busy) return done;
  // Registered again, unless a newer upload under the same id has taken its place meanwhile.
  entry->closed = false;
  {
    std::lock_guard uploads(uploads_mutex_);
    if (uploads_.try_emplace(transfer_id, entry).second) return done;
  }
  entry->closed = true;
  discard_as_owner(up);
  return std::unexpected(ServiceError::transfer_not_found(transfer_id));
}

void FileTransferService::abort_upload(const base::Uuid& transfer_id) noexcept {
  std::shared_ptr<Entry> entry = take_entry(transfer_id);
  if (!entry) return;
  std::lock_guard lock(entry->mutex);
  entry->closed = true;
  ActiveUpload& up = entry->upload;
  const bool resumed_part =
      up.target && up.final_path.filename().native().ends_with(".tarnwick.part");
  const auto run = [&](const UserFolders&) {
    // A resumed partial file by that name is dropped with the upload, as new uploads' are, while
    // the name is still that file's (a newer upload may have made its own there since).
    if (resumed_part && up.dir) {
      const std::string name = up.final_path.filename().native();
      struct stat at {}, own{};
      if (::fstatat(up.dir.get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
          ::fstat(up.target.get(), &own) == 0 && same_file(at, own)) {
        ::unlinkat(up.dir.get(), name.c_str(), 0);
      }
    }
    discard(up);
  };
  if (!up.identity->run(run)) close_files(up);  // nobody to act as: only closed
}

ServiceResult<DownloadReader> FileTransferService::open_download(
    std::string_view remote_path, std::uint64_t resume_offset,
    std::shared_ptr<ReadBudget> session) const {
  std::shared_ptr<const FileAccessIdentity> identity = identity_->for_transfer();
  if (!identity) identity = identity_;
  return run_as<DownloadReader>(
      *identity, [&](const UserFolders& folders) -> ServiceResult<DownloadReader> {
        TW_TRY_ASSIGN(const fs::path path, file_transfer::resolve_path(remote_path, folders));
        TW_TRY_ASSIGN(Fd fd, open_regular(path, O_RDONLY));
        TW_TRY_ASSIGN(const struct stat st, fstat_of(fd.get()));
        std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
        std::optional<base::Bytes> copy;
        ReadHold hold(session, unsized_reads_);
        if (length == 0) {
          TW_TRY_ASSIGN(copy, read_unsized(fd.get(), display(path), hold));
          length = copy->size();
        }
        if (length < resume_offset) {
          return std::unexpected(ServiceError::offset_mismatch(length, resume_offset));
        }
        DownloadReader reader(fd.release(), path, chunk_size_);
        reader.identity_ = identity;
        reader.announced_size_ = length;
        if (copy) {
          reader.hasher_.update(base::ByteView(*copy).first(resume_offset));
          reader.copy_ = std::move(copy);
          reader.copy_hold_ = std::move(hold);
        } else {
          TW_TRY(hash_prefix(reader.fd_, resume_offset, reader.hasher_, chunk_size_));
        }
        reader.offset_ = resume_offset;
        return reader;
      });
}

std::size_t FileTransferService::active_uploads() const {
  std::lock_guard lock(uploads_mutex_);
  return uploads_.size();
}

}  // namespace tarnwick::services
