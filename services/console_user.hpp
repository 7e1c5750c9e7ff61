#pragma once
// Who stands behind a root process on this machine: the owner of the active local graphical
// session (the "console user"), when that account is a person's. A root host never starts
// shells or touches files as root; it acts as this user instead, or refuses.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "services/error.hpp"

namespace tarnwick::services {

// Debian's first user id; lower ids are system accounts.
inline constexpr uid_t kFirstPersonUid = 1000;

// Owner uid of the active local graphical session, nullopt when there is none. Injectable so
// tests (which run as root in CI) decide who the console user is.
using ConsoleUserProbe = std::function<std::optional<uid_t>()>;

// At least kFirstPersonUid and neither of the two highest values (-1 and -2 as 32-bit ids).
bool is_person_uid(uid_t uid);

// Reads logind's runtime records below `run_dir`: seat0's active session, else any active
// session, counted only when it is local (REMOTE not 1) and graphical (x11, wayland, mir).
std::optional<uid_t> probe_logind_console_user(
    const std::filesystem::path& run_dir = "/run/systemd");
// The default probe (probe_logind_console_user on /run/systemd).
ConsoleUserProbe logind_console_user_probe();

// An entry of the password database.
struct UserAccount {
  std::string name;
  std::string home_dir;
  std::string shell;  // may be empty
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const UserAccount&) const = default;
};

// getpwuid_r with a 4096-byte buffer, doubled while too small, given up above 65,535 bytes.
// nullopt when there is no entry, or its name or home directory is empty, not UTF-8, or holds
// a NUL byte.
std::optional<UserAccount> lookup_account(uid_t uid);

// The account's primary gid, then its other groups from the group database, at most 16.
std::vector<gid_t> account_groups(const UserAccount& account);

// Under root: the console user's account when the probe finds one that is a person's;
// nullopt otherwise (no console user, a system account, or no password entry).
std::optional<UserAccount> console_person_account(const ConsoleUserProbe& probe);

// Switches the calling thread's file-system identity (fsuid, fsgid and supplementary groups,
// all per-thread on Linux) to `account` and restores the previous one on destruction. File
// permission checks on this thread then see that user, and files it creates belong to them.
// The thread's effective capabilities (also per thread) are emptied meanwhile: the kernel checks
// those, not the file user, for other processes' /proc entries, kernel addresses and more, and a
// person's account holds none. They come back from the permitted set on restore.
// Needs root. Never hold it across a co_await: the coroutine may resume on another thread.
class ScopedFsIdentity {
 public:
  static ServiceResult<ScopedFsIdentity> enter(const UserAccount& account);
  // The same with the account's groups already looked up (account_groups).
  static ServiceResult<ScopedFsIdentity> enter(const UserAccount& account,
                                               const std::vector<gid_t>& groups);
  ScopedFsIdentity(ScopedFsIdentity&& o) noexcept;
  ScopedFsIdentity& operator=(ScopedFsIdentity&&) = delete;
  ScopedFsIdentity(const ScopedFsIdentity&) = delete;
  ~ScopedFsIdentity();

 private:
  ScopedFsIdentity() = default;
  void restore();

  bool active_ = false;
  bool caps_dropped_ = false;
  std::uint32_t saved_effective_[2] = {0, 0};
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
  std::vector<gid_t> saved_groups_;
};

namespace detail {
template <class F>
auto run_as(ServiceResult<ScopedFsIdentity> scope, F&& f)
    -> ServiceResult<std::invoke_result_t<F&>> {
  if (!scope) return std::unexpected(std::move(scope).error());
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    f();
    return {};
  } else {
    return f();
  }
}
}  // namespace detail

// Runs `f` on the calling thread as `account` (see ScopedFsIdentity); the identity is restored
// before returning, also when `f` throws. Given `groups`, the account's groups are not looked up
// again (a transfer looks them up once).
template <class F>
auto with_fs_identity(const UserAccount& account, const std::vector<gid_t>& groups, F&& f)
    -> ServiceResult<std::invoke_result_t<F&>> {
  return detail::run_as(ScopedFsIdentity::enter(account, groups), std::forward<F>(f));
}

template <class F>
auto with_fs_identity(const UserAccount& account, F&& f)
    -> ServiceResult<std::invoke_result_t<F&>> {
  return detail::run_as(ScopedFsIdentity::enter(account), std::forward<F>(f));
}

}  // namespace tarnwick::services
