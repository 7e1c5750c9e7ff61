/*
 * Checks the update feed, downloads and installs an offered update, and reports the updater's
 * state to the page. Checks and installs take turns on one operation lock held to their end, while
 * the cancel, status and preference commands do not wait for it. A successful check leaves its
 * evaluation in the shared runtime state, and an install works from that stored evaluation, so a
 * check has to have offered an update first. State is changed under the inner lock, and a freshly
 * built status is then emitted outside it.
 */
#include "app/lib/updater_commands.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>
#include <utility>

#include "app/lib/command_support.hpp"
#include "app/lib/system_commands.hpp"
#include "app/lib/user_text.hpp"
#include "base/log.hpp"
#include "engine/engine.hpp"
#include "protocol/types.hpp"
#include "services/updater_constants.hpp"
#include "services/updater_feed.hpp"
#include "services/updater_install.hpp"
#include "services/updater_version.hpp"
#include "storage/db.hpp"

namespace tarnwick::app {

namespace up = services::updater;
namespace asio = boost::asio;
using Kind = up::UpdaterError::Kind;
using State = up::UpdateStateKind;

// The codes are not simply the enumerator names: insecure_url becomes "insecure_scheme",
// https_downgrade "redirect_downgrade", unavailable "download_unavailable" and
// installer_verification "install_verification_failed". The two texts are the error's own.
UpdaterCommandError UpdaterCommandError::from_updater(const up::UpdaterError& error) {
  std::string_view code;
  // There is no default case, so a newly added kind needs its own line here; without one its code
  // would stay empty.
  switch (error.kind()) {
    case Kind::invalid_url:
      code = "invalid_url";
      break;
    case Kind::insecure_url:
      code = "insecure_scheme";
      break;
    case Kind::untrusted_host:
      code = "untrusted_host";
      break;
    case Kind::https_downgrade:
      code = "redirect_downgrade";
      break;
    case Kind::too_many_redirects:
      code = "too_many_redirects";
      break;
    case Kind::network:
      code = "network";
      break;
    case Kind::timeout:
      code = "timeout";
      break;
    case Kind::http_status:
      code = "http_status";
      break;
    case Kind::response_too_large:
      code = "response_too_large";
      break;
    case Kind::malformed_manifest:
      code = "malformed_manifest";
      break;
    case Kind::unsupported_schema:
      code = "unsupported_schema";
      break;
    case Kind::product_mismatch:
      code = "product_mismatch";
      break;
    case Kind::invalid_version:
      code = "invalid_version";
      break;
    case Kind::invalid_sha256:
      code = "invalid_sha256";
      break;
    case Kind::sha256_mismatch:
      code = "sha256_mismatch";
      break;
    case Kind::size_mismatch:
      code = "size_mismatch";
      break;
    case Kind::unavailable:
      code = "download_unavailable";
      break;
    case Kind::installer_verification:
      code = "install_verification_failed";
      break;
    case Kind::cancelled:
      code = "cancelled";
      break;
    case Kind::io:
      code = "io";
      break;
  }
  return {std::string(code), error.message_zh(), error.message_en()};
}

// ---------------------------------------------------------------------------------------------
// FifoAsyncLock

base::Task<FifoAsyncLock::Guard> FifoAsyncLock::lock() {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    // Tickets are drawn in call order and serving_ holds the ticket whose turn it is, so the lock
    // is granted first come, first served.
    ticket = next_ticket_++;
  }
  // A waiter destroyed before its turn (its runtime stopped) must not hold up the ones behind.
  struct Waiting {
    FifoAsyncLock* owner;
    std::uint64_t ticket;
    // Set once the turn is taken. Otherwise the destructor, which also runs on the normal return,
    // would give up a ticket being served and let the next caller in while the guard is still
    // held.
    bool served = false;
    ~Waiting() {
      if (!served) owner->abandon(ticket);
    }
  };
  Waiting waiting{this, ticket};
  for (;;) {
    // The epoch is read before serving_ is looked at. If the turn changes between that look and
    // the wait, the epoch has already moved on and the wait does not sleep through the change.
    const std::uint64_t seen = turn_.epoch();
    {
      std::lock_guard lock(mutex_);
      if (serving_ == ticket) {
        waiting.served = true;
        co_return Guard(this);
      }
    }
    // Every change of turn wakes all the waiters, so each one loops and compares its own ticket
    // again.
    co_await turn_.wait(seen);
  }
}

// The caller holds mutex_. Abandoned tickets are skipped and forgotten on the way: with serving_
// at 3 and 4 and 5 abandoned, it moves to 4, then 5, and stops at 6.
void FifoAsyncLock::advance_locked() {
  ++serving_;
  while (abandoned_.erase(serving_) > 0) ++serving_;
}

void FifoAsyncLock::release() {
  {
    std::lock_guard lock(mutex_);
    advance_locked();
  }
  turn_.notify_all();
}

void FifoAsyncLock::abandon(std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    // The turn may already have come to a waiter that was destroyed before it could resume. Nobody
    // else would move on from that ticket, so it is done here; a ticket still in the queue is only
    // noted for advance_locked to skip.
    if (serving_ == ticket) {
      advance_locked();
    } else {
      abandoned_.insert(ticket);
    }
  }
  turn_.notify_all();
}

namespace {

std::shared_ptr<spdlog::logger> log() {
  static const std::shared_ptr<spdlog::logger> logger = base::logger("tarnwick_app");
  return logger;
}

// The updater's network steps race time limits with awaitable operators: on a strand of the
// caller's executor.
template <class T>
base::Task<T> on_strand(base::Task<T> op) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await base::call_on(strand, std::move(op));
}

// Unreadable settings count as defaults, which is good enough for showing a status or deciding on
// a check. The result must not be saved back, since that would overwrite the stored preferences.
storage::AppSettings settings_or_default(engine::LiveRemoteEngine& engine) {
  auto r = engine.db->load_app_settings();
  return r ? *r : storage::AppSettings{};
}

UpdaterCommandError storage_error(const storage::StorageError& error) {
  const std::string text = format_user_error(error);
  return {"storage_error", fmt::format("读写更新设置失败：{}", text),
          fmt::format("Failed to persist updater settings: {}", text)};
}

UpdaterCommandError no_update_available() {
  return {"no_update_available", "当前没有可下载安装的更新，请先检查更新。",
          "No installable update available; please check for updates first."};
}

UpdaterCommandError install_task_join_failed(const std::string& text) {
  return {"install_task_join_failed", fmt::format("更新安装任务异常中断：{}", text),
          fmt::format("Update installation task panicked or cancelled: {}", text)};
}

// Runs under the inner lock. The evaluation is left alone, and so is the cancel token, which the
// download path clears itself before it gets here.
void record_failure(UpdaterRuntimeInner& in, const UpdaterCommandError& error,
                    std::string_view op) {
  in.busy = false;
  in.progress.reset();
  in.state = State::error;
  in.error_zh = error.message_zh;
  in.error_en = error.message_en;
  in.last_failed_op = std::string(op);
}

// Leaves state, busy and progress to the caller, which sets them in the same locked step.
void clear_failure(UpdaterRuntimeInner& in) {
  in.error_zh.reset();
  in.error_en.reset();
  in.last_failed_op.reset();
}

// A missing total or percent means the size of the work is unknown, as during a feed check.
up::UpdateProgressEvent progress_event(std::string phase, std::uint64_t done,
                                       std::optional<std::uint64_t> total,
                                       std::optional<double> percent, std::string zh,
                                       std::string en) {
  up::UpdateProgressEvent ev;
  ev.phase = std::move(phase);
  ev.downloaded_bytes = done;
  ev.total_bytes = total;
  ev.percent = percent;
  ev.message_zh = std::move(zh);
  ev.message_en = std::move(en);
  return ev;
}

// The install step used when the configuration supplies none. It blocks until the installer
// service returns, so it belongs on a blocking thread and not on the executor.
up::UpdaterResult<up::InstallOutcome> install_with_service(const up::DownloadedArtifact& artifact,
                                                           bool dry_run) {
  up::InstallRequest request;
  request.artifact_path = artifact.artifact_path;
  request.sha256 = artifact.sha256;
  request.size = artifact.size;
  request.format = artifact.format;
  request.staging_root = artifact.staging_root;
  up::InstallOptions options;
  options.dry_run = dry_run;
  return up::prepare_and_apply_update(request, options);
}

// Takes its state as arguments: it outlives the command that starts it.
base::Task<void> restart_after_install(std::shared_ptr<engine::LiveRemoteEngine> engine,
                                       std::shared_ptr<AppHandle> app,
                                       std::chrono::milliseconds delay) {
  // This runs beside the command that started it; the delay leaves that command time to return its
  // response before the engine goes down.
  co_await base::sleep_for(delay);
  co_await engine->shutdown_graceful();
  app->exit(0);
}

// The result can be dropped because a check that is not manual logs its own failure and emits the
// error status itself.
base::Task<void> automatic_check(std::shared_ptr<engine::LiveRemoteEngine> engine,
                                 std::shared_ptr<UpdaterRuntime> runtime,
                                 std::shared_ptr<AppHandle> app) {
  co_await base::sleep_for(runtime->config.timings.automatic_check_delay);
  (void)co_await run_updater_check(std::move(engine), std::move(runtime), std::move(app), false);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status

UpdaterStatusDto build_updater_status_dto(engine::LiveRemoteEngine& engine,
                                          const UpdaterRuntime& runtime) {
  // Storage and engine first, never under the inner lock.
  const storage::AppSettings settings = settings_or_default(engine);
  const protocol::HubMode mode = engine.hub_mode_now();
  const std::size_t sessions = engine.status().active_sessions.size();
  const std::string default_feed = up::resolve_feed_url(std::nullopt);
  // One copy is taken and used throughout, so the fields below agree with each other even if a
  // download reports progress meanwhile.
  const UpdaterRuntimeInner in = runtime.snapshot();

  UpdaterStatusDto s;
  s.state = in.state;
  s.current_version = std::string(up::kAppVersion);
  s.current_build = up::current_build();
  s.platform = up::platform_key_for(up::kOsName, up::kArchName);
  s.auto_check_updates = settings.auto_check_updates;
  s.direct_only_paused = mode == protocol::HubMode::DirectOnly;
  s.hub_mode = mode;
  s.skipped_version = settings.skipped_update_version;
  if (const auto& ev = in.evaluation) {
    s.feed_url = ev->feed_url;
    s.last_checked_at = ev->checked_at;
    s.latest_version = ev->latest_version;
    s.latest_build = ev->latest_build;
    s.published_at = ev->published_at;
    s.release_notes = ev->release_notes;
    s.mandatory = ev->mandatory;
    s.download_url = ev->download_url;
    s.sha256 = ev->sha256;
    s.size = ev->size;
    s.format = ev->format;
    s.homepage_url = ev->homepage_url;
    s.download_page_url = ev->download_page_url;
    s.platform_status = ev->platform_status;
  } else {
    s.feed_url = default_feed;
    // Without an evaluation in memory, the time saved by an earlier check is shown.
    s.last_checked_at = settings.last_update_checked_at;
  }
  if (s.sha256) s.sha256_short = up::sha256_short_prefix(*s.sha256);
  s.active_sessions_count = sessions;
  // Needs both a known latest version and a stored skip; the build number takes part in the
  // comparison too.
  s.is_skipped = s.latest_version && s.skipped_version &&
                 up::is_version_skipped(*s.latest_version, s.latest_build, *s.skipped_version);
  // A mandatory update shows its badge even when its version was skipped. In every other state,
  // including downloading and error, there is no badge, although the evaluation may still offer an
  // update.
  s.show_badge = s.state == State::update_available && (s.mandatory || !s.is_skipped);
  s.busy = in.busy;
  // The token exists from the start of a download until it ends or is cancelled, so checks and
  // installs show as not cancellable.
  s.can_cancel = in.cancel_token.has_value();
  s.last_failed_op = in.last_failed_op;
  s.progress = in.progress;
  // The most current text wins: running progress, then the last evaluation, then the direct-only
  // notice, and the plain version line last. A failure clears the progress, so the message falls
  // back to the evaluation while the error texts travel in their own fields.
  if (in.progress) {
    s.message_zh = in.progress->message_zh;
    s.message_en = in.progress->message_en;
  } else if (in.evaluation) {
    s.message_zh = in.evaluation->message_zh;
    s.message_en = in.evaluation->message_en;
  } else if (s.direct_only_paused) {
    s.message_zh = "仅直连模式下已自动暂停后台更新检查，可随时点击手动检查。";
    s.message_en =
        "Background update checks are paused in DirectOnly mode. Manual checks remain available.";
  } else {
    s.message_zh = fmt::format("当前版本 v{} (build {})", s.current_version, s.current_build);
    s.message_en = fmt::format("Running v{} (build {})", s.current_version, s.current_build);
  }
  s.error_zh = in.error_zh;
  s.error_en = in.error_en;
  return s;
}

// Returns the very status it emitted, so a command's reply and the event agree. Call it outside
// with_inner, because building the status takes a snapshot of the same state.
UpdaterStatusDto emit_updater_status(AppHandle& app, engine::LiveRemoteEngine& engine,
                                     const UpdaterRuntime& runtime) {
  UpdaterStatusDto status = build_updater_status_dto(engine, runtime);
  app.emit_record(kUpdateStatusEvent, status);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Feed check

base::Task<UpdaterCommandResult<UpdaterStatusDto>> run_updater_check(
    std::shared_ptr<engine::LiveRemoteEngine> engine, std::shared_ptr<UpdaterRuntime> runtime,
    std::shared_ptr<AppHandle> app, bool manual) {
  // Held until the coroutine ends, network time included. A second check waits for the first and
  // then runs in full, and no check can replace the evaluation under a running install.
  auto guard = co_await runtime->operation_lock.lock();

  const storage::AppSettings settings = settings_or_default(*engine);
  const protocol::HubMode mode = engine->hub_mode_now();
  // Decided only after the wait for the lock, so a preference or mode changed in the meantime
  // counts. A manual check ignores both conditions; a skipped automatic one leaves the updater's
  // state untouched and just emits the status.
  if (!manual && (mode == protocol::HubMode::DirectOnly || !settings.auto_check_updates)) {
    co_return emit_updater_status(*app, *engine, *runtime);
  }

  // The old evaluation is not cleared here, so the version details stay in the status while the
  // check runs.
  runtime->with_inner([](UpdaterRuntimeInner& in) {
    in.busy = true;
    in.state = State::checking;
    clear_failure(in);
    in.progress = progress_event("checking", 0, std::nullopt, std::nullopt,
                                 "正在检查 Ostermoor 更新源…", "Checking Ostermoor update feed...");
  });
  emit_updater_status(*app, *engine, *runtime);

  std::string feed_url = up::resolve_feed_url(std::nullopt);
  std::optional<up::PreviousFeedResult> previous;
  // Any one of the three saved values is enough to pass the earlier result on. The manifest goes
  // along with its ETag because an HTTP \"not modified\" answer carries no body.
  if (settings.last_update_feed_url || settings.last_update_etag ||
      settings.cached_update_manifest_json) {
    previous =
        up::PreviousFeedResult{settings.last_update_feed_url.value_or(""),
                               settings.last_update_etag, settings.cached_update_manifest_json};
  }
  up::UpdateFetchOptions options = runtime->config.fetch_options;
  auto check = up::check_update_feed(feed_url, std::move(options), std::move(previous));
  auto checked = co_await on_strand(std::move(check));

  if (!checked) {
    const UpdaterCommandError error = UpdaterCommandError::from_updater(checked.error());
    // The previous evaluation stays, so an offered update can still be downloaded.
    runtime->with_inner([&](UpdaterRuntimeInner& in) { record_failure(in, error, "check"); });
    UpdaterStatusDto status = emit_updater_status(*app, *engine, *runtime);
    // A manual check returns the error to whoever asked. An automatic one has nobody waiting, so
    // it logs a warning and returns the status, which already shows the error state.
    if (manual) co_return std::unexpected(error);
    log()->warn(fmt::runtime(kAutoCheckFailedLog), checked.error().message());
    co_return status;
  }

  // Read again just before writing and change only the feed cache: a preference saved while
  // the check ran must survive. Without readable settings nothing is written (writing defaults
  // would lose the user's preferences).
  if (auto fresh = engine->db->load_app_settings()) {
    fresh->last_update_checked_at = checked->evaluation.checked_at;
    fresh->last_update_feed_url = feed_url;
    fresh->last_update_etag = checked->etag;
    fresh->cached_update_manifest_json = checked->manifest_json;
    // A failed save costs only the cache for the next check, so the result of this one is still
    // used.
    if (auto saved = engine->db->save_app_settings(*fresh); !saved) {
      log()->warn("update feed cache not saved: {}", saved.error().message());
    }
  }
  // State and evaluation change in one locked step, so no snapshot pairs the new state with the
  // previous evaluation.
  runtime->with_inner([&](UpdaterRuntimeInner& in) {
    in.busy = false;
    in.progress.reset();
    clear_failure(in);
    in.state = checked->evaluation.state;
    in.evaluation = checked->evaluation;
  });
  co_return emit_updater_status(*app, *engine, *runtime);
}

// ---------------------------------------------------------------------------------------------
// Download and install

base::Task<UpdaterCommandResult<UpdaterInstallResponse>> run_updater_download_and_install_core(
    CommandContext ctx, std::optional<UpdaterInstallRequest> req) {
  const bool force = req && req->force_with_active_sessions;
  // Kept apart from the effective dry run below: only an explicit request skips the session
  // confirmation. In headless test mode with 2 active sessions and no force, the confirmation is
  // still returned.
  const bool dry_run_asked = req && req->dry_run;
  // Headless test mode never replaces the program under test.
  const bool dry_run = dry_run_asked || ctx.state->headless_test_mode;
  const std::shared_ptr<engine::LiveRemoteEngine> engine = ctx.state->engine;
  const std::shared_ptr<UpdaterRuntime> runtime = ctx.state->updater;
  const std::shared_ptr<AppHandle> app = ctx.handle;

  auto guard = co_await runtime->operation_lock.lock();

  // Counted after the wait for the lock, so sessions opened or closed during a long check are
  // taken into account.
  const std::uint64_t sessions = engine->status().active_sessions.size();
  if (sessions > 0 && !force && !dry_run_asked) {
    UpdaterInstallResponse confirm;
    // This is a successful reply and not an error, and the updater's state has not been touched.
    // To go ahead, the command is called again with force_with_active_sessions set.
    confirm.requires_session_confirm = true;
    confirm.active_sessions_count = sessions;
    confirm.status = emit_updater_status(*app, *engine, *runtime);
    confirm.message_zh = fmt::format(
        "当前存在 {} 个活跃远程会话，安装更新将重启 Tarnwick 并断开连接，请确认后继续。", sessions);
    confirm.message_en = fmt::format(
        "{} active remote session(s) in progress. Installing the update will restart Tarnwick "
        "and disconnect active sessions.",
        sessions);
    co_return confirm;
  }

  // Each download gets a new token. The copy stored in the runtime state is the one the cancel
  // command signals, and the download watches its own copy.
  const base::CancellationToken token;
  // Testing the evaluation and marking the updater busy happen in one locked step. An empty result
  // means that nothing was changed, so no status needs to be emitted before returning the error.
  const std::optional<up::UpdateEvaluation> evaluation =
      runtime->with_inner([&](UpdaterRuntimeInner& in) -> std::optional<up::UpdateEvaluation> {
        // The evaluation decides, not the state: a failed download is retried without a check.
        if (!in.evaluation || in.evaluation->state != State::update_available) return std::nullopt;
        in.busy = true;
        in.state = State::downloading;
        clear_failure(in);
        in.cancel_token = token;
        return in.evaluation;
      });
  if (!evaluation) co_return std::unexpected(no_update_available());
  emit_updater_status(*app, *engine, *runtime);

  // Called during the download, possibly many times. Each report updates the shared state, so a
  // status requested midway is current, but only the small progress event is emitted, and that
  // after the lock is released. Any phase other than \"verifying\" counts as downloading.
  const up::ProgressCallback progress = [runtime, app](const up::UpdateProgressEvent& ev) {
    runtime->with_inner([&](UpdaterRuntimeInner& in) {
      in.state = ev.phase == "verifying" ? State::verifying : State::downloading;
      in.progress = ev;
    });
    app->emit_record(kUpdateProgressEvent, ev);
  };
  auto download = up::download_and_verify_update_with_cancel(
      *evaluation, runtime->config.fetch_options, runtime->config.staging_root, token, progress);
  auto downloaded = co_await on_strand(std::move(download));

  if (!downloaded) {
    const UpdaterCommandError error = UpdaterCommandError::from_updater(downloaded.error());
    // Cancelling is not treated as a failure in the state: it returns to update_available without
    // error texts, so the download can be started again at once. The caller still receives an
    // error, with the code \"cancelled\".
    const bool cancelled = downloaded.error().kind() == Kind::cancelled;
    runtime->with_inner([&](UpdaterRuntimeInner& in) {
      in.cancel_token.reset();
      if (cancelled) {
        in.busy = false;
        in.progress.reset();
        clear_failure(in);
        in.state = State::update_available;
      } else {
        record_failure(in, error, "download");
      }
    });
    emit_updater_status(*app, *engine, *runtime);
    // Progress goes out as an event of its own, so its listeners need a closing phase as well as
    // the new status.
    const up::UpdateProgressEvent ended =
        progress_event(cancelled ? "cancelled" : "error", 0, std::nullopt, std::nullopt,
                       error.message_zh, error.message_en);
    app->emit_record(kUpdateProgressEvent, ended);
    co_return std::unexpected(error);
  }

  const std::uint64_t size = downloaded->size;
  // The token is dropped in the same step that enters the installing state, so from here on a
  // cancel command finds nothing to signal and the install runs to its end.
  runtime->with_inner([&](UpdaterRuntimeInner& in) {
    in.cancel_token.reset();
    in.state = State::installing;
    in.progress =
        progress_event("installing", size, size, 100.0, "SHA-256 校验通过，正在准备安装更新…",
                       "SHA-256 verified; preparing installer...");
  });
  emit_updater_status(*app, *engine, *runtime);

  // A step set in the configuration takes precedence over the installer service.
  const UpdaterInstallStep step =
      runtime->config.install ? runtime->config.install : UpdaterInstallStep(install_with_service);
  // The job owns copies of the step and the artifact, so the blocking thread does not reach into
  // this coroutine's variables.
  auto job = [step, artifact = *downloaded, dry_run] { return step(artifact, dry_run); };
  // Two layers tell the endings apart: the optional stays empty when the step threw, and the
  // result inside it holds the error when the step ran but failed.
  std::optional<up::UpdaterResult<up::InstallOutcome>> installed;
  std::string abnormal_end;
  try {
    installed.emplace(co_await base::spawn_blocking(std::move(job)));
  } catch (...) {
    abnormal_end = exception_text(std::current_exception(), "unknown exception");
  }
  if (!installed) {
    // Left busy, the updater would refuse every later download until the program restarts.
    const UpdaterCommandError error = install_task_join_failed(abnormal_end);
    runtime->with_inner([&](UpdaterRuntimeInner& in) { record_failure(in, error, "download"); });
    emit_updater_status(*app, *engine, *runtime);
    co_return std::unexpected(error);
  }
  if (!*installed) {
    const UpdaterCommandError error = UpdaterCommandError::from_updater(installed->error());
    // Recorded as \"download\" although the install failed: one command covers both parts, so a
    // retry begins with the download again.
    runtime->with_inner([&](UpdaterRuntimeInner& in) { record_failure(in, error, "download"); });
    emit_updater_status(*app, *engine, *runtime);
    co_return std::unexpected(error);
  }

  const up::InstallOutcome outcome = **installed;
  // The phase follows the outcome: \"installing\" when a restart has to finish the work, \"ready\"
  // when it does not. The state set below makes the same distinction.
  const up::UpdateProgressEvent done =
      progress_event(outcome.requires_restart ? "installing" : "ready", size, size, 100.0,
                     outcome.message_zh, outcome.message_en);
  runtime->with_inner([&](UpdaterRuntimeInner& in) {
    in.busy = false;
    in.last_failed_op.reset();
    in.state = outcome.requires_restart ? State::installing : State::ready_to_install;
    in.progress = done;
  });
  emit_updater_status(*app, *engine, *runtime);
  app->emit_record(kUpdateProgressEvent, done);

  // A dry run may report that a restart would be needed, but it must not end the program. The
  // restart is detached on a strand of its own because it has to outlive this command.
  if (outcome.requires_restart && !dry_run) {
    asio::co_spawn(asio::make_strand(co_await asio::this_coro::executor),
                   restart_after_install(engine, app, runtime->config.timings.restart_delay),
                   asio::detached);
  }

  UpdaterInstallResponse response;
  response.started = true;
  response.active_sessions_count = sessions;
  // Reports what the outcome says, so after a dry run it can be true with no restart following.
  response.requires_restart = outcome.requires_restart;
  response.outcome = outcome;
  // Built without another event, since the updater's state has not been changed since the last
  // one.
  response.status = build_updater_status_dto(*engine, *runtime);
  response.message_zh = outcome.message_zh;
  response.message_en = outcome.message_en;
  co_return response;
}

// ---------------------------------------------------------------------------------------------
// Start-up hooks

void start_automatic_update_check(const std::shared_ptr<AppHandle>& app,
                                  const std::shared_ptr<AppState>& state) {
  // The updater and the runtime may be null here, and the check needs both: one for its state and
  // timings, the other to run on.
  if (state->headless_test_mode || !state->updater || !state->runtime) return;
  asio::co_spawn(asio::make_strand(state->runtime),
                 automatic_check(state->engine, state->updater, app), asio::detached);
}

UpdaterHooks updater_hooks() {
  UpdaterHooks hooks;
  hooks.start_background_check = start_automatic_update_check;
  hooks.emit_status = [](AppHandle& app, const AppState& state) {
    if (state.updater) emit_updater_status(app, *state.engine, *state.updater);
  };
  return hooks;
}

// ---------------------------------------------------------------------------------------------
// Commands

namespace {

// Used by the commands that change something: the new status goes out as an event as well as in
// the reply. A plain status request, by contrast, emits nothing.
Reply status_reply(const CommandContext& ctx) {
  return Reply::value(emit_updater_status(*ctx.handle, *ctx.state->engine, *ctx.state->updater));
}

Reply get_status(const CommandContext& ctx, const Args&) {
  return Reply::value(build_updater_status_dto(*ctx.state->engine, *ctx.state->updater));
}

base::Task<Reply> check(CommandContext ctx, Args args) {
  // A missing or null argument counts as a manual check, which also runs in direct-only mode or
  // with automatic checks turned off.
  const bool manual = args.get<std::optional<bool>>("manual").value_or(true);
  auto r = co_await run_updater_check(ctx.state->engine, ctx.state->updater, ctx.handle, manual);
  if (!r) co_return Reply::error(r.error());
  co_return Reply::value(*r);
}

base::Task<Reply> download_and_install(CommandContext ctx, Args args) {
  std::optional<UpdaterInstallRequest> req = args.get<std::optional<UpdaterInstallRequest>>("req");
  auto r = co_await run_updater_download_and_install_core(ctx, std::move(req));
  if (!r) co_return Reply::error(r.error());
  co_return Reply::value(*r);
}

// Does not take the operation lock, because the download holds it to its end and the cancel would
// arrive too late. The state changes only when the download itself returns as cancelled. With no
// download running, this just returns the status.
Reply cancel_download(const CommandContext& ctx, const Args&) {
  ctx.state->updater->with_inner([](UpdaterRuntimeInner& in) {
    std::optional<base::CancellationToken> token;
    // Swapping empties the slot, so a second cancel finds no token and does nothing.
    token.swap(in.cancel_token);
    // Signalled under the lock, so no status built meanwhile shows a cancellable download.
    if (token) token->cancel();
  });
  return status_reply(ctx);
}

Reply skip_version(const CommandContext& ctx, const Args& args) {
  const std::string typed(protocol::trim_unicode_whitespace(args.get<std::string>("version")));
  // Blank input removes the skip. Other input has to parse as a version, but the trimmed text is
  // what gets stored: \" 1.4.0 \" is saved as \"1.4.0\".
  if (!typed.empty()) {
    if (auto parsed = up::SemVer::parse(typed); !parsed) {
      return Reply::error(UpdaterCommandError::from_updater(parsed.error()));
    }
  }
  auto& db = *ctx.state->engine->db;
  auto settings = db.load_app_settings();
  // Here a failed load ends the command: carrying on with defaults and saving them would wipe the
  // other settings.
  if (!settings) return Reply::error(storage_error(settings.error()));
  settings->skipped_update_version =
      typed.empty() ? std::nullopt : std::optional<std::string>(typed);
  if (auto saved = db.save_app_settings(*settings); !saved) {
    return Reply::error(storage_error(saved.error()));
  }
  return status_reply(ctx);
}

Reply set_prefs(const CommandContext& ctx, const Args& args) {
  const auto& req = args.get<UpdaterPrefsRequest>("req");
  auto& db = *ctx.state->engine->db;
  // The whole record is loaded, one field changed and the record saved, so the other preferences
  // are kept. A check already under way is not stopped, since it read the setting when it began.
  auto settings = db.load_app_settings();
  if (!settings) return Reply::error(storage_error(settings.error()));
  settings->auto_check_updates = req.auto_check_updates;
  if (auto saved = db.save_app_settings(*settings); !saved) {
    return Reply::error(storage_error(saved.error()));
  }
  return status_reply(ctx);
}

base::Task<Reply> open_release_page(CommandContext ctx, Args args) {
  const std::optional<std::string> url = args.get<std::optional<std::string>>("url");
  const std::string feed = up::resolve_feed_url(std::nullopt);
  // What is opened and returned below is the validated page, not the argument as it came in.
  auto page = up::validate_release_page_url(
      url ? std::optional<std::string_view>(*url) : std::nullopt, feed);
  if (!page) co_return Reply::error(UpdaterCommandError::from_updater(page.error()));
  // Comes after the validation, so a refused address gives the same error in headless test mode,
  // but no program is started.
  if (ctx.state->headless_test_mode) co_return Reply::value(*page);

  std::optional<base::CommandOutput> ran;
  std::string failure;
  try {
    auto run = co_await run_system_opener(ctx.state->tools, *page);
    if (run) {
      ran = std::move(*run);
    } else {
      failure = run.error().message();
    }
  } catch (...) {
    failure = exception_text(std::current_exception(), "unknown exception");
  }
  // Empty when the opener could not be run or threw. An opener that ran and reported failure is
  // handled next, with the same code but a different text.
  if (!ran) {
    UpdaterCommandError error{"open_url_failed", fmt::format("无法打开发布页：{}", failure),
                              fmt::format("Failed to open release page: {}", failure)};
    co_return Reply::error(error);
  }
  if (!ran->success()) {
    UpdaterCommandError error{"open_url_failed", "系统浏览器未能打开发布页",
                              "System browser failed to open release page"};
    co_return Reply::error(error);
  }
  co_return Reply::value(*page);
}

}  // namespace

// The commands that await the operation lock or an outside program are registered as asynchronous;
// the others finish within the call.
void register_updater_commands(Dispatcher& d) {
  d.add("updater_get_status", SyncBody(get_status));
  d.add("updater_check", AsyncBody(check));
  d.add("updater_download_and_install", AsyncBody(download_and_install));
  d.add("updater_cancel_download", SyncBody(cancel_download));
  d.add("updater_skip_version", SyncBody(skip_version));
  d.add("updater_set_prefs", SyncBody(set_prefs));
  d.add("updater_open_release_page", AsyncBody(open_release_page));
}

}  // namespace tarnwick::app
