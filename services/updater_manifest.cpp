/*
 * Turns the bytes of an update feed into a checked manifest, then decides what that manifest means
 * for one installed version, build, platform and OS. Parsing has to come first, because it folds
 * an alias of the minimum-OS field that evaluation reads only under its main name. Evaluation
 * narrows step by step through version order, platform entry, status, OS requirement, then URL,
 * digest and size, and returns at the first step that settles the outcome. Failures travel back as
 * the error side of UpdaterResult.
 */
#include "services/updater_manifest.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/time.hpp"
#include "services/updater_constants.hpp"
#include "services/updater_version.hpp"

namespace tarnwick::services::updater {

UpdaterResult<UpdateManifest> parse_and_validate_manifest(std::string_view bytes) {
  // The limit is inclusive and tested before parsing, so an oversized body costs no JSON work.
  if (bytes.size() > kMaxManifestBytes) {
    return std::unexpected(UpdaterError::response_too_large(kMaxManifestBytes, bytes.size()));
  }
  auto manifest = json::read<UpdateManifest>(bytes);
  if (!manifest) return std::unexpected(UpdaterError::malformed_manifest(manifest.error().message()));
  // After this loop min_os is the single home of the requirement. An entry giving both spellings
  // is refused even when the values agree; one giving only the alias has its value moved across
  // and the alias cleared.
  for (auto& [key, asset] : manifest->platforms) {
    if (!asset.min_os_version) continue;
    if (asset.min_os) return std::unexpected(UpdaterError::malformed_manifest("duplicate field `min_os`"));
    asset.min_os = std::move(asset.min_os_version);
    asset.min_os_version.reset();
  }
  if (manifest->schema_version != 1) {
    return std::unexpected(UpdaterError::unsupported_schema(manifest->schema_version));
  }
  // Case and surrounding blanks are ignored for the comparison only; the manifest keeps the
  // product text as it arrived.
  if (ascii_lower(trim(manifest->product)) != kProductId) {
    return std::unexpected(UpdaterError::product_mismatch(std::string(kProductId), manifest->product));
  }
  // The parsed SemVer is dropped. This only proves that the text parses; the manifest keeps the
  // string, and evaluation compares that.
  if (auto v = SemVer::parse(manifest->version); !v) return std::unexpected(v.error());
  return std::move(*manifest);
}

std::string write_manifest_json(const UpdateManifest& manifest) { return json::write(manifest); }

// A bad link yields nullopt rather than an error, so a faulty homepage or download page in the
// feed does not block an update.
std::optional<std::string> safe_https_link(std::optional<std::string_view> link) {
  if (!link || trim(*link).empty()) return std::nullopt;
  auto parsed = url::parse(trim(*link));
  if (!parsed || parsed->scheme != "https" || !parsed->host || url::has_credentials(*parsed)) {
    return std::nullopt;
  }
  return url::serialize(*parsed);
}

namespace {

// The exact key wins; the other Linux spelling is tried only when it is absent, so "linux-amd64"
// finds an entry stored as "linux-x64" and the reverse. An exact entry that is not yet available
// is not passed over for its twin. The pointer refers into m and must not outlive it.
const PlatformAsset* find_entry(const UpdateManifest& m, std::string_view key) {
  auto find = [&](std::string_view k) -> const PlatformAsset* {
    auto it = m.platforms.find(std::string(k));
    return it == m.platforms.end() ? nullptr : &it->second;
  };
  if (auto* e = find(key)) return e;
  if (key == "linux-amd64") return find("linux-x64");
  if (key == "linux-x64") return find("linux-amd64");
  return nullptr;
}

// The view borrows the string inside s, so s must outlive it.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

}  // namespace

UpdaterResult<UpdateEvaluation> evaluate_manifest_with_os(
    const UpdateManifest& manifest, const url::Url& feed_url, std::string_view current_version,
    std::uint64_t current_build, std::string_view platform_key,
    std::optional<std::string_view> current_os_version) {
  UpdateEvaluation e;
  // The clock is read here, so two evaluations of the same input can compare unequal.
  e.checked_at = base::format_rfc3339(base::utc_now(), base::UtcSuffix::plus_zero);
  e.homepage_url = safe_https_link(opt_view(manifest.homepage_url));
  e.download_page_url = safe_https_link(opt_view(manifest.download_page_url));
  e.current_version = std::string(current_version);
  e.current_build = current_build;
  e.platform = std::string(platform_key);
  e.feed_url = url::serialize(feed_url);
  if (current_os_version) e.current_os_version = std::string(*current_os_version);
  e.latest_version = manifest.version;
  e.latest_build = manifest.build;
  e.published_at = manifest.published_at;
  e.release_notes = manifest.release_notes;

  auto ordering =
      compare_version_and_build(current_version, current_build, manifest.version, manifest.build);
  if (!ordering) return std::unexpected(ordering.error());
  const PlatformAsset* entry = find_entry(manifest, platform_key);
  const std::string& v = manifest.version;

  // An ordering of greater means the manifest is ahead. Equal and less both land here, so an
  // installation newer than the feed counts as up to date and is offered no downgrade. mandatory
  // keeps its false default.
  if (*ordering != std::strong_ordering::greater) {
    e.state = UpdateStateKind::up_to_date;
    if (entry) {
      e.platform_status = entry->status;
      e.min_os = entry->min_os;
    }
    e.message_zh = fmt::format("当前已是最新版本 v{} (build {})", current_version, current_build);
    e.message_en = fmt::format("Tarnwick v{} (build {}) is up to date", current_version, current_build);
    return e;
  }
  if (!entry) {
    e.state = UpdateStateKind::coming_soon;
    e.mandatory = manifest.mandatory;
    e.platform_status = "coming_soon";
    e.message_zh = fmt::format("发现新版本 v{}，但当前平台（{}）安装包尚未发布，请稍后再试", v, platform_key);
    e.message_en = fmt::format("Version v{} is announced, but the package for {} is coming soon", v, platform_key);
    return e;
  }
  const std::string status = ascii_lower(trim(entry->status));
  // Any other word, known or not, means coming soon, and a blank status is reported as
  // "coming_soon". " Available " passes, since it was trimmed and lower-cased first.
  if (status != "available") {
    e.state = UpdateStateKind::coming_soon;
    e.mandatory = manifest.mandatory;
    e.platform_status = status.empty() ? "coming_soon" : status;
    e.size = entry->size;
    e.format = entry->format;
    e.min_os = entry->min_os;
    // A non-blank message from the feed replaces the built-in text in both languages.
    const std::string_view own = entry->message ? trim(*entry->message) : std::string_view();
    if (!own.empty()) {
      e.message_zh = e.message_en = std::string(own);
    } else {
      e.message_zh = fmt::format("新版本 v{} 正在为 {} 准备安装包，即将推出", v, platform_key);
      e.message_en = fmt::format("Tarnwick v{} package for {} is coming soon", v, platform_key);
    }
    return e;
  }
  e.min_os = entry->min_os;
  // This gate applies only when both versions are present, non-blank and parse; otherwise
  // evaluation goes on as if no minimum were given.
  if (current_os_version && entry->min_os) {
    const auto os = trim(*current_os_version);
    const auto min = trim(*entry->min_os);
    const auto os_tuple = parse_os_version_tuple(os);
    const auto min_tuple = parse_os_version_tuple(min);
    if (!os.empty() && !min.empty() && os_tuple && min_tuple && *os_tuple < *min_tuple) {
      // Nothing is offered, yet latest_version still names the newer release; platform_status
      // tells this case from a true up-to-date result.
      e.state = UpdateStateKind::up_to_date;
      e.platform_status = "unsupported_os";
      e.size = entry->size;
      e.message_zh = fmt::format("新版本 v{} 要求系统版本 {}+（当前系统 {}），当前系统已保持最新兼容版本", v, min, os);
      e.message_en = fmt::format("Tarnwick v{} requires OS {}+ (current OS {}); staying on latest compatible version", v, min, os);
      return e;
    }
  }
  // From here the entry claims to be installable, so a missing or rejected URL or digest fails the
  // whole evaluation instead of giving a partial offer.
  const std::string_view raw_url = entry->url ? trim(*entry->url) : std::string_view();
  if (raw_url.empty()) {
    return std::unexpected(UpdaterError::malformed_manifest(
        fmt::format("platform '{}' is marked available without download url", platform_key)));
  }
  auto download = validate_download_url(raw_url, feed_url);
  if (!download) return std::unexpected(download.error());
  if (!entry->sha256) {
    return std::unexpected(UpdaterError::invalid_sha256(
        fmt::format("platform '{}' is marked available without sha256", platform_key)));
  }
  auto digest = normalize_and_validate_sha256(*entry->sha256);
  if (!digest) return std::unexpected(digest.error());
  // An undeclared size passes, and so does one exactly at the limit.
  if (entry->size && *entry->size > kMaxPackageBytes) {
    return std::unexpected(UpdaterError::response_too_large(kMaxPackageBytes, *entry->size));
  }
  const std::string format = entry->format ? ascii_lower(trim(*entry->format)) : std::string();
  // A blank format counts as absent; inference may also find nothing, leaving the field empty.
  e.format = format.empty() ? infer_format_from_url(*download) : std::optional<std::string>(format);
  e.state = UpdateStateKind::update_available;
  e.platform_status = "available";
  e.download_url = url::serialize(*download);
  e.sha256 = digest->hex;
  e.size = entry->size;
  e.mandatory = manifest.mandatory;
  e.message_zh = fmt::format("发现新版本 Tarnwick v{}", v);
  e.message_en = fmt::format("Tarnwick v{} is available", v);
  return e;
}

std::optional<std::string> infer_format_from_url(const url::Url& u) {
  if (u.opaque_path || u.path.empty()) return std::nullopt;
  const auto slash = u.path.rfind('/');
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the
  // segment.
  const std::string segment = ascii_lower(u.path.substr(slash + 1));
  if (segment.empty()) return std::nullopt;
  // Tested before the last-dot rule, which would cut "app.tar.gz" down to "gz".
  if (segment.ends_with(".tar.gz")) return "tar.gz";
  const auto dot = segment.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string ext = segment.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return std::nullopt;
  return ext;
}

InstallStrategy determine_install_strategy(std::string_view format, InstallPlatform platform) {
  if (platform == InstallPlatform::linux_build) return InstallStrategy::manual_download_fallback;
  const std::string f = ascii_lower(trim(format));
  if (f == "zip" || f == "dmg") return InstallStrategy::macos_app_bundle_swap;
  return InstallStrategy::manual_download_fallback;
}

// The host is checked relative to the feed's host, so the same package URL can pass for one feed
// and fail for another.
UpdaterResult<url::Url> validate_download_url(std::string_view text, const url::Url& feed_url) {
  auto u = url::parse(trim(text));
  if (!u) return std::unexpected(UpdaterError::invalid_url(std::string(url::message(u.error()))));
  if (url::has_credentials(*u)) {
    return std::unexpected(UpdaterError::invalid_url("URL must not contain embedded credentials"));
  }
  const auto h = canonical_url_host(*u);
  if (!h) return std::unexpected(UpdaterError::invalid_url("missing download host"));
  const auto fh = canonical_url_host(feed_url);
  if (!fh) return std::unexpected(UpdaterError::invalid_url("missing feed host"));
  const bool u_loop = is_loopback_host_str(*h);
  const bool f_loop = is_loopback_host_str(*fh);
  const auto untrusted = [&] { return std::unexpected(UpdaterError::untrusted_host(*h, *fh)); };
  if (u->scheme == "https") {
    // A feed on a non-loopback host may not direct the download to the local machine.
    if (u_loop && !f_loop) return untrusted();
    if (is_allowed_update_host(*h, *fh)) return std::move(*u);
    return untrusted();
  }
  // Plain http passes only between loopback hosts and only when the feed is not https; any other
  // non-https URL ends as insecure_url.
  if (u->scheme == "http" && feed_url.scheme != "https" && u_loop && f_loop) {
    if (is_allowed_update_host(*h, *fh)) return std::move(*u);
    return untrusted();
  }
  return std::unexpected(UpdaterError::insecure_url(std::string(text)));
}

UpdaterResult<Sha256Digest> normalize_and_validate_sha256(std::string_view text) {
  const auto t = trim(text);
  const bool hex = t.size() == 64 && std::all_of(t.begin(), t.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                   });
  if (!hex) {
    return std::unexpected(
        UpdaterError::invalid_sha256("SHA-256 must be exactly 64 hexadecimal characters"));
  }
  Sha256Digest d;
  d.hex = ascii_lower(t);
  // Relies on the lower-casing above: "a7" gives 10 * 16 + 7 = 167.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < 32; ++i) {
    d.bytes[i] = static_cast<std::uint8_t>(nibble(d.hex[2 * i]) * 16 + nibble(d.hex[2 * i + 1]));
  }
  return d;
}

}  // namespace tarnwick::services::updater
