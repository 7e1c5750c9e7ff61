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
// The system this build is compiled for, as the user agent and the platform key report it: an
// ARM build must ask the feed for its own package.
#if defined(__APPLE__)
inline constexpr std::string_view kOsName = "macos";
#elif defined(_WIN32)
inline constexpr std::string_view kOsName = "windows";
#else
inline constexpr std::string_view kOsName = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArchName = "aarch64";
#elif defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArchName = "x86_64";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kArchName = "riscv64";
#elif defined(__arm__)
inline constexpr std::string_view kArchName = "arm";
#elif defined(__i386__)
inline constexpr std::string_view kArchName = "x86";
#else
inline constexpr std::string_view kArchName = "unknown";
#endif

}  // namespace tarnwick::services::updater
