/*
 * Finds the person logged in at this machine's screen and lets one thread of a root process touch
 * files as that person. A probe turns logind's runtime records into a uid,
 * console_person_account() filters that uid and looks up its password entry, and
 * ScopedFsIdentity::enter() takes the account and its groups. Entering saves the thread's ids,
 * groups and capabilities before changing them; restore() puts them back in an order that depends
 * on the capabilities held at each step. The identity belongs to the thread that entered, so that
 * thread must also destroy it.
 */
#include "services/console_user.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <map>
#include <string_view>
#include <system_error>

#include "storage/utf8.hpp"

namespace tarnwick::services {
namespace {

using KeyValues = std::map<std::string, std::string, std::less<>>;

// logind's runtime records are KEY=VALUE lines.
std::optional<KeyValues> read_key_values(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  KeyValues out;
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Only the first '=' splits, so a value may contain more of them, and emplace keeps the first
    // value when a key is repeated.
    out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

std::string_view value_of(const KeyValues& kv, std::string_view key) {
  const auto it = kv.find(key);
  return it == kv.end() ? std::string_view{} : std::string_view(it->second);
}

// The id becomes a file name below sessions/, so '/' and '.' are refused: an ACTIVE value of
// ../sessions/5 never reaches the file system.
bool safe_session_name(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<uid_t> parse_uid(std::string_view text) {
  // Ten digits is the longest 32-bit id, and the limit keeps v from overflowing: 9999999999 fits
  // in 64 bits and is then refused by the range check below.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > std::numeric_limits<uid_t>::max()) return std::nullopt;
  return static_cast<uid_t>(v);
}

// The owner of a session when it is local and graphical.
std::optional<uid_t> graphical_owner(const KeyValues& s) {
  const auto type = value_of(s, "TYPE");
  if (type != "x11" && type != "wayland" && type != "mir") return std::nullopt;
  if (value_of(s, "REMOTE") == "1") return std::nullopt;
  return parse_uid(value_of(s, "UID"));
}

bool valid_text(const std::string& s) {
  return !s.empty() && s.find('\0') == std::string::npos && !storage::utf8_error(s);
}

}  // namespace

bool is_person_uid(uid_t uid) {
  constexpr uid_t kMax = std::numeric_limits<uid_t>::max();
  return uid >= kFirstPersonUid && uid != kMax && uid != kMax - 1;
}

std::optional<uid_t> probe_logind_console_user(const std::filesystem::path& run_dir) {
  const auto sessions = run_dir / "sessions";
  if (auto seat = read_key_values(run_dir / "seats" / "seat0")) {
    // In a seat record ACTIVE holds a session id; in a session record it is a flag. Once seat0 can
    // be read its answer is final, so a missing or unusable ACTIVE gives nullopt rather than the
    // scan below.
    const auto active = value_of(*seat, "ACTIVE");
    if (!safe_session_name(active)) return std::nullopt;
    const auto session = read_key_values(sessions / std::string(active));
    return session ? graphical_owner(*session) : std::nullopt;
  }
  // No seat record (for example a system without seat0): any active local graphical session.
  std::error_code ec;
  // Passing ec makes a directory that cannot be opened an empty range. The order of entries is
  // unspecified, so with several matching sessions whichever comes first wins.
  for (const auto& entry : std::filesystem::directory_iterator(sessions, ec)) {
    const auto name = entry.path().filename().string();
    if (!safe_session_name(name) || !entry.is_regular_file(ec)) continue;
    const auto session = read_key_values(entry.path());
    if (!session || value_of(*session, "ACTIVE") != "1") continue;
    if (auto uid = graphical_owner(*session)) return uid;
  }
  return std::nullopt;
}

ConsoleUserProbe logind_console_user_probe() {
  return [] { return probe_logind_console_user(); };
}

std::optional<UserAccount> lookup_account(uid_t uid) {
  std::vector<char> buffer(4096);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found);
    // The buffer goes 4096, 8192, 16384, 32768; the next doubling would be 65536, so ERANGE at
    // 32768 falls through to the failure return.
    if (rc == ERANGE && buffer.size() * 2 <= 65535) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    break;
  }
  // The pointers in pw lead into buffer, so the strings are copied before it goes away.
  UserAccount account;
  account.name = pw.pw_name ? pw.pw_name : "";
  account.home_dir = pw.pw_dir ? pw.pw_dir : "";
  account.shell = pw.pw_shell ? pw.pw_shell : "";
  account.uid = pw.pw_uid;
  account.gid = pw.pw_gid;
  if (!valid_text(account.name) || !valid_text(account.home_dir)) return std::nullopt;
  if (storage::utf8_error(account.shell)) account.shell.clear();
  return account;
}

std::vector<gid_t> account_groups(const UserAccount& account) {
  constexpr std::size_t kMaxGroups = 16;
  std::vector<gid_t> listed(64);
  int count = static_cast<int>(listed.size());
  // count goes in as the capacity; when the list does not fit, the call returns -1 and leaves the
  // needed number there, which sizes the second attempt. A number outside 1 to 1024, or a second
  // failure, falls back to the primary gid alone.
  if (::getgrouplist(account.name.c_str(), account.gid, listed.data(), &count) < 0) {
    if (count >= 1 && count <= 1024) {
      listed.resize(static_cast<std::size_t>(count));
      if (::getgrouplist(account.name.c_str(), account.gid, listed.data(), &count) < 0) count = 0;
    } else {
      count = 0;
    }
  }
  listed.resize(static_cast<std::size_t>(std::max(count, 0)));
  std::vector<gid_t> groups{account.gid};
  for (const gid_t g : listed) {
    if (groups.size() >= kMaxGroups) break;
    // getgrouplist also reports the primary gid, already placed first, so duplicates are skipped.
    // An account with 20 different groups keeps the primary and the first 15 others.
    if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
  }
  return groups;
}

std::optional<UserAccount> console_person_account(const ConsoleUserProbe& probe) {
  if (!probe) return std::nullopt;
  const auto uid = probe();
  if (!uid || !is_person_uid(*uid)) return std::nullopt;
  return lookup_account(*uid);
}

// glibc's setgroups() changes every thread of the process; the raw system call changes only
// the caller's, which is what a per-thread identity needs.
static int thread_setgroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

// The calling thread's capability sets (pid 0 names the caller, not its process); glibc has no
// wrapper and libcap would be a dependency for two system calls.
static bool thread_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

// capset replaces the effective, permitted and inheritable sets together, so data must first be
// filled by thread_caps(); zeroed permitted bits could not be raised again.
static bool set_thread_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

ServiceResult<ScopedFsIdentity> ScopedFsIdentity::enter(const UserAccount& account) {
  return enter(account, account_groups(account));
}

ServiceResult<ScopedFsIdentity> ScopedFsIdentity::enter(const UserAccount& account,
                                                        const std::vector<gid_t>& groups) {
  ScopedFsIdentity scope;
  scope.saved_uid_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  scope.saved_gid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
  const int n = ::getgroups(0, nullptr);
  if (n < 0) return std::unexpected(ServiceError::io_errno(errno, "getgroups"));
  scope.saved_groups_.resize(static_cast<std::size_t>(n));
  if (n > 0 && ::getgroups(n, scope.saved_groups_.data()) < 0) {
    return std::unexpected(ServiceError::io_errno(errno, "getgroups"));
  }
  // The scope is still inactive here: if this fails nothing was changed, and the destructor has
  // nothing to undo.
  if (thread_setgroups(groups) != 0) {
    return std::unexpected(ServiceError::io_errno(errno, "setgroups"));
  }
  scope.active_ = true;  // from here on the destructor puts everything back
  ::setfsgid(account.gid);
  ::setfsuid(account.uid);
  // setfsuid/setfsgid report no errors; asking again (with an invalid id) tells the outcome.
  if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != account.gid ||
      static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != account.uid) {
    return std::unexpected(
        ServiceError::io(std::make_error_code(std::errc::operation_not_permitted),
                         "setfsuid/setfsgid to uid " + std::to_string(account.uid) + " refused"));
  }
  // Last: changing groups and ids needed them. The permitted set stays, so restore() may raise
  // them again without asking anyone.
  __user_cap_data_struct caps[2]{};
  if (!thread_caps(caps)) return std::unexpected(ServiceError::io_errno(errno, "capget"));
  // Read after setfsuid: leaving fsuid 0 has already cleared file capabilities such as
  // CAP_DAC_OVERRIDE from the effective set, so the saved value lacks them. The kernel raises them
  // again when restore() returns fsuid to 0.
  scope.saved_effective_[0] = caps[0].effective;
  scope.saved_effective_[1] = caps[1].effective;
  caps[0].effective = caps[1].effective = 0;
  if (!set_thread_caps(caps)) return std::unexpected(ServiceError::io_errno(errno, "capset"));
  // Set before the check below, so that a failed check still gets the capabilities back.
  scope.caps_dropped_ = true;
  if (!thread_caps(caps) || caps[0].effective != 0 || caps[1].effective != 0) {
    return std::unexpected(
        ServiceError::io(std::make_error_code(std::errc::operation_not_permitted),
                         "dropping the effective capabilities refused"));
  }
  return scope;
}

// Both flags move to the new object, so the source's destructor does nothing and the identity is
// restored only once.
ScopedFsIdentity::ScopedFsIdentity(ScopedFsIdentity&& o) noexcept
    : active_(std::exchange(o.active_, false)),
      caps_dropped_(std::exchange(o.caps_dropped_, false)),
      saved_effective_{o.saved_effective_[0], o.saved_effective_[1]},
      saved_uid_(o.saved_uid_),
      saved_gid_(o.saved_gid_),
      saved_groups_(std::move(o.saved_groups_)) {}

ScopedFsIdentity::~ScopedFsIdentity() { restore(); }

void ScopedFsIdentity::restore() {
  if (!active_) return;
  active_ = false;
  // First: putting back the groups needs CAP_SETGID.
  if (std::exchange(caps_dropped_, false)) {
    __user_cap_data_struct caps[2]{};
    // Reading first keeps the permitted and inheritable sets as they are. This must come before
    // setfsuid: in the other order the saved effective set would overwrite the file capabilities
    // that returning to fsuid 0 has just raised.
    if (thread_caps(caps)) {
      caps[0].effective = saved_effective_[0];
      caps[1].effective = saved_effective_[1];
      (void)set_thread_caps(caps);
    }
  }
  ::setfsuid(saved_uid_);
  ::setfsgid(saved_gid_);
  thread_setgroups(saved_groups_);
}

}  // namespace tarnwick::services
