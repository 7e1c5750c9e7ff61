#include "services/file_replace.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include "base/async.hpp"
#include "base/log.hpp"
#include "services/file_open.hpp"
#include "services/file_transfer.hpp"

namespace tarnwick::services {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace file_io {

// One in-place replacement under way: the file it writes into, and where that file's old bytes
// are kept meanwhile (for the stop's report).
struct Replacing {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string shown;
  std::string backup_shown;
  std::uint64_t at = 0;
  std::atomic<bool> touched{false};  // bytes of the target were overwritten
  bool reported = false;             // under the registry's mutex
};

namespace {

// In-place replacements of this process under way (one per file at a time), and whether the
// process is stopping (none may start then, those under way end by the deadline).
struct InPlaceCopies {
  std::mutex mutex;
  std::condition_variable changed;
  // The same changes for waits that hold no thread meanwhile.
  base::Watch<bool> turns{false};
  std::list<Replacing*> running;                          // under mutex
  bool stop_begun = false;                                // under mutex
  Clock::time_point deadline = Clock::time_point::max();  // under mutex; set with stop_begun
  std::atomic<bool> stopping{false};
  // The deadline, for copies to look at without the mutex.
  std::atomic<Clock::rep> deadline_ticks{Clock::time_point::max().time_since_epoch().count()};

  // Under mutex.
  void tell_all() {
    changed.notify_all();
    turns.send(true);
  }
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

enum class Locked { yes, busy, unsupported };

// A write lock over the whole file, on the open file description of `fd`: shared by every
// process (and every name and mount of the file), given back on unlock or once the description's
// last descriptor closes. A file system that keeps no locks says so by an error.
Locked lock_whole_file(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return Locked::yes;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? Locked::busy : Locked::unsupported;
  }
}

}  // namespace

InPlaceTurn::InPlaceTurn(std::unique_ptr<Replacing> me, Fd lock)
    : me_(std::move(me)), lock_(std::move(lock)) {}

InPlaceTurn::InPlaceTurn(InPlaceTurn&& o) noexcept = default;

InPlaceTurn::~InPlaceTurn() {
  if (!me_) return;
  auto& c = in_place_copies();
  std::lock_guard lock(c.mutex);
  if (lock_) {
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    (void)::fcntl(lock_.get(), F_OFD_SETLK, &unlock);
    lock_.reset();
  }
  c.running.remove(me_.get());
  c.tell_all();
}

void InPlaceTurn::touched() { me_->touched.store(true); }

ServiceResult<std::optional<InPlaceTurn>> InPlaceTurn::take(int target, const fs::path& shown,
                                                            const std::string& backup_name,
                                                            std::uint64_t at,
                                                            Clock::duration wait) {
  TW_TRY_ASSIGN(const struct stat st, fstat_of(target));
  auto me = std::make_unique<Replacing>();
  me->dev = st.st_dev;
  me->ino = st.st_ino;
  me->shown = display(shown);
  me->backup_shown = display(shown.parent_path() / backup_name);
  me->at = at;
  // The lock's own descriptor: what the caller does with `target` never gives it back early.
  Fd lock(::fcntl(target, F_DUPFD_CLOEXEC, 0));
  if (!lock) return std::unexpected(errno_error(fmt::format("open {}", me->shown)));
  auto& c = in_place_copies();
  const auto until = Clock::now() + wait;
  std::unique_lock guard(c.mutex);
  for (;;) {
    if (c.stopping.load()) return std::unexpected(host_stopping());
    const bool ours = std::any_of(c.running.begin(), c.running.end(), [&](const Replacing* r) {
      return r->dev == me->dev && r->ino == me->ino;
    });
    if (!ours) {
      const Locked locked = lock_whole_file(lock.get());
      if (locked != Locked::busy) {
        // Where the file system keeps no locks, this process's own replacements still take turns.
        if (locked == Locked::unsupported) lock.reset();
        c.running.push_back(me.get());
        return InPlaceTurn(std::move(me), std::move(lock));
      }
    }
    const auto now = Clock::now();
    if (now >= until) return std::optional<InPlaceTurn>();
    // The end of one of this process's replacements, or the stop, wakes the wait; that of
    // another process's is only seen by looking again.
    c.changed.wait_for(guard, std::min<Clock::duration>(until - now, kInPlaceTurnPoll));
  }
}

ServiceError replaced_by_another(const fs::path& shown) {
  return ServiceError::io(
      std::make_error_code(std::errc::device_or_resource_busy),
      fmt::format("{} is being replaced by another upload; try again once that has finished",
                  display(shown)));
}

namespace {

// Copies up to `length` bytes of `from` at `from_at` to `to` at `to_at` in pieces, each on its
// way to the disk before the next is written, so no more than two pieces ever wait to be written
// (a stop waits on those alone) and `done` counts what `to` holds. `go_on` is asked before each
// piece and before each wait for the disk: false ends the copy there (the result is then false),
// without waiting for what is still on its way, which a slow disk shared with other writers may
// take long to write.
ServiceResult<bool> copy_range(int from, std::uint64_t from_at, int to, std::uint64_t to_at,
                               std::uint64_t length, std::uint64_t& done,
                               const std::function<bool()>& go_on) {
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length)));
  std::uint64_t previous_at = to_at + done;
  std::uint64_t previous = 0;
  while (done < length) {
    if (!go_on()) return false;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - done));
    const ssize_t n = ::pread(from, buf.data(), want, static_cast<off_t>(from_at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_error("read"));
    if (n == 0) {
      return std::unexpected(ServiceError::io(std::make_error_code(std::errc::io_error),
                                              "file shrank during the transfer"));
    }
    const std::uint64_t piece_at = to_at + done;
    for (ssize_t put = 0; put < n;) {
      const ssize_t w = ::pwrite(to, buf.data() + put, static_cast<std::size_t>(n - put),
                                 static_cast<off_t>(piece_at + static_cast<std::uint64_t>(put)));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(errno_error("write"));
      put += w;
      done += static_cast<std::uint64_t>(w);
    }
    // The previous piece written out, this one started. Where the file system does not do it
    // (tmpfs), nothing waits.
    if (previous > 0) {
      if (!go_on()) return false;
      (void)::sync_file_range(to, static_cast<off_t>(previous_at), static_cast<off_t>(previous),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER);
    }
    (void)::sync_file_range(to, static_cast<off_t>(piece_at), n, SYNC_FILE_RANGE_WRITE);
    previous_at = piece_at;
    previous = static_cast<std::uint64_t>(n);
  }
  return true;
}

bool not_stopping() { return !in_place_copies().stopping.load(); }
// Until the stop's deadline: the process ends then, whatever is still being written.
bool before_deadline() {
  return Clock::now().time_since_epoch().count() < in_place_copies().deadline_ticks.load();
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

// Removes `name` in `dir` only while it still names the file open as `fd`.
void unlink_own(int dir, const std::string& name, int fd) {
  struct stat at {}, own{};
  if (::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &own) == 0 &&
      same_file(at, own)) {
    ::unlinkat(dir, name.c_str(), 0);
  }
}

}  // namespace

// Puts the `length` bytes of `source` into `target` from `at` on and cuts it there, keeping its
// inode (its owner, group and other names). Either the target then holds all of them, or, on any
// failure, exactly the bytes it held before: the space is reserved first (as the file identity,
// so its quota and the blocks a file system keeps for root count), what will be overwritten is
// first copied to `backup_name` in `dir` and written back when a later step fails. A stop of the
// process ends the backup at once (the target untouched) and, during the copy, takes whichever
// is shorter: putting back what was overwritten so far, or finishing; either ends at the stop's
// deadline, the old bytes then kept in the backup (as when the process is killed midway, but
// never outlasting the service manager's patience). The backup is flushed
// before the target is touched and the target before the backup goes, so a power cut leaves the
// old bytes in one of them.
ServiceResult<void> overwrite_in_place(InPlaceTurn& turn, int dir, const std::string& backup_name,
                                       const fs::path& shown, int target, std::uint64_t at,
                                       int source, std::uint64_t length,
                                       const struct timespec* unchanged_since) {
  const fs::path backup_shown = shown.parent_path() / backup_name;
  const auto fail = [&](std::string_view what, int err) {
    return std::unexpected(errno_error(fmt::format("{} {}", what, display(shown)), err));
  };
  // Another replacement of the same file may have ended while this one waited.
  TW_TRY_ASSIGN(const struct stat now, fstat_of(target));
  if (unchanged_since != nullptr && (now.st_ctim.tv_sec != unchanged_since->tv_sec ||
                                     now.st_ctim.tv_nsec != unchanged_since->tv_nsec)) {
    return std::unexpected(changed_during_transfer(shown));
  }
  const auto old_size = static_cast<std::uint64_t>(now.st_size);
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
    if (backup) unlink_own(dir, backup_name, backup.get());
    backup.reset();
  };
  if (kept > 0) {
    auto made = open_file_at(dir, backup_name, backup_shown,
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, "create", 0600);
    if (!made) {
      release_beyond(target, old_size, end);
      return std::unexpected(made.error());
    }
    backup = std::move(*made);
    std::uint64_t saved_bytes = 0;
    auto saved = copy_range(target, at, backup.get(), 0, kept, saved_bytes, not_stopping);
    if (saved && !*saved) saved = std::unexpected(host_stopping());
    if (saved && ::fdatasync(backup.get()) != 0) saved = std::unexpected(errno_error("write"));
    if (!saved) {
      drop_backup();
      release_beyond(target, old_size, end);
      return std::unexpected(saved.error());
    }
  }
  turn.touched();
  std::uint64_t written = 0;
  auto copied = copy_range(source, 0, target, at, length, written, not_stopping);
  if (copied && !*copied) {
    // Stopped midway: whichever is less to write, finishing or putting back what was overwritten.
    if (length - written <= std::min(written, kept)) {
      copied = copy_range(source, 0, target, at, length, written, before_deadline);
    }
    if (copied && !*copied) copied = std::unexpected(host_stopping());
  }
  if (copied && ::fdatasync(target) != 0) copied = std::unexpected(errno_error("write"));
  if (copied && ::ftruncate(target, static_cast<off_t>(end)) != 0) {
    copied = std::unexpected(errno_error("truncate"));
  }
  if (copied) {
    drop_backup();
    return {};
  }
  const ServiceError& error = copied.error();
  // Only what was overwritten goes back; past the old end, the cut does the rest.
  std::uint64_t restored_bytes = 0;
  const std::uint64_t overwritten = std::min(written, kept);
  bool restored = overwritten == 0;
  if (!restored) {
    const auto back =
        copy_range(backup.get(), 0, target, at, overwritten, restored_bytes, before_deadline);
    restored = back && *back;
  }
  restored = restored && ::ftruncate(target, static_cast<off_t>(old_size)) == 0 &&
             ::fdatasync(target) == 0;
  if (!restored) {
    const ServiceError::Io* io = error.io_error();
    return std::unexpected(ServiceError::io(
        io != nullptr ? io->code : std::make_error_code(std::errc::io_error),
        fmt::format("{}; {} may be left partly written: what it held from byte {} on is in {}",
                    io != nullptr ? io->text : error.message(), display(shown), at,
                    display(backup_shown))));
  }
  drop_backup();
  release_beyond(target, old_size, end);
  return std::unexpected(error);
}

}  // namespace file_io

base::Watch<bool> in_place_turns() { return file_io::in_place_copies().turns; }

void stop_in_place_replacements(std::chrono::steady_clock::time_point deadline) {
  auto& c = file_io::in_place_copies();
  std::lock_guard lock(c.mutex);
  if (!c.stop_begun) {
    c.stop_begun = true;
    c.deadline = deadline;
    c.deadline_ticks.store(deadline.time_since_epoch().count());
  }
  c.stopping.store(true);
  c.tell_all();
}

bool settle_in_place_replacements(std::chrono::steady_clock::duration limit) {
  stop_in_place_replacements(Clock::now() + limit);
  auto& c = file_io::in_place_copies();
  std::unique_lock lock(c.mutex);
  if (c.changed.wait_until(lock, c.deadline, [&] { return c.running.empty(); })) return true;
  for (file_io::Replacing* r : c.running) {
    if (r->reported) continue;
    r->reported = true;
    const std::string text =
        r->touched.load()
            ? fmt::format("the host stopped while {} was being replaced in place: it may be "
                          "left partly written; what it held from byte {} on is in {}",
                          r->shown, r->at, r->backup_shown)
            : fmt::format("the host stopped while {} was about to be replaced in place: it was "
                          "not yet written, and {} may stay beside it",
                          r->shown, r->backup_shown);
    base::log_event("tarnwick_services", spdlog::level::warn, text);
  }
  return false;
}

}  // namespace tarnwick::services
