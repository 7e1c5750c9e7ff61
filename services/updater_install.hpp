#pragma once
// Installing a verified package. This Linux build takes the manual route for every package after
// re-verifying it on disk. The macOS flavour (unpack, check the application bundle and its
// signature, swap it in by a helper script after the program exits) is built against the tools
// named in the installer's configuration, so it can be exercised with fake tools.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/command.hpp"
#include "services/updater_constants.hpp"
#include "services/updater_manifest.hpp"
#include "services/updater_types.hpp"

namespace tarnwick::services::updater {

struct InstallRequest {
  std::filesystem::path artifact_path;
  std::string sha256;
  std::uint64_t size = 0;  // 0: unknown
  std::string format;
  std::filesystem::path staging_root;
};

struct InstallOptions {
  std::optional<std::filesystem::path> current_exe;  // absent: the running executable
  bool dry_run = false;
};

struct InstallerTools {
  std::filesystem::path ditto = "/usr/bin/ditto";
  std::filesystem::path hdiutil = "/usr/bin/hdiutil";
  std::filesystem::path plutil = "/usr/bin/plutil";
  std::filesystem::path codesign = "/usr/bin/codesign";
  std::filesystem::path open = "/usr/bin/open";
  std::filesystem::path sh = "/bin/sh";
};

// How long the swap script waits for the running program: `max_waits` sleeps of `wait_step`
// seconds (written into the script as given).
struct SwapTiming {
  int max_waits = 60;
  std::string wait_step = "0.5";
};

struct InstallerConfig {
  InstallPlatform platform = kInstallPlatform;
  InstallerTools tools;
  SwapTiming timing;
  std::string bundle_identifier{kBundleIdentifier};
  std::shared_ptr<base::CommandRunner> runner;  // absent: real processes
};

// Blocking (runs tools and waits for them): async callers use the blocking pool.
UpdaterResult<InstallOutcome> prepare_and_apply_update(const InstallRequest& request,
                                                       const InstallOptions& options,
                                                       const InstallerConfig& config = {});

UpdaterResult<void> verify_macos_app_bundle(const std::filesystem::path& app,
                                            const InstallerConfig& config = {});
UpdaterResult<void> verify_macho_header(const std::filesystem::path& path);
std::optional<std::filesystem::path> find_extracted_macos_app(const std::filesystem::path& root);
std::optional<std::filesystem::path> resolve_macos_app_bundle_from_exe(
    const std::filesystem::path& exe);
bool is_macos_app_translocated(const std::filesystem::path& path);
std::optional<std::string> read_codesign_team_identifier(const std::filesystem::path& bundle,
                                                         const InstallerConfig& config = {});
std::optional<std::string> parse_plist_string_value(std::string_view plist, std::string_view key);
std::optional<std::string> parse_plist_bundle_identifier(std::string_view plist);
std::optional<std::string> parse_plist_bundle_executable(std::string_view plist);
std::string build_macos_swap_script(std::uint32_t pid, const std::filesystem::path& staged,
                                    const std::filesystem::path& target,
                                    const std::filesystem::path& staging_root,
                                    const InstallerTools& tools = {},
                                    const SwapTiming& timing = {});
std::string shell_single_quote(std::string_view text);

// Unmounts a disk image (detach -force) and removes its mount folder when dropped.
class DmgMountGuard {
 public:
  DmgMountGuard(std::filesystem::path mount_point, const InstallerConfig& config)
      : mount_point_(std::move(mount_point)), config_(config) {}
  ~DmgMountGuard() { release(); }
  DmgMountGuard(const DmgMountGuard&) = delete;
  DmgMountGuard& operator=(const DmgMountGuard&) = delete;
  void release();

 private:
  std::filesystem::path mount_point_;
  const InstallerConfig& config_;
  bool done_ = false;
};

}  // namespace tarnwick::services::updater
