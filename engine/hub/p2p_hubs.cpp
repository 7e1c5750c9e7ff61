/*
 * Turns import links into hub addresses and manages self-hosted hub rows, their access keys and
 * the JSON files that describe the hub in use. Reading a hub starts from its database row, which
 * holds only a reference to the key, and the key itself is then fetched from the vault or from an
 * older key file that is moved into the vault on the way. Saving and selecting change the rows
 * first and write the bootstrap files last, so those files describe a default the database already
 * holds. The functions keep no state of their own: everything lives in the database, vault and
 * data folder passed in, apart from the shared metadata folder, which is found through the
 * environment.
 */
#include "engine/hub/p2p_hubs.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/time.hpp"
#include "crypto/e2ee.hpp"
#include "engine/atomic_file.hpp"
#include "engine/service.hpp"
#include "protocol/json.hpp"
#include "protocol/uri.hpp"
#include "storage/error.hpp"

namespace tarnwick::engine::p2p {

namespace fs = std::filesystem;
using protocol::HubKind;

namespace {

// The JSON body used for every bootstrap file. The key is reduced to `has_access_key`, so readers
// learn that one is needed without seeing it. The defaults matter: in direct-only mode just the
// mode and time are set, and the rest is written as it stands here.
struct BootstrapServerMetadata {
  protocol::HubMode hub_mode = protocol::HubMode::DirectOnly;
  HubKind hub_kind = HubKind::SelfHosted;
  std::string name;
  std::string signal_addr;
  std::string relay_addr;
  std::optional<std::string> wss_url;
  std::string server_pubkey_hex;
  bool has_access_key = false;
  base::UtcTime updated_at;

  friend constexpr auto json_schema(protocol::json::Tag<BootstrapServerMetadata>) {
    using protocol::json::field;
    using protocol::json::Presence;
    using M = BootstrapServerMetadata;
    // Members are written in this order. An unset `wss_url` is left out altogether, while empty
    // strings are still written.
    return protocol::json::record<M>(
        "BootstrapServerMetadata", field("hub_mode", &M::hub_mode), field("hub_kind", &M::hub_kind),
        field("name", &M::name), field("signal_addr", &M::signal_addr),
        field("relay_addr", &M::relay_addr), field("wss_url", &M::wss_url, Presence::omitted),
        field("server_pubkey_hex", &M::server_pubkey_hex),
        field("has_access_key", &M::has_access_key), field("updated_at", &M::updated_at));
  }
};

std::optional<fs::path> env_home() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, since joining onto an empty path would give one relative to the
  // working directory.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

// A reference such as `vault:p2p-ak-<id>` maps to `secrets/vault_p2p-ak-<id>.sec`.
fs::path legacy_key_path(const fs::path& data_dir, std::string_view ref) {
  return data_dir / "secrets" / (safe_secret_filename(ref) + ".sec");
}

// Best effort: a file that is already gone or cannot be removed is not reported.
void delete_legacy_key(const fs::path& data_dir, std::string_view ref) {
  std::error_code ec;
  fs::remove(legacy_key_path(data_dir, ref), ec);
  // Only an empty folder goes.
  fs::remove(data_dir / "secrets", ec);
}

// Drops the key in both places it may be stored. A vault failure is ignored, so the caller carries
// on with its row change.
void forget_key(const HubStore& store, std::string_view ref) {
  (void)store.vault->delete_secret(ref);
  if (!store.skip_legacy_and_shared) delete_legacy_key(store.data_dir, ref);
}

// Erasing keeps the remaining rows in list order, which `pick_default` relies on when no row is
// marked.
std::vector<storage::RelayNodeRecord> self_hosted(std::vector<storage::RelayNodeRecord> rows) {
  std::erase_if(rows, [](const auto& r) { return r.hub_kind != HubKind::SelfHosted; });
  return rows;
}

// The default among self-hosted rows already in list order: the first marked, else the first.
const storage::RelayNodeRecord* pick_default(const std::vector<storage::RelayNodeRecord>& rows) {
  for (const auto& r : rows) {
    if (r.is_default) return &r;
  }
  // The pointer refers into `rows`, so callers keep the vector alive while they use it. Null means
  // there is no row at all.
  return rows.empty() ? nullptr : &rows.front();
}

// Looks only at the direct entries of `dir`. A folder that cannot be opened leaves the loop with
// nothing to do.
void remove_prefixed(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      // A separate error code, because a failed removal stored in `ec` would end the loop before
      // the other matches.
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Removes the file together with its temporary names, both the plain `.tmp` and those with a
// further suffix.
void remove_p2p_file(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / kP2pBootstrapFile, ec);
  fs::remove(dir / (std::string(kP2pBootstrapFile) + ".tmp"), ec);
  remove_prefixed(dir, std::string(kP2pBootstrapFile) + ".tmp.");
}

}  // namespace

std::string format_host_port(std::string_view host, std::uint16_t port) {
  // A colon inside the host means an IPv6 address, which needs brackets to keep its last group
  // apart from the port: `2001:db8::1` and 1 give `[2001:db8::1]:1`. A host already in brackets is
  // not wrapped twice.
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

// A link that does not parse returns the parser's own error. One that parses as another kind, such
// as a direct link, gets the message below that names the accepted forms.
DaemonResult<HubImportFields> parse_hub_import_uri(std::string_view link) {
  TW_TRY_ASSIGN(auto parsed, protocol::TarnwickUri::parse(link));
  HubImportFields f;
  f.name = protocol::uri::extract_import_uri_label(link);
  const auto* import = std::get_if<protocol::TarnwickUri::ServerImport>(&parsed.value);
  if (import == nullptr) {
    return std::unexpected(DaemonError::ipc(
        "请输入正确的 Grellin 节点导入链接（以 grellin://node/import? 或 tarnwick://server/import? "
        "开头）"));
  }
  // The port is optional in the link. Formatting the parsed parts again means the stored address
  // has its port spelled out.
  TW_TRY_ASSIGN(auto signal, protocol::uri::parse_host_port(import->host, kDefaultSignalPort));
  f.signal_addr = format_host_port(signal.host, signal.port);
  if (import->relay_addr) {
    TW_TRY_ASSIGN(auto relay,
                  protocol::uri::parse_host_port(*import->relay_addr, kDefaultRelayPort));
    f.relay_addr = format_host_port(relay.host, relay.port);
  } else {
    // Without a relay the signal host is reused, but not its port: host `h:9000` gives signal
    // `h:9000` and relay `h:28417`.
    f.relay_addr = format_host_port(signal.host, kDefaultRelayPort);
  }
  f.server_pubkey_hex = import->server_pubkey;
  f.wss_url = import->wss_url;
  f.access_key = import->access_key;
  return f;
}

bool is_loopback_addr_spec(std::string_view addr) {
  std::string host;
  if (auto hp = protocol::uri::parse_host_port(addr, kDefaultSignalPort)) {
    host = hp->host;
  } else {
    // Text that does not split into host and port is still tried as a bare host.
    host = std::string(protocol::trim_unicode_whitespace(addr));
  }
  std::string_view h = protocol::trim_unicode_whitespace(host);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  // Only the comparison with `localhost` needs lower case; the address is parsed from the
  // unchanged text.
  std::string lower(h);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "localhost") return true;
  const auto ip = protocol::IpAddr::parse(h);
  if (!ip) return false;
  if (ip->is_v4()) return ip->bytes[0] == 127;
  const std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == loopback;
}

std::string safe_secret_filename(std::string_view ref) {
  std::string out(ref);
  for (char& c : out) {
    // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. In references from
    // `access_key_ref_for` only the colon changes, which keeps the file names of different ids
    // distinct.
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

// The reference depends on the id alone, so saving a hub again overwrites its own vault entry.
std::string access_key_ref_for(const base::Uuid& id) { return "vault:p2p-ak-" + id.to_string(); }

// Builds the hub from its row and looks up the key. The vault comes first, then the key file
// unless the flag forbids it. Finding no key is not an error: `access_key` just stays unset.
DaemonResult<ActiveP2pServer> load_relay_node_as_active(const storage::RelayNodeRecord& record,
                                                        storage::SecretVault& vault,
                                                        const fs::path& data_dir,
                                                        bool skip_legacy_and_shared) {
  std::optional<std::string> access_key;
  if (record.access_key_ref) {
    const std::string& ref = *record.access_key_ref;
    // A vault failure ends the load, whereas an absent secret goes on to the key file.
    TW_TRY_ASSIGN(auto stored, vault.load_utf8(ref));
    if (stored) {
      const auto trimmed = protocol::trim_unicode_whitespace(stored->str());
      // A blank secret counts as absent, so it does not hide a usable key file.
      if (!trimmed.empty()) {
        access_key = std::string(trimmed);
        // The vault's copy wins, so a leftover plain file for the same reference is dropped.
        if (!skip_legacy_and_shared) delete_legacy_key(data_dir, ref);
      }
    }
    if (!access_key && !skip_legacy_and_shared) {
      const fs::path legacy = legacy_key_path(data_dir, ref);
      std::error_code ec;
      if (fs::exists(legacy, ec)) {
        std::ifstream in(legacy, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // A file that exists but cannot be opened is an error, so that it is not mistaken for a
        // hub without a key.
        if (!in && !in.eof()) {
          return std::unexpected(
              DaemonError::io(std::make_error_code(std::errc::io_error), legacy.string()));
        }
        const std::string content = text.str();
        const auto trimmed = protocol::trim_unicode_whitespace(content);
        if (!trimmed.empty()) {
          // The file is deleted only once the vault holds the key. If storing fails, the function
          // returns here and the file is still there for the next load.
          TW_TRY(vault.store_utf8(ref, trimmed));
          delete_legacy_key(data_dir, ref);
          access_key = std::string(trimmed);
        }
      }
    }
  }
  ActiveP2pServer s;
  s.id = record.id;
  s.name = record.name;
  s.signal_addr = record.signal_addr;
  s.relay_addr = record.relay_addr;
  s.server_pubkey_hex = record.server_pubkey;
  s.wss_url = record.wss_url;
  s.region = record.region;
  s.hub_kind = record.hub_kind;
  s.access_key = std::move(access_key);
  return s;
}

DaemonResult<std::optional<ActiveP2pServer>> load_p2p_server_by_id(const HubStore& store,
                                                                   const base::Uuid& id) {
  TW_TRY_ASSIGN(auto row, store.db->get_relay_node(id));
  // An unknown id and a built-in row give the same empty result, not an error.
  if (!row || row->hub_kind == HubKind::BuiltIn) return std::optional<ActiveP2pServer>();
  TW_TRY_ASSIGN(auto hub, load_relay_node_as_active(*row, *store.vault, store.data_dir,
                                                    store.skip_legacy_and_shared));
  return std::optional<ActiveP2pServer>(std::move(hub));
}

// When no row is marked, the first self-hosted one is returned but not marked, so this leaves the
// rows as they are. `delete_p2p_server_by_id` does store its choice.
DaemonResult<std::optional<ActiveP2pServer>> load_default_p2p_server(const HubStore& store) {
  TW_TRY_ASSIGN(auto all, store.db->list_relay_nodes());
  const auto rows = self_hosted(std::move(all));
  const auto* chosen = pick_default(rows);
  if (chosen == nullptr) return std::optional<ActiveP2pServer>();
  TW_TRY_ASSIGN(auto hub, load_relay_node_as_active(*chosen, *store.vault, store.data_dir,
                                                    store.skip_legacy_and_shared));
  return std::optional<ActiveP2pServer>(std::move(hub));
}

// Runs in three steps: settle the key in the vault, write all changed rows together, then write
// the metadata files. An error in one step stops those after it.
DaemonResult<void> save_default_p2p_server(const HubStore& store, const ActiveP2pServer& hub) {
  TW_TRY_ASSIGN(auto rows, store.db->list_relay_nodes());
  const auto now = base::utc_now();
  std::optional<std::string> old_ref;
  std::vector<storage::RelayNodeRecord> changes;
  // The list is not filtered by kind here, so a marked row of any kind loses its mark. The hub's
  // own row is skipped because it is rebuilt in full below.
  for (auto& r : rows) {
    if (r.id == hub.id) {
      old_ref = r.access_key_ref;
    } else if (r.is_default) {
      r.is_default = false;
      r.updated_at = now;
      changes.push_back(r);
    }
  }
  const std::string new_ref = access_key_ref_for(hub.id);
  std::optional<std::string> row_ref;
  // A hub without a key means that none should be kept, so the key under the row's present
  // reference and the one under the derived reference both go.
  if (!hub.access_key) {
    if (old_ref) forget_key(store, *old_ref);
    // Also true when the row had no reference, since an empty optional differs from any string.
    if (old_ref != new_ref) forget_key(store, new_ref);
  } else {
    TW_TRY(store.vault->store_utf8(new_ref, *hub.access_key));
    if (!store.skip_legacy_and_shared) delete_legacy_key(store.data_dir, new_ref);
    // The row may have used a differently named reference. Its secret would be left behind once
    // the row points to `new_ref`.
    if (old_ref && *old_ref != new_ref) forget_key(store, *old_ref);
    row_ref = new_ref;
  }
  storage::RelayNodeRecord row;
  row.id = hub.id;
  row.name = hub.name;
  row.signal_addr = hub.signal_addr;
  row.relay_addr = hub.relay_addr;
  row.server_pubkey = hub.server_pubkey_hex;
  row.access_key_ref = row_ref;
  row.is_default = true;
  row.updated_at = now;
  // Rows saved here are self-hosted whatever `hub.hub_kind` says, which is what lets
  // `load_default_p2p_server` find them.
  row.hub_kind = HubKind::SelfHosted;
  row.wss_url = hub.wss_url;
  row.region = hub.region;
  changes.push_back(std::move(row));
  // One transaction: a failure half-way must not leave the hubs without a default.
  TW_TRY(store.db->upsert_relay_nodes(changes));
  return write_hub_bootstrap_metadata(store.data_dir, protocol::HubMode::SelfHosted, hub,
                                      store.skip_legacy_and_shared);
}

DaemonResult<ActiveP2pServer> select_default_p2p_server(const HubStore& store,
                                                        const base::Uuid& id) {
  TW_TRY_ASSIGN(auto all, store.db->list_relay_nodes());
  auto rows = self_hosted(std::move(all));
  // The iterator stays valid because the loop below edits rows in place. By the time `target` is
  // loaded it carries its new mark.
  const auto target =
      std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
  if (target == rows.end()) {
    return std::unexpected(
        DaemonError::not_found(fmt::format("未找到指定的自建 Grellin 节点 ({})", id.to_string())));
  }
  const auto now = base::utc_now();
  std::vector<storage::RelayNodeRecord> changes;
  for (auto& r : rows) {
    const bool want = r.id == id;
    // Only rows whose mark changes are written. With B marked and C chosen, B and C are updated
    // and A keeps its timestamp; choosing B again writes no row.
    if (r.is_default != want) {
      r.is_default = want;
      r.updated_at = now;
      changes.push_back(r);
    }
  }
  if (!changes.empty()) TW_TRY(store.db->upsert_relay_nodes(changes));
  // Loaded before the metadata is written, because `has_access_key` depends on whether a key was
  // really found.
  TW_TRY_ASSIGN(auto hub, load_relay_node_as_active(*target, *store.vault, store.data_dir,
                                                    store.skip_legacy_and_shared));
  TW_TRY(write_hub_bootstrap_metadata(store.data_dir, protocol::HubMode::SelfHosted, hub,
                                      store.skip_legacy_and_shared));
  return hub;
}

// An unknown id is not an error: nothing is deleted and the current default is returned. The
// bootstrap files are not written here.
DaemonResult<std::optional<ActiveP2pServer>> delete_p2p_server_by_id(const HubStore& store,
                                                                     const base::Uuid& id) {
  TW_TRY_ASSIGN(auto row, store.db->get_relay_node(id));
  if (row) {
    if (row->access_key_ref) forget_key(store, *row->access_key_ref);
    TW_TRY(store.db->delete_relay_node(id));
  }
  TW_TRY_ASSIGN(auto all, store.db->list_relay_nodes());
  const auto rows = self_hosted(std::move(all));
  const auto* chosen = pick_default(rows);
  if (chosen == nullptr) return std::optional<ActiveP2pServer>();
  storage::RelayNodeRecord next = *chosen;
  // If the deleted row was not the default, the marked one is picked again and needs no write.
  if (!next.is_default) {
    next.is_default = true;
    next.updated_at = base::utc_now();
    TW_TRY(store.db->upsert_relay_node(next));
  }
  TW_TRY_ASSIGN(auto hub, load_relay_node_as_active(next, *store.vault, store.data_dir,
                                                    store.skip_legacy_and_shared));
  return std::optional<ActiveP2pServer>(std::move(hub));
}

DaemonResult<void> clear_default_p2p_server(const HubStore& store) {
  TW_TRY_ASSIGN(auto all, store.db->list_relay_nodes());
  for (const auto& r : self_hosted(std::move(all))) {
    if (r.access_key_ref) forget_key(store, *r.access_key_ref);
    TW_TRY(store.db->delete_relay_node(r.id));
  }
  // Must come before the write below, which puts a fresh direct-only file under one of the names
  // removed here.
  remove_p2p_bootstrap_metadata(store.data_dir);
  return write_hub_bootstrap_metadata(store.data_dir, protocol::HubMode::DirectOnly, std::nullopt,
                                      store.skip_legacy_and_shared);
}

// Writes the main file first, then the self-hosted hub file, then the shared copy. Failure of
// either of the first two is returned; the shared copy is best effort.
DaemonResult<void> write_hub_bootstrap_metadata(const fs::path& data_dir, protocol::HubMode mode,
                                                const std::optional<ActiveP2pServer>& hub,
                                                bool skip_legacy_and_shared) {
  // In direct-only mode a hub passed in is ignored, and in other modes an absent hub leaves the
  // descriptive fields at their defaults.
  const bool described = mode != protocol::HubMode::DirectOnly && hub.has_value();
  BootstrapServerMetadata m;
  m.hub_mode = mode;
  if (described) {
    m.hub_kind = hub->hub_kind;
    m.name = hub->name;
    m.signal_addr = hub->signal_addr;
    m.relay_addr = hub->relay_addr;
    m.wss_url = hub->wss_url;
    m.server_pubkey_hex = hub->server_pubkey_hex;
    m.has_access_key = hub->access_key.has_value();
  }
  m.updated_at = base::utc_now();
  protocol::json::WriteOptions pretty;
  pretty.pretty = true;
  const std::string text = protocol::json::write(m, pretty);

  if (auto ec = write_private_file_atomically(data_dir, kBootstrapFile, text)) {
    return std::unexpected(DaemonError::io(ec, (data_dir / kBootstrapFile).string()));
  }
  if (described) {
    if (auto ec = write_private_file_atomically(data_dir, kP2pBootstrapFile, text)) {
      return std::unexpected(DaemonError::io(ec, (data_dir / kP2pBootstrapFile).string()));
    }
  } else {
    // The second file exists only while there is a hub to describe, so a stale one must not
    // outlive it.
    remove_p2p_file(data_dir);
  }
  if (!skip_legacy_and_shared) {
    if (const auto shared = shared_grellin_bootstrap_dir()) {
      // Runs before the new copy is written, so the old location is cleared even when the content
      // is about to be replaced.
      migrate_legacy_shared_bootstrap(*shared);
      (void)write_private_file_atomically(*shared, kBootstrapFile, text);
    }
  }
  return {};
}

void remove_p2p_bootstrap_metadata(const fs::path& data_dir) {
  remove_p2p_file(data_dir);
  std::error_code ec;
  fs::remove(data_dir / kBootstrapFile, ec);
  remove_prefixed(data_dir, std::string(kBootstrapFile) + ".tmp.");
}

std::optional<fs::path> shared_grellin_bootstrap_dir() {
  const auto data = service::xdg_data_home();
  if (!data) return std::nullopt;
  return *data / kSharedBootstrapIdentifier;
}

std::optional<fs::path> legacy_shared_grellin_bootstrap_dir() {
  const auto home = env_home();
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / kSharedBootstrapIdentifier;
}

void migrate_legacy_shared_bootstrap(const fs::path& shared_dir) {
  const auto old_dir = legacy_shared_grellin_bootstrap_dir();
  // With equal folders the old file is also the new one, and the removal further down would delete
  // the only copy.
  if (!old_dir || *old_dir == shared_dir) return;
  const fs::path old_file = *old_dir / kBootstrapFile;
  std::error_code ec;
  // `symlink_status` does not follow links, so a symbolic link at the old place is left alone.
  if (!fs::is_regular_file(fs::symlink_status(old_file, ec))) return;
  // Read once and written privately at the new place (the old folder may be on another file
  // system), then the old copy goes, with the folders that held only it.
  std::ifstream in(old_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.bad() && !fs::exists(shared_dir / kBootstrapFile, ec)) {
    // A failed write returns before the old copy is removed, so a later call can try again.
    if (write_private_file_atomically(shared_dir, kBootstrapFile, text.str())) return;
  }
  fs::remove(old_file, ec);
  // Climbs from the old folder through `Application Support` and `Library`, stopping before the
  // home folder or at the first folder that is not empty. `env_home` has a value here, since
  // `old_dir` was built from it.
  for (fs::path dir = *old_dir; dir != *env_home() && dir.has_relative_path();
       dir = dir.parent_path()) {
    if (!fs::is_empty(dir, ec) || ec || !fs::remove(dir, ec)) break;
  }
}

// The text that gets authenticated: `tw-claim-1`, `tag` and -5 give `tw-claim-1:tag:-5`. A
// verifier has to build the same bytes, so order and separators are fixed.
std::string slot_access_key_context(std::string_view label, std::string_view lookup,
                                    std::int64_t unix_time) {
  return fmt::format("{}:{}:{}", label, lookup, unix_time);
}

std::optional<std::string> compute_slot_hmac(const std::optional<std::string>& access_key,
                                             std::string_view label, std::string_view lookup,
                                             std::int64_t unix_time) {
  // A hub without an access key has nothing to prove, so no proof is produced.
  if (!access_key) return std::nullopt;
  const std::string context = slot_access_key_context(label, lookup, unix_time);
  return crypto::e2ee::compute_access_key_hmac(*access_key, base::as_bytes(context));
}

}  // namespace tarnwick::engine::p2p
