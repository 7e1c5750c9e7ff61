#pragma once
// `update check` and `update apply`: the feed check the command-line program runs on its own
// (one plain GET, one repeat after a 304, 200 only, a 512 KiB body), its console and JSON
// reports, and the consent, download, verification and installation of an available release.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "daemon/program_error.hpp"
#include "services/updater_http.hpp"
#include "services/updater_manifest.hpp"
#include "services/updater_types.hpp"

namespace tarnwick::cli {

namespace updater = services::updater;

struct FeedVerdict {
  updater::UpdateEvaluation evaluation;
  std::optional<std::string> etag;
};

// The command's fetch options: no override, the default limits.
updater::UpdateFetchOptions update_fetch_options();

boost::asio::awaitable<updater::UpdaterResult<FeedVerdict>> check_update_feed(
    std::string feed_url, updater::UpdateFetchOptions options);

// The console label of a state ("Up to date", "Update available", ...).
std::string_view update_state_label(updater::UpdateStateKind state);
// The check's console block and its JSON object (keys in the evaluation's order).
std::string format_update_check_console(const FeedVerdict& verdict);
std::string format_update_check_json(const FeedVerdict& verdict);

// Writes at most one line per event to standard error: each 10 % step once, byte counts while
// the size is unknown, the verification line; nothing in JSON mode.
class UpdateProgressPrinter {
 public:
  UpdateProgressPrinter(bool json, std::string version) : json_(json), version_(std::move(version)) {}
  // The line for `event`, empty when nothing is printed (kept apart from the writing for tests).
  std::string line_for(const updater::UpdateProgressEvent& event);
  void operator()(const updater::UpdateProgressEvent& event);

 private:
  bool json_;
  std::string version_;
  std::uint32_t last_percent_ = UINT32_MAX;
  std::uint64_t last_bytes_ = 0;
};

using UpdateCommandResult = base::Result<void, daemon::ProgramError>;

boost::asio::awaitable<UpdateCommandResult> run_update_check(std::optional<std::string> update_url,
                                                             bool json);
boost::asio::awaitable<UpdateCommandResult> run_update_apply(bool yes, bool dry_run,
                                                             std::optional<std::string> update_url,
                                                             bool json);

}  // namespace tarnwick::cli
