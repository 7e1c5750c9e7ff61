#pragma once
// Secret vault: where secrets live instead of the database (which only holds opaque references
// such as "vault:unattended-secret"). One interface, a sealed-file backend and an in-memory one.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/secret.hpp"
#include "storage/error.hpp"

namespace tarnwick::storage {

// Key names: 1..=128 bytes of [A-Za-z0-9-.:_]; otherwise a Vault error.
StorageResult<void> validate_vault_key(std::string_view key);

// Shared as std::shared_ptr<SecretVault>. Every operation blocks; run it where blocking is allowed.
class SecretVault {
 public:
  virtual ~SecretVault() = default;

  // Stores or replaces.
  virtual StorageResult<void> store_secret(std::string_view key, base::ByteView secret) = 0;
  // None when nothing is stored under the key.
  virtual StorageResult<std::optional<base::Secret>> load_secret(std::string_view key) = 0;
  // Deleting an absent key succeeds.
  virtual StorageResult<void> delete_secret(std::string_view key) = 0;
  virtual bool biometric_available() const = 0;
  virtual std::string_view backend_name() const = 0;

  StorageResult<void> store_utf8(std::string_view key, std::string_view text);
  // The secret as checked UTF-8 text (read it through Secret::str()); it stays in wiping memory.
  StorageResult<std::optional<base::Secret>> load_utf8(std::string_view key);
};

// One private directory (0700); each secret sealed (ChaCha20-Poly1305, key name as associated
// data) in "{hex key}.vsec" (0600) with the 32-byte master key "vault.key" (0600) beside it, so
// what protects the secrets at rest is the file modes. Safe across threads (a mutex shared by
// copies) and processes (flock on ".vault.lock"); symbolic links are refused everywhere.
class UnixFileVault final : public SecretVault {
 public:
  static constexpr std::string_view kBackendName = "unix-encrypted-0600-vault";

  // Removes the temporary files crashed writers left in an existing directory (under the lock);
  // the directory itself is made by the first store.
  explicit UnixFileVault(std::filesystem::path dir);

  StorageResult<void> store_secret(std::string_view key, base::ByteView secret) override;
  StorageResult<std::optional<base::Secret>> load_secret(std::string_view key) override;
  StorageResult<void> delete_secret(std::string_view key) override;
  bool biometric_available() const override { return false; }
  std::string_view backend_name() const override { return kBackendName; }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<std::mutex> mu_;
};

// For tests and the engine's in-memory start-up option.
class MemoryTestVault final : public SecretVault {
 public:
  static constexpr std::string_view kBackendName = "memory-test-vault";

  explicit MemoryTestVault(bool biometric = false) : biometric_(biometric) {}

  StorageResult<void> store_secret(std::string_view key, base::ByteView secret) override;
  StorageResult<std::optional<base::Secret>> load_secret(std::string_view key) override;
  StorageResult<void> delete_secret(std::string_view key) override;
  bool biometric_available() const override { return biometric_; }
  std::string_view backend_name() const override { return kBackendName; }

 private:
  std::shared_mutex mu_;
  std::map<std::string, base::Secret, std::less<>> secrets_;
  bool biometric_;
};

}  // namespace tarnwick::storage
