/*
 * Defines the data that flows through an update check and the functions that move it along: feed
 * bytes become an UpdateManifest, and that plus facts about the installation becomes an
 * UpdateEvaluation. Each of the JSON types carries its own json_schema record, so a new member
 * needs a field there to take part in reading or writing. Evaluation does not repeat the schema
 * and product checks, so manifests should come from the parsing function.
 */
#pragma once
// The update manifest (the feed document), its validation, and its evaluation for the running
// program; plus the package-URL and digest rules the evaluation shares with the download.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/url.hpp"
#include "services/updater_types.hpp"

namespace tarnwick::services::updater {

// 512 * 1024 bytes, inclusive.
inline constexpr std::uint64_t kMaxManifestBytes = 524'288;
// 250 * 1024 * 1024 bytes, inclusive; evaluation holds the size declared in the feed against it.
inline constexpr std::uint64_t kMaxPackageBytes = 262'144'000;

struct ReleaseNotes {
  std::string zh;
  std::string en;
  bool operator==(const ReleaseNotes&) const = default;
  friend constexpr auto json_schema(json::Tag<ReleaseNotes>) {
    using json::field;
    using json::Presence;
    return json::record<ReleaseNotes>("ReleaseNotes",
                                      field("zh", &ReleaseNotes::zh, Presence::defaulted),
                                      field("en", &ReleaseNotes::en, Presence::defaulted));
  }
};

// One platform's package. Parsing accepts an entry without url or sha256; evaluation demands them
// only once status is "available", so a package can be announced before it exists.
struct PlatformAsset {
  // Compared after trimming and lower-casing; only "available" can lead to an offer.
  std::string status;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  // In bytes; when absent, evaluation skips the size limit.
  std::optional<std::uint64_t> size;
  std::optional<std::string> format;
  std::optional<std::string> min_os;
  std::optional<std::string> min_os_version;  // read-only alias of min_os; merged after reading
  std::optional<std::string> filename;
  // Used only while the package is not available, as the text for both languages.
  std::optional<std::string> message;
  bool operator==(const PlatformAsset&) const = default;
  friend constexpr auto json_schema(json::Tag<PlatformAsset>) {
    using A = PlatformAsset;
    using json::field;
    using json::Presence;
    return json::record<A>(
        "PlatformAsset", field("status", &A::status, Presence::defaulted), field("url", &A::url),
        field("sha256", &A::sha256), field("size", &A::size), field("format", &A::format),
        field("min_os", &A::min_os),
        field("min_os_version", &A::min_os_version, Presence::omitted),
        field("filename", &A::filename), field("message", &A::message));
  }
};

struct UpdateManifest {
  // The default 0 fails the check for 1, so a default-constructed manifest does not count as
  // valid.
  std::uint32_t schema_version = 0;
  std::string product;
  std::string display_name;
  std::string channel;
  std::string version;
  std::optional<std::uint64_t> build;
  std::optional<std::string> published_at;
  ReleaseNotes release_notes;
  // Not checked while parsing; evaluation drops this link and the next one if they are unusable,
  // without failing.
  std::optional<std::string> homepage_url;
  std::optional<std::string> download_page_url;
  // Reaches the evaluation only when a newer version is offered or coming soon, not when the OS is
  // too old for it.
  bool mandatory = false;
  // Keyed by platform, such as "linux-x64"; lookup also accepts the "linux-amd64" spelling for the
  // same entry.
  std::map<std::string, PlatformAsset> platforms;
  bool operator==(const UpdateManifest&) const = default;
  friend constexpr auto json_schema(json::Tag<UpdateManifest>) {
    using M = UpdateManifest;
    using json::field;
    using json::Presence;
    return json::record<M>(
        "UpdateManifest", field("schema_version", &M::schema_version),
        field("product", &M::product),
        field("display_name", &M::display_name, Presence::defaulted),
        field("channel", &M::channel, Presence::defaulted), field("version", &M::version),
        field("build", &M::build), field("published_at", &M::published_at),
        field("release_notes", &M::release_notes, Presence::defaulted),
        field("homepage_url", &M::homepage_url),
        field("download_page_url", &M::download_page_url),
        field("mandatory", &M::mandatory, Presence::defaulted),
        field("platforms", &M::platforms, Presence::defaulted));
  }
};

// The outcome of one check. state decides which optional members are filled: download_url and
// sha256 are set only with update_available, while the version, feed and message members are set
// on every successful evaluation.
struct UpdateEvaluation {
  UpdateStateKind state = UpdateStateKind::up_to_date;
  std::string current_version;
  std::uint64_t current_build = 0;
  std::string platform;
  std::string feed_url;
  std::string checked_at;
  std::optional<std::string> current_os_version;
  // Evaluation leaves this false.
  bool not_modified = false;
  std::string latest_version;
  std::optional<std::uint64_t> latest_build;
  std::optional<std::string> published_at;
  ReleaseNotes release_notes;
  bool mandatory = false;
  std::optional<std::string> download_url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  // Lower-cased or inferred from the URL for an available update, but copied as the feed wrote it
  // for one that is coming soon.
  std::optional<std::string> format;
  std::optional<std::string> min_os;
  std::optional<std::string> homepage_url;
  std::optional<std::string> download_page_url;
  // Copied unchanged from the feed when up to date and normalised otherwise; "unsupported_os" is
  // produced by the evaluation itself. Empty when an up-to-date platform has no entry.
  std::optional<std::string> platform_status;
  std::string message_zh;
  std::string message_en;
  bool operator==(const UpdateEvaluation&) const = default;
  friend constexpr auto json_schema(json::Tag<UpdateEvaluation>) {
    using E = UpdateEvaluation;
    using json::field;
    return json::record<E>(
        "UpdateEvaluation", field("state", &E::state),
        field("current_version", &E::current_version), field("current_build", &E::current_build),
        field("platform", &E::platform), field("feed_url", &E::feed_url),
        field("checked_at", &E::checked_at), field("current_os_version", &E::current_os_version),
        field("not_modified", &E::not_modified), field("latest_version", &E::latest_version),
        field("latest_build", &E::latest_build), field("published_at", &E::published_at),
        field("release_notes", &E::release_notes), field("mandatory", &E::mandatory),
        field("download_url", &E::download_url), field("sha256", &E::sha256),
        field("size", &E::size), field("format", &E::format), field("min_os", &E::min_os),
        field("homepage_url", &E::homepage_url),
        field("download_page_url", &E::download_page_url),
        field("platform_status", &E::platform_status), field("message_zh", &E::message_zh),
        field("message_en", &E::message_en));
  }
};

UpdaterResult<UpdateManifest> parse_and_validate_manifest(std::string_view bytes);
// Compact JSON, members in declaration order, absent members as null.
std::string write_manifest_json(const UpdateManifest& manifest);

// Without current_os_version the minimum-OS check is skipped. An error means the versions could
// not be compared or an available entry is unusable; a platform missing from the manifest is a
// normal result.
UpdaterResult<UpdateEvaluation> evaluate_manifest_with_os(
    const UpdateManifest& manifest, const protocol::url::Url& feed_url,
    std::string_view current_version, std::uint64_t current_build, std::string_view platform_key,
    std::optional<std::string_view> current_os_version);

// The https link kept as serialised, or nothing (blank, unparsable, not https, no host,
// credentials).
std::optional<std::string> safe_https_link(std::optional<std::string_view> link);

// Looks only at the last path segment, lower-cased: "/dl/App.DMG" gives "dmg". A trailing slash,
// no dot, or an extension longer than 10 characters gives nothing.
std::optional<std::string> infer_format_from_url(const protocol::url::Url& u);

enum class InstallPlatform : std::uint8_t { macos, linux_build };
// This build installs the Linux way: every format goes the manual route.
inline constexpr InstallPlatform kInstallPlatform = InstallPlatform::linux_build;
// The format matters only for macos, where "zip" and "dmg" select the bundle swap and anything
// else falls back to manual download.
InstallStrategy determine_install_strategy(std::string_view format,
                                           InstallPlatform platform = kInstallPlatform);

UpdaterResult<protocol::url::Url> validate_download_url(std::string_view text,
                                                        const protocol::url::Url& feed_url);

// Two forms of one digest, kept in step by normalize_and_validate_sha256; bytes[i] comes from hex
// characters 2i and 2i + 1. A default-constructed value has zero bytes but an empty hex.
struct Sha256Digest {
  std::array<std::uint8_t, 32> bytes{};
  std::string hex;  // lower case
};
// Accepts either letter case and surrounding blanks, but exactly 64 hexadecimal characters between
// them.
UpdaterResult<Sha256Digest> normalize_and_validate_sha256(std::string_view text);

}  // namespace tarnwick::services::updater
