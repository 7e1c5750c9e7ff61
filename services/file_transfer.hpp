#pragma once
// The host's side of moving files: peer path resolution, directory listings, uploads that land
// in a hidden temporary file and replace their target only after size and BLAKE3 checks, reads
// for downloads, whole-file hashing, bounded zstd decompression and the transfer pacer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/blake3.hpp"
#include "base/bytes.hpp"
#include "base/uuid.hpp"
#include "protocol/file_transfer.hpp"
#include "services/console_user.hpp"
#include "services/error.hpp"
#include "services/read_budget.hpp"

namespace tarnwick::base {
template <class T>
class Watch;
}  // namespace tarnwick::base

namespace tarnwick::services {

// Token bucket shared by every transfer of the process, in both directions. The bucket holds
// at most a quarter second of budget (or one request, when a request is larger than that).
class BandwidthYieldPacer {
 public:
  using Clock = std::chrono::steady_clock;
  using Delay = std::chrono::nanoseconds;
  static constexpr std::uint64_t kDefaultBytesPerSec = 125'000'000;
  static constexpr std::uint64_t kMinBytesPerSec = 1024;
  static constexpr std::uint8_t kDefaultYieldPercent = 35;

  BandwidthYieldPacer() : BandwidthYieldPacer(kDefaultBytesPerSec) {}
  explicit BandwidthYieldPacer(std::uint64_t bytes_per_sec)
      : BandwidthYieldPacer(bytes_per_sec, Clock::now()) {}
  // `now` stands for the creation instant (tests drive the clock).
  BandwidthYieldPacer(std::uint64_t bytes_per_sec, Clock::time_point now);

  // Nothing: send now. Otherwise the caller sleeps once for the delay, then sends.
  std::optional<Delay> try_acquire(std::uint64_t bytes) {
    return try_acquire_at(bytes, Clock::now());
  }
  std::optional<Delay> try_acquire_at(std::uint64_t bytes, Clock::time_point now);
  std::uint64_t effective_budget_bytes_per_sec() const;
  // Yielding gives up max(percent, 35) % of the rate to other traffic. Off at creation.
  void set_yield(bool enabled, std::uint8_t percent);

 private:
  mutable std::mutex mutex_;
  double tokens_;
  Clock::time_point last_refill_;
  std::uint64_t bytes_per_sec_;
  bool yield_enabled_ = false;
  std::uint8_t yield_percent_ = kDefaultYieldPercent;
};

// The user's home and the folders "~/Desktop", "~/Downloads" and "~/Documents" stand for. An
// absent folder is one the platform does not report.
struct UserFolders {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> desktop;
  std::optional<std::filesystem::path> downloads;
  std::optional<std::filesystem::path> documents;
};

// Folders below `home` from the XDG user-dirs file in `config_dir` (user-dirs.dirs); entries the
// file does not name are absent.
UserFolders user_folders_for(const std::filesystem::path& home,
                             const std::filesystem::path& config_dir);

// Whose files the service acts on. File work runs on the calling thread inside run().
class FileAccessIdentity {
 public:
  virtual ~FileAccessIdentity() = default;
  // Runs `work` as the identity, handing it that user's folders; an error (and `work` not run)
  // when there is nobody to act as.
  virtual ServiceResult<void> run(const std::function<void(const UserFolders&)>& work) const = 0;
  // The identity one transfer keeps for all of its reads and writes: the user acting now, looked
  // up once, so a transfer never changes hands midway nor asks who is at the console per chunk.
  // Null: this identity itself will do.
  virtual std::shared_ptr<const FileAccessIdentity> for_transfer() const { return nullptr; }
};

// Acts as the process itself, with the folders of the process's user ($HOME, else the password
// database; XDG user dirs).
std::shared_ptr<const FileAccessIdentity> process_file_identity();
// Acts as the console user the probe finds (file-system identity switched on the calling thread
// for the length of each operation), with that user's folders; refuses when there is none.
std::shared_ptr<const FileAccessIdentity> console_user_file_identity(ConsoleUserProbe probe);
// The same with the account given directly (nullopt: nobody to act for).
std::shared_ptr<const FileAccessIdentity> account_file_identity(
    std::function<std::optional<UserAccount>()> account);
// A root process acts as the logind console user, any other process as itself.
std::shared_ptr<const FileAccessIdentity> default_file_identity();

// How long an upload that replaces a file in place (see finish_upload) waits for another one
// replacing the same file, in this process or any other, to end before it is refused.
inline constexpr std::chrono::seconds kInPlaceReplaceWait{30};
// How often such a wait looks again: the end of another process's replacement is not told.
inline constexpr std::chrono::milliseconds kInPlaceTurnPoll{50};
// Changes whenever one of this process's in-place replacements ends or the stop begins: a wait
// for a file's turn (see FileTransferService::try_finish_upload) that holds no thread looks
// again then.
base::Watch<bool> in_place_turns();
// How long a stop of the process gives such uploads, from the stop's start, to leave their
// files whole. The service units' stop timeout leaves room for it and the rest of the stop.
inline constexpr std::chrono::seconds kInPlaceStopWait{30};

// For the process's stop: none starts from now on, and those under way stop at once where they
// only save what they will overwrite; those writing into their file finish when less is left to
// write than to put back, else put back what they overwrote. `deadline` is when the stop stops
// waiting for them (the first call's holds).
void stop_in_place_replacements(std::chrono::steady_clock::time_point deadline);
// stop_in_place_replacements(now + limit), when the stop has not yet begun, then waits until
// none is under way or the stop's deadline passes. False when some are still at it: each is then
// named in a warning, with where its file's old bytes are.
bool settle_in_place_replacements(std::chrono::steady_clock::duration limit);

namespace file_transfer {

inline constexpr std::uint64_t kChunkSize = 262'144;
inline constexpr std::size_t kHashPieceSize = 64 * 1024;
inline constexpr std::uint64_t kMaxDecompressedChunk = protocol::kMaxChunkDecompressedBytes;
// The most a download of a file without a length (see DownloadReader) holds in memory: the
// largest pseudo files one may want (/proc/kallsyms, about 5 MiB) fit; /dev/zero does not.
inline constexpr std::uint64_t kMaxUnsizedDownload = 8 * 1024 * 1024;
// What such copies may hold at once: those of one session, and those of the whole host.
inline constexpr std::uint64_t kSessionUnsizedBytes = 2 * kMaxUnsizedDownload;
inline constexpr std::uint64_t kHostUnsizedBytes = 8 * kMaxUnsizedDownload;
inline constexpr int kCompressionLevel = 3;

// Resolution of a peer's path text against the given folders; no file system access.
ServiceResult<std::filesystem::path> resolve_path(std::string_view text,
                                                  const UserFolders& folders);

// 64 lower-case hex digits of the BLAKE3 hash of the whole file, or Io.
ServiceResult<std::string> compute_file_blake3(const std::filesystem::path& path);

// Never produces more than `max_output` bytes: one byte more is a Compression error.
ServiceResult<base::Bytes> bounded_zstd_decompress(base::ByteView data, std::uint64_t max_output);

// One zstd frame of `data` at `level`, or Compression.
ServiceResult<base::Bytes> zstd_compress(base::ByteView data, int level = kCompressionLevel);

}  // namespace file_transfer

// A file being read for a peer, from its first byte that was not yet sent. The digest always
// covers the whole file from offset 0. Its length is fixed when it is opened (its announced
// size): a regular file that grows meanwhile is read up to that length, and a file that tells no
// length (the pseudo files under /proc and /sys list 0 bytes, as do devices and pipes) is read
// whole at open, at most kMaxUnsizedDownload bytes, and served from that copy (counted against
// the session's and the host's budgets for such copies until the reader goes).
class DownloadReader {
 public:
  DownloadReader(DownloadReader&&) noexcept;
  DownloadReader& operator=(DownloadReader&&) noexcept;
  ~DownloadReader();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t bytes_read() const { return bytes_read_; }
  // The length of the whole file as opened; nothing past it is ever read.
  std::uint64_t announced_size() const { return announced_size_; }
  // The next piece of at most the service's chunk size, added to the digest; empty at the end.
  ServiceResult<base::Bytes> read_chunk();
  // Lower-case hex BLAKE3 of everything read so far, prefix included.
  std::string digest_hex() const;

 private:
  friend class FileTransferService;
  DownloadReader(int fd, std::filesystem::path path, std::uint64_t chunk_size)
      : fd_(fd), path_(std::move(path)), chunk_size_(chunk_size) {}

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t chunk_size_;
  std::uint64_t offset_ = 0;
  std::uint64_t bytes_read_ = 0;
  std::uint64_t announced_size_ = 0;
  std::optional<base::Bytes> copy_;  // a file without a length, as read at open
  ReadHold copy_hold_;               // what copy_ takes of the budgets
  std::shared_ptr<const FileAccessIdentity> identity_;  // whose reads these are
  base::Blake3Hasher hasher_;
};

class FileTransferService {
 public:
  // Acts as default_file_identity(): the console user under a root process, else the process.
  explicit FileTransferService(std::shared_ptr<BandwidthYieldPacer> pacer);
  FileTransferService(std::shared_ptr<BandwidthYieldPacer> pacer,
                      std::shared_ptr<const FileAccessIdentity> identity);
  ~FileTransferService();
  FileTransferService(const FileTransferService&) = delete;
  FileTransferService& operator=(const FileTransferService&) = delete;

  const std::shared_ptr<BandwidthYieldPacer>& pacer() const { return pacer_; }
  std::uint64_t chunk_size() const { return chunk_size_; }

  ServiceResult<std::filesystem::path> resolve_and_validate_path(std::string_view text) const;
  // The resolved path as text (invalid UTF-8 replaced by U+FFFD).
  ServiceResult<std::string> resolve_dir_display_path(std::string_view text) const;
  // Directories first, then by name byte by byte.
  ServiceResult<std::vector<protocol::FileEntry>> list_dir(std::string_view text) const;

  // Registers an upload (aborting an active one under the same id). A resumed upload
  // (resume_offset > 0) hashes the target's existing prefix and collects the new bytes beside it;
  // the target is cut and extended only once finish_upload's checks pass.
  ServiceResult<void> begin_upload(const base::Uuid& transfer_id, std::string_view remote_path,
                                   std::uint64_t total_bytes, std::uint64_t resume_offset,
                                   std::string_view blake3_hex);
  // Writes `data` at `offset`, which must be where the previous chunk ended; a refused chunk
  // writes nothing and leaves the upload in place.
  ServiceResult<void> apply_chunk(const base::Uuid& transfer_id, std::uint64_t offset,
                                  base::ByteView data);
  // Size and digest checks, then the temporary file replaces the target: renamed onto it, or,
  // for a target with another owner or group or more than one name (and for a resumed upload),
  // copied into it, which on any failure leaves the target's bytes as they were. The upload is
  // gone afterwards whatever the outcome.
  // Where another replacement is writing into the same file, waits up to kInPlaceReplaceWait
  // for it to end (holding the calling thread), then is refused.
  ServiceResult<protocol::FileComplete> finish_upload(const base::Uuid& transfer_id);
  // finish_upload without the wait: while another replacement writes into the file, nullopt,
  // and the upload stays as it was, for another try (see in_place_turns) or its abort; on the
  // `last_try`, refused as finish_upload is at the end of its wait.
  ServiceResult<std::optional<protocol::FileComplete>> try_finish_upload(
      const base::Uuid& transfer_id, bool last_try);
  // Drops the upload and its partial data. Never fails.
  void abort_upload(const base::Uuid& transfer_id) noexcept;

  // Opens a file for a download starting at `resume_offset`, its prefix already hashed. Only
  // regular files: anything else is refused before it is opened, so nothing waits on a device,
  // a pipe or a terminal. A copy of a file without a length counts against `session` (when
  // given) and the host's budget; beyond either the download is refused.
  ServiceResult<DownloadReader> open_download(std::string_view remote_path,
                                              std::uint64_t resume_offset,
                                              std::shared_ptr<ReadBudget> session = nullptr) const;
  // Bytes that copies of files without a length hold now, host-wide.
  std::uint64_t unsized_bytes_held() const { return unsized_reads_->held(); }

  std::size_t active_uploads() const;

 private:
  struct ActiveUpload;
  struct Entry;
  struct UuidHash {
    std::size_t operator()(const base::Uuid& id) const noexcept;
  };

  // Runs `fn` as the identity; `fn` returns a ServiceResult<T>.
  template <class T, class Fn>
  ServiceResult<T> as_identity(Fn&& fn) const;
  std::shared_ptr<Entry> take_entry(const base::Uuid& transfer_id);
  static void discard(ActiveUpload& upload) noexcept;
  // discard() as the upload's identity (only closing its files when there is none).
  static void discard_as_owner(ActiveUpload& upload) noexcept;
  static void close_files(ActiveUpload& upload) noexcept;
  // The verified temporary file takes the target's place, keeping what the target was.
  // False when the target's turn did not come within `wait` (the upload is then still whole).
  static ServiceResult<bool> replace_target(ActiveUpload& upload,
                                            std::chrono::steady_clock::duration wait);
  // finish_upload, waiting up to `wait` for the target's turn; nullopt when it did not come and
  // `keep_when_busy` (the upload is registered again), else refused.
  ServiceResult<std::optional<protocol::FileComplete>> finish_within(
      const base::Uuid& transfer_id, std::chrono::steady_clock::duration wait, bool keep_when_busy);

  std::shared_ptr<BandwidthYieldPacer> pacer_;
  std::shared_ptr<const FileAccessIdentity> identity_;
  std::uint64_t chunk_size_ = file_transfer::kChunkSize;
  std::shared_ptr<ReadBudget> unsized_reads_ =
      std::make_shared<ReadBudget>(file_transfer::kHostUnsizedBytes);
  mutable std::mutex uploads_mutex_;
  std::unordered_map<base::Uuid, std::shared_ptr<Entry>, UuidHash> uploads_;
};

}  // namespace tarnwick::services
