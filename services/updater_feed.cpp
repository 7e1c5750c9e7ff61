/*
 * Runs a single update check as a coroutine: it validates the feed address, decides whether the
 * earlier result can serve as a cache, requests the manifest and evaluates it against the running
 * version, build, platform and OS. A 304 reply selects the cached manifest, a 200 leads to reading
 * and parsing a new one, and other statuses become errors. A tag is sent only alongside a cache
 * that parsed. The first open, its possible repeat and the body read each get a timer of their
 * own, so a 400 ms feed_timeout allows about 1.2 s in total.
 */
#include "services/updater_feed.hpp"

#include <fmt/format.h>

#include "services/updater_constants.hpp"
#include "services/updater_version.hpp"

namespace tarnwick::services::updater {

namespace asio = boost::asio;
namespace url = protocol::url;

namespace {

// The whole open (all hops up to the final head) under one limit.
Task<UpdaterResult<HttpResponseHead>> open_bounded(url::Url u, std::string host,
                                                   std::optional<std::string> if_none_match,
                                                   const UpdateFetchOptions& options,
                                                   std::string label) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, options.feed_timeout);
  auto open = open_http_get_with_redirects(std::move(u), std::move(host), "application/json",
                                           std::move(if_none_match), options.io_timeout,
                                           std::nullopt);
  // Whichever side finishes first cancels the other, and index 1 means the timer won. An open that
  // fails by itself returns index 0 with the error inside, so it keeps its own error and not the
  // timeout label.
  auto r = co_await (std::move(open) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::unexpected(UpdaterError::timeout(label));
  co_return std::move(std::get<0>(r));
}

Task<UpdaterResult<std::string>> read_feed_body(HttpResponseHead& head,
                                                const UpdateFetchOptions& options) {
  using namespace asio::experimental::awaitable_operators;
  std::string body;
  // The sink holds a reference to body, which lives in this coroutine's frame. The operator below
  // resumes only after both sides have ended, the cancelled one included, so no piece arrives once
  // body is gone.
  BodySink sink = [&body](std::span<const char> piece) -> UpdaterResult<void> {
    body.append(piece.data(), piece.size());
    return {};
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, options.feed_timeout);
  auto read = stream_http_body(head, kMaxManifestBytes,
                               std::min(options.feed_timeout, options.read_timeout), std::nullopt,
                               std::move(sink));
  auto r = co_await (std::move(read) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::unexpected(UpdaterError::timeout("manifest body read"));
  if (!std::get<0>(r)) co_return std::unexpected(std::get<0>(r).error());
  co_return body;
}

}  // namespace

Task<UpdaterResult<FeedCheckResult>> check_update_feed(std::string feed_url,
                                                       UpdateFetchOptions options,
                                                       std::optional<PreviousFeedResult> previous) {
  auto feed = validate_feed_url(feed_url);
  if (!feed) co_return std::unexpected(feed.error());
  const auto feed_host = canonical_url_host(*feed);
  if (!feed_host) co_return std::unexpected(UpdaterError::invalid_url("missing feed host"));

  const std::string version = options.current_version.value_or(std::string(kAppVersion));
  const std::uint64_t build = options.current_build.value_or(current_build());
  const std::string platform = options.platform.value_or(current_platform_key());
  const std::optional<std::string> os = options.os_version ? options.os_version : current_os_version();

  std::optional<UpdateManifest> cached;
  std::optional<std::string> cached_text;
  std::optional<std::string> if_none_match;
  if (previous) {
    auto prev_url = validate_feed_url(previous->feed_url);
    // An earlier result counts only if its address serialises to the same text, its manifest is
    // not blank and it still validates. Failing one of these is no error: the check goes on as a
    // first one.
    if (prev_url && url::serialize(*prev_url) == url::serialize(*feed) && previous->manifest_json &&
        !trim(*previous->manifest_json).empty()) {
      if (auto m = parse_and_validate_manifest(trim(*previous->manifest_json))) {
        cached = std::move(*m);
        cached_text = previous->manifest_json;
        if (previous->etag && !trim(*previous->etag).empty()) {
          if_none_match = std::string(trim(*previous->etag));
        }
      }
    }
  }

  const std::string check_label = fmt::format("manifest check at {}", feed_url);
  auto head = co_await open_bounded(*feed, *feed_host, if_none_match, options, check_label);
  if (!head) co_return std::unexpected(head.error());
  // Without a cache no tag was sent, and a 304 leaves nothing to evaluate. The request is repeated
  // once; a second 304 ends in the status error below.
  if (head->status == 304 && !cached) {
    if_none_match.reset();
    const std::string retry_label = fmt::format("manifest retry check at {}", feed_url);
    head = co_await open_bounded(*feed, *feed_host, std::nullopt, options, retry_label);
    if (!head) co_return std::unexpected(head.error());
  }
  // The tag to send next time. A fresh manifest goes with its own reply's tag, and with none when
  // that reply carried none: an older tag kept beside it would let the server answer a later
  // check with "not modified" about a manifest other than the cached one. A 304 keeps the tag sent.
  std::optional<std::string> etag;
  // A tag in the reply wins on a 304 too; the one sent is only the fallback.
  if (const std::string* tag = head->header("etag")) {
    etag = *tag;
  } else if (head->status == 304) {
    etag = if_none_match;
  }

  FeedCheckResult result;
  result.etag = etag;
  // Points at cached or fresh. Both are declared outside the branches so that the pointer stays
  // valid for the evaluation.
  const UpdateManifest* manifest = nullptr;
  UpdateManifest fresh;
  if (head->status == 304 && cached) {
    manifest = &*cached;
    result.manifest_json = cached_text;
  } else if (head->status != 200) {
    co_return std::unexpected(UpdaterError::http_status(head->status, url::serialize(head->url)));
  } else {
    auto body = co_await read_feed_body(*head, options);
    if (!body) co_return std::unexpected(body.error());
    auto parsed = parse_and_validate_manifest(*body);
    if (!parsed) co_return std::unexpected(parsed.error());
    fresh = std::move(*parsed);
    manifest = &fresh;
    // Written from the parsed form, so members the parser does not know are dropped before the
    // text is cached.
    result.manifest_json = write_manifest_json(fresh);
  }
  std::optional<std::string_view> os_view;
  if (os) os_view = *os;
  auto evaluation = evaluate_manifest_with_os(*manifest, *feed, version, build, platform, os_view);
  if (!evaluation) co_return std::unexpected(evaluation.error());
  result.evaluation = std::move(*evaluation);
  // Set after the assignment above, which would overwrite it. A 304 that gets this far had a
  // cache.
  result.evaluation.not_modified = head->status == 304;
  co_return result;
}

}  // namespace tarnwick::services::updater
