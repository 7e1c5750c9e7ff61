#include "engine/data_folder_lock.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;

// How long a refused program waits for the holder's record: the holder writes it right after
// taking the lock, so only a record from a holder killed long ago (or none) takes this long.
constexpr auto kRecordWait = 5s;
constexpr std::size_t kMaxRecord = 512;

// The locks this process holds, by the lock file's identity. A flock belongs to one open file
// description: a second open in this process would be refused by the first.
std::mutex g_mutex;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<DataFolderLock>> g_held;

std::optional<DataFolderHolder> read_holder(int fd) {
  char buf[kMaxRecord];
  ssize_t n = 0;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return parse_data_folder_record(std::string_view(buf, static_cast<std::size_t>(n)));
}

// The code point of the UTF-8 sequence at the start of `s` and its length; length 0 when the
// sequence is invalid (overlong, a surrogate, beyond U+10FFFF or cut short).
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  const std::size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3
                        : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (len == 0 || len > s.size()) return {0, 0};
  char32_t cp = len == 1 ? c : c & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xc0) != 0x80) return {0, 0};
    cp = (cp << 6) | (cc & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
  return {cp, len};
}

// Characters that change how a terminal shows what follows them, or that show nothing at all: C0
// and C1 controls, DEL, the marks and overrides of bidirectional text, the line and paragraph
// separators, and the invisible format characters (zero-width spaces and joiners, the word
// joiner and invisible operators, the soft hyphen, the byte order mark, annotation marks).
bool disruptive(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x00ad || cp == 0x061c ||
         cp == 0x180e || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb);
}

// The name as a refusal may print it: disruptive characters as \u{...} and bytes that are no
// UTF-8 as \x.., whole characters and escapes only, at most kMaxHolderNameBytes. Applied to its
// own result it changes nothing.
std::string printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode_utf8(text.substr(i));
    std::string unit;
    if (len == 0) {
      unit = fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (disruptive(cp)) {
      unit = fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      unit = std::string(text.substr(i, len));
    }
    if (out.size() + unit.size() > kMaxHolderNameBytes) break;
    out += unit;
    i += len == 0 ? 1 : len;
  }
  return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// One line of the program's name: the record is two lines.
std::string record_of(std::string_view program) {
  std::string name = printable(program);
  if (name.empty()) name = "unknown program";
  return fmt::format("{}\n{}\n", name, ::getpid());
}

bool write_record(int fd, const std::string& record) {
  if (::ftruncate(fd, 0) != 0) return false;
  std::size_t done = 0;
  while (done < record.size()) {
    const ssize_t n =
        ::pwrite(fd, record.data() + done, record.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string os_failure(const std::filesystem::path& dir, int err) {
  return fmt::format("cannot lock data folder {}: {}", dir.string(), std::strerror(err));
}

}  // namespace

std::optional<DataFolderHolder> parse_data_folder_record(std::string_view text) {
  const auto first = text.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  DataFolderHolder h;
  h.program = printable(text.substr(0, first));
  if (h.program.empty()) return std::nullopt;
  const std::string_view pid_text = text.substr(first + 1, second - first - 1);
  const char* end = pid_text.data() + pid_text.size();
  const auto [stop, ec] = std::from_chars(pid_text.data(), end, h.pid);
  if (ec != std::errc() || stop != end || h.pid <= 0) return std::nullopt;
  return h;
}

std::string data_folder_in_use_text(const std::filesystem::path& dir,
                                    const std::optional<DataFolderHolder>& holder) {
  return holder ? fmt::format("data folder {} is in use by {} (pid {})", dir.string(),
                              holder->program, holder->pid)
                : fmt::format("data folder {} is in use by another program", dir.string());
}

base::Result<std::shared_ptr<DataFolderLock>, std::string> DataFolderLock::acquire(
    const std::filesystem::path& dir, std::string_view program) {
  const std::filesystem::path path = dir / kDataFolderLockFile;
  const std::string record =
      record_of(program.empty() ? std::string_view(program_invocation_short_name) : program);
  const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
  for (;;) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(os_failure(dir, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(os_failure(dir, err));
    }
    const std::pair key{st.st_dev, st.st_ino};
    int lock_errno = 0;
    {
      std::lock_guard lock(g_mutex);
      auto it = g_held.find(key);
      if (it != g_held.end()) {
        ::close(fd);
        if (auto held = it->second.lock()) return held;
        // This process's last holder is letting go; its descriptor closes in a moment.
      } else if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // The record is what a refused program reads; a lock without it still excludes.
        (void)write_record(fd, record);
        auto held = std::shared_ptr<DataFolderLock>(new DataFolderLock(fd, st.st_dev, st.st_ino));
        g_held[key] = held;
        return held;
      } else {
        lock_errno = errno;
      }
    }
    if (lock_errno == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (lock_errno != EWOULDBLOCK) {
      ::close(fd);
      return std::unexpected(os_failure(dir, lock_errno));
    }
    // Held by another process. Its record may still be the one a killed holder left, or empty,
    // for the moment between its lock and its write.
    const auto holder = read_holder(fd);
    ::close(fd);
    const bool current = holder && holder->pid != ::getpid() && alive(holder->pid);
    if (current || std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(data_folder_in_use_text(dir, holder));
    }
    std::this_thread::sleep_for(10ms);
  }
}

DataFolderLock::Use DataFolderLock::in_use(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kDataFolderLockFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  Use use;
  struct stat st {};
  bool ours = false;
  if (::fstat(fd, &st) == 0) {
    std::lock_guard lock(g_mutex);
    const auto it = g_held.find({st.st_dev, st.st_ino});
    ours = it != g_held.end() && !it->second.expired();
  }
  if (ours) {
    use.in_use = true;
  } else if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    use.in_use = true;
  }
  if (use.in_use) {
    use.holder = read_holder(fd);
    if (use.holder && !alive(use.holder->pid)) use.holder.reset();
  }
  ::close(fd);
  return use;
}

DataFolderLock::~DataFolderLock() {
  std::lock_guard lock(g_mutex);
  auto it = g_held.find({dev_, ino_});
  if (it != g_held.end() && it->second.expired()) g_held.erase(it);
  // Closing the only descriptor of the open file drops the lock; the file stays for the next
  // holder (removing it would let two programs lock two different files of one name).
  ::close(fd_);
}

}  // namespace tarnwick::engine
