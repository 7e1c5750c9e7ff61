// `update check` and `update apply` run as the built program against a scripted loopback feed.
#include "cli/update.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "services/updater_download.hpp"
#include "tests/support/http_script_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::cli {
namespace {

using namespace std::chrono_literals;
using test_support::http_response;
using test_support::HttpScript;
using test_support::ScriptedHttpServer;
using test_support::send_bytes;
namespace fs = std::filesystem;

std::string sha256_hex(const std::string& data) {
  updater::Sha256 h;
  h.update(std::span<const char>(data.data(), data.size()));
  const auto d = h.finish();
  return base::to_hex(base::ByteView(d.data(), d.size()));
}

struct Feed {
  std::string version = "0.9.0";
  int build = 31;
  std::string platform_entry;  // the "linux-amd64" entry, empty for none
  std::string extra;           // more members of the document
  std::string text() const {
    std::string doc = R"({"schema_version":1,"product":"tarnwick","version":")" + version +
                      R"(","build":)" + std::to_string(build) + extra + R"(,"platforms":{)";
    // Without an entry the document ends in "platforms":{}, which the tests use to get the
    // coming-soon verdict.
    if (!platform_entry.empty()) doc += R"("linux-amd64":)" + platform_entry;
    return doc + "}}";
  }
};

std::string available_entry(const std::string& url, const std::string& digest,
                            std::uint64_t size) {
  return R"({"status":"available","url":")" + url + R"(","sha256":")" + digest +
         R"(","size":)" + std::to_string(size) + R"(,"format":"bin"})";
}

// Runs the built program with a controlled environment and a scripted server for feed and package.
// GoogleTest makes a new fixture, and so a new tmp_, for each test.
class UpdateCommandTest : public ::testing::Test {
 protected:
  // Without a pty, input is handed over as the child's standard input and the program sees no
  // terminal; with one, the input is typed after the prompt. A nullopt input on a pty types
  // nothing.
  test_support::ProcessResult cli(std::vector<std::string> args, bool pty = false,
                                  std::optional<std::string> input = std::string()) {
    test_support::ProcessOptions o;
    o.args = std::move(args);
    o.env["SPDLOG_LEVEL"] = std::nullopt;
    o.env["TARNWICK_UPDATE_URL"] = std::nullopt;
    // Points temporary files at the fixture's directory, where ApplyWithAWrongDigestLeavesNoFile
    // looks for leftovers.
    o.env["TMPDIR"] = tmp_.path().string();
    o.pty = pty;
    if (!pty) o.stdin_data = input;
    if (pty) {
      test_support::Process p(TW_TARNWICK_CLI, o);
      test_support::ProcessResult r;
      if (input) {
        // Waits for the end of the prompt first, so that the answer meets a program already
        // asking; writing earlier would test typing ahead instead.
        p.wait_for_out("[y/N] ", 20s);
        p.write_stdin(*input);
      }
      r.status = p.wait(30s).value_or(-1);
      r.out = p.out();
      r.err = p.err();
      return r;
    }
    return test_support::run_process(TW_TARNWICK_CLI, o, 30s);
  }

  // Serves `feed` at /latest.json and `package` at /pkg/Tarnwick.bin. The feed is made for the
  // origin the request names: the server's thread reads nothing the test body writes once it runs.
  std::unique_ptr<ScriptedHttpServer> serve(std::function<std::string(const std::string&)> feed,
                                            std::string package = {}) {
    // feed and package are copied into the handler, but a feed lambda may still refer to locals of
    // the test, so those are declared before the server and destroyed after it.
    auto server = std::make_unique<ScriptedHttpServer>(
        [feed, package](std::size_t, const std::string& request) {
          if (request.starts_with("GET /pkg/")) {
            return HttpScript{send_bytes(http_response(200, {}, package))};
          }
          return HttpScript{
              send_bytes(http_response(200, {"ETag: \"e1\""}, feed(origin_of(request))))};
        });
    return server;
  }
  static std::string origin_of(const std::string& request) {
    // The leading line break keeps the search from matching inside the request line or another
    // header's name; the value then runs to the next line break. This lets the feed name the
    // server's port without the test passing it in.
    const std::string key = "\r\nHost: ";
    const auto at = request.find(key);
    // .invalid is a reserved top-level name that does not resolve, so a request without Host leads
    // to a failing download, not to some real host.
    if (at == std::string::npos) return "http://no-host.invalid";
    const auto start = at + key.size();
    return "http://" + request.substr(start, request.find("\r\n", start) - start);
  }

  test_support::TempDir tmp_;
};

// Compares the whole block for an available release, so line order, padding and labels are all
// fixed by it, then checks which lines vanish for a platform with no package.
TEST_F(UpdateCommandTest, CheckPrintsTheConsoleBlockForEachVerdict) {
  Feed available;
  available.extra = R"(,"release_notes":{"zh":"修复","en":"  Fixes  "})";
  auto server = serve([&](const std::string& origin) {
    // 10485760 is 10 * 1048576, which gives the 10.00 MiB below. The digest needs only the right
    // shape, since a check downloads nothing.
    available.platform_entry =
        available_entry(origin + "/pkg/Tarnwick.bin", std::string(64, 'a'), 10485760);
    return available.text();
  });
  const std::string url = server->origin() + "/latest.json";
  auto r = cli({"update", "check", "--update-url", url});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Tarnwick Software Update Check\n"
                   "  Current  : v0.8.1 (build 23) [linux-amd64]\n"
                   "  Feed URL : " + url + "\n"
                   "  Status   : Update available\n"
                   "  Latest   : v0.9.0 (build 31)\n"
                   "  SHA-256  : " + std::string(64, 'a') + "\n"
                   "  Size     : 10.00 MiB (10485760 bytes)\n"
                   "  Message  : Tarnwick v0.9.0 is available\n"
                   "  Notes    : Fixes\n");
  EXPECT_EQ(r.err, "");

  // No package for this platform: coming soon, no package lines, no notes.
  Feed soon;
  auto soon_server = serve([&](const std::string&) { return soon.text(); });
  r = cli({"update", "check", "--update-url", soon_server->origin() + "/latest.json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  Status   : Coming soon\n  Latest   : v0.9.0 (build 31)\n  Message  : "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("SHA-256"), std::string::npos);
  EXPECT_EQ(r.out.find("Notes"), std::string::npos);
}

TEST_F(UpdateCommandTest, CheckJsonKeepsTheEvaluationOrderAndLeavesOutAbsentMinOs) {
  Feed soon;
  auto server = serve([&](const std::string&) { return soon.text(); });
  auto r = cli({"--json", "update", "check", "--update-url", server->origin() + "/latest.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Parsed as ordered_json to keep the printed order; plain json would sort the keys and hide a
  // change in it.
  const auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // min_os is absent here because the feed names none; the other members without a value still
  // appear, as null.
  const std::vector<std::string> expected = {
      "state",         "current_version", "current_build",  "platform",       "feed_url",
      "checked_at",    "not_modified",    "etag",           "latest_version", "latest_build",
      "published_at",  "release_notes",   "mandatory",      "download_url",   "sha256",
      "size",          "format",          "homepage_url",   "download_page_url",
      "platform_status", "message_zh",    "message_en"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(j["state"], "coming_soon");
  EXPECT_EQ(j["etag"], "\"e1\"");
  EXPECT_EQ(j["not_modified"], false);
  EXPECT_TRUE(j["release_notes"].is_null());
  EXPECT_TRUE(j["download_url"].is_null());
  EXPECT_EQ(r.out.substr(0, 4), "{\n  ");  // two-space pretty print
}

TEST_F(UpdateCommandTest, CheckRepeatsOnceAfter304AndFailsOnTheSecond) {
  const std::string body = Feed{}.text();
  for (const bool second_ok : {true, false}) {
    SCOPED_TRACE(second_ok ? "304 then 200" : "304 twice");
    ScriptedHttpServer server([&](std::size_t i, const std::string&) {
      if (i == 0 || !second_ok) return HttpScript{send_bytes(http_response(304, {}, "", false))};
      return HttpScript{send_bytes(http_response(200, {"ETag: \"second\""}, body))};
    });
    auto r = cli({"--json", "update", "check", "--update-url", server.origin() + "/latest.json"});
    const auto requests = server.requests();
    // Exactly two requests in both rounds: a second 304 must not lead to a third try.
    ASSERT_EQ(requests.size(), 2u);
    // Neither request may be conditional, since the command holds no cached document that a 304
    // could confirm.
    for (const auto& req : requests) EXPECT_EQ(req.find("If-None-Match"), std::string::npos);
    if (second_ok) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(nlohmann::json::parse(r.out)["etag"], "\"second\"");
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "Error: Update server returned HTTP 304\n");
    }
  }
}

// The name cannot resolve, so getting the HTTPS message and not a lookup error shows that the URL
// is judged first. Plain http to the loopback server passes in the other tests.
TEST_F(UpdateCommandTest, CheckRefusesPlainHttpToARemoteHostBeforeAnyConnection) {
  auto r = cli({"update", "check", "--update-url", "http://updates.invalid/latest.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Security blocked: update feed and download URLs must use HTTPS\n");
}

TEST_F(UpdateCommandTest, ApplyDownloadsVerifiesAndReportsTheManualOutcome) {
  const std::string package(300'000, 'p');
  Feed feed;
  auto server = serve(
      [&](const std::string& origin) {
        feed.platform_entry =
            available_entry(origin + "/pkg/Tarnwick.bin", sha256_hex(package), package.size());
        return feed.text();
      },
      package);
  const std::string url = server->origin() + "/latest.json";

  auto r = cli({"update", "apply", "--yes", "--update-url", url});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string done = "\rDownloading v0.9.0... 100% (300000 / 300000 bytes)\n";
  ASSERT_NE(r.err.find(done), std::string::npos) << r.err;
  // Searches again from one character past the first hit; npos means the line appears once.
  EXPECT_EQ(r.err.find(done, r.err.find(done) + 1), std::string::npos) << "100% printed twice";
  EXPECT_NE(r.err.find("Verifying SHA-256 (300000 bytes)...\n"), std::string::npos);
  EXPECT_EQ(r.out.find("SHA-256 verified: " + sha256_hex(package) + "\n"), 0u) << r.out;
  EXPECT_NE(r.out.find("Strategy        : Manual verified package\n"), std::string::npos);
  EXPECT_NE(r.out.find("Result          : "), std::string::npos);

  // JSON: no progress lines; a manual outcome is not "applied".
  r = cli({"--json", "update", "apply", "--dry-run", "--update-url", url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["applied"], false);
  EXPECT_EQ(j["dry_run"], true);
  EXPECT_EQ(j["version"], "0.9.0");
  EXPECT_EQ(j["build"], 31);
  EXPECT_EQ(j["size"], 300000);
  EXPECT_EQ(j["outcome"]["strategy"], "manual_download_fallback");
}

// The digest has the right shape and the size matches the package, so the digest comparison is
// what fails.
TEST_F(UpdateCommandTest, ApplyWithAWrongDigestLeavesNoFile) {
  const std::string package(1000, 'x');
  Feed feed;
  auto server = serve(
      [&](const std::string& origin) {
        feed.platform_entry =
            available_entry(origin + "/pkg/Tarnwick.bin", std::string(64, 'b'), package.size());
        return feed.text();
      },
      package);
  auto r = cli({"update", "apply", "-y", "--update-url", server->origin() + "/latest.json"});
  EXPECT_EQ(r.status, 1);
  // Progress lines come before the error on the same stream, so the comparison starts at "Error:
  // ".
  EXPECT_EQ(r.err.substr(r.err.find("Error: ")),
            "Error: Security blocked: SHA-256 integrity check failed; temporary file deleted\n");
  // Looks through the whole of TMPDIR, subdirectories included, for a name with the ".part-" of a
  // partial download.
  for (const auto& entry : fs::recursive_directory_iterator(tmp_.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".part-"), std::string::npos)
        << entry.path();
  }
}

TEST_F(UpdateCommandTest, ApplyNeedsConsent) {
  Feed feed;
  const std::string package = "pkg";
  auto server = serve(
      [&](const std::string& origin) {
        feed.platform_entry =
            available_entry(origin + "/pkg/Tarnwick.bin", sha256_hex(package), package.size());
        return feed.text();
      },
      package);
  const std::string url = server->origin() + "/latest.json";

  auto r = cli({"--json", "update", "apply", "--update-url", url});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: refusing non-interactive update apply in --json mode without --yes or "
            "--dry-run\n");

  r = cli({"update", "apply", "--update-url", url});  // standard input is a pipe
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: refusing non-interactive update apply without an interactive TTY; re-run with "
            "--yes or --dry-run\n");

  // On a terminal: the prompt, then the answer decides.
  struct Answer {
    std::string line;
    bool accepted;
  };
  // A plain no, a bare Enter that falls to the default of no, and a yes in capitals with spaces,
  // which trimming and lower-casing turn into "yes".
  for (const auto& a : {Answer{"n\n", false}, Answer{"\n", false}, Answer{" YES \n", true}}) {
    SCOPED_TRACE(a.line);
    r = cli({"update", "apply", "--update-url", url}, true, a.line);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Update available: Tarnwick v0.8.1 -> v0.9.0 (platform: linux-amd64)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Download, verify SHA-256, and apply update now? [y/N] "),
              std::string::npos);
    // Comparing two booleans demands the cancel line for a refusal and forbids it for a yes; the
    // next line does the reverse for the verified digest.
    EXPECT_EQ(r.out.find("Update cancelled.") != std::string::npos, !a.accepted) << r.out;
    EXPECT_EQ(r.out.find("SHA-256 verified: ") != std::string::npos, a.accepted) << r.out;
  }
}

// Offers the version and build the program already has, so the dummy digest and size 1 are never
// put to use. JSON mode without --yes succeeds because the state is judged before consent.
TEST_F(UpdateCommandTest, ApplyReportsAnUnavailableVerdictWithoutDownloading) {
  Feed same;
  same.version = "0.8.1";
  same.build = 23;
  auto server = serve([&](const std::string& origin) {
    same.platform_entry = available_entry(origin + "/pkg/Tarnwick.bin", std::string(64, 'c'), 1);
    return same.text();
  });
  auto r = cli({"--json", "update", "apply", "--update-url", server->origin() + "/latest.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["applied"], false);
  EXPECT_EQ(j["dry_run"], false);
  EXPECT_EQ(j["check"]["state"], "up_to_date");
  r = cli({"update", "apply", "--update-url", server->origin() + "/latest.json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("[Up to date] ", 0), 0u) << r.out;
}

// Drives line_for directly, so no process or output stream is involved; the order of the events
// matters because each printer remembers its last line.
TEST(UpdateProgress, EachTenPercentStepOnceAndBytesWhileTheSizeIsUnknown) {
  UpdateProgressPrinter known(false, "0.9.0");
  std::vector<std::string> lines;
  // 3.0 and 9.9 round down to the 0 already printed, 59.0 to the 50 from 55.5, and the second
  // 100.0 repeats; nine events give five lines.
  for (double p : {0.0, 3.0, 9.9, 10.0, 55.5, 59.0, 99.9, 100.0, 100.0}) {
    updater::UpdateProgressEvent e;
    e.phase = "downloading";
    e.percent = p;
    e.downloaded_bytes = static_cast<std::uint64_t>(p);
    e.total_bytes = 100;
    if (auto l = known.line_for(e); !l.empty()) lines.push_back(l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"\rDownloading v0.9.0... 0% (0 / 100 bytes)\n",
                                             "\rDownloading v0.9.0... 10% (10 / 100 bytes)\n",
                                             "\rDownloading v0.9.0... 50% (55 / 100 bytes)\n",
                                             "\rDownloading v0.9.0... 90% (99 / 100 bytes)\n",
                                             "\rDownloading v0.9.0... 100% (100 / 100 bytes)\n"}));

  UpdateProgressPrinter unknown(false, "unknown");
  updater::UpdateProgressEvent e;
  e.phase = "downloading";
  e.downloaded_bytes = 5;
  EXPECT_EQ(unknown.line_for(e), "\rDownloading vunknown... 5 bytes\n");
  EXPECT_EQ(unknown.line_for(e), "");
  e.phase = "verifying";
  EXPECT_EQ(unknown.line_for(e), "Verifying SHA-256 (5 bytes)...\n");
  e.phase = "installing";
  EXPECT_EQ(unknown.line_for(e), "");
  // JSON mode silences even the verification line, which the other printer gave for the same
  // phase.
  UpdateProgressPrinter quiet(true, "1");
  e.phase = "verifying";
  EXPECT_EQ(quiet.line_for(e), "");
}

}  // namespace
}  // namespace tarnwick::cli
