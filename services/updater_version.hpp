#pragma once
// Versions of the running program and of offered releases, the platform key, the OS version,
// where the update feed lives, and the URL rules every later updater step applies.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/command.hpp"
#include "base/text.hpp"
#include "protocol/url.hpp"
#include "services/updater_types.hpp"

namespace tarnwick::services::updater {

namespace url = protocol::url;

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::optional<std::string> pre;  // pre-release identifiers as written; build metadata dropped

  // InvalidVersion carries `text` exactly as given.
  static UpdaterResult<SemVer> parse(std::string_view text);
  bool operator==(const SemVer&) const = default;
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
};

// The offered release relative to the current one (current parsed first).
UpdaterResult<std::strong_ordering> compare_version_and_build(
    std::string_view current_version, std::uint64_t current_build, std::string_view offered_version,
    std::optional<std::uint64_t> offered_build);
bool is_version_skipped(std::string_view offered_version,
                        std::optional<std::uint64_t> offered_build, std::string_view skipped);

// The baseline document built into the program, and the build it names (parsed once).
extern const std::string_view kVersionBaselineJson;
std::uint64_t current_build();

std::string platform_key_for(std::string_view os, std::string_view arch);
std::string current_platform_key();

inline const std::filesystem::path kDefaultOsVersionTool = "/usr/bin/sw_vers";
// Runs `tool -productVersion`; absent when it cannot run, fails or prints no OS version.
std::optional<std::string> os_version_from_tool(base::CommandRunner& runner,
                                                const std::filesystem::path& tool);
// The same with the default tool, computed once per process.
std::optional<std::string> current_os_version();

struct OsVersionTuple {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const OsVersionTuple&, const OsVersionTuple&) = default;
};
std::optional<OsVersionTuple> parse_os_version_tuple(std::string_view text);

// Explicit URL, else TARNWICK_UPDATE_URL, else the built-in feed. Not validated here.
std::string resolve_feed_url(std::optional<std::string_view> explicit_url);
UpdaterResult<url::Url> validate_feed_url(std::string_view text);

std::optional<std::string> canonical_url_host(const url::Url& u);
bool is_loopback_host_str(std::string_view host);
bool is_loopback_url(const url::Url& u);
UpdaterResult<std::string> format_host_header(const url::Url& u);
bool is_allowed_update_host(std::string_view host, std::string_view feed_host);
UpdaterResult<std::string> validate_release_page_url(std::optional<std::string_view> page_url,
                                                     std::optional<std::string_view> feed_url);

// Small text helpers shared by the updater's modules.
std::string_view trim(std::string_view s);
using base::ascii_lower;
bool iequals(std::string_view a, std::string_view b);

}  // namespace tarnwick::services::updater
