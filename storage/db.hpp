#pragma once
// The storage database: one SQLite file (tarnwick.db) holding saved devices, trusted peers, hub
// and relay nodes, port-forward rules, the audit log and the settings. No secret is ever written
// here; records carry opaque vault references instead.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/error.hpp"
#include "storage/sqlite.hpp"

namespace tarnwick::storage {

// Judges an opaque secret reference (credential_ref, access_key_ref, unattended_secret_ref):
// 1..=128 bytes once trimmed, no plaintext marker, a "vault:" / "keychain:" / "dpapi:" prefix,
// only [A-Za-z0-9-.:_]. Refusals are PlaintextSecretRejected.
StorageResult<void> validate_opaque_secret_ref(std::string_view ref);

// One connection behind one plain mutex, shared by reference counting. Every operation is a
// blocking call that holds the mutex for its whole duration; input checks run before it.
class StorageDb {
 public:
  // Creates a missing parent directory (0700), opens or creates the file (0600), applies the
  // pragmas, the schema and the column migrations.
  static StorageResult<std::shared_ptr<StorageDb>> open(const std::filesystem::path& path);

  StorageDb(const StorageDb&) = delete;
  StorageDb& operator=(const StorageDb&) = delete;

  // ---- settings (raw) ----
  StorageResult<std::optional<std::string>> get_setting_raw(std::string_view key);
  // Refuses secret-looking keys (unless they end in "_ref") and PEM private keys in the value.
  StorageResult<void> set_setting_raw(std::string_view key, std::string_view value_json);

  // Number of statements currently kept by the connection's cache (at most 16).
  std::size_t cached_statement_count();

 private:
  explicit StorageDb(sqlite::Connection conn) : conn_(std::move(conn)) {}
  StorageResult<void> initialize();

  std::mutex mu_;
  sqlite::Connection conn_;
};

}  // namespace tarnwick::storage
