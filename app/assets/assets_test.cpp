/*
 * Checks the embedded table against the source tree, then the lookup, unpacking and policy built
 * on it. The first test reads the source files from disk, found through TW_SOURCE_DIR; the others
 * use only what is linked in.
 */
#include "app/assets/assets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarnwick::app::assets {
namespace {

// Falls back to the working directory when TW_SOURCE_DIR is unset. A file that cannot be opened
// records a failure and yields an empty string, so the caller's comparison still runs.
std::string source_file(const std::string& rel) {
  const char* root = std::getenv("TW_SOURCE_DIR");
  std::ifstream in(std::string(root ? root : ".") + "/" + rel, std::ios::binary);
  EXPECT_TRUE(in) << rel;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Assets, EveryEntryDecompressesToItsSourceWithItsType) {
  const std::pair<const char*, const char*> sources[] = {
      {"/index.html", "app/ui/index.html"},
      {"/styles.css", "app/ui/styles.css"},
      {"/ipc.js", "app/ui/ipc.js"},
      {"/app.js", "app/ui/app.js"},
      {"/layers.js", "app/ui/layers.js"},
      {"/host.js", "app/ui/host.js"},
      {"/connect.js", "app/ui/connect.js"},
      {"/settings.js", "app/ui/settings.js"},
      {"/workbench.js", "app/ui/workbench.js"},
      {"/update.js", "app/ui/update.js"},
      {"/stats.js", "app/ui/stats.js"},
      {"/viewport-input.js", "app/ui/viewport-input.js"},
      {"/viewport.js", "app/ui/viewport.js"},
      {"/typeahead.js", "app/ui/typeahead.js"},
      {"/viewport.css", "app/ui/viewport.css"},
      {"/forwards.js", "app/ui/forwards.js"},
      {"/transfers.js", "app/ui/transfers.js"},
      {"/files.js", "app/ui/files.js"},
      {"/tools.css", "app/ui/tools.css"},
      {"/drawer.js", "app/ui/drawer.js"},
      {"/assets/tarnwick-favicon.svg", "app/ui/assets/tarnwick-favicon.svg"},
      {"/assets/tarnwick-icon.svg", "app/ui/assets/tarnwick-icon.svg"},
      {"/assets/tarnwick-logo.svg", "app/ui/assets/tarnwick-logo.svg"},
      {"/assets/tarnwick-icon-dark.svg", "app/ui/assets/tarnwick-icon-dark.svg"},
      {"/assets/tarnwick-menubar.svg", "app/ui/assets/tarnwick-menubar.svg"},
      {"/assets/tarnwick-wordmark.svg", "app/ui/assets/tarnwick-wordmark.svg"},
      {"/vendor/xterm.js", "node_modules/@xterm/xterm/lib/xterm.js"},
      {"/vendor/xterm.css", "node_modules/@xterm/xterm/css/xterm.css"},
      {"/vendor/addon-fit.js", "node_modules/@xterm/addon-fit/lib/addon-fit.js"},
      {"/vendor/xterm-LICENSE.txt", "node_modules/@xterm/xterm/LICENSE"},
  };
  // Must stop the test on a mismatch, because the loop uses one index for both lists. It also
  // means a newly embedded file needs a row above, at its position in the table.
  ASSERT_EQ(table().size(), std::size(sources));
  for (std::size_t i = 0; i < table().size(); ++i) {
    const Asset& a = table()[i];
    EXPECT_EQ(a.path, sources[i].first);
    const auto bytes = decompress(a);
    // Fatal rather than EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(bytes) << a.path;
    EXPECT_EQ(*bytes, source_file(sources[i].second)) << a.path;
    EXPECT_LT(a.compressed.size(), a.size) << a.path;
    const std::string_view p = a.path;
    const std::string_view want = p.ends_with(".html") ? "text/html; charset=utf-8"
                                  : p.ends_with(".css") ? "text/css; charset=utf-8"
                                  : p.ends_with(".js")  ? "text/javascript; charset=utf-8"
                                  : p.ends_with(".svg") ? "image/svg+xml"
                                                        : "text/plain; charset=utf-8";
    EXPECT_EQ(a.mime, want) << a.path;
  }
}

TEST(Assets, FindMatchesExactPathsOnly) {
  ASSERT_NE(find("/"), nullptr);
  EXPECT_EQ(find("/")->path, "/index.html");
  EXPECT_EQ(find("/?x=1")->path, "/index.html");
  EXPECT_EQ(find("/ipc.js#top")->path, "/ipc.js");
  // Matching is case-sensitive and needs the leading slash. "/vendor/.." and "/vendor/." have no
  // slash after the dots, so they exercise the ends_with checks rather than the searches; the last
  // path is a source location, not an asset path.
  for (const char* bad : {"/IPC.JS", "ipc.js", "/vendor/../ipc.js", "/./ipc.js", "/vendor/..",
                          "/vendor/.", "\\ipc.js", "/ipc.js/", "/node_modules/@xterm/xterm/LICENSE"}) {
    EXPECT_EQ(find(bad), nullptr) << bad;
  }
  // The explicit length 9 covers the 7 characters of "/ipc.js", the NUL and the "x". Built from a
  // plain C string, the view would stop at the NUL and match.
  EXPECT_EQ(find(std::string_view("/ipc.js\0x", 9)), nullptr);
}

TEST(Assets, CorruptOrMislabelledStreamsDecodeToNothing) {
  const Asset& real = *find("/ipc.js");
  // Entries only view their stream, so this copy has to outlive its use through a.
  std::vector<std::uint8_t> broken(real.compressed.begin(), real.compressed.end());
  // XOR with a non-zero value is certain to change the byte.
  broken[broken.size() / 2] ^= 0x5a;
  Asset a = real;
  a.compressed = broken;
  EXPECT_FALSE(decompress(a).has_value());
  a = real;
  a.size = real.size - 1;  // the stream holds more than the table says
  EXPECT_FALSE(decompress(a).has_value());
  // Here the stream itself decodes without error, one byte short of the buffer, and only the size
  // comparison in decompress rejects it.
  a.size = real.size + 1;
  EXPECT_FALSE(decompress(a).has_value());
}

TEST(Assets, PolicyAllowsOnlyThePageAndTheShellsChannel) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
            "script-src 'self'; font-src 'self' data:; connect-src 'self' ipc: "
            "http://ipc.localhost https://ipc.localhost");
  const std::string_view digests[] = {"AAA=", "BBB="};
  // The closing semicolon in the searched text pins the digests as the last sources of script-src.
  EXPECT_NE(content_security_policy(digests).find("script-src 'self' 'sha256-AAA=' 'sha256-BBB=';"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwick::app::assets
