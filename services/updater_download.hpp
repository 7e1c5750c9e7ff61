#pragma once
// Downloading a package into an owner-only staging folder, hashed while it streams and accepted
// only when its size and SHA-256 match the feed; a partial or rejected file never survives.
// Also the staging layout and the digest helpers the installer shares.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "services/updater_http.hpp"
#include "services/updater_manifest.hpp"

namespace tarnwick::services::updater {

struct DownloadedArtifact {
  std::filesystem::path artifact_path;
  std::filesystem::path staging_root;
  std::string sha256;  // lower-case hex
  std::uint64_t size = 0;
  std::string format;
  InstallStrategy strategy = InstallStrategy::manual_download_fallback;
};

using ProgressCallback = std::function<void(const UpdateProgressEvent&)>;

Task<UpdaterResult<DownloadedArtifact>> download_and_verify_update_with_cancel(
    UpdateEvaluation evaluation, UpdateFetchOptions options,
    std::optional<std::filesystem::path> staging_root, CancellationToken token,
    ProgressCallback progress);

std::string sanitize_filename_component(std::string_view text);
std::filesystem::path default_staging_dir_for(std::string_view version,
                                              std::optional<std::uint64_t> build);
// Creates the folder and its missing parents owner-only (0700) and sets the folder itself to
// 0700. The system temporary folder is shared, so the path is walked one level at a time, each
// level checked before the next is created in it: the folder, a "tarnwick-updater" parent and
// every level created here must be real directories owned by this user (never links), the levels
// above may also be the super-user's. Blocking.
UpdaterResult<void> create_secure_dir_sync(const std::filesystem::path& path);
// Part files ("*.part-*") older than this are removed from the staging folder before a download.
inline constexpr std::chrono::hours kStalePartFileAge{24};

bool verify_sha256_constant_time(const std::array<std::uint8_t, 32>& a,
                                 const std::array<std::uint8_t, 32>& b);
// Re-hashes a staged file in 64 KiB blocks. Blocking.
UpdaterResult<void> verify_artifact_on_disk(const std::filesystem::path& path,
                                            std::string_view expected_sha256,
                                            std::optional<std::uint64_t> expected_size);
// The first 16 characters and "…", for display.
std::string sha256_short_prefix(std::string_view text);

// Incremental SHA-256 (GnuTLS's implementation, which uses the CPU's SHA instructions).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const char> data);
  std::array<std::uint8_t, 32> finish();

 private:
  void* state_ = nullptr;
};

}  // namespace tarnwick::services::updater
