/*
 * Decides whether an offered release is newer or was skipped, and which feeds, download hosts and
 * release pages are acceptable. Version texts pass through SemVer::parse before they are ordered,
 * with the build number breaking ties. URL texts pass through url::parse, and canonical_url_host
 * then brings hosts to one lower-case, bracket-free form for the host rules. Refusals come back as
 * UpdaterError values, or as false or an empty optional where no reason is given. resolve_feed_url
 * only picks a text, so its result still has to go through validate_feed_url. The build number and
 * the OS version are computed on first use and kept for the process.
 */
#include "services/updater_version.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/text.hpp"
#include "services/updater_constants.hpp"

namespace tarnwick::services::updater {
namespace {

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty parts survive: "1..3" gives "1", "" and "3", and an empty text gives one empty part.
// Callers rely on this to refuse doubled or trailing dots. The parts are views into the text
// behind `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The digit check refuses empty text and signs, and from_chars reports overflow, so
// 18446744073709551615 is the largest value accepted. Leading zeros pass here; SemVer::parse
// refuses them itself.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The flag is set for pre-release text and clear for build metadata, so "-rc.01" is refused while
// "+01" is accepted. It concerns wholly numeric identifiers: "0" and "0a" pass either way.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  for (auto id : split(s, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
    if (numeric_no_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Relies on the decoder putting U+FFFD where bytes are malformed, so a text that really contains
// U+FFFD is refused as well.
bool valid_utf8(std::string_view s) {
  for (char32_t c : url::decode_utf8_lossy(s)) {
    if (c == 0xFFFD) return false;
  }
  return true;
}

struct VersionBaseline {
  std::string version;
  std::uint64_t build = 0;
  friend constexpr auto json_schema(json::Tag<VersionBaseline>) {
    return json::record<VersionBaseline>("VersionBaseline",
                                         json::field("version", &VersionBaseline::version),
                                         json::field("build", &VersionBaseline::build));
  }
};

}  // namespace

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kBlank);
  // All-blank text has to leave here, because substr throws when its start is npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

UpdaterResult<SemVer> SemVer::parse(std::string_view text) {
  const auto fail = [&] { return std::unexpected(UpdaterError::invalid_version(std::string(text))); };
  std::string_view s = trim(text);
  if (s.starts_with('v')) {
    s.remove_prefix(1);
  } else if (s.starts_with('V')) {
    s.remove_prefix(1);
  }
  // Build metadata is cut off before the pre-release is looked for, because it may hold dashes
  // itself: in "1.2.3+x-y" the dash would otherwise start a pre-release.
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(s.substr(plus + 1), false)) return fail();
    s = s.substr(0, plus);
  }
  SemVer v;
  // The first dash splits and later ones stay in the pre-release: "1.2.3-0.a-b" gives core "1.2.3"
  // and pre "0.a-b".
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    const auto pre = s.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return fail();
    v.pre = std::string(pre);
    s = s.substr(0, dash);
  }
  const auto core = split(s, '.');
  if (core.size() != 3) return fail();
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (core[i].size() > 1 && core[i][0] == '0') return fail();
    auto n = parse_u64(core[i]);
    if (!n) return fail();
    *fields[i] = *n;
  }
  return v;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      c != 0) {
    return c;
  }
  // The operands are swapped because a pre-release ranks below its release: for 1.0.0 against
  // 1.0.0-rc.1 this is true <=> false, so greater. Two plain versions come out equal.
  if (!a.pre || !b.pre) return b.pre.has_value() <=> a.pre.has_value();
  const auto x = split(*a.pre, '.');
  const auto y = split(*b.pre, '.');
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const auto nx = parse_u64(x[i]);
    const auto ny = parse_u64(y[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (nx && ny) {
      // By value, beta.2 comes before beta.11; as text, "11" would come first.
      c = *nx <=> *ny;
    } else if (nx || ny) {
      c = nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = x[i].compare(y[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // With all shared identifiers equal, the longer list is greater: alpha comes before alpha.1.
  return x.size() <=> y.size();
}

UpdaterResult<std::strong_ordering> compare_version_and_build(
    std::string_view current_version, std::uint64_t current_build,
    std::string_view offered_version, std::optional<std::uint64_t> offered_build) {
  auto current = SemVer::parse(current_version);
  if (!current) return std::unexpected(current.error());
  auto offered = SemVer::parse(offered_version);
  if (!offered) return std::unexpected(offered.error());
  // The build counts only when the versions tie, so 0.9.0 build 1 is still greater than 0.8.1
  // build 99.
  if (auto c = *offered <=> *current; c != 0) return c;
  if (!offered_build) return std::strong_ordering::equal;
  return *offered_build <=> current_build;
}

// Text that does not parse, on either side, hides nothing. SemVer drops the build, so the skipped
// build is read again from the text.
bool is_version_skipped(std::string_view offered_version,
                        std::optional<std::uint64_t> offered_build, std::string_view skipped) {
  auto offered = SemVer::parse(offered_version);
  if (!offered) return false;
  const std::string_view skip_text = trim(skipped);
  auto skip = SemVer::parse(skip_text);
  if (!skip || *offered != *skip) return false;
  const auto plus = skip_text.find('+');
  if (plus == std::string_view::npos) return true;
  const auto skipped_build = parse_u64(trim(skip_text.substr(plus + 1)));
  // Only a higher offered build brings a skipped version back: "0.8.2+25" hides build 25 and an
  // offer without a build, but not build 26. A build that is no number, as in "0.8.2+abc", hides
  // the version whatever its build.
  return !(skipped_build && offered_build && *offered_build > *skipped_build);
}

const std::string_view kVersionBaselineJson = "{\n  \"version\": \"0.8.1\",\n  \"build\": 23\n}\n";

std::uint64_t current_build() {
  // A local static is initialised once, even when first calls race. A baseline that cannot be read
  // gives build 0.
  static const std::uint64_t build = [] {
    auto baseline = json::read<VersionBaseline>(kVersionBaselineJson);
    return baseline ? baseline->build : 0;
  }();
  return build;
}

// Matching is exact, so "Linux" or "arm64" gives "unknown". The Linux key says amd64 where the
// others say x64, so the keys cannot be built by one naming rule.
std::string platform_key_for(std::string_view os, std::string_view arch) {
  struct Row {
    std::string_view os, arch, key;
  };
  static constexpr Row kRows[] = {
      {"macos", "aarch64", "macos-arm64"},   {"macos", "x86_64", "macos-x64"},
      {"windows", "x86_64", "windows-x64"},  {"windows", "aarch64", "windows-arm64"},
      {"linux", "x86_64", "linux-amd64"},    {"linux", "aarch64", "linux-arm64"},
  };
  for (const auto& r : kRows) {
    if (r.os == os && r.arch == arch) return std::string(r.key);
  }
  return "unknown";
}

std::string current_platform_key() { return platform_key_for(kOsName, kArchName); }

std::optional<std::string> os_version_from_tool(base::CommandRunner& runner,
                                                const std::filesystem::path& tool) {
  base::CommandSpec spec;
  spec.program = tool;
  spec.args = {"-productVersion"};
  spec.timeout = std::chrono::seconds(10);
  auto out = runner.run(spec);
  if (!out || !out->success()) return std::nullopt;
  std::string text;
  for (char32_t c : url::decode_utf8_lossy(out->stdout_text)) url::append_utf8(text, c);
  const std::string trimmed(trim(text));
  // The tuple only serves as a check; the caller gets the printed text without its surrounding
  // blanks.
  if (!parse_os_version_tuple(trimmed)) return std::nullopt;
  return trimmed;
}

std::optional<std::string> current_os_version() {
  // Absence is kept too, so a failed attempt is not repeated in this process.
  static const std::optional<std::string> version = [] {
    base::ProcessCommandRunner runner;
    return os_version_from_tool(runner, kDefaultOsVersionTool);
  }();
  return version;
}

// Missing parts count as zero, so "14" becomes 14.0.0. Unlike in SemVer::parse, leading zeros are
// accepted: "10.015" becomes 10.15.0.
std::optional<OsVersionTuple> parse_os_version_tuple(std::string_view text) {
  const auto s = trim(text);
  if (s.empty()) return std::nullopt;
  const auto parts = split(s, '.');
  if (parts.size() > 3) return std::nullopt;
  std::uint64_t values[3] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = parse_u64(parts[i]);
    if (!n) return std::nullopt;
    values[i] = *n;
  }
  return OsVersionTuple{values[0], values[1], values[2]};
}

std::string resolve_feed_url(std::optional<std::string_view> explicit_url) {
  if (explicit_url && !trim(*explicit_url).empty()) return std::string(trim(*explicit_url));
  if (const char* env = std::getenv("TARNWICK_UPDATE_URL")) {
    const std::string_view value(env);
    // A blank or malformed variable is passed over without an error, and the built-in feed is
    // used.
    if (valid_utf8(value) && !trim(value).empty()) return std::string(trim(value));
  }
  return "https://" + std::string(kMakerDownloadHost) + "/tarnwick/latest.json";
}

// The first failing check decides the error: scheme, then credentials, then host. Plain http
// passes the scheme check only provisionally, since the last step accepts it for loopback hosts
// alone.
UpdaterResult<url::Url> validate_feed_url(std::string_view text) {
  auto parsed = url::parse(trim(text));
  if (!parsed) return std::unexpected(UpdaterError::invalid_url(std::string(url::message(parsed.error()))));
  if (parsed->scheme != "https" && parsed->scheme != "http") {
    return std::unexpected(UpdaterError::insecure_url(std::string(text)));
  }
  if (url::has_credentials(*parsed)) {
    return std::unexpected(
        UpdaterError::invalid_url("URL must not contain embedded credentials"));
  }
  const auto host = canonical_url_host(*parsed);
  if (!host) return std::unexpected(UpdaterError::invalid_url("missing host"));
  if (host->empty()) return std::unexpected(UpdaterError::invalid_url("empty host"));
  if (parsed->scheme == "https" || is_loopback_host_str(*host)) return std::move(*parsed);
  return std::unexpected(UpdaterError::insecure_url(std::string(text)));
}

// For comparing hosts only: an IPv6 literal loses the brackets it needs inside a URL or header.
std::optional<std::string> canonical_url_host(const url::Url& u) {
  if (!u.host) return std::nullopt;
  std::string_view h = trim(*u.host);
  while (h.starts_with('[')) h.remove_prefix(1);
  while (h.ends_with(']')) h.remove_suffix(1);
  return ascii_lower(h);
}

bool is_loopback_host_str(std::string_view host) {
  std::string_view h = trim(host);
  if (iequals(h, "localhost")) return true;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string literal(h);
  in_addr v4{};
  if (inet_pton(AF_INET, literal.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
    static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(kLoopback.s6_addr));
  }
  return false;
}

bool is_loopback_url(const url::Url& u) {
  const auto host = canonical_url_host(u);
  return host && is_loopback_host_str(*host);
}

// Takes the host as parsed, because without brackets "[::1]:8080" would become the ambiguous
// "::1:8080".
UpdaterResult<std::string> format_host_header(const url::Url& u) {
  if (!u.host) return std::unexpected(UpdaterError::invalid_url("missing host"));
  // The parser keeps a port only when it differs from the scheme's default.
  if (u.port) return *u.host + ":" + std::to_string(*u.port);
  return *u.host;
}

// Whole hosts must match; other subdomains of the maker are refused here, unlike in
// validate_release_page_url.
bool is_allowed_update_host(std::string_view host, std::string_view feed_host) {
  return iequals(host, feed_host) || iequals(host, kMakerDownloadHost);
}

UpdaterResult<std::string> validate_release_page_url(std::optional<std::string_view> page_url,
                                                     std::optional<std::string_view> feed_url) {
  std::string text = page_url && !trim(*page_url).empty()
                         ? std::string(trim(*page_url))
                         : "https://" + std::string(kMakerDownloadHost) + "/tarnwick/";
  auto parsed = url::parse(text);
  if (!parsed) {
    return std::unexpected(UpdaterError::invalid_url(std::string(url::message(parsed.error()))));
  }
  if (url::has_credentials(*parsed)) {
    return std::unexpected(
        UpdaterError::invalid_url("URL must not contain embedded credentials"));
  }
  // Stricter than the feed rule: plain http is refused even for loopback hosts.
  if (parsed->scheme != "https") return std::unexpected(UpdaterError::insecure_url(text));
  const auto host = canonical_url_host(*parsed);
  if (!host) return std::unexpected(UpdaterError::invalid_url("missing host"));
  std::optional<std::string> feed_host;
  if (feed_url) {
    // A feed URL that does not parse is no error here; it just adds no accepted host.
    if (auto f = url::parse(*feed_url)) feed_host = canonical_url_host(*f);
  }
  const std::string domain(kMakerDomain);
  // The dot put before the domain makes the suffix test stop at a label boundary:
  // blog.tarnwick.dev passes, eviltarnwick.dev does not.
  if (iequals(*host, kMakerDownloadHost) || iequals(*host, domain) ||
      ascii_lower(*host).ends_with("." + ascii_lower(domain)) ||
      (feed_host && iequals(*host, *feed_host))) {
    return url::serialize(*parsed);
  }
  return std::unexpected(UpdaterError::untrusted_host(
      *host, feed_host ? *feed_host : std::string(kMakerDownloadHost)));
}

}  // namespace tarnwick::services::updater
