#pragma once
// The application's side of self-update: the state the page sees, the seven updater commands,
// the one automatic check after start-up and the restart after an installation that needs one.
// The feed, the download and the installation themselves are the updater service's; this layer
// decides when they run and lets only one check or download-and-install run at a time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/lib/app_state.hpp"
#include "app/lib/dispatcher.hpp"
#include "app/lib/records.hpp"
#include "base/async.hpp"
#include "base/result.hpp"
#include "services/updater_download.hpp"
#include "services/updater_http.hpp"
#include "services/updater_manifest.hpp"
#include "services/updater_types.hpp"
#include "transport/session/async_queue.hpp"

namespace tarnwick::engine {
class LiveRemoteEngine;
}

namespace tarnwick::app {

struct UpdaterTimings {
  // The automatic check waits this long after start-up so it never competes with it.
  std::chrono::milliseconds automatic_check_delay{15000};
  // Lets the install command's reply and the last events reach the page before the exit.
  std::chrono::milliseconds restart_delay{450};
};

// The installation step, run on the blocking pool: the verified package and whether it is a dry
// run.
using UpdaterInstallStep =
    std::function<services::updater::UpdaterResult<services::updater::InstallOutcome>(
        const services::updater::DownloadedArtifact&, bool dry_run)>;

struct UpdaterConfig {
  UpdaterTimings timings;
  services::updater::UpdateFetchOptions fetch_options;
  // Absent: the per-version staging folder the updater service picks.
  std::optional<std::filesystem::path> staging_root;
  // Absent: the updater service's own installation.
  UpdaterInstallStep install;
};

// An asynchronous lock handed out in arrival order. A waiter that goes away before its turn
// gives the turn on.
class FifoAsyncLock {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->release();
    }

   private:
    friend class FifoAsyncLock;
    explicit Guard(FifoAsyncLock* lock) : lock_(lock) {}
    FifoAsyncLock* lock_;
  };

  base::Task<Guard> lock();

 private:
  void release();
  void abandon(std::uint64_t ticket);
  void advance_locked();

  std::mutex mutex_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> abandoned_;
  transport::EventCount turn_;
};

struct UpdaterRuntimeInner {
  std::optional<services::updater::UpdateEvaluation> evaluation;
  std::optional<services::updater::UpdateProgressEvent> progress;
  std::optional<std::string> error_zh;
  std::optional<std::string> error_en;
  std::optional<std::string> last_failed_op;            // "check" or "download"
  std::optional<base::CancellationToken> cancel_token;  // only while a download runs
  bool busy = false;
  services::updater::UpdateStateKind state = services::updater::UpdateStateKind::idle;
};

// One per process; shared by the commands, the automatic check and the restart task.
class UpdaterRuntime {
 public:
  explicit UpdaterRuntime(UpdaterConfig config = {}) : config(std::move(config)) {}

  // Runs `f` on the inner state under its lock; never wait on anything inside.
  template <class F>
  auto with_inner(F&& f) {
    std::lock_guard lock(mutex_);
    return f(inner_);
  }
  UpdaterRuntimeInner snapshot() const {
    std::lock_guard lock(mutex_);
    return inner_;
  }

  const UpdaterConfig config;
  // Held for a whole check or download-and-install.
  FifoAsyncLock operation_lock;

 private:
  mutable std::mutex mutex_;
  UpdaterRuntimeInner inner_;
};

inline constexpr std::string_view kAutoCheckFailedLog = "background update check failed: {}";

UpdaterStatusDto build_updater_status_dto(engine::LiveRemoteEngine& engine,
                                          const UpdaterRuntime& runtime);
// Builds the status, pushes it to the page and returns it.
UpdaterStatusDto emit_updater_status(AppHandle& app, engine::LiveRemoteEngine& engine,
                                     const UpdaterRuntime& runtime);

template <class T>
using UpdaterCommandResult = base::Result<T, UpdaterCommandError>;

// A manual check is never skipped; an automatic one is skipped in direct-only hub mode or when
// automatic checks are off, and logs its failure instead of returning it.
base::Task<UpdaterCommandResult<UpdaterStatusDto>> run_updater_check(
    std::shared_ptr<engine::LiveRemoteEngine> engine, std::shared_ptr<UpdaterRuntime> runtime,
    std::shared_ptr<AppHandle> app, bool manual);

base::Task<UpdaterCommandResult<UpdaterInstallResponse>> run_updater_download_and_install_core(
    CommandContext ctx, std::optional<UpdaterInstallRequest> req);

// The set-up hook's background check: one automatic check after the configured delay, on the
// engine's executor. Never started in headless test mode (the set-up hook returns before).
void start_automatic_update_check(const std::shared_ptr<AppHandle>& app,
                                  const std::shared_ptr<AppState>& state);

// The hooks the product's set-up passes: the automatic check and the status push after a
// hub-mode change.
UpdaterHooks updater_hooks();

// updater_get_status, updater_check, updater_download_and_install, updater_cancel_download,
// updater_skip_version, updater_set_prefs, updater_open_release_page.
void register_updater_commands(Dispatcher& dispatcher);

}  // namespace tarnwick::app
