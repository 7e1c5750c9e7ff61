/*
 * Checks hub links, address handling, slot proofs and the life of stored hubs. The plain tests
 * call pure functions, while the fixture tests run the real database code and an in-memory vault
 * inside a temporary folder. They go through the public functions and then look at the rows, the
 * vault and the files on disk, because a returned hub alone would not show what was stored. HOME
 * is pointed into the temporary folder, since saving a hub also writes a shared copy below the
 * home folder.
 */
#include "engine/hub/p2p_hubs.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "crypto/labels.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::engine::p2p {
namespace {

using test_support::read_text;
using test_support::TempDir;

namespace fs = std::filesystem;

// Expected ports come from the defaults 28416 for signal and 28417 for relay wherever a link names
// none.
TEST(HubImport, LinksAndAddresses) {
  EXPECT_EQ(format_host_port("2001:db8::1", 1), "[2001:db8::1]:1");
  EXPECT_EQ(format_host_port("[2001:db8::1]", 1), "[2001:db8::1]:1");
  EXPECT_EQ(format_host_port("hub.example", 28416), "hub.example:28416");

  // With no relay in the link, the signal host is reused with the relay port. The label is
  // percent-decoded and trimmed, so `%20Home%20` becomes `Home`.
  auto f = parse_hub_import_uri(
      "tarnwick://server/import?host=203.0.113.7&key=" + std::string(64, 'c') + "&name=%20Home%20");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->signal_addr, "203.0.113.7:28416");
  EXPECT_EQ(f->relay_addr, "203.0.113.7:28417");
  EXPECT_EQ(f->server_pubkey_hex, std::string(64, 'c'));
  EXPECT_EQ(f->name, "Home");
  EXPECT_FALSE(f->access_key);

  // The IPv6 host has no brackets in the link and gains them in the result. A relay that is given
  // keeps its own host and takes the default relay port.
  f = parse_hub_import_uri("grellin://node/import?host=2001:db8::1&key=" + std::string(64, 'c') +
                           "&relay=relay.example&ak=secret-ak&wss=wss://r.example/ws");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->signal_addr, "[2001:db8::1]:28416");
  EXPECT_EQ(f->relay_addr, "relay.example:28417");
  EXPECT_EQ(f->access_key, "secret-ak");
  EXPECT_EQ(f->wss_url, "wss://r.example/ws");

  // A valid link of another kind must fail with the guidance text, not with a parse error.
  const auto direct = parse_hub_import_uri("tarnwick://direct/192.0.2.1:28418");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(),
            "IPC error: 请输入正确的 Grellin 节点导入链接（以 grellin://node/import? 或 "
            "tarnwick://server/import? 开头）");
  // 99999 is above 65535, the largest port, and must be refused instead of wrapping round.
  const auto bad_port =
      parse_hub_import_uri("tarnwick://server/import?host=h:99999&key=" + std::string(64, 'c'));
  ASSERT_FALSE(bad_port);
  EXPECT_EQ(bad_port.error().kind(), DaemonError::Kind::Protocol);

  for (const char* yes : {"LOCALHOST:9000", "[::1]:28416", "127.10.0.1", " localhost "}) {
    EXPECT_TRUE(is_loopback_addr_spec(yes)) << yes;
  }
  for (const char* no : {"::ffff:127.0.0.1", "hub.example:1", "[[x", "10.0.0.1"}) {
    EXPECT_FALSE(is_loopback_addr_spec(no)) << no;
  }
  // The three closing underscores stand for the slash and the two UTF-8 bytes of the accented
  // letter.
  EXPECT_EQ(safe_secret_filename("vault:p2p-ak-1/é"), "vault_p2p-ak-1___");
}

TEST(HubImport, SlotHmac) {
  EXPECT_EQ(slot_access_key_context("tw-claim-1", "tag", -5), "tw-claim-1:tag:-5");
  EXPECT_FALSE(compute_slot_hmac(std::nullopt, crypto::labels::kSlotHmacClaim, "t", 1));
  const auto mac = compute_slot_hmac(std::string("ak"), crypto::labels::kSlotHmacClaim, "t", 1);
  ASSERT_TRUE(mac);
  // The proof is text of 64 characters.
  EXPECT_EQ(mac->size(), 64u);
  // Key, lookup and time are the same, so only the label makes the difference: a claim proof
  // cannot serve as a revoke proof.
  EXPECT_NE(mac, compute_slot_hmac(std::string("ak"), crypto::labels::kSlotHmacRevoke, "t", 1));
}

// Gives each test its own database, vault and home folder, and restores the environment afterwards
// so that other tests in the process are not affected.
class HubStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before `setenv`, which may invalidate the pointer that `getenv`
    // returned.
    old_home_ =
        std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", (tmp_.path() / "home").c_str(), 1);
    // XDG_DATA_HOME is cleared after being saved, so the shared folder falls back to
    // `.local/share` below the temporary home.
    if (const char* data = std::getenv("XDG_DATA_HOME")) old_data_ = data;
    ::unsetenv("XDG_DATA_HOME");
    store_.db = std::move(*storage::StorageDb::open(tmp_.path() / "data" / "tarnwick.db"));
    store_.vault = std::make_shared<storage::MemoryTestVault>();
    store_.data_dir = tmp_.path() / "data";
  }
  void TearDown() override {
    // No else branch is needed: SetUp left the variable unset, which is already right if it had no
    // value before.
    if (old_data_) ::setenv("XDG_DATA_HOME", old_data_->c_str(), 1);
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // Each call makes a new random id, so two hubs with the same name would still be separate rows.
  ActiveP2pServer hub(const char* name, std::optional<std::string> key) {
    ActiveP2pServer h;
    h.id = base::Uuid::random_v4();
    h.name = name;
    h.signal_addr = std::string(name) + ".example:28416";
    h.relay_addr = std::string(name) + ".example:28417";
    h.server_pubkey_hex = std::string(64, 'd');
    h.access_key = std::move(key);
    h.hub_kind = protocol::HubKind::SelfHosted;
    return h;
  }
  // Returns nothing both for a vault error and for an absent secret.
  std::optional<std::string> vault_text(const base::Uuid& id) {
    auto v = store_.vault->load_utf8(access_key_ref_for(id));
    if (!v || !*v) return std::nullopt;
    return std::string((*v)->str());
  }

  TempDir tmp_;
  HubStore store_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_data_;
};

// Follows one store through save, select, delete and clear. Each step builds on the rows left by
// the one before, so the order matters.
TEST_F(HubStoreTest, Lifecycle) {
  auto a = hub("alpha", "key-a");
  auto b = hub("beta", std::nullopt);
  ASSERT_TRUE(save_default_p2p_server(store_, a));
  ASSERT_TRUE(save_default_p2p_server(store_, b));
  auto def = load_default_p2p_server(store_);
  ASSERT_TRUE(def && *def);
  // The hub saved last takes over as default, while alpha keeps its row and its key.
  EXPECT_EQ((*def)->id, b.id);
  EXPECT_EQ(vault_text(a.id), "key-a");
  const auto row_a = store_.db->get_relay_node(a.id);
  EXPECT_FALSE((*row_a)->is_default);
  EXPECT_EQ((*row_a)->access_key_ref, access_key_ref_for(a.id));  // a reference, never the key

  // A built-in row is never selected, loaded by id or promoted.
  storage::RelayNodeRecord builtin;
  builtin.id = base::Uuid::random_v4();
  builtin.name = "aaa-builtin";
  builtin.hub_kind = protocol::HubKind::BuiltIn;
  ASSERT_TRUE(store_.db->upsert_relay_node(builtin));
  const auto sel = select_default_p2p_server(store_, builtin.id);
  ASSERT_FALSE(sel);
  EXPECT_EQ(sel.error().message(),
            "not found: 未找到指定的自建 Grellin 节点 (" + builtin.id.to_string() + ")");
  EXPECT_FALSE(*load_p2p_server_by_id(store_, builtin.id));

  // Beta was the default, so deleting it must promote alpha, the only self-hosted row left, and
  // load its key from the vault.
  const auto after = delete_p2p_server_by_id(store_, b.id);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->id, a.id);
  EXPECT_EQ((*after)->access_key, "key-a");
  // Read from the database, because the promotion has to be stored and not only returned.
  EXPECT_TRUE((*store_.db->get_relay_node(a.id))->is_default);

  // Saving A again without a key drops the stored key and the reference.
  a.access_key.reset();
  ASSERT_TRUE(save_default_p2p_server(store_, a));
  EXPECT_FALSE(vault_text(a.id));
  EXPECT_FALSE((*store_.db->get_relay_node(a.id))->access_key_ref);

  auto c = hub("gamma", "key-c");
  ASSERT_TRUE(save_default_p2p_server(store_, c));
  // Gamma is the default at this point, so choosing alpha has to take the mark away from it.
  const auto selected = select_default_p2p_server(store_, a.id);
  ASSERT_TRUE(selected);
  EXPECT_FALSE((*store_.db->get_relay_node(c.id))->is_default);

  ASSERT_TRUE(clear_default_p2p_server(store_));
  EXPECT_FALSE(*load_default_p2p_server(store_));
  EXPECT_FALSE(vault_text(c.id));
  EXPECT_TRUE(*store_.db->get_relay_node(builtin.id));  // other kinds stay
  // Direct-only metadata keeps the field order and default values, and has no `wss_url` entry
  // because none is set.
  const std::string meta = read_text(store_.data_dir / "grellin-bootstrap.json");
  EXPECT_TRUE(
      meta.starts_with("{\n  \"hub_mode\": \"direct_only\",\n  \"hub_kind\": \"self_hosted\",\n"
                       "  \"name\": \"\",\n  \"signal_addr\": \"\",\n  \"relay_addr\": \"\",\n"
                       "  \"server_pubkey_hex\": \"\",\n  \"has_access_key\": false,\n"
                       "  \"updated_at\": \""))
      << meta;
  EXPECT_EQ(meta.back(), '}');
  EXPECT_FALSE(fs::exists(store_.data_dir / "p2p-bootstrap.json"));
}

// Every written copy may say that a key exists but must not contain it.
TEST_F(HubStoreTest, MetadataFilesHoldNoKey) {
  auto a = hub("alpha", "very-secret-access-key");
  a.wss_url = "wss://alpha.example/relay";
  ASSERT_TRUE(save_default_p2p_server(store_, a));
  // One save produces all three files: two in the data folder and the shared one below home.
  for (const fs::path& p :
       {store_.data_dir / "grellin-bootstrap.json", store_.data_dir / "p2p-bootstrap.json",
        tmp_.path() /
            "home/.local/share/io.tarnwick.shared/grellin-bootstrap.json"}) {
    const std::string text = read_text(p);
    EXPECT_NE(text.find("\"has_access_key\": true"), std::string::npos) << p;
    EXPECT_NE(text.find("\"wss_url\": \"wss://alpha.example/relay\""), std::string::npos) << p;
    EXPECT_EQ(text.find("very-secret"), std::string::npos) << p;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Only the owner may read or write the file, whatever the umask of the process.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
  // The daemon's flag leaves the shared copy alone.
  TempDir other;
  // The second file is written for any mode that has a hub, not just the self-hosted one.
  ASSERT_TRUE(write_hub_bootstrap_metadata(other.path(), protocol::HubMode::BuiltIn, a, true));
  EXPECT_TRUE(fs::exists(other.path() / "p2p-bootstrap.json"));
}

// Calls the move directly first, then reaches it again through a normal save.
TEST_F(HubStoreTest, SharedCopyLeftUnderLibraryMovesToTheXdgDataFolder) {
  const fs::path home = tmp_.path() / "home";
  const fs::path old_dir = home / "Library/Application Support/io.tarnwick.shared";
  const fs::path new_dir = home / ".local/share/io.tarnwick.shared";
  fs::create_directories(old_dir);
  std::ofstream(old_dir / "grellin-bootstrap.json") << "{\"hub_mode\":\"built_in\"}";

  // Moved once, even when nothing new is written after it; the folders it alone used go too.
  migrate_legacy_shared_bootstrap(new_dir);
  EXPECT_EQ(read_text(new_dir / "grellin-bootstrap.json"), "{\"hub_mode\":\"built_in\"}");
  struct stat st {};
  ASSERT_EQ(::stat((new_dir / "grellin-bootstrap.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The old folder and both of its parents held nothing else, so the whole chain goes, up to but
  // not including home.
  EXPECT_FALSE(fs::exists(home / "Library"));

  // A newer copy at the new place wins; a Library folder holding anything else stays.
  fs::create_directories(old_dir);
  std::ofstream(old_dir / "grellin-bootstrap.json") << "stale";
  std::ofstream(home / "Library/keep.txt") << "mine";
  // The new place already has a copy, so `stale` is discarded. The save then writes alpha's
  // metadata there.
  ASSERT_TRUE(save_default_p2p_server(store_, hub("alpha", std::nullopt)));
  EXPECT_NE(read_text(new_dir / "grellin-bootstrap.json").find("alpha"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "Library/Application Support"));
  // The climb stops at `Library` because this file is in it, though the emptied folders below have
  // gone.
  EXPECT_TRUE(fs::exists(home / "Library/keep.txt"));
}

// The row holds a reference while the usable key is still in a plain file, so loading has to find
// it and move it.
TEST_F(HubStoreTest, LegacyKeyFilesMoveIntoTheVault) {
  storage::RelayNodeRecord row;
  row.id = base::Uuid::random_v4();
  row.name = "old";
  row.access_key_ref = access_key_ref_for(row.id);
  row.is_default = true;
  ASSERT_TRUE(store_.db->upsert_relay_node(row));
  const fs::path secrets = store_.data_dir / "secrets";
  fs::create_directories(secrets);
  const fs::path legacy = secrets / (safe_secret_filename(*row.access_key_ref) + ".sec");
  // The blanks and the newline show that the key is trimmed before it is stored.
  std::ofstream(legacy) << "  legacy-key \n";
  ASSERT_TRUE(store_.vault->store_utf8(*row.access_key_ref, "   "));  // blank counts as missing

  // With the flag, nothing outside the vault is read or removed.
  HubStore skip = store_;
  skip.skip_legacy_and_shared = true;
  auto loaded = load_default_p2p_server(skip);
  ASSERT_TRUE(loaded && *loaded);
  // The vault entry is blank and the file is off limits, so the hub loads without a key and
  // without an error.
  EXPECT_FALSE((*loaded)->access_key);
  EXPECT_TRUE(fs::exists(legacy));

  loaded = load_default_p2p_server(store_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->access_key, "legacy-key");
  EXPECT_EQ(vault_text(row.id), "legacy-key");
  EXPECT_FALSE(fs::exists(legacy));
  // The key file was the only entry, so its folder is removed as well.
  EXPECT_FALSE(fs::exists(secrets));
}

// Shows that clearing the old mark and adding the new row succeed or fail together.
TEST_F(HubStoreTest, FailedSaveKeepsTheOldDefault) {
  auto a = hub("alpha", std::nullopt);
  ASSERT_TRUE(save_default_p2p_server(store_, a));
  // A second connection makes every later write of the row named "broken" fail half-way.
  sqlite3* raw = nullptr;
  // The trigger is stored in the database file itself, so it also applies to the store's own
  // connection after this one is closed.
  ASSERT_EQ(sqlite3_open((store_.data_dir / "tarnwick.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TRIGGER refuse BEFORE INSERT ON relay_nodes WHEN NEW.name = "
                         "'broken' BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // Alpha's cleared mark comes before the refused row in the same batch, so it has to be rolled
  // back.
  ASSERT_FALSE(save_default_p2p_server(store_, hub("broken", std::nullopt)));
  const auto def = load_default_p2p_server(store_);
  ASSERT_TRUE(def && *def);
  EXPECT_EQ((*def)->id, a.id);
  // This check is the decisive one: with no row marked, loading the default would still return
  // alpha as the first row.
  EXPECT_TRUE((*store_.db->get_relay_node(a.id))->is_default);
}

}  // namespace
}  // namespace tarnwick::engine::p2p
