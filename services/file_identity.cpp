// Whose files the service acts on, and where that user's folders are.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "services/file_transfer.hpp"

namespace tarnwick::services {

namespace fs = std::filesystem;

namespace {

// Only the six ASCII blanks go, whatever the locale. The result is a view into `s`, so it is valid
// no longer than the text behind it. For "  ab " the first kept byte is 2 and the last 3, giving
// length 3 - 2 + 1 = 2.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kAscii = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(kAscii);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kAscii) - b + 1);
}

// --- user folders

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset, so an empty HOME still falls back to the
  // passwd entry.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> passwd_home(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  // An unknown uid is reported as success with `out` left null, so both are checked. The strings
  // of `pw` lie in `buf`; the returned path copies the folder before `buf` goes.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr ||
      out->pw_dir == nullptr || *out->pw_dir == '\0') {
    return std::nullopt;
  }
  return fs::path(out->pw_dir);
}

// HOME wins over the passwd entry of the real uid. With neither, the folders stay
// default-constructed and callers still get them, without an error.
UserFolders process_folders() {
  std::optional<fs::path> home = env_path("HOME");
  if (!home) home = passwd_home(::getuid());
  UserFolders folders;
  if (home) {
    const fs::path config = env_path("XDG_CONFIG_HOME").value_or(*home / ".config");
    folders = user_folders_for(*home, config);
  }
  return folders;
}

// The process itself with its folders as they were found once: what a transfer keeps.
class ProcessTransferIdentity final : public FileAccessIdentity {
 public:
  // Runs `work` on the calling thread with no switch of identity, so it cannot report a failure;
  // what goes wrong inside `work` has to leave through its captures.
  ServiceResult<void> run(const std::function<void(const UserFolders&)>& work) const override {
    work(folders_);
    return {};
  }

 private:
  // Filled on construction, so later changes to the environment or the settings file do not move a
  // transfer's folders.
  UserFolders folders_ = process_folders();
};

class ProcessIdentity final : public FileAccessIdentity {
 public:
  // Looks the folders up again on each call, unlike the identity `for_transfer` hands out.
  ServiceResult<void> run(const std::function<void(const UserFolders&)>& work) const override {
    work(process_folders());
    return {};
  }
  std::shared_ptr<const FileAccessIdentity> for_transfer() const override {
    return std::make_shared<const ProcessTransferIdentity>();
  }
};

// Keeps no account between calls: each `run` asks `account_` again and so follows whoever is
// signed in at that moment.
class ConsoleUserIdentity final : public FileAccessIdentity {
 public:
  explicit ConsoleUserIdentity(std::function<std::optional<UserAccount>()> account)
      : account_(std::move(account)) {}

  ServiceResult<void> run(const std::function<void(const UserFolders&)>& work) const override {
    // Calling an empty std::function would throw, so one is read as "nobody", which `for_transfer`
    // relies on when it passes nullptr.
    const std::optional<UserAccount> account = account_ ? account_() : std::nullopt;
    if (!account) {
      return std::unexpected(ServiceError::io(std::make_error_code(std::errc::permission_denied),
                                              "the host runs as root and no local user is "
                                              "signed in to act for"));
    }
    // The folders are worked out inside the switch because that reads a settings file in the
    // user's home. XDG_CONFIG_HOME is not consulted: it belongs to the host's environment, not to
    // this user's.
    return with_fs_identity(*account, [&] {
      const fs::path home(account->home_dir);
      work(user_folders_for(home, home / ".config"));
    });
  }

  std::shared_ptr<const FileAccessIdentity> for_transfer() const override;

 private:
  std::function<std::optional<UserAccount>()> account_;
};

// One account, its groups looked up once: a transfer's reads and writes switch to it per piece.
class FixedAccountIdentity final : public FileAccessIdentity {
 public:
  FixedAccountIdentity(UserAccount account, std::vector<gid_t> groups, UserFolders folders)
      : account_(std::move(account)), groups_(std::move(groups)), folders_(std::move(folders)) {}

  ServiceResult<void> run(const std::function<void(const UserFolders&)>& work) const override {
    return with_fs_identity(account_, groups_, [&] { work(folders_); });
  }

 private:
  UserAccount account_;
  std::vector<gid_t> groups_;
  UserFolders folders_;
};

// Settles the account once, so a transfer goes on as the same person even if someone else signs in
// midway.
std::shared_ptr<const FileAccessIdentity> ConsoleUserIdentity::for_transfer() const {
  // Nobody to act for: the transfer's steps are refused as this identity's would be.
  auto nobody = [] { return std::make_shared<const ConsoleUserIdentity>(nullptr); };
  std::optional<UserAccount> account = account_ ? account_() : std::nullopt;
  if (!account) return nobody();
  std::vector<gid_t> groups = account_groups(*account);
  // The user's own settings are read as the user.
  UserFolders folders;
  const bool read = static_cast<bool>(with_fs_identity(*account, groups, [&] {
    const fs::path home(account->home_dir);
    folders = user_folders_for(home, home / ".config");
  }));
  if (!read) {
    // Each step then tries again, and says why it cannot act as them.
    return std::make_shared<const ConsoleUserIdentity>([a = *account] { return std::optional(a); });
  }
  // The moves come last: the lambda above reads `account` and `groups` by reference.
  return std::make_shared<const FixedAccountIdentity>(std::move(*account), std::move(groups),
                                                      std::move(folders));
}

}  // namespace

// Reads with whatever identity the calling thread has, so callers switch first. If the file cannot
// be opened the loop never runs and only `home` is set; when a key repeats, the last usable line
// wins.
UserFolders user_folders_for(const fs::path& home, const fs::path& config_dir) {
  UserFolders out;
  out.home = home;
  std::ifstream in(config_dir / "user-dirs.dirs");
  std::string line;
  while (in && std::getline(in, line)) {
    std::string_view l = trim_ascii(line);
    const auto eq = l.find('=');
    if (l.empty() || l.front() == '#' || eq == std::string_view::npos) continue;
    const std::string_view key = l.substr(0, eq);
    std::string_view value = l.substr(eq + 1);
    // The size check also rejects a lone quote, which would otherwise serve as both the opening
    // and the closing one.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    fs::path dir;
    if (value.starts_with("$HOME/")) {
      // Dropping all six characters of "$HOME/" leaves a relative path: "$HOME/Desk" becomes
      // `home`/Desk. With the slash kept, the operator would discard `home`.
      dir = home / value.substr(6);
    } else if (value.starts_with('/')) {
      dir = fs::path(value);
    } else {
      continue;  // "$HOME" alone switches the folder off
    }
    if (key == "XDG_DESKTOP_DIR") out.desktop = dir;
    if (key == "XDG_DOWNLOAD_DIR") out.downloads = dir;
    if (key == "XDG_DOCUMENTS_DIR") out.documents = dir;
  }
  return out;
}

std::shared_ptr<const FileAccessIdentity> process_file_identity() {
  // One object can serve every caller because it holds no state.
  static const auto identity = std::make_shared<const ProcessIdentity>();
  return identity;
}

std::shared_ptr<const FileAccessIdentity> console_user_file_identity(ConsoleUserProbe probe) {
  // The closure owns the probe, which therefore lives as long as the identity and is consulted at
  // each account lookup.
  return account_file_identity(
      [probe = std::move(probe)] { return console_person_account(probe); });
}

std::shared_ptr<const FileAccessIdentity> account_file_identity(
    std::function<std::optional<UserAccount>()> account) {
  return std::make_shared<const ConsoleUserIdentity>(std::move(account));
}

std::shared_ptr<const FileAccessIdentity> default_file_identity() {
  // The effective uid decides, since switching to another account's file access takes root's
  // privileges.
  if (::geteuid() != 0) return process_file_identity();
  return console_user_file_identity(logind_console_user_probe());
}

}  // namespace tarnwick::services
