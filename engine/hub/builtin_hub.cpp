/*
 * Turns a data folder into the record of the hub to use. Resolution starts from the default
 * preset, reads the rollback floor from two small files, and checks the cached manifest against
 * the root key, that floor and the given time. A manifest that passes raises the stored floor, and
 * a node picked from it can then replace the preset. Nothing is kept in memory between calls: the
 * folder holds all the state, so each call reads the files afresh.
 */
#include "engine/hub/builtin_hub.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/time.hpp"
#include "crypto/manifest.hpp"
#include "engine/atomic_file.hpp"
#include "protocol/json.hpp"

namespace tarnwick::engine {

namespace fs = std::filesystem;

std::string ActiveP2pServer::blind_slot_realm() const {
  if (realm_id) {
    const auto trimmed = protocol::trim_unicode_whitespace(*realm_id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return server_pubkey_hex;
}

namespace builtin_hub {
namespace {

// Files in a data folder are small; anything bigger than this is not ours and reads as junk.
constexpr std::uintmax_t kMaxManifestBytes = 1 << 20;
// The largest 64-bit number has 20 digits, so this leaves ample room for a sign and whitespace.
constexpr std::uintmax_t kMaxSeqFileBytes = 4096;

std::optional<std::string> read_small_file(const fs::path& path, std::uintmax_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // The size is checked before the buffer is allocated, so an oversized file costs no memory. A
  // missing file sets `ec` and ends here too.
  if (ec || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (!in && !in.eof()) return std::nullopt;
  // If the file shrank after its size was taken, the read stops early at end of file; cutting to
  // the bytes really read keeps the zero filler out of the text.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Unsigned decimal with one optional leading '+'; anything else, or nothing, is 0.
std::uint64_t read_seq_file(const fs::path& path) {
  const auto text = read_small_file(path, kMaxSeqFileBytes);
  if (!text) return 0;
  std::string_view t = protocol::trim_unicode_whitespace(*text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t value = 0;
  // from_chars reports overflow as an error but stops quietly at the first non-digit, so `end`
  // must be checked as well: "7x" parses as 7 with one character left over and is refused.
  const auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (err != std::errc{} || end != t.data() + t.size()) return 0;
  return value;
}

// Folds the legacy floor into the new file: with a legacy 9, a manifest of sequence 12 stores 12,
// and one of 8 would store 9. A stored value is not lowered.
void raise_floor(const fs::path& dir, std::uint64_t seq) {
  const std::uint64_t stored = read_seq_file(manifest_seq_state_path(dir));
  const std::uint64_t legacy = read_seq_file(dir / kLegacySeqStateName);
  const std::uint64_t target = std::max(seq, legacy);
  std::error_code ec;
  // A missing file also reads as 0, so the comparison alone cannot tell it from a stored 0. When
  // the floor already suffices nothing is written, which keeps repeated resolutions free of disk
  // writes.
  if (stored >= target && fs::exists(manifest_seq_state_path(dir), ec)) return;
  (void)write_private_file_atomically(dir, kSeqStateName, std::to_string(target) + "\n");
}

}  // namespace

base::Uuid builtin_hub_id() {
  std::array<std::uint8_t, 16> bytes{'G', 'R', 'E', 'L', 'L', 'I', 'N', 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return base::Uuid{bytes};
}

fs::path cached_manifest_path(const fs::path& dir) { return dir / kCachedManifestName; }
fs::path manifest_seq_state_path(const fs::path& dir) { return dir / kSeqStateName; }

std::uint64_t load_highest_seen_manifest_seq(const fs::path& dir) {
  const std::uint64_t a = read_seq_file(manifest_seq_state_path(dir));
  const std::uint64_t b = read_seq_file(dir / kLegacySeqStateName);
  // Files holding 5 and 9 give 9; with both missing or unreadable the result is 1.
  return std::max<std::uint64_t>({a, b, 1});
}

std::optional<protocol::HubBootstrapManifest> load_verified_cached_manifest_at(
    const fs::path& dir, std::string_view root_key_hex, std::uint64_t min_seq,
    std::int64_t now_unix) {
  const std::uint64_t floor = load_highest_seen_manifest_seq(dir);
  const auto text = read_small_file(cached_manifest_path(dir), kMaxManifestBytes);
  if (!text) return std::nullopt;
  // Only the object form of the envelope is a manifest file.
  const auto first = text->find_first_not_of(" \t\r\n");
  // An empty or all-whitespace file gives npos, which has to be caught before the text is indexed.
  if (first == std::string::npos || (*text)[first] != '{') return std::nullopt;
  const auto envelope = protocol::json::read<protocol::SignedHubManifest>(*text);
  if (!envelope) return std::nullopt;
  // The caller can tighten the floor but not loosen it: `min_seq` 3 with a stored 9 still demands
  // 9.
  auto manifest = crypto::manifest::verify_signed_hub_manifest(*envelope, root_key_hex,
                                                               std::max(min_seq, floor), now_unix);
  if (!manifest) return std::nullopt;
  // This must come after verification. Otherwise a forged file with a huge sequence could push the
  // floor up and shut out every genuine manifest.
  raise_floor(dir, manifest->seq);
  return std::move(*manifest);
}

protocol::BuiltinHubPreset resolve_builtin_hub_preset_with_root(
    const fs::path& dir, const std::optional<std::string>& preferred_region,
    std::string_view root_key_hex, std::int64_t now_unix) {
  protocol::BuiltinHubPreset preset = protocol::hub::default_builtin_hub_preset();
  // A local override wins outright, before a file is read or the floor is touched.
  if (preset.region == "local-override") return preset;
  const std::uint64_t floor = load_highest_seen_manifest_seq(dir);
  const auto manifest = load_verified_cached_manifest_at(dir, root_key_hex, floor, now_unix);
  if (!manifest) return preset;
  std::optional<std::string_view> region;
  if (preferred_region) region = *preferred_region;
  // When no node is selected the default preset is returned, though the floor has already risen to
  // this manifest's sequence.
  if (auto chosen = protocol::hub::select_builtin_preset_from_manifest(*manifest, region)) {
    return std::move(*chosen);
  }
  return preset;
}

// `access_key` is left unset, so a server made from a preset carries none.
ActiveP2pServer preset_to_active_server(const protocol::BuiltinHubPreset& preset) {
  ActiveP2pServer s;
  s.id = builtin_hub_id();
  s.name = preset.label;
  s.signal_addr = preset.signal_addr;
  s.relay_addr = preset.relay_addr;
  s.server_pubkey_hex = preset.cluster_pubkey_hex;
  s.wss_url = preset.wss_url;
  s.region = preset.region;
  s.realm_id = preset.realm_id;
  s.hub_kind = protocol::HubKind::BuiltIn;
  return s;
}

ActiveP2pServer resolve_builtin_hub_server(const fs::path& dir,
                                           const std::optional<std::string>& preferred_region) {
  return preset_to_active_server(resolve_builtin_hub_preset_with_root(
      dir, preferred_region, crypto::manifest::builtin_manifest_root_pubkey_hex(),
      base::unix_seconds_now()));
}

}  // namespace builtin_hub
}  // namespace tarnwick::engine
