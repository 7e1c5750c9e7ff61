#pragma once
// The keychain secret vault: each secret is a generic-password item (service = the program's
// bundle identifier, account = the vault key, password = the secret's standard Base64), reached
// only through the `security` tool run as a child per operation. Secrets never appear in the
// tool's arguments: storing writes the command to the tool's standard input. Every run has a time
// limit, so a hung tool cannot block its caller for good. Linux builds keep the encrypted file
// vault; this backend runs against a configurable tool path.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/command.hpp"
#include "base/result.hpp"
#include "storage/vault.hpp"

namespace tarnwick::storage {

// Where the keychain tool lives and how it is run; tests point it at a fake tool.
struct KeychainTool {
  std::filesystem::path path{"/usr/bin/security"};
  std::shared_ptr<base::CommandRunner> runner;  // null: real child processes
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

class MacosKeychainVault final : public SecretVault {
 public:
  static constexpr std::string_view kBackendName = "macos-keychain-touchid";
  // The tool's exit code for an item that does not exist.
  static constexpr int kItemNotFound = 44;

  // `service` is a fixed identifier of the program (letters, digits, dots), never outside input:
  // it is written between double quotes on the tool's command line.
  MacosKeychainVault(std::string service, bool biometric, KeychainTool tool = {});

  StorageResult<void> store_secret(std::string_view key, base::ByteView secret) override;
  StorageResult<std::optional<base::Secret>> load_secret(std::string_view key) override;
  StorageResult<void> delete_secret(std::string_view key) override;
  bool biometric_available() const override { return biometric_; }
  std::string_view backend_name() const override { return kBackendName; }

  const std::string& service() const { return service_; }

 private:
  base::CommandSpec command(std::vector<std::string> args) const;
  base::Result<base::CommandOutput, StorageError> run(const base::CommandSpec& spec) const;

  std::string service_;
  bool biometric_;
  KeychainTool tool_;
};

namespace keychain {

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string encode_base64(base::ByteView bytes);
// Only canonical text: length a multiple of four, padding present and correct, unused trailing
// bits zero, nothing else (no white space). The error is the reason ("invalid symbol 33, offset
// 4", ...).
base::Result<base::Secret, std::string> decode_base64(std::string_view text);

}  // namespace keychain

}  // namespace tarnwick::storage
