#pragma once
// Bodies of the updater's fuzz targets, shared by the *_fuzz.cpp programs and the seeded smoke
// runs in the tests: feed documents and URLs come from whoever controls the feed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/updater_manifest.hpp"
#include "services/updater_version.hpp"

namespace tarnwick::services::fuzz {

// Any document is refused or read; what is read writes back to a document that reads the same,
// and evaluates without failing in any way other than an UpdaterError.
inline int update_manifest(const std::uint8_t* data, std::size_t size) {
  using namespace updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = parse_and_validate_manifest(text);
  if (!m) return 0;
  auto again = parse_and_validate_manifest(write_manifest_json(*m));
  if (!again || !(*again == *m)) std::abort();
  const auto feed = protocol::url::parse("https://feed.example.com/tarnwick/latest.json").value();
  for (const char* key : {"linux-amd64", "macos-arm64"}) {
    (void)evaluate_manifest_with_os(*m, feed, "0.8.1", 23, key, "14.6.1");
  }
  return 0;
}

// Every URL rule answers for any text.
inline int update_url_rules(const std::uint8_t* data, std::size_t size) {
  using namespace updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto feed = protocol::url::parse("http://127.0.0.1:8080/feed.json").value();
  if (auto f = validate_feed_url(text)) {
    if (!canonical_url_host(*f)) std::abort();
    (void)format_host_header(*f);
    (void)infer_format_from_url(*f);
  }
  (void)validate_download_url(text, feed);
  (void)validate_release_page_url(text, "https://feed.example.com/x");
  (void)is_loopback_host_str(text);
  (void)safe_https_link(text);
  if (auto rel = protocol::url::parse(text, feed)) (void)protocol::url::serialize(*rel);
  (void)SemVer::parse(text);
  (void)is_version_skipped("0.8.2", 25, text);
  (void)parse_os_version_tuple(text);
  return 0;
}

}  // namespace tarnwick::services::fuzz
