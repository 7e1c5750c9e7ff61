/*
 * Checks how secrets are stored, loaded and deleted, first through one interface that a file vault
 * and an in-memory vault share, then through the file vault's effects on disk. The contract tests
 * run once per backend and look only at returned values and error messages. The file tests go
 * behind the vault's back: they read, damage, rename or plant files in its directory and then see
 * what the next call reports or leaves there. The last two tests let threads and processes write
 * to one directory together. Each test works in its own temporary directory, so no state passes
 * between tests.
 */
#include "storage/vault.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using base::as_bytes;
using base::Bytes;

using test_support::TempDir;

using test_support::mode_of;

// A file that cannot be opened gives empty bytes, not an error, so callers compare the size or
// content with what they expect.
Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates and rewrites in place, so a sealed file or key that exists already keeps its mode and
// only its content changes.
void write_all(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Bare file names in a set, so a comparison does not depend on the order the directory lists them
// in. The iterator throws when the directory is missing.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string text_of(const StorageResult<std::optional<base::Secret>>& r) {
  if (!r || !*r) return "<none>";
  return std::string((*r)->str());
}

// ---- contract shared by both backends ----

enum class Backend { unix_file, memory };

// Also the suffix of the generated test names, so a label must be unique and hold only characters
// gtest accepts there.
std::string backend_label(Backend b) {
  return b == Backend::unix_file ? "UnixFileVault" : "MemoryTestVault";
}
// gtest finds this by argument-dependent lookup and prints the label in place of the enum's raw
// value.
void PrintTo(Backend b, std::ostream* os) { *os << backend_label(b); }

class VaultContract : public ::testing::TestWithParam<Backend> {
 protected:
  // Runs while the fixture is being constructed. GetParam() already works then, because gtest sets
  // the parameter before it creates the fixture.
  std::unique_ptr<SecretVault> make() {
    if (GetParam() == Backend::memory) return std::make_unique<MemoryTestVault>();
    return std::make_unique<UnixFileVault>(tmp.path() / "vault");
  }
  // Must stay above vault: make() reads tmp.path() during initialization, and the reverse order of
  // destruction ends the vault before its directory.
  TempDir tmp;
  std::unique_ptr<SecretVault> vault = make();
};

TEST_P(VaultContract, StoreReplaceLoadDelete) {
  EXPECT_EQ(text_of(vault->load_secret("vault:p2p-ak-1")), "<none>");
  ASSERT_TRUE(vault->store_utf8("vault:p2p-ak-1", "first"));
  ASSERT_TRUE(vault->store_utf8("identity:ed25519:pkcs8", "other"));
  // The second store under the same name must replace the value without touching the other key,
  // which the two loads below confirm.
  ASSERT_TRUE(vault->store_utf8("vault:p2p-ak-1", "second"));
  EXPECT_EQ(text_of(vault->load_secret("vault:p2p-ak-1")), "second");
  EXPECT_EQ(text_of(vault->load_utf8("identity:ed25519:pkcs8")), "other");

  ASSERT_TRUE(vault->delete_secret("vault:p2p-ak-1"));
  ASSERT_TRUE(vault->delete_secret("vault:p2p-ak-1"));  // twice is fine
  EXPECT_EQ(text_of(vault->load_secret("vault:p2p-ak-1")), "<none>");
  EXPECT_EQ(text_of(vault->load_secret("identity:ed25519:pkcs8")), "other");
}

TEST_P(VaultContract, EmptyAndBinarySecretsRoundTrip) {
  // The zero byte at the front would cut the secret to nothing if any step treated it as a C
  // string; 0xff and 0x80 are not valid UTF-8 either.
  const Bytes binary = {0x00, 0xff, 0x80, 0x00, 0x7f};
  ASSERT_TRUE(vault->store_secret("bin", binary));
  ASSERT_TRUE(vault->store_secret("empty", {}));
  auto bin = vault->load_secret("bin");
  ASSERT_TRUE(bin && *bin);
  EXPECT_EQ(Bytes((*bin)->view().begin(), (*bin)->view().end()), binary);
  auto empty = vault->load_secret("empty");
  // A stored empty secret is present with size 0. The inner optional must be set, or it would look
  // like a key that was never stored.
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->size(), 0u);
}

TEST_P(VaultContract, KeyNamesAreCheckedBeforeAnythingElse) {
  // Long names stay usable as long as the file system takes the hexadecimal file name.
  EXPECT_TRUE(vault->store_utf8(std::string(100, 'k'), "x"));
  // One name with each kind of allowed character: both letter cases, a digit, hyphen, underscore,
  // dot and colon.
  EXPECT_TRUE(vault->store_utf8("A-z_0.9:x", "x"));

  struct Case {
    std::string key;
    std::string message;
  };
  // 129 is one above the limit and 0 one below it. The other names fail on a slash or a blank;
  // "../x" shows that no name can climb out of the directory.
  const std::vector<Case> cases = {
      {std::string(129, 'k'), "credential vault error: vault key length must be 1..=128, got 129"},
      {"", "credential vault error: vault key length must be 1..=128, got 0"},
      {"vault/p2p",
       "credential vault error: vault key contains disallowed characters: 'vault/p2p'"},
      {"a b", "credential vault error: vault key contains disallowed characters: 'a b'"},
      {"../x", "credential vault error: vault key contains disallowed characters: '../x'"},
  };
  // Store, load and delete must each refuse the name themselves. Load in particular must report an
  // error and not just an absent secret.
  for (const auto& c : cases) {
    auto store = vault->store_utf8(c.key, "x");
    ASSERT_FALSE(store) << c.key;
    EXPECT_EQ(store.error().message(), c.message);
    auto load = vault->load_secret(c.key);
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().message(), c.message);
    auto del = vault->delete_secret(c.key);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().kind(), StorageError::Kind::vault);
  }
}

TEST_P(VaultContract, LoadUtf8RefusesInvalidUtf8ButRawLoadWorks) {
  // 0xc3 opens a two-byte sequence, but 0x28 is no continuation byte. The text is valid up to
  // index 2 and the faulty sequence is 1 byte long, which are the numbers in the message.
  const Bytes bad = {'o', 'k', 0xc3, 0x28};
  ASSERT_TRUE(vault->store_secret("bad", bad));
  auto text = vault->load_utf8("bad");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "credential vault error: invalid UTF-8 secret: invalid utf-8 sequence of 1 bytes "
            "from index 2");
  EXPECT_TRUE(vault->load_secret("bad"));
  ASSERT_TRUE(vault->store_utf8("good", "密码"));
  EXPECT_EQ(text_of(vault->load_utf8("good")), "密码");
  EXPECT_EQ(text_of(vault->load_utf8("absent")), "<none>");
}

// Runs every VaultContract test once per backend. A new backend needs an enum value, a label, a
// branch in make() and an entry here.
INSTANTIATE_TEST_SUITE_P(Backends, VaultContract,
                         ::testing::Values(Backend::unix_file, Backend::memory),
                         [](const auto& info) { return backend_label(info.param); });

TEST(MemoryTestVault, Labels) {
  MemoryTestVault plain;
  EXPECT_EQ(plain.backend_name(), "memory-test-vault");
  EXPECT_FALSE(plain.biometric_available());
  EXPECT_TRUE(MemoryTestVault(true).biometric_available());
}

// ---- file vault ----

class FileVault : public ::testing::Test {
 protected:
  // Declared first because dir, vault and sealed_ab1 are built from it in turn; members are
  // initialized in the order of declaration.
  TempDir tmp;
  // Two levels below the temporary directory, neither of which exists yet, so the first store has
  // to create the parent as well.
  fs::path dir = tmp.path() / "data" / "vault";
  UnixFileVault vault{dir};
  // Hex of "ab:1".
  fs::path sealed_ab1 = dir / "61623a31.vsec";
};

// Follows the first store from no directory at all to a complete layout, checking the mode of each
// thing it creates.
TEST_F(FileVault, FirstStoreCreatesPrivateLayout) {
  EXPECT_EQ(vault.backend_name(), "unix-encrypted-0600-vault");
  EXPECT_FALSE(vault.biometric_available());
  EXPECT_FALSE(fs::exists(dir));  // construction does no I/O

  ASSERT_TRUE(vault.store_utf8("ab:1", "s3cret"));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
  EXPECT_EQ(mode_of(dir / ".vault.lock"), 0600u);
  EXPECT_EQ(mode_of(dir / "vault.key"), 0600u);
  EXPECT_EQ(fs::file_size(dir / "vault.key"), 32u);
  EXPECT_EQ(mode_of(sealed_ab1), 0600u);
  // nonce + ciphertext + tag; no plaintext on disk
  const Bytes sealed = read_all(sealed_ab1);
  // A nonce of 12 bytes, the 6 bytes of "s3cret" and a tag of 16 give 34. The ciphertext is as
  // long as the plaintext, without padding.
  EXPECT_EQ(sealed.size(), 12u + 6u + 16u);
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find("s3cret"), std::string::npos);
  // The exact listing also proves that the store left no temporary file behind.
  EXPECT_EQ(entries(dir), (std::set<std::string>{".vault.lock", "vault.key", "61623a31.vsec"}));
  EXPECT_EQ(text_of(vault.load_secret("ab:1")), "s3cret");

  // A later store puts a loosened directory back to 0700 and keeps the master key.
  const Bytes key_before = read_all(dir / "vault.key");
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(vault.store_utf8("ab:2", "x"));
  EXPECT_EQ(mode_of(dir), 0700u);
  // A changed key would make the secret stored under "ab:1" unreadable.
  EXPECT_EQ(read_all(dir / "vault.key"), key_before);
}

TEST_F(FileVault, NameTooLongForTheFileSystemIsAnIoError) {
  // 128 characters pass the name check, but the hexadecimal name takes 256 and ".vsec" 5 more.
  // That makes 261, above the usual limit of 255 for a file name, so the error comes from the file
  // system and has kind io, not vault.
  auto r = vault.store_utf8(std::string(128, 'k'), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageError::Kind::io);
  EXPECT_EQ(r.error().io_code(), std::errc::filename_too_long);
  // Shows that the vault still works after the failed store, and makes sure the directory exists
  // for the listing below.
  ASSERT_TRUE(vault.store_utf8("k", "x"));
  for (const auto& name : entries(dir)) EXPECT_EQ(name.find(".tmp"), std::string::npos);
}

// A missing directory counts as a vault without secrets: load finds nothing, delete succeeds, and
// not even the parent is created.
TEST_F(FileVault, LoadAndDeleteInMissingDirectoryCreateNothing) {
  EXPECT_EQ(text_of(vault.load_secret("k")), "<none>");
  EXPECT_TRUE(vault.delete_secret("k"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(dir.parent_path()));
}

TEST_F(FileVault, SealedFileIsBoundToItsKeyName) {
  ASSERT_TRUE(vault.store_utf8("ab:1", "one"));
  ASSERT_TRUE(vault.store_utf8("ab:2", "two"));
  // Replaces the sealed file of "ab:2" with that of "ab:1". The bytes are intact and sealed under
  // the same master key, so only the tie to the key name can make the load fail.
  fs::rename(sealed_ab1, dir / "61623a32.vsec");
  auto r = vault.load_secret("ab:2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "credential vault error: unix vault secret authentication failed (tampered or "
            "truncated ciphertext)");
}

TEST_F(FileVault, TamperedOrTruncatedFilesFailAuthentication) {
  ASSERT_TRUE(vault.store_utf8("ab:1", "payload"));
  const Bytes original = read_all(sealed_ab1);
  std::vector<Bytes> tampered;
  // "payload" has 7 bytes, so the file has 12 + 7 + 16 = 35. Position 0 lies in the nonce, 12 is
  // the first byte of ciphertext and 34 the last of the tag.
  for (std::size_t pos : {std::size_t{0}, std::size_t{12}, original.size() - 1}) {
    Bytes b = original;
    b[pos] ^= 0x01;
    tampered.push_back(b);
  }
  tampered.push_back(Bytes(original.begin(), original.begin() + 27));  // below nonce + tag
  // 34 bytes are still enough for a nonce and a tag, so this one gets past a plain length check
  // and must fail on the tag.
  tampered.push_back(Bytes(original.begin(), original.end() - 1));
  tampered.push_back({});
  for (const Bytes& b : tampered) {
    write_all(sealed_ab1, b);
    auto r = vault.load_secret("ab:1");
    ASSERT_FALSE(r) << b.size();
    EXPECT_NE(r.error().message().find("authentication failed"), std::string::npos);
  }
  // Putting the original bytes back must restore the secret, which shows that the failed loads
  // changed nothing else, such as the master key.
  write_all(sealed_ab1, original);
  EXPECT_EQ(text_of(vault.load_secret("ab:1")), "payload");
}

TEST_F(FileVault, CorruptMasterKeyIsNeverOverwritten) {
  ASSERT_TRUE(vault.store_utf8("ab:1", "x"));
  // One byte short of the 32 a master key needs.
  const Bytes short_key(31, 7);
  write_all(dir / "vault.key", short_key);
  const std::string expected =
      "credential vault error: corrupted unix vault master key: expected 32 bytes, got 31";
  auto load = vault.load_secret("ab:1");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(), expected);
  // A store must fail too. Writing a fresh key here would give up for good every secret sealed
  // under the old one, should the right key file be restored.
  auto store = vault.store_utf8("ab:1", "y");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), expected);
  EXPECT_EQ(read_all(dir / "vault.key"), short_key);
}

TEST_F(FileVault, MissingMasterKeyMakesOldSecretsUnreadable) {
  ASSERT_TRUE(vault.store_utf8("ab:1", "old"));
  // The sealed file stays, so the load has something to decrypt but no key, and must report that
  // instead of an absent secret.
  fs::remove(dir / "vault.key");
  auto r = vault.load_secret("ab:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "credential vault error: unix vault master key is missing; cannot decrypt stored "
            "secret");
  ASSERT_TRUE(vault.store_utf8("ab:2", "new"));  // silently makes a new key
  EXPECT_EQ(text_of(vault.load_secret("ab:2")), "new");
  // Sealed under the removed key, so the new one cannot open it.
  EXPECT_FALSE(vault.load_secret("ab:1"));
}

TEST_F(FileVault, SymlinksAreRefusedEverywhere) {
  ASSERT_TRUE(vault.store_utf8("ab:1", "x"));
  // Lies outside the vault with content and a mode of its own, so a read, write or chmod that
  // followed a link would show up here.
  const fs::path decoy = tmp.path() / "decoy";
  write_all(decoy, Bytes{'d', 'e', 'c', 'o', 'y'});
  ::chmod(decoy.c_str(), 0644);

  struct Case {
    fs::path link;
    std::string message;
  };
  const std::vector<Case> cases = {
      {sealed_ab1, "refusing to access symlink in unix vault: " + sealed_ab1.string()},
      {dir / "vault.key",
       "refusing to access symlink in unix vault: " + (dir / "vault.key").string()},
      {dir / ".vault.lock",
       "refusing to access symlink in unix vault: " + (dir / ".vault.lock").string()},
  };
  // Each round moves one real file out of the vault, puts a link in its place, tries a load and a
  // store, then moves the file back. The rename keeps content and mode, so the next round starts
  // from a working vault.
  for (const auto& c : cases) {
    const fs::path saved = tmp.path() / "saved";
    fs::rename(c.link, saved);
    fs::create_symlink(decoy, c.link);
    auto load = vault.load_secret("ab:1");
    ASSERT_FALSE(load) << c.link;
    EXPECT_EQ(load.error().message(), "credential vault error: " + c.message);
    auto store = vault.store_utf8("ab:1", "y");
    ASSERT_FALSE(store) << c.link;
    EXPECT_EQ(store.error().message(), "credential vault error: " + c.message);
    EXPECT_EQ(read_all(decoy), (Bytes{'d', 'e', 'c', 'o', 'y'}));
    fs::remove(c.link);
    fs::rename(saved, c.link);
  }
  // Still "x" and not "y": none of the refused stores reached the secret.
  EXPECT_EQ(text_of(vault.load_secret("ab:1")), "x");
  EXPECT_EQ(mode_of(decoy), 0644u);  // no chmod went through a link
}

TEST_F(FileVault, SymlinkedDirectoryIsRefused) {
  const fs::path real = tmp.path() / "real";
  fs::create_directories(real);
  // Creates only the parent, so that dir itself can be made the link.
  fs::create_directories(dir.parent_path());
  fs::create_symlink(real, dir);
  const std::string expected =
      "credential vault error: refusing to access symlink in unix vault: " + dir.string();
  // Store and delete return the same type and fit in one list; load returns another and is checked
  // on its own below.
  for (auto r : {vault.store_utf8("k", "x"), vault.delete_secret("k")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), expected);
  }
  auto load = vault.load_secret("k");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(), expected);
  // The refusal has to come before the lock file or master key is created, or they would appear in
  // the link's target.
  EXPECT_TRUE(fs::is_empty(real));
}

TEST_F(FileVault, NonRegularEntriesAreRefusedWithoutBlocking) {
  ASSERT_TRUE(vault.store_utf8("ab:1", "x"));
  fs::remove(sealed_ab1);
  // A plain open of a FIFO for reading waits until a writer comes. None ever does here, so a vault
  // that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(sealed_ab1.c_str(), 0600), 0);
  auto r = vault.load_secret("ab:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "credential vault error: unix vault entry is not a regular file: " + sealed_ab1.string());
}

TEST_F(FileVault, StaleTemporariesOfAKeyAreCleanedOnStoreAndDelete) {
  ASSERT_TRUE(vault.store_utf8("ab:1", "x"));
  const std::vector<std::string> own = {"61623a31.vsec.tmp.4242.0123456789abcdef",
                                        "61623a31.vsec.tmp.1.ffffffffffffffff",
                                        "61623a31.vsec.tmp"};
  // Belongs to "ab:2", whose hexadecimal name differs only in the last digit. Cleaning up for one
  // key must leave another key's temporaries alone.
  const std::string other = "61623a32.vsec.tmp.4242.0123456789abcdef";
  // Called again before the delete because the store has removed the first set. The fixture's
  // vault was built before these files existed, so its opening cannot be what removes them.
  auto plant = [&] {
    for (const auto& n : own) write_all(dir / n, Bytes{1});
    write_all(dir / other, Bytes{1});
  };
  plant();
  ASSERT_TRUE(vault.store_utf8("ab:1", "y"));
  for (const auto& n : own) EXPECT_FALSE(fs::exists(dir / n)) << n;
  EXPECT_TRUE(fs::exists(dir / other));
  EXPECT_EQ(text_of(vault.load_secret("ab:1")), "y");

  plant();
  ASSERT_TRUE(vault.delete_secret("ab:1"));
  for (const auto& n : own) EXPECT_FALSE(fs::exists(dir / n)) << n;
  EXPECT_TRUE(fs::exists(dir / other));
  EXPECT_FALSE(fs::exists(sealed_ab1));
}

// A crash between writing the first master key's temporary copy and publishing it leaves key
// material behind; the next store or delete removes it.
TEST_F(FileVault, StaleMasterKeyTemporariesAreCleaned) {
  // No store has run yet, so the directory is made by hand and given mode 0700, to look like a
  // vault that crashed before it had a master key.
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const std::vector<std::string> stale = {"vault.key.tmp.4242.0123456789abcdef", "vault.key.tmp"};
  for (const auto& n : stale) write_all(dir / n, Bytes(32, 7));
  ASSERT_TRUE(vault.store_utf8("ab:1", "x"));
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
  EXPECT_TRUE(fs::exists(dir / "vault.key"));

  for (const auto& n : stale) write_all(dir / n, Bytes(32, 7));
  // Delete cleans up the same temporaries but must leave vault.key itself in place.
  ASSERT_TRUE(vault.delete_secret("ab:1"));
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(dir / n)) << n;
  EXPECT_TRUE(fs::exists(dir / "vault.key"));
}

// Leftovers of crashed writers go when the vault opens, also those of keys never written again;
// the secrets and files that are not the vault's temporaries stay.
TEST_F(FileVault, OpeningRemovesEveryLeftover) {
  ASSERT_TRUE(vault.store_utf8("ab:1", "x"));
  // "6b6579" is hexadecimal for "key", a name this test never stores, so no store or delete of
  // that key would clean up its files.
  const std::vector<std::string> leftovers = {
      "61623a31.vsec.tmp.4242.0123456789abcdef", "6b6579.vsec.tmp.1.ffffffffffffffff",
      "6b6579.vsec.tmp", "vault.key.tmp.77.00000000000000aa", "vault.key.tmp"};
  // Near misses that must stay: an unrelated file, upper-case hexadecimal digits, no key part
  // before ".vsec", and an extra letter after ".tmp" or ".vsec".
  const std::vector<std::string> kept = {"notes.txt", "6B6579.vsec.tmp.1.00", ".vsec.tmp.1",
                                         "vault.key.tmpx", "61623a31.vsecx"};
  for (const auto& n : leftovers) write_all(dir / n, Bytes{1});
  for (const auto& n : kept) write_all(dir / n, Bytes{2});

  // The fixture's own vault opened before the directory existed; a second one has to open to clean
  // up these files.
  UnixFileVault reopened(dir);
  for (const auto& n : leftovers) EXPECT_FALSE(fs::exists(dir / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(dir / n)) << n;
  EXPECT_EQ(text_of(reopened.load_secret("ab:1")), "x");

  // Opening a vault whose directory does not exist creates nothing.
  UnixFileVault absent(tmp.path() / "elsewhere" / "vault");
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

TEST_F(FileVault, ThreadsWithSeparateCopiesShareOneMasterKey) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Opening also removes leftovers while other threads may be in the middle of a store, so it
      // must not take a temporary file that is still in use.
      UnixFileVault copy(dir);  // separate value, same directory
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(copy.store_utf8("k" + std::to_string(t), "v" + std::to_string(i)));
        // Eight threads compete for this key. Any of them may write last, so the check below looks
        // only at the leading "t".
        EXPECT_TRUE(copy.store_utf8("shared", "t" + std::to_string(t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    // Only thread t writes this key, so its last value, from i = 9, must remain. Had two threads
    // each made a master key, some of these loads would fail.
    EXPECT_EQ(text_of(vault.load_secret("k" + std::to_string(t))), "v9");
  }
  EXPECT_EQ(text_of(vault.load_secret("shared")).substr(0, 1), "t");
  for (const auto& name : entries(dir)) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// Two processes store into one empty directory at the same moment: exactly one master key wins
// and both secrets open with it.
TEST(FileVaultProcesses, RaceForTheMasterKey) {
  // Which process comes first is up to the scheduler, so the race is repeated, each time in a
  // fresh directory without a master key.
  for (int round = 0; round < 8; ++round) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "vault";
    // A starting gate: nothing is ever written to it. A read ends only when every copy of the
    // write end is closed, so each child must first close the one it inherited.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char b;
        (void)!::read(go[0], &b, 1);  // wait for the start signal (EOF)
        UnixFileVault v(dir);
        // The child reports through its exit status, as a failed expectation in its copy of the
        // process would not reach the parent. _exit skips destructors, so the child's copy of tmp
        // does not act on the shared directory.
        const bool ok =
            v.store_utf8("child-" + std::to_string(c), "secret-" + std::to_string(c)).has_value();
        ::_exit(ok ? 0 : 1);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // releases both children at once
    // Waits for both children, so the checks below see finished stores. The exit status means
    // something only after a normal exit, hence WIFEXITED first.
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    UnixFileVault v(dir);
    // A third vault object, in the parent, opens both secrets. That works only if both children
    // sealed with the one key left on disk.
    EXPECT_EQ(text_of(v.load_secret("child-0")), "secret-0");
    EXPECT_EQ(text_of(v.load_secret("child-1")), "secret-1");
    for (const auto& name : entries(dir)) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace tarnwick::storage
