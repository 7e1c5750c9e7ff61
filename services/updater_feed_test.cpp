/*
 * Drives check_update_feed against a local scripted HTTP server and compares both the result and
 * the requests the server recorded. Each test gives the server a callback that picks a reply from
 * the connection index, the request text or a mode variable, then runs checks one after another
 * through a blocking helper. The tests cover reuse after a 304, caches that must be ignored, the
 * handling of statuses, redirects and oversized bodies, and the label of each timeout.
 */
#include "services/updater_feed.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/http_script_server.hpp"

namespace tarnwick::services::updater {
namespace {

using namespace std::chrono_literals;
using test_support::HttpScript;
using test_support::ScriptedHttpServer;
using test_support::http_response;
using test_support::pause_for;
using test_support::send_bytes;

// 64 characters is the length of a SHA-256 digest in hex. The tests only check the feed and
// download no package, so the value need not match a real file.
const std::string kFeedDigest(64, 'a');

// Carries an unknown member, extra, and omits display_name and channel, so the text written back
// after parsing differs visibly from the text served.
std::string manifest_for(const std::string& origin) {
  return R"({"schema_version":1,"product":"tarnwick","version":"0.9.0","build":31,"extra":1,)"
         R"("platforms":{"linux-amd64":{"status":"available","url":")" +
         origin + R"(/pkg/Tarnwick.zip","sha256":")" + kFeedDigest + R"(","size":3}}})";
}

// The running program is set to 0.8.1 build 23, older than the 0.9.0 build 31 on offer, and the
// platform matches the manifest's single entry. Fixing all three keeps the outcome independent of
// the machine running the tests.
UpdateFetchOptions options() {
  UpdateFetchOptions o;
  o.current_version = "0.8.1";
  o.current_build = 23;
  o.platform = "linux-amd64";
  o.io_timeout = 5s;
  return o;
}

// Blocks until the coroutine has finished, so a test can change its mode variable between two
// calls and know which check sees it.
UpdaterResult<FeedCheckResult> check(const std::string& feed, std::optional<PreviousFeedResult> prev,
                                     UpdateFetchOptions o = options()) {
  return base::block_on(check_update_feed(feed, std::move(o), std::move(prev)));
}

bool has_inm(const std::string& request) { return request.find("If-None-Match:") != std::string::npos; }

TEST(UpdateFeedCheck, FirstCheckThenNotModified) {
  std::string origin;
  ScriptedHttpServer server([&](std::size_t i, const std::string&) {
    if (i == 0) return HttpScript{send_bytes(http_response(200, {"ETag: \"v31\""}, manifest_for(origin)))};
    if (i == 1) return HttpScript{send_bytes(http_response(304, {}, "", false))};
    return HttpScript{send_bytes(http_response(200, {}, manifest_for(origin)))};
  });
  // The origin is known only once the server exists, so the callback captures the string by
  // reference. It must be filled in before the first check, since the manifest is built from it.
  origin = server.origin();
  const std::string feed = origin + "/latest.json";
  auto first = check(feed, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->evaluation.state, UpdateStateKind::update_available);
  EXPECT_EQ(first->evaluation.message_en, "Tarnwick v0.9.0 is available");
  EXPECT_EQ(first->evaluation.feed_url, feed);
  EXPECT_FALSE(first->evaluation.not_modified);
  EXPECT_EQ(first->etag, "\"v31\"");
  // Compact, in the manifest's member order, unknown members gone.
  ASSERT_TRUE(first->manifest_json);
  EXPECT_TRUE(first->manifest_json->starts_with(
      R"({"schema_version":1,"product":"tarnwick","display_name":"","channel":"","version":"0.9.0","build":31,)"));
  EXPECT_EQ(first->manifest_json->find("extra"), std::string::npos);

  PreviousFeedResult prev{feed, first->etag, first->manifest_json};
  auto second = check(feed, prev);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(second->evaluation.not_modified);
  EXPECT_EQ(second->evaluation.state, UpdateStateKind::update_available);
  // The 304 carried no tag, so this value can only be the one that was sent.
  EXPECT_EQ(second->etag, "\"v31\"");
  EXPECT_EQ(second->manifest_json, first->manifest_json);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(has_inm(reqs[0]));
  EXPECT_NE(reqs[1].find("If-None-Match: \"v31\"\r\n"), std::string::npos);
  EXPECT_NE(reqs[1].find("Accept: application/json\r\n"), std::string::npos);

  // A fresh manifest whose reply has no tag is not paired with the older tag that was sent.
  auto third = check(feed, prev);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  EXPECT_FALSE(third->evaluation.not_modified);
  EXPECT_EQ(third->etag, std::nullopt);
  EXPECT_NE(server.requests()[2].find("If-None-Match: \"v31\"\r\n"), std::string::npos);
}

TEST(UpdateFeedCheck, UnusableCachesAreIgnored) {
  std::string origin;
  ScriptedHttpServer server([&](std::size_t, const std::string&) {
    return HttpScript{send_bytes(http_response(200, {}, manifest_for(origin)))};
  });
  origin = server.origin();
  const std::string feed = origin + "/latest.json";
  const std::string good = manifest_for(origin);
  // In turn: another address, malformed JSON, blank text, no manifest at all, and an address with
  // a different scheme. Each has a usable tag, so a tag sent by mistake would show up in the
  // request.
  const PreviousFeedResult caches[] = {
      {origin + "/other.json", "\"t\"", good},
      {feed, "\"t\"", "{not json"},
      {feed, "\"t\"", "  "},
      {feed, "\"t\"", std::nullopt},
      {"ftp://127.0.0.1/latest.json", "\"t\"", good},
  };
  for (const auto& prev : caches) {
    auto r = check(feed, prev);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // No tag came back from the server and none was sent.
    EXPECT_EQ(r->etag, std::nullopt);
  }
  // The results alone cannot prove this: a 200 without a tag yields no tag even when one was sent.
  // Only the recorded requests tell the two apart.
  for (const auto& req : server.requests()) EXPECT_FALSE(has_inm(req)) << req;
  // A blank previous tag sends no header either, but the cache stays usable.
  ASSERT_TRUE(check(feed, PreviousFeedResult{feed, "  ", good}).has_value());
  EXPECT_FALSE(has_inm(server.requests().back()));
}

TEST(UpdateFeedCheck, StatusRules) {
  std::string origin;
  int mode = 0;
  ScriptedHttpServer server([&](std::size_t, const std::string& req) {
    switch (mode) {
      case 0:  // 304 to every request
        return HttpScript{send_bytes(http_response(304, {}, "", false))};
      case 1:  // 304 once, then 200 to the unconditional repeat
        // The feed address answers with a redirect to /again on the same origin, and the request
        // for /again gets the manifest. The tag expected below is thus the one from the last
        // reply, not from the redirect.
        return HttpScript{send_bytes(req.find("/again") == std::string::npos
                                         ? http_response(302, {"Location: /again"}, "")
                                         : http_response(200, {"ETag: \"n\""}, manifest_for(origin)))};
      case 2:
        return HttpScript{send_bytes(http_response(404, {}, "nope"))};
      case 3:
        // One byte more than the 524288 the error below reports as the limit.
        return HttpScript{send_bytes(http_response(200, {}, std::string(524289, ' ')))};
      default:
        return HttpScript{send_bytes(http_response(302, {"Location: http://127.0.0.2:1/x"}, ""))};
    }
  });
  origin = server.origin();
  const std::string feed = origin + "/latest.json";
  // With no cache the first 304 causes the repeat, and the second is reported as a plain status
  // error.
  EXPECT_EQ(check(feed, std::nullopt).error(), UpdaterError::http_status(304, feed));
  EXPECT_EQ(server.requests().size(), 2u);  // one repeat only
  mode = 1;
  auto redirected = check(feed, std::nullopt);
  ASSERT_TRUE(redirected.has_value()) << redirected.error().message();
  EXPECT_EQ(redirected->etag, "\"n\"");
  mode = 2;
  EXPECT_EQ(check(feed, std::nullopt).error(), UpdaterError::http_status(404, feed));
  mode = 3;
  EXPECT_EQ(check(feed, std::nullopt).error(), UpdaterError::response_too_large(524288, 524289));
  mode = 4;
  EXPECT_EQ(check(feed, std::nullopt).error(), UpdaterError::untrusted_host("127.0.0.2", "127.0.0.1"));
  EXPECT_EQ(check("http://feed.example.com/latest.json", std::nullopt).error(),
            UpdaterError::insecure_url("http://feed.example.com/latest.json"));
}

TEST(UpdateFeedCheck, ThreeTimeoutLabels) {
  using test_support::drip_bytes;
  std::string origin;
  int mode = 0;
  ScriptedHttpServer server([&](std::size_t i, const std::string&) {
    if (mode == 0) return HttpScript{pause_for(5s)};
    if (mode == 1) {
      if (i % 2 == 1) return HttpScript{send_bytes(http_response(304, {}, "", false))};
      return HttpScript{pause_for(5s)};
    }
    // The head arrives at once, so the open succeeds within its limit; the slow body then runs
    // into the separate timer of the body read.
    return HttpScript{send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n"),
                      drip_bytes(std::string(400, ' '), 20ms)};
  });
  origin = server.origin();
  const std::string feed = origin + "/latest.json";
  auto o = options();
  // Well below both the 5 s pauses and the 5 s io_timeout, so the feed limit is the one that
  // expires.
  o.feed_timeout = 400ms;
  EXPECT_EQ(check(feed, std::nullopt, o).error(), UpdaterError::timeout("manifest check at " + feed));
  // The mode 0 check used connection 0, which makes the next index odd. The script depends on this
  // count, so a check added before this point would shift which request gets the 304.
  mode = 1;
  (void)server.requests();
  // The next connection (index 1) answers 304, the repeat (index 2) stalls.
  EXPECT_EQ(check(feed, std::nullopt, o).error(),
            UpdaterError::timeout("manifest retry check at " + feed));
  mode = 2;
  EXPECT_EQ(check(feed, std::nullopt, o).error(), UpdaterError::timeout("manifest body read"));
}

}  // namespace
}  // namespace tarnwick::services::updater
