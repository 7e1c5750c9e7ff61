/*
 * Drives the updater commands through the dispatcher against a scripted local HTTP server that
 * serves both the feed and the package. The fixture starts the server, points TARNWICK_UPDATE_URL
 * at it, and lets a test swap the feed, package and installation behaviour. A test calls start(),
 * invokes commands, and then compares four views of the result: the reply, the status, the events
 * pushed to the page and the stored settings. Server callbacks and the test body share the
 * handlers and the request log, so both go through one mutex. Two plain tests at the top cover the
 * error codes and the lock's ordering without the fixture.
 */
#include "app/lib/updater_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>

#include "app/lib/testing.hpp"
#include "engine/engine.hpp"
#include "services/updater_version.hpp"
#include "tests/support/http_script_server.hpp"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;
namespace up = services::updater;
using State = up::UpdateStateKind;
using test_support::http_response;
using test_support::HttpScript;
using test_support::pause_for;
using test_support::ScriptedHttpServer;
using test_support::send_bytes;
using testing::AppTest;
using testing::read_reply;

// Three bytes long, matching the "size":3 that manifest() announces; change the two together with
// the digest below.
const std::string kPackage = "abc";
// The SHA-256 of kPackage, so an unmodified download passes verification.
const std::string kPackageSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A body that cannot be parsed yields a default error, so the caller's comparison of the code
// fails instead of an empty result being dereferenced.
UpdaterCommandError command_error(const Reply& r) {
  EXPECT_EQ(r.kind, Reply::Kind::error) << r.body;
  auto e = protocol::json::read<UpdaterCommandError>(r.body);
  return e ? *e : UpdaterCommandError{};
}

// Holds the scripted server and the per-test behaviour. Feed and package handlers may be swapped
// at any time, but install_ has to be set before start(), which copies it into the runtime's
// configuration.
class UpdaterTest : public AppTest {
 protected:
  using Handler = std::function<HttpScript(const std::string& request)>;

  void SetUp() override {
    AppTest::SetUp();
    // The body is built when a request arrives, not here: manifest() needs the server's origin,
    // and the server does not exist yet.
    feed_ = [this](const std::string&) { return ok(manifest()); };
    package_ = [](const std::string&) {
      return HttpScript{send_bytes(http_response(200, {}, kPackage))};
    };
    // Handlers run with mutex_ held, so a handler must not call on_feed(), on_package() or
    // feed_requests(), which would lock it again. Pauses belong in the returned script rather than
    // in the handler, where they would block those calls.
    server_.emplace([this](std::size_t, const std::string& request) {
      std::lock_guard lock(mutex_);
      // Package downloads stay out of feed_requests_, so the tests can count and index feed
      // requests even after an installation.
      if (request.starts_with("GET /pkg/")) {
        ++package_requests_;
        return package_(request);
      }
      feed_requests_.push_back(request);
      return feed_(request);
    });
    ::setenv("TARNWICK_UPDATE_URL", feed_url().c_str(), 1);
  }
  void TearDown() override {
    // The base teardown goes first so that the server and its handlers still exist while the
    // application is being taken down.
    AppTest::TearDown();
    server_.reset();
    ::unsetenv("TARNWICK_UPDATE_URL");
  }

  std::string feed_url() const { return server_->origin() + "/latest.json"; }
  // Describes version 0.9.0, newer than the running 0.8.1, for the platform the test runs on.
  // `extra` is spliced between two members, so it must be empty or end in a comma, as
  // "mandatory":true, does.
  std::string manifest(std::string_view extra = "") const {
    return R"({"schema_version":1,"product":"tarnwick","version":"0.9.0","build":99999,)" +
           std::string(extra) + R"("platforms":{")" + up::current_platform_key() +
           R"(":{"status":"available","url":")" +
           server_->origin() + R"(/pkg/Tarnwick.zip","sha256":")" + kPackageSha +
           R"(","size":3}}})";
  }
  static HttpScript ok(const std::string& body, std::vector<std::string> headers = {}) {
    return {send_bytes(http_response(200, headers, body))};
  }
  // Takes effect from the next feed request; a script already handed to the server is not changed.
  void on_feed(Handler h) {
    std::lock_guard lock(mutex_);
    feed_ = std::move(h);
  }
  void on_package(Handler h) {
    std::lock_guard lock(mutex_);
    package_ = std::move(h);
  }
  // Returns a copy, so indexing the result does not race with a request being recorded.
  std::vector<std::string> feed_requests() {
    std::lock_guard lock(mutex_);
    return feed_requests_;
  }

  // Reads install_ at the moment of the call; an empty one selects the updater service's own
  // installation. The restart delay is left at its default of 450 ms, which the restart test
  // relies on.
  UpdaterConfig updater_config() {
    UpdaterConfig c;
    // Keeps downloaded packages inside the test's own directory instead of the folder the service
    // would pick.
    c.staging_root = root_ / "staging";
    c.fetch_options.io_timeout = 5s;
    // Short enough that waiting 300 ms is ample to see whether the automatic check ran; the
    // default is 15 seconds.
    c.timings.automatic_check_delay = 50ms;
    c.install = install_;
    return c;
  }
  // Without hooks there is no automatic check, so the number of pushed events depends on the
  // commands a test invokes.
  std::shared_ptr<AppState> start(bool headless = true, bool hooks = false) {
    auto in = setup_input({"app"}, headless);
    in.updater = std::make_shared<UpdaterRuntime>(updater_config());
    if (hooks) in.updater_hooks = updater_hooks();
    return setup(std::move(in));
  }

  UpdaterStatusDto status() { return read_reply<UpdaterStatusDto>(invoke("updater_get_status")); }
  UpdaterStatusDto check() { return read_reply<UpdaterStatusDto>(invoke("updater_check")); }
  // Loads from the database, so the tests see what was persisted and not what the runtime holds in
  // memory.
  storage::AppSettings settings() {
    auto s = state_->engine->db->load_app_settings();
    EXPECT_TRUE(s);
    return s ? *s : storage::AppSettings{};
  }
  // Events come back in the order they were emitted, which makes back() the latest one.
  std::vector<up::UpdateProgressEvent> progress_events() {
    std::vector<up::UpdateProgressEvent> out;
    for (const auto& p : handle_->emitted(kUpdateProgressEvent)) {
      out.push_back(*protocol::json::read<up::UpdateProgressEvent>(p));
    }
    return out;
  }
  std::size_t event_count() {
    return handle_->emitted(kUpdateStatusEvent).size() +
           handle_->emitted(kUpdateProgressEvent).size();
  }
  // Dispatches without waiting for the reply.
  std::future<Reply> start_invoke(std::string_view name, std::string_view args = "{}") {
    // Shared ownership keeps the promise alive until the reply arrives, which may be long after
    // this function has returned.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    dispatcher_->dispatch(name, args, [promise](Reply r) { promise->set_value(std::move(r)); });
    return future;
  }

  std::optional<ScriptedHttpServer> server_;
  // Guards the two handlers and the request records below, which the server's callback and the
  // test body both use.
  std::mutex mutex_;
  Handler feed_;
  Handler package_;
  std::vector<std::string> feed_requests_;
  int package_requests_ = 0;
  UpdaterInstallStep install_;
};

// The code is not simply the factory's name: insecure_url gives "insecure_scheme", https_downgrade
// gives "redirect_downgrade" and unavailable gives "download_unavailable". Callers match on these
// strings, so a renamed kind must not change its code.
TEST(UpdaterCommandErrorTest, CodesFollowTheErrorKinds) {
  const std::pair<up::UpdaterError, std::string_view> table[] = {
      {up::UpdaterError::invalid_url("x"), "invalid_url"},
      {up::UpdaterError::insecure_url("http://a"), "insecure_scheme"},
      {up::UpdaterError::untrusted_host("a", "b"), "untrusted_host"},
      {up::UpdaterError::https_downgrade("a", "b"), "redirect_downgrade"},
      {up::UpdaterError::too_many_redirects(6), "too_many_redirects"},
      {up::UpdaterError::network("x"), "network"},
      {up::UpdaterError::timeout("x"), "timeout"},
      {up::UpdaterError::http_status(500, "u"), "http_status"},
      {up::UpdaterError::response_too_large(1, 2), "response_too_large"},
      {up::UpdaterError::malformed_manifest("x"), "malformed_manifest"},
      {up::UpdaterError::unsupported_schema(9), "unsupported_schema"},
      {up::UpdaterError::product_mismatch("a", "b"), "product_mismatch"},
      {up::UpdaterError::invalid_version("x"), "invalid_version"},
      {up::UpdaterError::invalid_sha256("x"), "invalid_sha256"},
      {up::UpdaterError::sha256_mismatch("a", "b"), "sha256_mismatch"},
      {up::UpdaterError::size_mismatch(1, 2), "size_mismatch"},
      {up::UpdaterError::unavailable("x"), "download_unavailable"},
      {up::UpdaterError::installer_verification("x"), "install_verification_failed"},
      {up::UpdaterError::cancelled(), "cancelled"},
      {up::UpdaterError::io(std::make_error_code(std::errc::io_error), "x"), "io"},
  };
  for (const auto& [error, code] : table) {
    const auto e = UpdaterCommandError::from_updater(error);
    EXPECT_EQ(e.code, code);
    // Both messages must pass through unchanged, beside the code.
    EXPECT_EQ(e.message_en, error.message_en());
    EXPECT_EQ(e.message_zh, error.message_zh());
  }
}

// One holder takes the lock and five waiters line up behind it on a single-threaded io_context, so
// the recorded order shows the order in which the lock was handed on.
TEST(FifoAsyncLockTest, WaitersAreServedInArrivalOrder) {
  boost::asio::io_context io;
  FifoAsyncLock lock;
  std::vector<int> order;
  // The coroutine reaches its captures through this closure object, so the closure has to outlive
  // io.run(); a temporary lambda passed to co_spawn would leave them dangling.
  auto holder = [&]() -> base::Task<void> {
    auto g = co_await lock.lock();
    // Holds the lock long enough for all five waiters to queue; without the pause they might find
    // it free and prove nothing about ordering.
    co_await base::sleep_for(20ms);
    // Recorded while the guard is still alive, so 0 must come before any waiter's number.
    order.push_back(0);
  };
  auto waiter = [&](int n) -> base::Task<void> {
    auto g = co_await lock.lock();
    order.push_back(n);
  };
  boost::asio::co_spawn(io, holder(), boost::asio::detached);
  for (int n = 1; n <= 5; ++n) boost::asio::co_spawn(io, waiter(n), boost::asio::detached);
  // Returns once no work is left, so a waiter that was never served shows up as a missing number
  // in the comparison.
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// The steps build on each other: the stored tag, the cached manifest and the evaluation left by
// one check are what the next one starts from.
TEST_F(UpdaterTest, AutomaticChecksPauseAndManualChecksRunAndCache) {
  ASSERT_TRUE(start());
  auto s = status();
  EXPECT_EQ(s.state, State::idle);
  EXPECT_EQ(s.current_version, "0.8.1");
  EXPECT_EQ(s.platform, up::current_platform_key());
  EXPECT_EQ(s.feed_url, feed_url());
  EXPECT_TRUE(s.direct_only_paused);
  EXPECT_EQ(s.message_en,
            "Background update checks are paused in DirectOnly mode. Manual checks remain "
            "available.");
  EXPECT_FALSE(s.latest_version);

  // The automatic flavour in direct-only mode: no request, state untouched, the status pushed.
  auto skipped = read_reply<UpdaterStatusDto>(invoke("updater_check", R"({"manual":false})"));
  EXPECT_EQ(skipped.state, State::idle);
  EXPECT_TRUE(skipped.direct_only_paused);
  EXPECT_TRUE(feed_requests().empty());
  // Exactly one push also shows that the earlier updater_get_status call pushed nothing.
  EXPECT_EQ(handle_->emitted(kUpdateStatusEvent).size(), 1u);

  // A manual check (no key) runs even with automatic checks off.
  read_reply<UpdaterStatusDto>(
      invoke("updater_set_prefs", R"({"req":{"auto_check_updates":false}})"));
  on_feed([this](const std::string&) { return ok(manifest(), {"ETag: \"v1\""}); });
  s = check();
  ASSERT_EQ(feed_requests().size(), 1u);
  EXPECT_EQ(s.state, State::update_available);
  EXPECT_FALSE(s.auto_check_updates);
  EXPECT_EQ(s.latest_version, "0.9.0");
  EXPECT_EQ(s.sha256_short, up::sha256_short_prefix(kPackageSha));
  EXPECT_TRUE(s.show_badge);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.message_en, "Tarnwick v0.9.0 is available");
  // Progress belongs to a running operation and is gone from the final status.
  EXPECT_FALSE(s.progress);
  // The check's own "checking" status went out before the result.
  const auto pushed = handle_->emitted(kUpdateStatusEvent);
  // Three pushes are certain: the skipped check, "checking" and the result. The last is the
  // result, so the one before it must be "checking", whatever the preference change added earlier.
  ASSERT_GE(pushed.size(), 3u);
  auto checking = protocol::json::read<UpdaterStatusDto>(pushed[pushed.size() - 2]);
  ASSERT_TRUE(checking && checking->progress);
  EXPECT_EQ(checking->state, State::checking);
  EXPECT_TRUE(checking->busy);
  EXPECT_EQ(checking->progress->phase, "checking");
  EXPECT_EQ(checking->message_en, "Checking Ostermoor update feed...");
  // A check reports its progress inside the status; the separate progress event is not used for
  // it.
  EXPECT_TRUE(handle_->emitted(kUpdateProgressEvent).empty());

  const auto stored = settings();
  EXPECT_EQ(stored.last_update_feed_url, feed_url());
  EXPECT_EQ(stored.last_update_etag, "\"v1\"");
  EXPECT_TRUE(stored.cached_update_manifest_json);
  // The stored time and the reported one must be the same stamp, not two readings of the clock.
  EXPECT_EQ(stored.last_update_checked_at, s.last_checked_at);

  // A 304 reuses the cached manifest.
  on_feed(
      [](const std::string&) { return HttpScript{send_bytes(http_response(304, {}, "", false))}; });
  s = check();
  ASSERT_EQ(feed_requests().size(), 2u);
  // The second request must carry the tag stored by the first check, quotes included.
  EXPECT_NE(feed_requests()[1].find("If-None-Match: \"v1\""), std::string::npos);
  EXPECT_EQ(s.state, State::update_available);
  EXPECT_EQ(s.latest_version, "0.9.0");
  // The 304 carried no tag, yet the stored one stays; a fresh 200 without a tag, tested next, does
  // clear it.
  EXPECT_EQ(settings().last_update_etag, "\"v1\"");

  // A fresh answer without a tag clears the stored one, and the next check asks unconditionally.
  on_feed([this](const std::string&) { return ok(manifest()); });
  s = check();
  EXPECT_EQ(s.state, State::update_available);
  EXPECT_EQ(settings().last_update_etag, std::nullopt);
  EXPECT_TRUE(settings().cached_update_manifest_json);
  check();
  // Index 3 is the request after the untagged answer: the first stored "v1", the second got the
  // 304, and the third received the manifest without a tag.
  ASSERT_EQ(feed_requests().size(), 4u);
  EXPECT_EQ(feed_requests()[3].find("If-None-Match:"), std::string::npos) << feed_requests()[3];

  // A failed check keeps the evaluation; the failure is recorded beside it.
  on_feed([](const std::string&) { return HttpScript{send_bytes(http_response(500, {}, "no"))}; });
  auto failed = invoke("updater_check");
  EXPECT_EQ(command_error(failed).code, "http_status");
  s = status();
  EXPECT_EQ(s.state, State::error);
  EXPECT_EQ(s.last_failed_op, "check");
  EXPECT_EQ(s.latest_version, "0.9.0");
  // The message still describes the kept evaluation; the failure is reported separately in
  // error_en and last_failed_op.
  EXPECT_EQ(s.message_en, "Tarnwick v0.9.0 is available");
  EXPECT_EQ(s.error_en, command_error(failed).message_en);
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.show_badge);  // the state is error

  // Other products and malformed manifests fail the same way, the evaluation kept.
  on_feed([this](const std::string&) {
    std::string m = manifest();
    // Ten characters are the eight letters of the name plus its two quotes. The search includes
    // the quotes, so it hits the product value and not the package URL.
    m.replace(m.find("\"tarnwick\""), 10, "\"elsewhere\"");
    return ok(m);
  });
  EXPECT_EQ(command_error(invoke("updater_check")).code, "product_mismatch");
  on_feed([](const std::string&) { return ok("{not json"); });
  EXPECT_EQ(command_error(invoke("updater_check")).code, "malformed_manifest");
  EXPECT_EQ(status().latest_version, "0.9.0");
}

// The cases run in order against one stored value, so a rejected input is expected to leave behind
// what the previous case stored.
TEST_F(UpdaterTest, SkipVersionTableAndMandatoryBadge) {
  ASSERT_TRUE(start());
  check();
  struct Case {
    const char* typed;
    std::optional<std::string> stored;  // after the call
    // Empty means the call must succeed.
    const char* code;                   // expected failure
  };
  // "  v0.9.0 " is trimmed but keeps its "v", and both "v0.9.0" and "0.9.0" count as skipping the
  // offered 0.9.0. Blank input clears the choice. The last case leaves 0.9.0 skipped, which the
  // mandatory check below needs.
  const Case cases[] = {
      {"  v0.9.0 ", "v0.9.0", ""},
      {"1.2", "v0.9.0", "invalid_version"},
      {"x", "v0.9.0", "invalid_version"},
      {" \t ", std::nullopt, ""},
      {"0.9.0", "0.9.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // Written through the JSON writer because the blank case contains a tab, which must be escaped
    // inside a JSON string.
    const auto r = invoke("updater_skip_version",
                          R"({"version":)" + protocol::json::write(std::string(c.typed)) + "}");
    if (*c.code != '\0') {
      EXPECT_EQ(command_error(r).code, c.code);
    } else {
      const auto s = read_reply<UpdaterStatusDto>(r);
      EXPECT_EQ(s.skipped_version, c.stored);
      EXPECT_EQ(s.is_skipped, c.stored.has_value());
      EXPECT_EQ(s.show_badge, !c.stored.has_value());
    }
    // Checked for failures too: an invalid version must not disturb the stored one.
    EXPECT_EQ(settings().skipped_update_version, c.stored);
  }
  // A mandatory update keeps its badge even when skipped.
  on_feed([this](const std::string&) { return ok(manifest(R"("mandatory":true,)")); });
  const auto s = check();
  EXPECT_TRUE(s.mandatory);
  EXPECT_TRUE(s.is_skipped);
  EXPECT_TRUE(s.show_badge);
}

TEST_F(UpdaterTest, DownloadNeedsAnUpdateAndIsRetriedAfterAFailure) {
  ASSERT_TRUE(start());
  // Before any check: refused, nothing pushed.
  EXPECT_EQ(command_error(invoke("updater_download_and_install")).code, "no_update_available");
  // The refusal comes before any state change, so the page sees neither a status nor a progress
  // event.
  EXPECT_EQ(event_count(), 0u);

  check();
  // A digest mismatch fails the download: state error, a progress event "error".
  on_package(
      [](const std::string&) { return HttpScript{send_bytes(http_response(200, {}, "abd"))}; });
  // The body "abd" has the announced three bytes, so the size matches and the digest alone makes
  // the download fail.
  const auto failed = command_error(invoke("updater_download_and_install"));
  EXPECT_EQ(failed.code, "sha256_mismatch");
  auto s = status();
  EXPECT_EQ(s.state, State::error);
  EXPECT_EQ(s.last_failed_op, "download");
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.can_cancel);
  EXPECT_EQ(s.error_en, failed.message_en);
  ASSERT_FALSE(progress_events().empty());
  EXPECT_EQ(progress_events().back().phase, "error");
  EXPECT_EQ(progress_events().back().message_en, failed.message_en);
  // The error event reports zero bytes even though the whole body was served.
  EXPECT_EQ(progress_events().back().downloaded_bytes, 0u);

  // Retried without a new check; headless test mode makes it a dry run of the manual route.
  on_package(
      [](const std::string&) { return HttpScript{send_bytes(http_response(200, {}, kPackage))}; });
  // Marks where the second attempt's events begin, so the failed attempt's phases are left out
  // below.
  const std::size_t before = progress_events().size();
  const auto r = read_reply<UpdaterInstallResponse>(invoke("updater_download_and_install"));
  // Still the one request from check(): the retry works from the kept evaluation although the
  // state was error.
  EXPECT_EQ(feed_requests().size(), 1u);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.requires_session_confirm);
  EXPECT_FALSE(r.requires_restart);
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(r.outcome->strategy, up::InstallStrategy::manual_download_fallback);
  EXPECT_TRUE(r.outcome->dry_run);
  EXPECT_EQ(r.message_en, r.outcome->message_en);
  EXPECT_EQ(r.status.state, State::ready_to_install);
  EXPECT_FALSE(r.status.busy);
  // A successful run clears the earlier failure and its message.
  EXPECT_FALSE(r.status.last_failed_op);
  EXPECT_FALSE(r.status.error_en);
  const auto events = progress_events();
  std::vector<std::string> phases;
  for (std::size_t i = before; i < events.size(); ++i) phases.push_back(events[i].phase);
  // The number of "downloading" events is not fixed, so the first phase and the last two are
  // pinned and anything between is left open.
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), "downloading");
  EXPECT_EQ(phases[phases.size() - 2], "verifying");
  EXPECT_EQ(phases.back(), "ready");
  EXPECT_EQ(events.back().downloaded_bytes, 3u);
  EXPECT_EQ(events.back().percent, 100.0);
  // The status pushed after verification says "installing".
  bool saw_installing = false;
  // Searches all pushed statuses because this one is transient and is replaced once the
  // installation step finishes.
  for (const auto& p : handle_->emitted(kUpdateStatusEvent)) {
    auto st = protocol::json::read<UpdaterStatusDto>(p);
    if (st && st->state == State::installing && st->busy && st->progress &&
        st->progress->message_en == "SHA-256 verified; preparing installer...") {
      saw_installing = true;
    }
  }
  EXPECT_TRUE(saw_installing);
}

TEST_F(UpdaterTest, CancelDuringASlowDownload) {
  ASSERT_TRUE(start());
  // Nothing running: only the status.
  const auto idle = read_reply<UpdaterStatusDto>(invoke("updater_cancel_download"));
  EXPECT_EQ(idle.state, State::idle);
  EXPECT_FALSE(idle.can_cancel);

  check();
  on_package([](const std::string&) {
    // Promises three bytes, sends one and then stalls, so the download cannot finish by itself and
    // stays open for the cancellation.
    return HttpScript{send_bytes("HTTP/1.1 200 X\r\nContent-Length: 3\r\n\r\na"), pause_for(20s)};
  });
  auto download = start_invoke("updater_download_and_install");
  // The cancel command does nothing until a download has registered its token, so sending it
  // earlier would leave the download stalled.
  ASSERT_TRUE(eventually([&] { return status().can_cancel; }));
  EXPECT_EQ(status().state, State::downloading);
  EXPECT_TRUE(status().busy);
  const auto after = read_reply<UpdaterStatusDto>(invoke("updater_cancel_download"));
  // The cancel reply already shows the download as no longer cancellable; it need not wait for the
  // download's own reply.
  EXPECT_FALSE(after.can_cancel);
  // Ten seconds is less than the server's 20-second pause, so a download that merely waited for
  // the server would fail here.
  ASSERT_EQ(download.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(command_error(download.get()).code, "cancelled");
  const auto s = status();
  // A cancellation is not a failure: the update is on offer again, with no error and no failed
  // operation recorded.
  EXPECT_EQ(s.state, State::update_available);
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.error_en);
  EXPECT_FALSE(s.last_failed_op);
  EXPECT_TRUE(s.show_badge);
  ASSERT_FALSE(progress_events().empty());
  EXPECT_EQ(progress_events().back().phase, "cancelled");
  EXPECT_EQ(progress_events().back().downloaded_bytes, 0u);
  EXPECT_FALSE(progress_events().back().total_bytes);
}

TEST_F(UpdaterTest, ActiveSessionsAskForConfirmationUnlessDryRun) {
  ASSERT_TRUE(start());
  // A headless host engine and two sessions from the application's engine to it.
  auto c = config(true);
  // The host gets its own directory so that it does not share the application's database.
  c.data_dir = root_ / "host";
  c.headless_host = true;
  // Prepares the directory before the engine opens it; afterwards the configuration is moved away.
  prepare_direct_only(c.data_dir);
  auto host = try_start(std::move(c));
  ASSERT_TRUE(host) << host.error().message();
  auto text = [](const base::Secret& s) { return std::string(s.str()); };
  for (int i = 0; i < 2; ++i) {
    engine::DirectConnectRequest req;
    req.target = "127.0.0.1:" + std::to_string((*host)->bound_port);
    req.passcode = text((*host)->credentials().temp_code());
    req.temp_password = text((*host)->credentials().temp_password());
    req.mode = protocol::SessionMode::Terminal;
    auto snap = run(state_->engine->connect_to_peer(req), 20s);
    // Checks both layers: that the wait produced a result within 20 seconds and that the
    // connection itself succeeded.
    ASSERT_TRUE(snap && *snap);
  }
  ASSERT_EQ(status().active_sessions_count, 2u);

  // Even without an update on offer: the question comes first.
  const auto r = read_reply<UpdaterInstallResponse>(invoke("updater_download_and_install"));
  // No check has run, so "no_update_available" would also apply; getting the question instead
  // proves that the sessions are examined first.
  EXPECT_FALSE(r.started);
  EXPECT_TRUE(r.requires_session_confirm);
  EXPECT_EQ(r.active_sessions_count, 2u);
  EXPECT_EQ(r.message_en,
            "2 active remote session(s) in progress. Installing the update will restart Tarnwick "
            "and disconnect active sessions.");
  EXPECT_EQ(r.message_zh,
            "当前存在 2 个活跃远程会话，安装更新将重启 Tarnwick 并断开连接，请确认后继续。");
  EXPECT_EQ(r.status.state, State::idle);
  // A dry run skips the question (and then finds no update).
  EXPECT_EQ(
      command_error(invoke("updater_download_and_install", R"({"req":{"dry_run":true}})")).code,
      "no_update_available");
  // The forced request stands for the user's confirmation: it passes the session question and
  // fails on the missing update, although two sessions are still open.
  EXPECT_EQ(command_error(invoke("updater_download_and_install",
                                 R"({"req":{"force_with_active_sessions":true}})"))
                .code,
            "no_update_available");
}

// An exception from the step must become an ordinary command error and give back the operation
// lock; otherwise the second installation would wait forever.
TEST_F(UpdaterTest, AThrowingInstallStepLeavesTheUpdaterUsable) {
  // Shared and atomic because the step is copied into the configuration and runs on the blocking
  // pool, yet the copies must count together.
  auto calls = std::make_shared<std::atomic<int>>(0);
  install_ = [calls](const up::DownloadedArtifact& a,
                     bool dry_run) -> up::UpdaterResult<up::InstallOutcome> {
    // The first call sees 0 and throws; the second sees 1 and succeeds.
    if (calls->fetch_add(1) == 0) throw std::runtime_error("installer crashed");
    up::InstallOutcome o;
    o.dry_run = dry_run;
    o.artifact_path = a.artifact_path.string();
    o.message_en = "done";
    o.message_zh = "完成";
    return o;
  };
  ASSERT_TRUE(start());
  check();
  const auto e = command_error(invoke("updater_download_and_install"));
  EXPECT_EQ(e.code, "install_task_join_failed");
  EXPECT_EQ(e.message_en, "Update installation task panicked or cancelled: installer crashed");
  auto s = status();
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.state, State::error);
  EXPECT_EQ(s.last_failed_op, "download");
  EXPECT_EQ(s.error_en, e.message_en);

  const auto r = read_reply<UpdaterInstallResponse>(invoke("updater_download_and_install"));
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status.state, State::ready_to_install);
  // The step's own message becomes the status message after a successful installation.
  EXPECT_EQ(r.status.message_en, "done");
}

// The same outcome is produced twice, first as a dry run and then for real, so the exit can depend
// on nothing but the dry_run flag.
TEST_F(UpdaterTest, ARestartOutcomeEndsTheProcessUnlessDryRun) {
  install_ = [](const up::DownloadedArtifact& a,
                bool dry_run) -> up::UpdaterResult<up::InstallOutcome> {
    up::InstallOutcome o;
    o.strategy = up::InstallStrategy::macos_app_bundle_swap;
    o.dry_run = dry_run;
    o.requires_restart = true;
    o.artifact_path = a.artifact_path.string();
    o.message_en = "restart";
    o.message_zh = "重启";
    return o;
  };
  // Headless test mode would turn both installations into dry runs, and the exit would never be
  // reached.
  ASSERT_TRUE(start(/*headless=*/false));
  check();
  auto exits = [&] {
    int n = 0;
    for (const auto& c : handle_->calls()) n += c.what == "exit";
    return n;
  };
  auto r = read_reply<UpdaterInstallResponse>(
      invoke("updater_download_and_install", R"({"req":{"dry_run":true}})"));
  EXPECT_TRUE(r.requires_restart);
  EXPECT_EQ(r.status.state, State::installing);
  EXPECT_FALSE(r.status.busy);
  EXPECT_EQ(progress_events().back().phase, "installing");
  // Longer than the 450 ms restart delay, so an exit wrongly scheduled by the dry run would have
  // happened by now.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(exits(), 0);

  // Taken before the command, so the measured time includes the download; it can therefore prove
  // just the lower bound of 450 ms.
  const auto started = std::chrono::steady_clock::now();
  r = read_reply<UpdaterInstallResponse>(invoke("updater_download_and_install"));
  EXPECT_TRUE(r.requires_restart);
  ASSERT_TRUE(eventually([&] { return exits() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 450ms);
  const auto calls = handle_->calls();
  // The exit must be the last call the handle receives, with code 0.
  EXPECT_EQ(calls.back(), (RecordingAppHandle::Call{"exit", "", "0"}));
  // The engine was stopped first.
  EXPECT_TRUE(state_->engine->shutting_down());
}

TEST_F(UpdaterTest, ChecksAndInstallsQueueAndPreferencesSavedMeanwhileSurvive) {
  ASSERT_TRUE(start());
  on_feed([this](const std::string&) {
    // The pause keeps the check in flight long enough to queue an installation and save a
    // preference behind it.
    HttpScript s{pause_for(800ms)};
    s.push_back(send_bytes(http_response(200, {"ETag: \"slow\""}, manifest())));
    return s;
  });
  auto checking = start_invoke("updater_check");
  // Busy means the check already has the operation lock. An installation dispatched before that
  // could go first and fail with "no_update_available".
  ASSERT_TRUE(eventually([&] { return status().busy; }));
  // The install waits for the check, then finds its update.
  auto installing = start_invoke("updater_download_and_install");
  read_reply<UpdaterStatusDto>(
      invoke("updater_set_prefs", R"({"req":{"auto_check_updates":false}})"));
  // The preference was saved while the check was still running, so that command does not queue for
  // the operation lock.
  EXPECT_EQ(status().state, State::checking);
  ASSERT_EQ(checking.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read_reply<UpdaterStatusDto>(checking.get()).state, State::update_available);
  ASSERT_EQ(installing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(read_reply<UpdaterInstallResponse>(installing.get()).started);

  const auto stored = settings();
  // The check writes its tag after the preference was saved. Writing back settings it had loaded
  // before the request would turn automatic checks on again.
  EXPECT_FALSE(stored.auto_check_updates);
  EXPECT_EQ(stored.last_update_etag, "\"slow\"");
}

// The three refused addresses fail for different reasons: the first has the accepted host but
// plain http, the second has https but another host, and the third is not a URL.
TEST_F(UpdaterTest, ReleasePageIsValidatedAndOpenedOutsideHeadlessMode) {
  ASSERT_TRUE(start(/*headless=*/false));
  const std::string page = "https://127.0.0.1/notes";
  EXPECT_EQ(
      command_error(invoke("updater_open_release_page", R"({"url":"http://127.0.0.1/x"})")).code,
      "insecure_scheme");
  EXPECT_EQ(
      command_error(invoke("updater_open_release_page", R"({"url":"https://evil.example/x"})"))
          .code,
      "untrusted_host");
  EXPECT_EQ(command_error(invoke("updater_open_release_page", R"({"url":"not a url"})")).code,
            "invalid_url");
  // Validation comes before the opener, so none of the refused addresses reached it.
  EXPECT_TRUE(runner_->runs().empty());

  EXPECT_EQ(
      read_reply<std::string>(invoke("updater_open_release_page", R"({"url":")" + page + R"("})")),
      page);
  ASSERT_EQ(runner_->runs().size(), 1u);
  EXPECT_EQ(runner_->runs()[0].program, "/test/bin/opener");
  EXPECT_EQ(runner_->runs()[0].args, std::vector<std::string>{page});

  base::CommandOutput failed;
  // The opener starts but reports failure; the case after it cannot start at all. Both give
  // "open_url_failed", and the message tells them apart.
  failed.exit_code = 3;
  runner_->script("/test/bin/opener", failed);
  auto e = command_error(invoke("updater_open_release_page", R"({"url":")" + page + R"("})"));
  EXPECT_EQ(e.code, "open_url_failed");
  EXPECT_EQ(e.message_en, "System browser failed to open release page");
  runner_->fail_to_start("/test/bin/opener");
  e = command_error(invoke("updater_open_release_page", R"({"url":")" + page + R"("})"));
  EXPECT_EQ(e.code, "open_url_failed");
  EXPECT_TRUE(e.message_en.starts_with("Failed to open release page: ")) << e.message_en;
  EXPECT_TRUE(e.message_zh.starts_with("无法打开发布页：")) << e.message_zh;
  // No updater state was touched.
  EXPECT_EQ(handle_->emitted(kUpdateStatusEvent).size(), 0u);
}

TEST_F(UpdaterTest, HeadlessModeOpensNothingAndStartsNoAutomaticCheck) {
  // Hooks are passed on purpose, so a missing automatic check is due to headless mode and not to
  // absent hooks.
  ASSERT_TRUE(start(/*headless=*/true, /*hooks=*/true));
  // With no address given, a default https page is returned, even though nothing is opened.
  const auto opened = read_reply<std::string>(invoke("updater_open_release_page"));
  EXPECT_TRUE(opened.starts_with("https://")) << opened;
  EXPECT_TRUE(runner_->runs().empty());
  std::this_thread::sleep_for(300ms);
  // Even a check skipped in direct-only mode pushes one status, so an empty list shows that none
  // was started.
  EXPECT_TRUE(handle_->emitted(kUpdateStatusEvent).empty());
  // The hub-mode hook pushes the status.
  state_->updater_hooks.emit_status(*handle_, *state_);
  EXPECT_EQ(handle_->emitted(kUpdateStatusEvent).size(), 1u);
}

TEST_F(UpdaterTest, TheAutomaticCheckRunsOnceAfterStartAndSkipsInDirectOnlyMode) {
  ASSERT_TRUE(start(/*headless=*/false, /*hooks=*/true));
  ASSERT_TRUE(eventually([&] { return handle_->emitted(kUpdateStatusEvent).size() == 1; }));
  // Six times the configured 50 ms delay, so a repeating check would have pushed a second status.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(handle_->emitted(kUpdateStatusEvent).size(), 1u);
  // The single status came from a skipped check: the feed was never asked.
  EXPECT_TRUE(feed_requests().empty());
  auto s = protocol::json::read<UpdaterStatusDto>(handle_->emitted(kUpdateStatusEvent)[0]);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->direct_only_paused);
  EXPECT_EQ(s->state, State::idle);
}

}  // namespace
}  // namespace tarnwick::app
