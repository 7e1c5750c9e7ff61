#pragma once
// One conditional check of the update feed: fetch (or reuse after HTTP 304) the manifest,
// validate it and evaluate it for the running program.
#include <optional>
#include <string>

#include "services/updater_http.hpp"
#include "services/updater_manifest.hpp"

namespace tarnwick::services::updater {

struct PreviousFeedResult {
  std::string feed_url;
  std::optional<std::string> etag;
  std::optional<std::string> manifest_json;
};

struct FeedCheckResult {
  UpdateEvaluation evaluation;
  std::optional<std::string> etag;           // send as If-None-Match next time
  std::optional<std::string> manifest_json;  // the manifest to keep, compact JSON
};

Task<UpdaterResult<FeedCheckResult>> check_update_feed(std::string feed_url,
                                                       UpdateFetchOptions options,
                                                       std::optional<PreviousFeedResult> previous);

}  // namespace tarnwick::services::updater
