#include "services/file_replace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "services/file_open.hpp"
#include "services/file_transfer.hpp"

namespace tarnwick::services {

namespace fs = std::filesystem;

namespace file_io {

namespace {

// In-place replacements under way, and whether the process is stopping (none may start then).
struct InPlaceCopies {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;  // under mutex
  std::atomic<bool> stopping{false};
};

// Never destroyed: a pool thread may still end a copy while the program's statics go.
InPlaceCopies& in_place_copies() {
  static auto* copies = new InPlaceCopies;
  return *copies;
}

ServiceError host_stopping() {
  return ServiceError::io(std::make_error_code(std::errc::operation_canceled),
                          "the host is stopping; the file was left as it was");
}

// One in-place replacement, counted for the length of its copy or its undoing.
class InPlaceCopy {
 public:
  static ServiceResult<InPlaceCopy> start() {
    auto& c = in_place_copies();
    std::lock_guard lock(c.mutex);
    if (c.stopping.load()) return std::unexpected(host_stopping());
    ++c.running;
    return InPlaceCopy();
  }
  InPlaceCopy(InPlaceCopy&& o) noexcept : counted_(std::exchange(o.counted_, false)) {}
  InPlaceCopy& operator=(InPlaceCopy&&) = delete;
  ~InPlaceCopy() {
    if (!counted_) return;
    auto& c = in_place_copies();
    std::lock_guard lock(c.mutex);
    if (--c.running == 0) c.idle.notify_all();
  }

 private:
  InPlaceCopy() = default;
  bool counted_ = true;
};

// Copies `length` bytes of `from` at `from_at` to `to` at `to_at`; with `stop`, ends early (with
// host_stopping) once the process stops.
ServiceResult<void> copy_range(int from, std::uint64_t from_at, int to, std::uint64_t to_at,
                               std::uint64_t length, bool stop) {
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length)));
  while (length > 0) {
    if (stop && in_place_copies().stopping.load()) return std::unexpected(host_stopping());
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length));
    const ssize_t n = ::pread(from, buf.data(), want, static_cast<off_t>(from_at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error("read"));
    if (n == 0) {
      return std::unexpected(ServiceError::io(std::make_error_code(std::errc::io_error),
                                              "file shrank during the transfer"));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to, buf.data() + done, static_cast<std::size_t>(n - done),
                                 static_cast<off_t>(to_at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(errno_error("write"));
      done += w;
      to_at += static_cast<std::uint64_t>(w);
    }
    from_at += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// Gives back space reserved past the end of `fd` (`from` is its length) up to `to`. Some file
// systems free it when a hole is punched there, others (ext4) only on a truncation, even to the
// length the file already has.
void release_beyond(int fd, std::uint64_t from, std::uint64_t to) {
  if (to <= from) return;
  (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(to - from));
  (void)::ftruncate(fd, static_cast<off_t>(from));
}

}  // namespace

// Puts the `length` bytes of `source` into `target` from `at` on and cuts it there, keeping its
// inode (its owner, group and other names). Either the target then holds all of them, or, on any
// failure, exactly the bytes it held before: the space is reserved first (as the file identity,
// so its quota and the blocks a file system keeps for root count), what will be overwritten is
// first copied to `backup_name` in `dir` and written back when a later step fails, and a stop of
// the process ends the copy and undoes it. The backup is flushed before the target is touched
// and the target before the backup goes, so a power cut leaves the old bytes in one of them.
ServiceResult<void> overwrite_in_place(int dir, const std::string& backup_name,
                                       const fs::path& shown, int target, std::uint64_t at,
                                       int source, std::uint64_t length) {
  TW_TRY_ASSIGN(InPlaceCopy counted, InPlaceCopy::start());
  const auto fail = [&](std::string_view what, int err) {
    return std::unexpected(errno_error(fmt::format("{} {}", what, display(shown)), err));
  };
  TW_TRY_ASSIGN(const struct stat before, fstat_of(target));
  const auto old_size = static_cast<std::uint64_t>(before.st_size);
  if (at > old_size) return std::unexpected(changed_during_transfer(shown));
  const std::uint64_t end = at + length;
  if (length > 0 && ::fallocate(target, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
                                static_cast<off_t>(length)) != 0) {
    const int err = errno;
    // A file system that cannot reserve still gets the copy; the backup guards it.
    if (err != EOPNOTSUPP && err != ENOSYS) {
      release_beyond(target, old_size, end);
      return fail("write", err);
    }
  }
  const std::uint64_t kept = std::min(old_size, end) - at;
  Fd backup;
  const auto drop_backup = [&] {
    backup.reset();
    ::unlinkat(dir, backup_name.c_str(), 0);
  };
  if (kept > 0) {
    auto made = open_file_at(dir, backup_name, shown.parent_path() / backup_name,
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, "create", 0600);
    if (!made) {
      release_beyond(target, old_size, end);
      return std::unexpected(made.error());
    }
    backup = std::move(*made);
    auto saved = copy_range(target, at, backup.get(), 0, kept, false);
    if (saved && ::fdatasync(backup.get()) != 0) saved = std::unexpected(errno_error("write"));
    if (!saved) {
      drop_backup();
      release_beyond(target, old_size, end);
      return std::unexpected(saved.error());
    }
  }
  auto copied = copy_range(source, 0, target, at, length, true);
  if (copied && ::fdatasync(target) != 0) copied = std::unexpected(errno_error("write"));
  if (copied && ::ftruncate(target, static_cast<off_t>(end)) != 0) {
    copied = std::unexpected(errno_error("truncate"));
  }
  if (copied) {
    drop_backup();
    return {};
  }
  const ServiceError& error = copied.error();
  const bool restored = (kept == 0 || copy_range(backup.get(), 0, target, at, kept, false)) &&
                        ::ftruncate(target, static_cast<off_t>(old_size)) == 0 &&
                        ::fdatasync(target) == 0;
  if (!restored) {
    const ServiceError::Io* io = error.io_error();
    return std::unexpected(ServiceError::io(
        io != nullptr ? io->code : std::make_error_code(std::errc::io_error),
        fmt::format("{}; {} may be left partly written: what it held from byte {} on is in {}",
                    io != nullptr ? io->text : error.message(), display(shown), at,
                    display(shown.parent_path() / backup_name))));
  }
  drop_backup();
  release_beyond(target, old_size, end);
  return std::unexpected(error);
}

}  // namespace file_io

bool settle_in_place_replacements(std::chrono::steady_clock::duration limit) {
  auto& c = file_io::in_place_copies();
  std::unique_lock lock(c.mutex);
  c.stopping.store(true);
  return c.idle.wait_for(lock, limit, [&] { return c.running == 0; });
}

}  // namespace tarnwick::services
