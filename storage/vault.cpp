/*
 * Checks vault key names and implements the file-backed and in-memory vaults. A file vault
 * operation validates the key, takes the in-process mutex, opens the directory, takes the file
 * lock, and only then touches entries, relative to the held directory descriptor. A store obtains
 * the master key, creating it if absent, seals the secret, writes it to a temporary file and
 * renames that into place; a load reads the sealed file and the master key and decrypts.
 * Temporaries may be removed only under the file lock, because a name that looks left over could
 * otherwise belong to a live writer. The in-memory vault keeps its secrets in a map behind a
 * reader-writer lock.
 */
#include "storage/vault.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "crypto/e2ee.hpp"
#include "crypto/util.hpp"
#include "storage/files.hpp"
#include "storage/utf8.hpp"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using base::Bytes;
using base::ByteView;
using base::Secret;

constexpr const char* kMasterKeyName = "vault.key";
constexpr const char* kLockName = ".vault.lock";
// Used both to create the key and to check it on reading, so a 31-byte or 33-byte key file is
// rejected before it reaches the cipher.
constexpr std::size_t kMasterKeyLen = 32;

std::error_code errno_code(int err) { return {err, std::generic_category()}; }

StorageError io_error(int err, const fs::path& path) {
  return StorageError::io(errno_code(err), path.string());
}

// ---- sealing ----
// nonce(12) || ciphertext || tag(16) under the master key, the key name as associated data.

crypto::KeyView32 master_view(const Secret& master) {
  // The length is passed, not checked, so the caller must supply a full key: read_master_key
  // rejects other sizes and a fresh key is allocated at exactly this length.
  return crypto::KeyView32(master.data(), kMasterKeyLen);
}

StorageResult<Bytes> seal(const Secret& master, ByteView plaintext, ByteView ad) {
  // The associated data is authenticated but not stored as readable text. Since it is the key
  // name, a sealed file renamed to another key's file name fails to open.
  auto sealed = crypto::E2eeCipher(master_view(master)).encrypt(plaintext, ad);
  if (!sealed) return std::unexpected(StorageError(sealed.error()));
  return std::move(*sealed);
}

std::optional<Secret> open_sealed(const Secret& master, ByteView sealed, ByteView ad) {
  auto plain = crypto::E2eeCipher(master_view(master)).decrypt(sealed, ad);
  // The cipher's own error is dropped. load_secret turns this nullopt into an authentication
  // error, so it is never mistaken for "nothing stored".
  if (!plain) return std::nullopt;
  return Secret::adopt(std::move(*plain));
}

// ---- file primitives ----

class Fd {
 public:
  // Sole owner of one descriptor, with -1 meaning none. Moving leaves -1 behind, so a descriptor
  // is closed by one owner only.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes now and reports the close error (a deferred write error shows up here).
  int close_checked() {
    // The member becomes -1 before the result is known, so the destructor does not close the same
    // number again after a failure, when it might already belong to another file.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd_;
};

std::string random_suffix() {
  crypto::util::ensure_sodium();
  std::uint64_t r = 0;
  randombytes_buf(&r, sizeof r);
  char buf[48];
  // Process id in decimal, a dot, then 16 zero-padded hex digits, such as "4242.00000000000000ff".
  // With a 64-bit long this needs at most 20 + 1 + 16 characters plus the terminator, 38 in all,
  // which fits the buffer.
  std::snprintf(buf, sizeof buf, "%ld.%016llx", static_cast<long>(::getpid()),
                static_cast<unsigned long long>(r));
  return buf;
}

StorageError symlink_refused(const fs::path& p) {
  return StorageError::vault("refusing to access symlink in unix vault: " + p.string());
}

// The vault directory, held open. Every entry is reached relative to this descriptor, so a
// directory replaced by a link after the check is never followed.
class VaultDir {
 public:
  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }
  fs::path entry(std::string_view name) const { return path_ / name; }

  // lstat of the directory path. nullopt: absent.
  static StorageResult<std::optional<VaultDir>> open_existing(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<VaultDir>();
      return std::unexpected(io_error(errno, path));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(symlink_refused(path));
    // O_NOFOLLOW covers the gap after lstat: a link put in place of the directory in between makes
    // the open fail instead of being followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) return std::unexpected(symlink_refused(path));
      return std::unexpected(io_error(errno, path));
    }
    return std::optional<VaultDir>(VaultDir(path, Fd(fd)));
  }

  // Creates the directory (and parents) when missing, then sets 0700.
  static StorageResult<VaultDir> open_or_create(const fs::path& path) {
    TW_TRY_ASSIGN(auto existing, open_existing(path));
    if (!existing) {
      TW_TRY(create_private_dirs(path));
      // A newly made directory goes through the same link check as an existing one. If it has
      // vanished again by now, that is reported as ENOENT.
      TW_TRY_ASSIGN(existing, open_existing(path));
      if (!existing) return std::unexpected(io_error(ENOENT, path));
    }
    // Applied through the descriptor, so it changes the directory that was checked, whatever the
    // path names now. It also resets the mode of a directory that already existed, on each store.
    if (::fchmod(existing->fd(), 0700) != 0) return std::unexpected(io_error(errno, path));
    return std::move(*existing);
  }

  // Absent: false. A link: refused. Otherwise true.
  StorageResult<bool> check_not_symlink(std::string_view name) const {
    struct stat st {};
    const std::string n(name);
    if (::fstatat(fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return false;
      return std::unexpected(io_error(errno, entry(name)));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(symlink_refused(entry(name)));
    return true;
  }

  // The whole file, or none when absent. Opened without following links and without blocking
  // (a planted FIFO must not hang the vault).
  StorageResult<std::optional<Secret>> read_file(std::string_view name) const {
    // This check gives a clear refusal for a link; O_NOFOLLOW on the open below still covers a
    // link that appears after it.
    TW_TRY_ASSIGN(bool present, check_not_symlink(name));
    if (!present) return std::optional<Secret>();
    const std::string n(name);
    Fd file(::openat(fd(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
      if (errno == ENOENT) return std::optional<Secret>();
      if (errno == ELOOP) {
        return std::unexpected(StorageError::vault("refusing to follow symlink in unix vault: " +
                                                   entry(name).string()));
      }
      return std::unexpected(io_error(errno, entry(name)));
    }
    struct stat st {};
    // The type and size come from the opened descriptor, not the name, so they describe the very
    // file that will be read.
    if (::fstat(file.get(), &st) != 0) return std::unexpected(io_error(errno, entry(name)));
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(
          StorageError::vault("unix vault entry is not a regular file: " + entry(name).string()));
    }
    // The buffer gets its full size up front and is never grown, because a reallocation would
    // leave an unwiped copy of secret bytes in freed memory.
    Bytes buf(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < buf.size()) {
      const ssize_t n_read = ::read(file.get(), buf.data() + got, buf.size() - got);
      if (n_read < 0) {
        if (errno == EINTR) continue;
        // errno is saved before the wipe, and the wipe is done by hand because these bytes have
        // not yet been handed to a Secret.
        const int err = errno;
        base::secure_wipe(buf.data(), buf.size());
        return std::unexpected(io_error(err, entry(name)));
      }
      // End of file before the expected size means the file shrank after fstat; the resize below
      // drops the unread tail.
      if (n_read == 0) break;
      got += static_cast<std::size_t>(n_read);
    }
    buf.resize(got);
    return std::optional<Secret>(Secret::adopt(std::move(buf)));
  }

  StorageResult<std::optional<Secret>> read_master_key() const {
    TW_TRY_ASSIGN(auto key, read_file(kMasterKeyName));
    if (key && key->size() != kMasterKeyLen) {
      return std::unexpected(
          StorageError::vault("corrupted unix vault master key: expected 32 bytes, got " +
                              std::to_string(key->size())));
    }
    return key;
  }

  // Creates `tmp` (create-new, no-follow, 0600), writes, flushes and closes it. On failure the
  // temporary file is removed.
  StorageResult<void> write_temp(const std::string& tmp, ByteView data) const {
    Fd file(
        ::openat(fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Returns without the cleanup below: with O_EXCL a name that is already taken fails here, and
    // that file is not ours to delete.
    if (file.get() < 0) return std::unexpected(io_error(errno, entry(tmp)));
    // Takes the error by value because closing and unlinking may overwrite errno. After
    // close_checked the descriptor is already -1, so the assignment closes nothing twice.
    auto fail = [&](int err) {
      file = Fd();
      ::unlinkat(fd(), tmp.c_str(), 0);
      return std::unexpected(io_error(err, entry(tmp)));
    };
    // The mode given to openat is reduced by the umask: 0277, for example, would leave 0400. This
    // sets exactly 0600.
    if (::fchmod(file.get(), 0600) != 0) return fail(errno);
    std::size_t put = 0;
    while (put < data.size()) {
      const ssize_t n = ::write(file.get(), data.data() + put, data.size() - put);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      // A write may be partial, so the loop continues from the first byte not yet accepted.
      put += static_cast<std::size_t>(n);
    }
    // The contents must reach the disk before the caller links or renames the file. Otherwise a
    // power cut could leave the final name pointing at missing data.
    if (::fsync(file.get()) != 0) return fail(errno);
    if (const int err = file.close_checked(); err != 0) return fail(err);
    return {};
  }

  // Temporary file in this directory, then renamed over `final_name`.
  StorageResult<void> write_atomic(const std::string& final_name, const std::string& tmp,
                                   ByteView data) const {
    TW_TRY(write_temp(tmp, data));
    // Both names are in the same directory, so the rename is atomic: the final name refers to
    // either the old whole file or the new one.
    if (::renameat(fd(), tmp.c_str(), fd(), final_name.c_str()) != 0) {
      const int err = errno;
      ::unlinkat(fd(), tmp.c_str(), 0);
      return std::unexpected(io_error(err, entry(final_name)));
    }
    return {};
  }

  StorageResult<void> sync() const {
    // File contents are flushed in write_temp; this flushes the directory entries, so that links,
    // renames and removals survive a power cut.
    if (::fsync(fd()) != 0) return std::unexpected(io_error(errno, path_));
    return {};
  }

  // Removes crash leftovers "{prefix}" and "{prefix}.*". Only called under the vault lock, when
  // no other writer can be between creating and renaming its temporary file.
  void remove_temporaries(const std::string& prefix) const {
    remove_if([&](std::string_view name) { return is_temporary_of(name, prefix); });
  }

  // Every leftover temporary file: the master key's and those of every secret.
  void remove_all_temporaries() const {
    remove_if([](std::string_view name) {
      if (is_temporary_of(name, std::string(kMasterKeyName) + ".tmp")) return true;
      // For "616263.vsec.tmp.4242.00000000000000ff" the part before the match is "616263", which
      // is all lowercase hex, so the file counts as stale. Names with no hex part, or with other
      // characters in it, are left alone.
      const auto at = name.find(".vsec.tmp");
      if (at == 0 || at == std::string_view::npos) return false;
      const auto hex = name.substr(0, at);
      const bool hex_key = std::all_of(hex.begin(), hex.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
      return hex_key && is_temporary_of(name, std::string(hex) + ".vsec.tmp");
    });
  }

 private:
  static bool is_temporary_of(std::string_view name, std::string_view prefix) {
    // The character after the prefix must be a dot, so "vault.key.tmp.1" matches "vault.key.tmp"
    // but "vault.key.tmpx" does not. Indexing is in range because an equal-length name has already
    // matched on the left.
    return name == prefix || (name.starts_with(prefix) && name[prefix.size()] == '.');
  }

  template <class Pred>
  void remove_if(Pred stale_name) const {
    // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over to
    // keep fd() open. Failures here just skip the cleanup.
    const int dup_fd = ::fcntl(fd(), F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) return;
    DIR* d = ::fdopendir(dup_fd);
    if (d == nullptr) {
      ::close(dup_fd);
      return;
    }
    // The duplicate shares the directory offset with fd(): start over from the first entry.
    ::rewinddir(d);
    // Names are copied because the next readdir may reuse the entry's storage, and unlinking waits
    // until the scan ends so that it does not change the directory being read.
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (stale_name(name)) stale.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : stale) ::unlinkat(fd(), name.c_str(), 0);
  }

  VaultDir(fs::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  fs::path path_;
  Fd fd_;
};

// Exclusive flock on ".vault.lock", released (unlock, close) on every path.
class VaultFlockGuard {
 public:
  static StorageResult<VaultFlockGuard> acquire(const VaultDir& dir) {
    TW_TRY(dir.check_not_symlink(kLockName));
    // The lock file is created on demand and not deleted by any vault operation. Removing it could
    // let two processes lock different files under the same name and both go ahead.
    Fd file(::openat(dir.fd(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      if (errno == ELOOP) {
        return std::unexpected(StorageError::vault("refusing to follow symlink lock file: " +
                                                   dir.entry(kLockName).string()));
      }
      return std::unexpected(io_error(errno, dir.entry(kLockName)));
    }
    // Blocks until the current holder lets go; a signal merely restarts the wait.
    while (::flock(file.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return std::unexpected(io_error(errno, dir.entry(kLockName)));
    }
    // The guard is built as soon as the lock is held, so the failure return below also unlocks.
    VaultFlockGuard guard(std::move(file));
    if (::fchmod(guard.fd_.get(), 0600) != 0) {
      return std::unexpected(io_error(errno, dir.entry(kLockName)));
    }
    return guard;
  }

  VaultFlockGuard(VaultFlockGuard&&) noexcept = default;
  ~VaultFlockGuard() {
    // A moved-from guard holds -1 and must not unlock; the Fd member closes the file afterwards.
    if (fd_.get() >= 0) ::flock(fd_.get(), LOCK_UN);
  }

 private:
  explicit VaultFlockGuard(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Reads the master key, or makes one. Creation is safe against a racing process even without
// the lock: the key is published by hard link, and the loser re-reads the winner's key.
StorageResult<Secret> load_or_create_master_key(const VaultDir& dir) {
  TW_TRY_ASSIGN(auto existing, dir.read_master_key());
  if (existing) return std::move(*existing);

  crypto::util::ensure_sodium();
  Secret fresh(kMasterKeyLen);
  randombytes_buf(fresh.data(), fresh.size());
  const std::string tmp = std::string(kMasterKeyName) + ".tmp." + random_suffix();
  // The key is completely written and flushed under a temporary name first, so "vault.key" never
  // appears half written.
  TW_TRY(dir.write_temp(tmp, fresh.view()));

  // Moves `fresh` out, so it can run only once.
  auto publish = [&]() -> StorageResult<Secret> {
    Fd key_file(::openat(dir.fd(), kMasterKeyName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (key_file.get() < 0 || ::fchmod(key_file.get(), 0600) != 0) {
      return std::unexpected(io_error(errno, dir.entry(kMasterKeyName)));
    }
    // A failed flush is an error here, unlike in store_secret: a secret must not be sealed under a
    // key that might not survive a power cut. The key file stays, and the next store picks it up.
    TW_TRY(dir.sync());
    return std::move(fresh);
  };

  // linkat fails with EEXIST instead of replacing the target. Replacing an existing key would make
  // each secret already sealed under it impossible to decrypt.
  if (::linkat(dir.fd(), tmp.c_str(), dir.fd(), kMasterKeyName, 0) == 0) {
    ::unlinkat(dir.fd(), tmp.c_str(), 0);  // the key is published; a leftover link is harmless
    return publish();
  }
  // Saved at once because the calls below overwrite errno, and the final error message still needs
  // it.
  const int link_err = errno;
  if (link_err == EEXIST) {
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    TW_TRY_ASSIGN(auto winner, dir.read_master_key());
    if (!winner) {
      return std::unexpected(
          StorageError::vault("unix vault master key vanished after AlreadyExists"));
    }
    return std::move(*winner);
  }
  // No hard links on this file system.
  struct stat st {};
  // Rename would overwrite an existing key, so existence is tested first. The vault lock held by
  // store_secret keeps other vault writers out between this test and the rename.
  if (::fstatat(dir.fd(), kMasterKeyName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    TW_TRY_ASSIGN(auto winner, dir.read_master_key());
    if (!winner) {
      return std::unexpected(
          StorageError::vault("unix vault master key vanished after existence check"));
    }
    return std::move(*winner);
  }
  // Only a confirmed ENOENT allows the rename; after other errors a key might exist, so nothing is
  // replaced.
  if (errno != ENOENT) {
    const int err = errno;
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return std::unexpected(io_error(err, dir.entry(kMasterKeyName)));
  }
  if (::renameat(dir.fd(), tmp.c_str(), dir.fd(), kMasterKeyName) != 0) {
    const int rename_err = errno;
    ::unlinkat(dir.fd(), tmp.c_str(), 0);
    return std::unexpected(StorageError::vault(
        "failed to persist unix vault master key (hard_link: " + errno_code(link_err).message() +
        "; rename: " + errno_code(rename_err).message() + ")"));
  }
  return publish();
}

// Hex keeps file names distinct where the file system ignores case, and free of the dots and
// colons that keys may contain. "abc" becomes "616263", and the key ".." is just another name.
std::string hex_key(std::string_view key) { return base::to_hex(base::as_bytes(key)); }

}  // namespace

StorageResult<void> validate_vault_key(std::string_view key) {
  // The length counts bytes: 1 and 128 pass, 0 and 129 fail.
  if (key.empty() || key.size() > 128) {
    return std::unexpected(
        StorageError::vault("vault key length must be 1..=128, got " + std::to_string(key.size())));
  }
  // Plain range tests, so the result does not depend on the locale, and bytes of 0x80 and above
  // match none of them.
  const bool allowed = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
  if (!allowed) {
    return std::unexpected(StorageError::vault("vault key contains disallowed characters: '" +
                                               std::string(key) + "'"));
  }
  return {};
}

// ---- SecretVault defaults ----

StorageResult<void> SecretVault::store_utf8(std::string_view key, std::string_view text) {
  // The bytes are stored as given; load_utf8 does the checking.
  return store_secret(key, base::as_bytes(text));
}

StorageResult<std::optional<Secret>> SecretVault::load_utf8(std::string_view key) {
  TW_TRY_ASSIGN(auto secret, load_secret(key));
  if (secret) {
    // The message carries only a byte count and an index, not secret text. The bytes 41 C3 give
    // "incomplete utf-8 byte sequence from index 1". An absent secret skips the check and is
    // returned as none.
    if (auto bad = utf8_error(secret->str())) {
      return std::unexpected(StorageError::vault("invalid UTF-8 secret: " + *bad));
    }
  }
  return secret;
}

// ---- UnixFileVault ----

UnixFileVault::UnixFileVault(std::filesystem::path dir)
    : dir_(std::move(dir)), mu_(std::make_shared<std::mutex>()) {
  // A writer that crashed between creating and renaming its temporary file left it behind; a key
  // that is never written again would keep it for good. Best effort: the vault works without it.
  auto existing = VaultDir::open_existing(dir_);
  // The first test covers a failed open, the second an absent directory. Neither is reported, so
  // construction succeeds and a later operation meets the problem itself.
  if (!existing || !*existing) return;
  // Waits for the current lock holder, so construction can block while another process is using
  // the vault.
  auto flock = VaultFlockGuard::acquire(**existing);
  if (flock) (*existing)->remove_all_temporaries();
}

StorageResult<void> UnixFileVault::store_secret(std::string_view key, base::ByteView secret) {
  TW_TRY(validate_vault_key(key));
  // The mutex comes before the file lock in each operation. Destruction runs in reverse, so the
  // file lock and directory are released before another thread may enter.
  std::lock_guard lock(*mu_);
  TW_TRY_ASSIGN(VaultDir dir, VaultDir::open_or_create(dir_));
  TW_TRY_ASSIGN(auto flock, VaultFlockGuard::acquire(dir));
  // A crash while the first key was being made leaves its temporary copy; only lock holders
  // create one, so none is in flight now.
  dir.remove_temporaries(std::string(kMasterKeyName) + ".tmp");
  TW_TRY_ASSIGN(Secret master, load_or_create_master_key(dir));
  TW_TRY_ASSIGN(Bytes sealed, seal(master, secret, base::as_bytes(key)));

  const std::string final_name = hex_key(key) + ".vsec";
  // The rename would replace a link rather than follow it; this check makes the store fail instead
  // of silently removing the link.
  TW_TRY(dir.check_not_symlink(final_name));
  // Clears what crashed stores of this key left behind. It must come before write_atomic creates
  // its own file, whose name matches the same prefix.
  dir.remove_temporaries(final_name + ".tmp");
  TW_TRY(dir.write_atomic(final_name, final_name + ".tmp." + random_suffix(), sealed));
  // The new secret is in place from here on: a failed directory flush only weakens durability
  // across a power cut, so it is logged rather than reported as a failed store.
  if (auto synced = dir.sync(); !synced) {
    base::log_event("tarnwick_storage", spdlog::level::warn, "vault directory flush failed",
                    {{"error", synced.error().message()}});
  }
  return {};
}

StorageResult<std::optional<Secret>> UnixFileVault::load_secret(std::string_view key) {
  TW_TRY(validate_vault_key(key));
  std::lock_guard lock(*mu_);
  TW_TRY_ASSIGN(auto dir, VaultDir::open_existing(dir_));
  if (!dir) return std::optional<Secret>();
  // Loads take the same exclusive lock as stores, so they also wait for each other, and they
  // create the lock file if it is absent.
  TW_TRY_ASSIGN(auto flock, VaultFlockGuard::acquire(*dir));
  TW_TRY_ASSIGN(auto sealed, dir->read_file(hex_key(key) + ".vsec"));
  // Decided before the master key is read, so a key with nothing stored gives none even when no
  // master key exists.
  if (!sealed) return std::optional<Secret>();
  TW_TRY_ASSIGN(auto master, dir->read_master_key());
  // A load never creates a master key: a new one could not decrypt a secret sealed under the old
  // one.
  if (!master) {
    return std::unexpected(
        StorageError::vault("unix vault master key is missing; cannot decrypt stored secret"));
  }
  auto plain = open_sealed(*master, sealed->view(), base::as_bytes(key));
  if (!plain) {
    return std::unexpected(StorageError::vault(
        "unix vault secret authentication failed (tampered or truncated ciphertext)"));
  }
  return plain;
}

StorageResult<void> UnixFileVault::delete_secret(std::string_view key) {
  TW_TRY(validate_vault_key(key));
  std::lock_guard lock(*mu_);
  TW_TRY_ASSIGN(auto dir, VaultDir::open_existing(dir_));
  if (!dir) return {};
  TW_TRY_ASSIGN(auto flock, VaultFlockGuard::acquire(*dir));
  const std::string final_name = hex_key(key) + ".vsec";
  bool removed = true;
  // unlinkat removes the name itself, even if it is a link, so no link check is needed. The master
  // key stays because other secrets may depend on it.
  if (::unlinkat(dir->fd(), final_name.c_str(), 0) != 0) {
    if (errno != ENOENT) return std::unexpected(io_error(errno, dir->entry(final_name)));
    removed = false;
  }
  dir->remove_temporaries(final_name + ".tmp");
  dir->remove_temporaries(std::string(kMasterKeyName) + ".tmp");
  // Without this flush a power cut could bring the secret back, so a failure is reported. When
  // nothing was removed there is no deletion to flush.
  if (removed) TW_TRY(dir->sync());
  return {};
}

// ---- MemoryTestVault ----

StorageResult<void> MemoryTestVault::store_secret(std::string_view key, base::ByteView secret) {
  TW_TRY(validate_vault_key(key));
  // Exclusive, because replacing or inserting must not overlap a load that is cloning the same
  // entry.
  std::unique_lock lock(mu_);
  auto it = secrets_.find(key);
  if (it != secrets_.end()) {
    it->second = Secret(secret);  // the replaced buffer is wiped by Secret
  } else {
    secrets_.emplace(std::string(key), Secret(secret));
  }
  return {};
}

StorageResult<std::optional<Secret>> MemoryTestVault::load_secret(std::string_view key) {
  TW_TRY(validate_vault_key(key));
  std::shared_lock lock(mu_);
  auto it = secrets_.find(key);
  if (it == secrets_.end()) return std::optional<Secret>();
  // Returns a separate copy made under the shared lock, so the caller's secret stays valid after a
  // later store or delete of the same key.
  return std::optional<Secret>(it->second.clone());
}

StorageResult<void> MemoryTestVault::delete_secret(std::string_view key) {
  TW_TRY(validate_vault_key(key));
  // Erasing changes the map, so this waits for loads in progress to finish.
  std::unique_lock lock(mu_);
  auto it = secrets_.find(key);
  if (it != secrets_.end()) secrets_.erase(it);
  return {};
}

}  // namespace tarnwick::storage
