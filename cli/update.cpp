/*
 * Fetches the release feed, reports what it says, and carries an available release through
 * consent, download, verification and installation. Both commands resolve the feed URL and get a
 * FeedVerdict from check_update_feed; the console and JSON writers format that verdict without any
 * I/O of their own. Reports and the prompt go to standard output and progress goes to standard
 * error, so a JSON report stays parseable. Errors come back as ProgramError values for the caller
 * to report. Apply must keep its order: state, consent, download with digest check, then the
 * installer, with an early return at each step.
 */
#include "cli/update.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "services/updater_constants.hpp"
#include "services/updater_download.hpp"
#include "services/updater_feed.hpp"
#include "services/updater_install.hpp"
#include "services/updater_version.hpp"

namespace tarnwick::cli {

namespace {

using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

// An answer longer than this is no "y" or "yes"; the rest of the line is not read.
constexpr std::size_t kMaxAnswerBytes = 4096;

// Flushes after each write, because the consent prompt has no newline and must be visible before
// the answer is read, and progress lines must show while the download runs.
void write_to(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

daemon::ProgramError failure(const updater::UpdaterError& e) {
  return daemon::ProgramError(e.message_en());
}

// Turns an absent value into an explicit null, so its key stays in the report. Both branches build
// a J because the conditional operator needs one common type.
template <class J, class T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// Notes count as given when either language has text; the feed's empty notes are no notes.
bool has_notes(const updater::ReleaseNotes& notes) {
  return !notes.zh.empty() || !notes.en.empty();
}

// J decides the key order: ordered_json keeps the order of the assignments below, which `update
// check` prints and a test compares, while json sorts keys by name, as in the "check" member of an
// apply report. Moving an assignment therefore changes the first output.
template <class J>
J evaluation_json(const FeedVerdict& v) {
  const updater::UpdateEvaluation& e = v.evaluation;
  J j;
  j["state"] = std::string(protocol::json::enum_name(e.state));
  j["current_version"] = e.current_version;
  j["current_build"] = e.current_build;
  j["platform"] = e.platform;
  j["feed_url"] = e.feed_url;
  j["checked_at"] = e.checked_at;
  j["not_modified"] = false;
  j["etag"] = or_null<J>(v.etag);
  j["latest_version"] = e.latest_version.empty() ? J(nullptr) : J(e.latest_version);
  j["latest_build"] = or_null<J>(e.latest_build);
  j["published_at"] = or_null<J>(e.published_at);
  // Once either language has text both keys are written, so a reader may find one of them empty;
  // with neither, the whole member is null.
  if (has_notes(e.release_notes)) {
    J notes;
    notes["zh"] = e.release_notes.zh;
    notes["en"] = e.release_notes.en;
    j["release_notes"] = std::move(notes);
  } else {
    j["release_notes"] = nullptr;
  }
  j["mandatory"] = e.mandatory;
  j["download_url"] = or_null<J>(e.download_url);
  j["sha256"] = or_null<J>(e.sha256);
  j["size"] = or_null<J>(e.size);
  j["format"] = or_null<J>(e.format);
  // The one member left out when absent instead of written as null; when present it sits between
  // format and homepage_url in the ordered report.
  if (e.min_os) j["min_os"] = *e.min_os;
  j["homepage_url"] = or_null<J>(e.homepage_url);
  j["download_page_url"] = or_null<J>(e.download_page_url);
  j["platform_status"] = or_null<J>(e.platform_status);
  j["message_zh"] = e.message_zh;
  j["message_en"] = e.message_en;
  return j;
}

std::string_view strategy_label(updater::InstallStrategy s) {
  using S = updater::InstallStrategy;
  switch (s) {
    case S::macos_app_bundle_swap:
      return "macOS .app atomic swap";
    case S::windows_msi_installer:
      return "Windows MSI installer (/qb)";
    case S::windows_portable_swap:
      return "Windows portable executable swap";
    case S::manual_download_fallback:
      return "Manual verified package";
  }
  return "Manual verified package";
}

Json outcome_json(const updater::InstallOutcome& o) {
  Json j;
  j["strategy"] = std::string(protocol::json::enum_name(o.strategy));
  j["dry_run"] = o.dry_run;
  j["requires_restart"] = o.requires_restart;
  j["artifact_path"] = o.artifact_path;
  j["staged_target_path"] = or_null<Json>(o.staged_target_path);
  j["helper_script_path"] = or_null<Json>(o.helper_script_path);
  j["message_zh"] = o.message_zh;
  j["message_en"] = o.message_en;
  return j;
}

// Indents by two spaces and leaves non-ASCII text such as the Chinese messages as UTF-8 instead of
// escapes. With the library's default strict handler, dump would throw on an invalid byte.
std::string pretty_lossy(const auto& j) {
  // Invalid UTF-8 (a path from the file system) is replaced rather than refused.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string ascii_lower_trimmed(std::string_view s) {
  return updater::ascii_lower(updater::trim(s));
}

// One line from standard input, at most kMaxAnswerBytes of it; nullopt at once at end of input.
std::optional<std::string> read_answer_line() {
  std::string line;
  for (;;) {
    const int c = std::fgetc(stdin);
    // fgetc reports end of input and a read error alike, so run_update_apply checks ferror
    // afterwards. Text cut off before a newline still counts as an answer: "y" and then end of
    // input gives "y".
    if (c == EOF) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (c == '\n') return line;
    // Past the cap, bytes are still taken from the stream up to the newline but dropped, so memory
    // stays bounded however long the line is.
    if (line.size() < kMaxAnswerBytes) line.push_back(static_cast<char>(c));
  }
}

}  // namespace

updater::UpdateFetchOptions update_fetch_options() { return {}; }

// The library's feed check without a cached document is exactly this command's check: a plain
// GET, one identical repeat after a 304, status 200 only, the 512 KiB body, then evaluation.
boost::asio::awaitable<updater::UpdaterResult<FeedVerdict>> check_update_feed(
    std::string feed_url, updater::UpdateFetchOptions options) {
  auto r = co_await updater::check_update_feed(std::move(feed_url), std::move(options),
                                               std::nullopt);
  if (!r) co_return std::unexpected(r.error());
  FeedVerdict v;
  v.evaluation = std::move(r->evaluation);
  v.evaluation.not_modified = false;
  v.etag = std::move(r->etag);
  co_return v;
}

std::string_view update_state_label(updater::UpdateStateKind state) {
  using K = updater::UpdateStateKind;
  switch (state) {
    case K::idle:
      return "Idle";
    case K::checking:
      return "Checking";
    case K::up_to_date:
      return "Up to date";
    case K::update_available:
      return "Update available";
    case K::coming_soon:
      return "Coming soon";
    case K::downloading:
      return "Downloading";
    case K::verifying:
      return "Verifying SHA-256";
    case K::ready_to_install:
      return "Ready to install";
    case K::installing:
      return "Installing";
    case K::error:
      return "Error";
  }
  return "Error";
}

std::string format_update_check_console(const FeedVerdict& v) {
  const updater::UpdateEvaluation& e = v.evaluation;
  std::string out = "Tarnwick Software Update Check\n";
  out += fmt::format("  Current  : v{} (build {}) [{}]\n", e.current_version, e.current_build,
                     e.platform);
  out += fmt::format("  Feed URL : {}\n", e.feed_url);
  out += fmt::format("  Status   : {}\n", update_state_label(e.state));
  if (!e.latest_version.empty()) {
    out += fmt::format("  Latest   : v{}{}\n", e.latest_version,
                       e.latest_build ? fmt::format(" (build {})", *e.latest_build) : "");
  }
  if (e.sha256) out += fmt::format("  SHA-256  : {}\n", *e.sha256);
  if (e.size) {
    out += fmt::format("  Size     : {:.2f} MiB ({} bytes)\n",
                       static_cast<double>(*e.size) / 1048576.0, *e.size);
  }
  out += fmt::format("  Message  : {}\n", e.message_en);
  if (has_notes(e.release_notes)) {
    // English notes win and Chinese ones stand in when the English text is blank after trimming.
    // Notes made of spaces alone pass has_notes, so the second emptiness test keeps a bare label
    // from being printed.
    std::string_view notes = updater::trim(e.release_notes.en);
    if (notes.empty()) notes = updater::trim(e.release_notes.zh);
    if (!notes.empty()) out += fmt::format("  Notes    : {}\n", notes);
  }
  return out;
}

std::string format_update_check_json(const FeedVerdict& v) {
  return pretty_lossy(evaluation_json<OrderedJson>(v));
}

// Changes state as it formats: a line returned once is remembered, so a second call with the same
// download event returns empty. Events must come in order, one printer per download. JSON mode
// returns before any state is touched.
std::string UpdateProgressPrinter::line_for(const updater::UpdateProgressEvent& event) {
  if (json_) return {};
  if (event.phase == "downloading") {
    if (event.percent) {
      // Rounds down to a step of ten: 55.5 floors to 55, and 55 / 10 * 10 is 50; 99.9 gives 90, so
      // 100 appears only once the download reports 100 or more.
      std::uint32_t p = 100;
      if (*event.percent < 100.0) {
        const double whole = std::max(0.0, std::floor(*event.percent));
        p = static_cast<std::uint32_t>(whole) / 10 * 10;
      }
      // last_percent_ starts at UINT32_MAX, which no step equals, so the 0% line is printed too.
      if (p == last_percent_) return {};
      last_percent_ = p;
      if (event.total_bytes) {
        return fmt::format("\rDownloading v{}... {}% ({} / {} bytes)\n", version_, p,
                           event.downloaded_bytes, *event.total_bytes);
      }
      return fmt::format("\rDownloading v{}... {}%\n", version_, p);
    }
    // With no percentage, a line needs growth over the last printed count; the count starts at 0,
    // so an event with 0 bytes prints nothing.
    if (event.downloaded_bytes <= last_bytes_) return {};
    last_bytes_ = event.downloaded_bytes;
    return fmt::format("\rDownloading v{}... {} bytes\n", version_, event.downloaded_bytes);
  }
  if (event.phase == "verifying") {
    return fmt::format("Verifying SHA-256 ({} bytes)...\n", event.downloaded_bytes);
  }
  return {};
}

void UpdateProgressPrinter::operator()(const updater::UpdateProgressEvent& event) {
  const std::string line = line_for(event);
  if (!line.empty()) write_to(stderr, line);
}

boost::asio::awaitable<UpdateCommandResult> run_update_check(std::optional<std::string> update_url,
                                                             bool json) {
  std::optional<std::string_view> explicit_url;
  if (update_url) explicit_url = *update_url;
  const std::string feed_url = updater::resolve_feed_url(explicit_url);
  auto verdict = co_await check_update_feed(feed_url, update_fetch_options());
  if (!verdict) co_return std::unexpected(failure(verdict.error()));
  write_to(stdout, json ? format_update_check_json(*verdict) : format_update_check_console(*verdict));
  co_return UpdateCommandResult{};
}

boost::asio::awaitable<UpdateCommandResult> run_update_apply(bool yes, bool dry_run,
                                                             std::optional<std::string> update_url,
                                                             bool json) {
  const updater::UpdateFetchOptions options = update_fetch_options();
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  std::optional<std::string_view> explicit_url;
  if (update_url) explicit_url = *update_url;
  const std::string feed_url = updater::resolve_feed_url(explicit_url);
  auto verdict = co_await check_update_feed(feed_url, options);
  if (!verdict) co_return std::unexpected(failure(verdict.error()));
  const updater::UpdateEvaluation& e = verdict->evaluation;

  // Comes before the consent checks, so a run with nothing to install succeeds even in JSON mode
  // without --yes.
  if (e.state != updater::UpdateStateKind::update_available) {
    if (json) {
      Json j;
      j["applied"] = false;
      j["dry_run"] = dry_run;
      j["check"] = evaluation_json<Json>(*verdict);
      write_to(stdout, pretty_lossy(j));
    } else {
      write_to(stdout, fmt::format("[{}] {}\n", update_state_label(e.state), e.message_en));
    }
    co_return UpdateCommandResult{};
  }

  const std::string version = e.latest_version.empty() ? "unknown" : e.latest_version;
  if (!yes && !dry_run) {
    // Refused even on a terminal, since the prompt would mix with the JSON on standard output.
    if (json) {
      co_return std::unexpected(daemon::ProgramError(
          "refusing non-interactive update apply in --json mode without --yes or --dry-run"));
    }
    if (!terminal) {
      co_return std::unexpected(
          daemon::ProgramError("refusing non-interactive update apply without an interactive "
                               "TTY; re-run with --yes or --dry-run"));
    }
    std::string prompt = fmt::format("Update available: Tarnwick v{} -> v{} (platform: {})\n",
                                     e.current_version, version, e.platform);
    if (e.sha256) prompt += fmt::format("Expected SHA-256: {}\n", *e.sha256);
    prompt += "Download, verify SHA-256, and apply update now? [y/N] ";
    write_to(stdout, prompt);
    const auto answer = read_answer_line();
    // Checked before the answer is judged: a failed read may leave partial text, which must not
    // count as consent.
    if (std::ferror(stdin)) {
      co_return std::unexpected(daemon::ProgramError("I/O error: failed to read the answer"));
    }
    // End of input becomes an empty answer, which like anything but y or yes means no. Cancelling
    // still returns success.
    const std::string a = answer ? ascii_lower_trimmed(*answer) : std::string();
    if (a != "y" && a != "yes") {
      write_to(stdout, "Update cancelled.\n");
      co_return UpdateCommandResult{};
    }
  }

  // Named locals only: g++ 12 destroys temporaries with destructors inside a co_await call twice.
  UpdateProgressPrinter printer(json, version);
  // Holds printer by reference, so printer must outlive the download; both are locals of the
  // coroutine frame until it ends.
  const updater::ProgressCallback progress = [&printer](const updater::UpdateProgressEvent& ev) {
    printer(ev);
  };
  const base::CancellationToken never_cancelled;
  auto downloaded = co_await updater::download_and_verify_update_with_cancel(
      e, options, std::nullopt, never_cancelled, progress);
  if (!downloaded) co_return std::unexpected(failure(downloaded.error()));

  // Filled from the download result and not from the feed evaluation, so the installer gets the
  // path, digest and size that belong to the verified file.
  updater::InstallRequest request;
  request.artifact_path = downloaded->artifact_path;
  request.sha256 = downloaded->sha256;
  request.size = downloaded->size;
  request.format = downloaded->format;
  request.staging_root = downloaded->staging_root;
  updater::InstallOptions install_options;
  // Apart from skipping the prompt, --dry-run first takes effect here: the package has already
  // been downloaded and verified.
  install_options.dry_run = dry_run;
  auto install = [request, install_options] {
    return updater::prepare_and_apply_update(request, install_options);
  };
  auto outcome = co_await base::spawn_blocking(std::move(install));
  if (!outcome) co_return std::unexpected(failure(outcome.error()));

  if (json) {
    Json j;
    // A manual outcome installs nothing: not "applied", whatever the dry-run flag says.
    j["applied"] = !outcome->dry_run &&
                   outcome->strategy != updater::InstallStrategy::manual_download_fallback;
    j["dry_run"] = outcome->dry_run;
    j["version"] = e.latest_version;
    j["build"] = or_null<Json>(e.latest_build);
    j["sha256"] = downloaded->sha256;
    j["size"] = downloaded->size;
    j["outcome"] = outcome_json(*outcome);
    write_to(stdout, pretty_lossy(j));
  } else {
    std::string out = fmt::format("SHA-256 verified: {}\n", downloaded->sha256);
    out += fmt::format("Strategy        : {}\n", strategy_label(outcome->strategy));
    out += fmt::format("Artifact        : {}\n", outcome->artifact_path);
    if (outcome->helper_script_path) {
      out += fmt::format("Helper Script   : {}\n", *outcome->helper_script_path);
    }
    out += fmt::format("Result          : {}\n", outcome->message_en);
    write_to(stdout, out);
  }
  co_return UpdateCommandResult{};
}

}  // namespace tarnwick::cli
