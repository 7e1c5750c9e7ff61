/*
 * Checks update manifests all the way from raw JSON text to the final update decision, along with
 * the smaller rules for formats, install strategies, download URLs and digests. Evaluation cases
 * build a document with manifest_json and available, then run it through evaluate, which parses
 * first and goes on to the decision only if parsing succeeded. Larger tests keep input and
 * expected result side by side in rows and use SCOPED_TRACE to identify the row that failed. The
 * last test hands the manifest fuzz function to a mutation helper, together with seeds built by
 * the same functions.
 */
#include "services/updater_manifest.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "services/updater_constants.hpp"
#include "services/updater_fuzz.hpp"
#include "services/updater_version.hpp"
#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::services::updater {
namespace {

// 64 hex digits in mixed case. The mix matters: a digest passed through without lower-casing would
// differ from kDigestLower and fail the comparison.
const std::string kDigest = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
// Must stay below kDigest, because objects at namespace scope in one source file are initialised
// in the order they are defined.
const std::string kDigestLower = ascii_lower(kDigest);

// Downloads are checked against this URL's host, so the package URL in available() has to name the
// same host to be accepted.
url::Url feed() { return url::parse("https://feed.example.com/tarnwick/latest.json").value(); }

// A manifest for 0.9.0 build 31 with one platform entry (`entry` is that entry's JSON members).
std::string manifest_json(const std::string& entry, const std::string& key = "linux-amd64",
                          const std::string& extra = "") {
  // The evaluation tests expect these values back, so a change here must be repeated there. The
  // download page is plain HTTP and is expected to be dropped, while mandatory is true so that a
  // false result can only come from the evaluation itself.
  return R"({"schema_version":1,"product":"tarnwick","version":"0.9.0","build":31,)"
         R"("published_at":"2026-12-01","release_notes":{"zh":"中文","en":"notes"},)"
         R"("homepage_url":"https://tarnwick.dev/","download_page_url":"http://tarnwick.dev/dl",)"
         R"("mandatory":true,)" +
         extra + R"("platforms":{")" + key + R"(":{)" + entry + "}}}";
}

// The extra members go directly after "size":1000, so a non-empty argument must start with its own
// comma, as in ,"min_os":"14.2".
std::string available(const std::string& more = "") {
  return R"("status":"available","url":"https://feed.example.com/pkg/Tarnwick-0.9.0.zip",)"
         R"("sha256":")" +
         kDigest + R"(","size":1000)" + more;
}

// The defaults describe an older installation: 0.8.1 build 23 against the manifest's 0.9.0 build
// 31. A case that passes only a document therefore gets an update unless its platform entry
// prevents it.
UpdaterResult<UpdateEvaluation> evaluate(const std::string& doc,
                                         std::string_view platform = "linux-amd64",
                                         std::optional<std::string_view> os = std::nullopt,
                                         std::string_view version = "0.8.1",
                                         std::uint64_t build = 23) {
  auto m = parse_and_validate_manifest(doc);
  // A parsing error is handed on unchanged, so a caller sees errors of both stages through one
  // result and can compare either with an UpdaterError.
  if (!m) return std::unexpected(m.error());
  return evaluate_manifest_with_os(*m, feed(), version, build, platform, os);
}

// The product check tolerates surrounding blanks and other capitals, yet the stored text stays as
// received: "  TarnWick " passes and is written back with its blanks. Unknown members are skipped
// at both levels, and min_os_version is read into min_os. The document names macos-arm64 first but
// the written form starts with linux-x64, so document order is not kept.
TEST(UpdateManifest, ReadsWithDefaultsAliasesAndUnknownMembers) {
  const std::string doc =
      R"({"schema_version":1,"product":"  TarnWick ","version":"v1.0.0","x":{"y":[1,2]},)"
      R"("platforms":{"macos-arm64":{"min_os_version":"13.0","unknown":true},"linux-x64":{}}})";
  auto m = parse_and_validate_manifest(doc).value();
  EXPECT_EQ(m.product, "  TarnWick ");
  EXPECT_EQ(m.version, "v1.0.0");
  // Absent members take different defaults: plain strings such as display_name and status become
  // empty, mandatory becomes false, and optional members hold nothing.
  EXPECT_EQ(m.display_name, "");
  EXPECT_FALSE(m.mandatory);
  EXPECT_EQ(m.release_notes, ReleaseNotes{});
  EXPECT_EQ(m.platforms.at("macos-arm64").min_os, "13.0");
  EXPECT_EQ(m.platforms.at("linux-x64").status, "");
  // Absent members are written as null, the alias never.
  EXPECT_EQ(write_manifest_json(m),
            R"({"schema_version":1,"product":"  TarnWick ","display_name":"","channel":"",)"
            R"("version":"v1.0.0","build":null,"published_at":null,)"
            R"("release_notes":{"zh":"","en":""},"homepage_url":null,"download_page_url":null,)"
            R"("mandatory":false,"platforms":{"linux-x64":{"status":"","url":null,"sha256":null,)"
            R"("size":null,"format":null,"min_os":null,"filename":null,"message":null},)"
            R"("macos-arm64":{"status":"","url":null,"sha256":null,"size":null,"format":null,)"
            R"("min_os":"13.0","filename":null,"message":null}}})");
}

// Each document must fail with the right kind. The rows cover broken syntax, missing and duplicate
// members, wrong types, and values that parse but break a manifest rule.
TEST(UpdateManifest, RefusesBadDocuments) {
  using K = UpdaterError::Kind;
  struct Row {
    std::string doc;
    K kind;
    // Left empty, only the kind is compared. It is filled in where the exact wording matters.
    std::string text = {};
  };
  // Ends in a comma, so each row that uses it must add at least one member and the closing brace.
  // Schema and product are already valid here, which leaves the added part as the cause of the
  // failure.
  const std::string head = R"({"schema_version":1,"product":"tarnwick",)";
  // The missing schema_version is reported at column 40, the closing brace of that 40-character
  // document, since only there is it certain that the member will not come. An alias counts as the
  // same field as its main name, so min_os next to min_os_version is a duplicate. Build
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold. A two-part
  // version such as 1.0 is refused as well.
  const Row rows[] = {
      {"not json", K::malformed_manifest},
      {"", K::malformed_manifest},
      {R"({"product":"tarnwick","version":"1.0.0"})", K::malformed_manifest,
       "missing field `schema_version` at line 1 column 40"},
      {R"({"schema_version":1,"version":"1.0.0"})", K::malformed_manifest},
      {R"({"schema_version":1,"product":"tarnwick"})", K::malformed_manifest},
      {head + R"("version":"1.0.0","version":"1.0.1"})", K::malformed_manifest},
      {head + R"("version":"1.0.0","platforms":{"a":{},"a":{}}})", K::malformed_manifest},
      {head + R"("version":"1.0.0","platforms":{"a":{"min_os":"1","min_os_version":"2"}}})",
       K::malformed_manifest, "duplicate field `min_os`"},
      {head + R"("version":"1.0.0","build":"31"})", K::malformed_manifest},
      {head + R"("version":"1.0.0","build":18446744073709551616})", K::malformed_manifest},
      {head + R"("version":"1.0.0","mandatory":1})", K::malformed_manifest},
      {head + R"("version":"1.0.0","platforms":[]})", K::malformed_manifest},
      {head + R"("version":"1.0.0","platforms":{"x":{"size":-1}}})", K::malformed_manifest},
      {head + R"("version":"1.0.0"} trailing)", K::malformed_manifest},
      {head + R"("version":"1.0.0","release_notes":)" + std::string(200, '[') +
           std::string(200, ']') + "}",
       K::malformed_manifest},
      {R"({"schema_version":2,"product":"tarnwick","version":"1.0.0"})", K::unsupported_schema},
      {R"({"schema_version":1,"product":"tarnwick-beta","version":"1.0.0"})",
       K::product_mismatch},
      {R"({"schema_version":1,"product":"tarnwick","version":"1.0"})", K::invalid_version},
  };
  for (const auto& r : rows) {
    // Cuts the trace to 120 characters, as the row with nested brackets is over 400 long.
    SCOPED_TRACE(r.doc.substr(0, 120));
    auto m = parse_and_validate_manifest(r.doc);
    // ASSERT_FALSE leaves the test at once, so error() is not read from a result that holds a
    // value.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().kind(), r.kind);
    if (!r.text.empty()) {
      EXPECT_EQ(m.error().text(), r.text);
    }
  }
  // Comparing whole errors also checks the payload: the expected product comes first, the received
  // one second.
  EXPECT_EQ(parse_and_validate_manifest(R"({"schema_version":1,"product":"tarnwick-beta","version":"1.0.0"})")
                .error(),
            UpdaterError::product_mismatch("tarnwick", "tarnwick-beta"));
  // Schema, product and version are all wrong here, and the schema is what gets reported. It has
  // to be checked first, because the other members only have a known meaning under a known schema.
  EXPECT_EQ(parse_and_validate_manifest(R"({"schema_version":2,"product":"x","version":"1"})").error(),
            UpdaterError::unsupported_schema(2));
}

// Pins the limit from both sides: a document of exactly kMaxManifestBytes is accepted, and one
// byte more is refused.
TEST(UpdateManifest, SizeLimitIsCheckedBeforeParsing) {
  std::string doc = R"({"schema_version":1,"product":"tarnwick","version":"1.0.0"})";
  // Blanks after the closing brace are legal JSON, so padding changes the length and nothing else.
  doc.resize(kMaxManifestBytes, ' ');
  EXPECT_TRUE(parse_and_validate_manifest(doc).has_value());
  doc.push_back(' ');
  // The error holds the limit and then the actual size, here 524288 and 524289.
  EXPECT_EQ(parse_and_validate_manifest(doc).error(),
            UpdaterError::response_too_large(524288, 524289));
  // Oversized garbage is refused for its size, not its syntax.
  EXPECT_EQ(parse_and_validate_manifest(std::string(kMaxManifestBytes + 1, '{')).error().kind(),
            UpdaterError::Kind::response_too_large);
}

// Walks through the possible decisions for one manifest and several platforms, systems and running
// versions. Equal versions are decided by build: 31 offered against 31 or 40 installed is no
// update. A system that is too old also ends as up_to_date, told apart only by the status
// unsupported_os.
TEST(UpdateEvaluation, OneOutcomePerCase) {
  using S = UpdateStateKind;
  // The defaults describe a plain available update. Rows are filled by position, so one that
  // changes a late member must spell out those before it, and reordering members would shift the
  // values in the rows.
  struct Row {
    const char* name;
    std::string doc;
    std::string platform = "linux-amd64";
    // A view, not a copy. The rows use string literals, which live long enough.
    std::optional<std::string_view> os = std::nullopt;
    S state = S::update_available;
    std::optional<std::string> status = "available";
    std::string zh = "发现新版本 Tarnwick v0.9.0";
    std::string en = "Tarnwick v0.9.0 is available";
    std::string version = "0.8.1";
    std::uint64_t build = 23;
  };
  // linux-x64 and linux-amd64 find each other's entries in both directions. Status is trimmed and
  // lower-cased, so " AVAILABLE " counts as available. An unrecognised status such as beta is kept
  // but treated as coming soon, and an empty one is reported as coming_soon. The entry's own
  // message, once trimmed, replaces the text in both languages, while a blank one is ignored. For
  // the minimum OS, 13.6 fails against 14.2 and 14.2.0 passes; an unknown or unreadable OS version
  // does not hold the update back.
  const Row rows[] = {
      {"available", manifest_json(available())},
      {"alias linux-x64 entry", manifest_json(available(), "linux-x64")},
      {"alias linux-amd64 entry", manifest_json(available(), "linux-amd64"), "linux-x64"},
      {"status in capitals",
       manifest_json(R"("status":" AVAILABLE ","url":"https://feed.example.com/pkg/)"
                     R"(Tarnwick-0.9.0.zip","size":1000,"sha256":")" + kDigest + "\"")},
      {"up to date", manifest_json(available()), "linux-amd64", std::nullopt, S::up_to_date,
       "available", "当前已是最新版本 v0.9.0 (build 31)", "Tarnwick v0.9.0 (build 31) is up to date",
       "0.9.0", 31},
      {"newer local build", manifest_json(available()), "linux-amd64", std::nullopt,
       S::up_to_date, "available", "当前已是最新版本 v0.9.0 (build 40)",
       "Tarnwick v0.9.0 (build 40) is up to date", "0.9.0", 40},
      {"no entry", manifest_json(available(), "windows-x64"), "linux-amd64", std::nullopt,
       S::coming_soon, "coming_soon", "发现新版本 v0.9.0，但当前平台（linux-amd64）安装包尚未发布，请稍后再试",
       "Version v0.9.0 is announced, but the package for linux-amd64 is coming soon"},
      {"coming soon", manifest_json(R"("status":"Coming_Soon")"), "linux-amd64", std::nullopt,
       S::coming_soon, "coming_soon", "新版本 v0.9.0 正在为 linux-amd64 准备安装包，即将推出",
       "Tarnwick v0.9.0 package for linux-amd64 is coming soon"},
      {"empty status", manifest_json(R"("message":"  ")"), "linux-amd64", std::nullopt,
       S::coming_soon, "coming_soon", "新版本 v0.9.0 正在为 linux-amd64 准备安装包，即将推出",
       "Tarnwick v0.9.0 package for linux-amd64 is coming soon"},
      {"own message", manifest_json(R"("status":"beta","message":"  Soon, friends  ")"),
       "linux-amd64", std::nullopt, S::coming_soon, "beta", "Soon, friends", "Soon, friends"},
      {"old OS", manifest_json(available(R"(,"min_os":" 14.2 ")")), "linux-amd64", " 13.6 ",
       S::up_to_date, "unsupported_os",
       "新版本 v0.9.0 要求系统版本 14.2+（当前系统 13.6），当前系统已保持最新兼容版本",
       "Tarnwick v0.9.0 requires OS 14.2+ (current OS 13.6); staying on latest compatible version"},
      {"new enough OS", manifest_json(available(R"(,"min_os":"14.2")")), "linux-amd64", "14.2.0"},
      {"unknown OS", manifest_json(available(R"(,"min_os":"14.2")")), "linux-amd64",
       std::nullopt},
      {"unparsable OS", manifest_json(available(R"(,"min_os":"14.2")")), "linux-amd64", "x.y"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto e = evaluate(r.doc, r.platform, r.os, r.version, r.build);
    // Stops before e is dereferenced and prints the error's technical text as the reason.
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->state, r.state);
    EXPECT_EQ(e->platform_status, r.status);
    EXPECT_EQ(e->message_zh, r.zh);
    EXPECT_EQ(e->message_en, r.en);
    // The result names the platform that was asked for, even when the entry was found under the
    // alias.
    EXPECT_EQ(e->platform, r.platform);
    EXPECT_EQ(e->latest_version, "0.9.0");
    EXPECT_EQ(e->latest_build, 31u);
    EXPECT_FALSE(e->not_modified);
    EXPECT_EQ(e->homepage_url, "https://tarnwick.dev/");
    EXPECT_EQ(e->download_page_url, std::nullopt);  // plain HTTP disappears
    // URL and digest appear only with an actual offer. The old OS row shows why this matters: its
    // entry has both, yet neither may reach the result.
    const bool offered = r.state == S::update_available;
    EXPECT_EQ(e->download_url.has_value(), offered);
    EXPECT_EQ(e->sha256.has_value(), offered);
    // The manifest says mandatory in every row, but the flag is cleared when there is nothing to
    // install. It stays set for coming_soon.
    EXPECT_EQ(e->mandatory, r.state != S::up_to_date);
    if (offered) {
      EXPECT_EQ(e->download_url, "https://feed.example.com/pkg/Tarnwick-0.9.0.zip");
      // The manifest carries the digest in mixed case; the result has it in lower case.
      EXPECT_EQ(e->sha256, kDigestLower);
      EXPECT_EQ(e->size, 1000u);
      // No row states a format, so this one is taken from the .zip ending of the URL.
      EXPECT_EQ(e->format, "zip");
    }
  }
}

// Compares the complete JSON text, so a renamed, moved or dropped member shows up here. Empty
// optionals appear as null instead of being left out.
TEST(UpdateEvaluation, CopiesFactsAndWritesJsonInTableOrder) {
  auto e = evaluate(manifest_json(available(R"(,"format":" TAR.GZ ")")), "linux-amd64", "6.1")
               .value();
  // The time varies with each run, so only its shape is checked: UTC written as +00:00, with an
  // optional fraction of three to nine digits.
  EXPECT_TRUE(std::regex_match(e.checked_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3,9})?\+00:00)")))
      << e.checked_at;
  // The stated format, trimmed and lower-cased, wins over the URL, which ends in .zip.
  EXPECT_EQ(e.format, "tar.gz");
  // A fixed time makes the exact text comparison below possible.
  e.checked_at = "2026-12-14T18:00:00+00:00";
  EXPECT_EQ(json::write(e),
            R"({"state":"update_available","current_version":"0.8.1","current_build":23,)"
            R"("platform":"linux-amd64","feed_url":"https://feed.example.com/tarnwick/latest.json",)"
            R"("checked_at":"2026-12-14T18:00:00+00:00","current_os_version":"6.1",)"
            R"("not_modified":false,"latest_version":"0.9.0","latest_build":31,)"
            R"("published_at":"2026-12-01","release_notes":{"zh":"中文","en":"notes"},)"
            R"("mandatory":true,"download_url":"https://feed.example.com/pkg/Tarnwick-0.9.0.zip",)"
            R"("sha256":")" + kDigestLower +
                R"(","size":1000,"format":"tar.gz","min_os":null,)"
                R"("homepage_url":"https://tarnwick.dev/","download_page_url":null,)"
                R"("platform_status":"available","message_zh":"发现新版本 Tarnwick v0.9.0",)"
                R"("message_en":"Tarnwick v0.9.0 is available"})");
}

// An entry marked available must be complete and acceptable, otherwise the whole evaluation fails
// instead of falling back to coming_soon.
TEST(UpdateEvaluation, ErrorsOfTheAvailableEntry) {
  const std::string maker(kMakerDownloadHost);
  struct Row {
    const char* name;
    std::string entry;
    UpdaterError error;
  };
  // A blank URL counts as a missing one. Dropping the first character of kDigest leaves 63, one
  // too few. The size limit is 262144000 bytes, which is 250 MiB, so 262144001 is the smallest
  // size refused; the error gives the limit first.
  const Row rows[] = {
      {"blank url", R"("status":"available","url":"  ","sha256":")" + kDigest + "\"",
       UpdaterError::malformed_manifest("platform 'linux-amd64' is marked available without download url")},
      {"no url", R"("status":"available","sha256":")" + kDigest + "\"",
       UpdaterError::malformed_manifest("platform 'linux-amd64' is marked available without download url")},
      {"no digest", R"("status":"available","url":"https://feed.example.com/p.zip")",
       UpdaterError::invalid_sha256("platform 'linux-amd64' is marked available without sha256")},
      {"short digest", R"("status":"available","url":"https://feed.example.com/p.zip","sha256":")" +
                           kDigest.substr(1) + "\"",
       UpdaterError::invalid_sha256("SHA-256 must be exactly 64 hexadecimal characters")},
      {"foreign host", R"("status":"available","url":"https://cdn.example.net/p.zip","sha256":")" +
                           kDigest + "\"",
       UpdaterError::untrusted_host("cdn.example.net", "feed.example.com")},
      {"plain http", R"("status":"available","url":"http://feed.example.com/p.zip","sha256":")" +
                         kDigest + "\"",
       UpdaterError::insecure_url("http://feed.example.com/p.zip")},
      {"too large", R"("status":"available","url":"https://feed.example.com/p.zip","sha256":")" +
                        kDigest + R"(","size":262144001)",
       UpdaterError::response_too_large(262144000, 262144001)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(evaluate(manifest_json(r.entry)).error(), r.error);
  }
  // The maker's host is always trusted; the size cap itself is allowed.
  EXPECT_TRUE(evaluate(manifest_json(R"("status":"available","url":"https://)" + maker +
                                     R"(/p.zip","sha256":")" + kDigest + R"(","size":262144000)"))
                  .has_value());
  // Other platforms' entries are never validated.
  EXPECT_EQ(evaluate(manifest_json(R"("status":"available","size":999999999999)", "macos-arm64"))
                ->state,
            UpdateStateKind::coming_soon);
  // An invalid running version is reported as such.
  EXPECT_EQ(evaluate(manifest_json(available()), "linux-amd64", std::nullopt, "dev").error(),
            UpdaterError::invalid_version("dev"));
}

// A newer version is announced even if the manifest lists no platforms at all: 1.0.0 is newer than
// the running 0.8.1, but there is no package to offer.
TEST(UpdateEvaluation, NoPlatformsMeansComingSoonWhenNewer) {
  auto e = evaluate(R"({"schema_version":1,"product":"tarnwick","version":"1.0.0"})").value();
  EXPECT_EQ(e.state, UpdateStateKind::coming_soon);
  EXPECT_EQ(e.latest_build, std::nullopt);
  // Same version without a build is not an update.
  EXPECT_EQ(evaluate(R"({"schema_version":1,"product":"tarnwick","version":"0.8.1"})")->state,
            UpdateStateKind::up_to_date);
}

// Format inference looks at the URL's path only; the install strategy then depends on both format
// and platform.
TEST(UpdateFormats, InferenceAndStrategy) {
  // Query and fragment are ignored, and .TAR.GZ is kept as one double ending. An ending may have
  // up to ten characters: abcdefghij is accepted, abcdefghijk with eleven is not. A final dot, a
  // path without a file name and a URL without a host yield no format.
  const std::pair<const char*, std::optional<std::string>> rows[] = {
      {"https://h/a/Tarnwick.TAR.GZ", "tar.gz"}, {"https://h/a/t.zip?x=1#y", "zip"},
      {"https://h/a/T.Dmg", "dmg"},              {"https://h/a/noext", std::nullopt},
      {"https://h/a/x.abcdefghijk", std::nullopt}, {"https://h/a/x.abcdefghij", "abcdefghij"},
      {"https://h/a/", std::nullopt},            {"https://h", std::nullopt},
      {"https://h/a/file.", std::nullopt},       {"tarnwick:x.zip", std::nullopt},
  };
  for (const auto& [u, f] : rows) {
    SCOPED_TRACE(u);
    EXPECT_EQ(infer_format_from_url(url::parse(u).value()), f);
  }
  using S = InstallStrategy;
  // The format is trimmed and its case ignored. zip and dmg lead to a bundle swap on macOS alone;
  // naming no platform is expected to give the manual fallback.
  for (const char* f : {"zip", " ZIP ", "dmg"}) {
    EXPECT_EQ(determine_install_strategy(f, InstallPlatform::macos), S::macos_app_bundle_swap);
    EXPECT_EQ(determine_install_strategy(f, InstallPlatform::linux_build),
              S::manual_download_fallback);
    EXPECT_EQ(determine_install_strategy(f), S::manual_download_fallback);
  }
  for (const char* f : {"", "pkg", "tar.gz", "msi"}) {
    EXPECT_EQ(determine_install_strategy(f, InstallPlatform::macos), S::manual_download_fallback);
  }
}

// A download must come from the feed's host or the maker's host, and over HTTPS unless it goes to
// a loopback feed's own host.
TEST(UpdateDownloadUrl, HostAndSchemeRules) {
  const std::string maker(kMakerDownloadHost);
  auto f = [](const char* s) { return url::parse(s).value(); };
  // Both feeds are named variables because the rows keep pointers to them, so they must outlive
  // the table.
  const auto https_feed = f("https://feed.example.com/latest.json");
  const auto loop_feed = f("http://127.0.0.1:8080/latest.json");
  struct Row {
    std::string u;
    const url::Url* feed;
    std::optional<UpdaterError> error;
  };
  const Row rows[] = {
      {"https://feed.example.com/p.zip", &https_feed, std::nullopt},
      {" https://FEED.example.com:8443/p.zip ", &https_feed, std::nullopt},
      {"https://" + maker + "/p.zip", &https_feed, std::nullopt},
      {"https://other.example/p.zip", &https_feed,
       UpdaterError::untrusted_host("other.example", "feed.example.com")},
      {"https://localhost/p.zip", &https_feed,
       UpdaterError::untrusted_host("localhost", "feed.example.com")},
      {"http://feed.example.com/p.zip", &https_feed,
       UpdaterError::insecure_url("http://feed.example.com/p.zip")},
      {"http://127.0.0.1:8080/p.zip", &loop_feed, std::nullopt},
      {"https://127.0.0.1:8443/p.zip", &loop_feed, std::nullopt},
      {"http://127.0.0.2:8080/p.zip", &loop_feed,
       UpdaterError::untrusted_host("127.0.0.2", "127.0.0.1")},
      {"http://" + maker + "/p.zip", &loop_feed, UpdaterError::insecure_url("http://" + maker + "/p.zip")},
      {"ftp://127.0.0.1/p.zip", &loop_feed, UpdaterError::insecure_url("ftp://127.0.0.1/p.zip")},
      {"https://u:p@feed.example.com/p.zip", &https_feed,
       UpdaterError::invalid_url("URL must not contain embedded credentials")},
      {"tarnwick:p.zip", &https_feed, UpdaterError::invalid_url("missing download host")},
      {"/p.zip", &https_feed, UpdaterError::invalid_url("relative URL without a base")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.u);
    auto v = validate_download_url(r.u, *r.feed);
    // An empty error means the URL must be accepted.
    if (r.error) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), *r.error);
    } else {
      EXPECT_TRUE(v.has_value());
    }
  }
  // The download URL is fine here, but a feed without a host leaves nothing to compare it with, so
  // this is an error and not a pass.
  EXPECT_EQ(validate_download_url("https://h/p", f("tarnwick:x")).error(),
            UpdaterError::invalid_url("missing feed host"));
}

// Blanks and line breaks around the digest are removed; the rest must be exactly 64 hex digits.
TEST(UpdateDigest, Normalisation) {
  auto d = normalize_and_validate_sha256("  " + kDigest + "\n").value();
  EXPECT_EQ(d.hex, kDigestLower);
  // Each byte comes from two digits, in order: the leading AB gives 0xAB, and the closing 89 gives
  // byte 31.
  EXPECT_EQ(d.bytes[0], 0xAB);
  EXPECT_EQ(d.bytes[31], 0x89);
  const auto bad = UpdaterError::invalid_sha256("SHA-256 must be exactly 64 hexadecimal characters");
  // In turn: 63 digits, 65 digits, 64 characters with a g, nothing at all, and 64 characters with
  // a blank in the middle, which trimming must not remove.
  for (const std::string& s : {kDigest.substr(1), kDigest + "0", kDigest.substr(1) + "g",
                               std::string(), kDigest.substr(0, 32) + " " + kDigest.substr(33)}) {
    EXPECT_EQ(normalize_and_validate_sha256(s).error(), bad) << s;
  }
}

// Runs the function behind the libFuzzer target as an ordinary test. The seeds are well-formed
// documents, and the fragments include numbers beyond double and 64-bit range, a repeatable min_os
// member and a byte that never occurs in UTF-8.
TEST(UpdaterFuzzSmoke, Manifest) {
  test_support::run_text_fuzz(
      "services/updater_manifest_fuzz", fuzz::update_manifest,
      {manifest_json(available()), manifest_json(R"("status":"soon","message":"m")", "linux-x64"),
       manifest_json(available(R"(,"min_os_version":"99")")),
       R"({"schema_version":1,"product":"tarnwick","version":"0.9.0"})"},
      {"{", "}", "[", "]", "\"", ",", ":", "null", "true", "1e400", "18446744073709551616", "-1",
       "\"min_os\":\"1\",", "\"status\":\"available\",", "\\u0000", "\xff"},
      3000);
}

}  // namespace
}  // namespace tarnwick::services::updater
