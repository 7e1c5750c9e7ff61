#pragma once
// Build constants of the updater: the maker's download host and domain (trusted for packages,
// redirects and release pages) and the installed bundle's identifier. Nothing else depends on
// their values; tests never contact them.
#include <string_view>

namespace tarnwick::services::updater {

inline constexpr std::string_view kMakerDownloadHost = "downloads.tarnwick.dev";
inline constexpr std::string_view kMakerDomain = "tarnwick.dev";
inline constexpr std::string_view kBundleIdentifier = "dev.tarnwick.Tarnwick";

inline constexpr std::string_view kProductId = "tarnwick";
inline constexpr std::string_view kAppVersion = "0.8.1";
// The system this build runs on, as the user agent and the platform key report it.
inline constexpr std::string_view kOsName = "linux";
inline constexpr std::string_view kArchName = "x86_64";

}  // namespace tarnwick::services::updater
