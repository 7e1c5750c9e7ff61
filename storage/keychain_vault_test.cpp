// The keychain vault against a fake keychain tool that keeps items in files and records every
// call's arguments and standard input.
#include "storage/keychain_vault.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "storage/keychain_fuzz.hpp"
#include "tests/support/fuzz_mutations.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnwick::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Also the name of the folder under "items" in which put_item places its files, so both must use
// the same value.
constexpr std::string_view kService = "dev.tarnwick.Tarnwick";

// One recorded run of the fake tool. argv starts at the first argument, without the program's own
// name.
struct Call {
  std::vector<std::string> argv;
  std::string stdin_text;
};

// The fake tool is steered through environment variables of the test process, which its child
// processes inherit. Each test gets its own temporary folder, where the tool's items, recorded
// calls and marker files live.
class KeychainVaultTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("FAKE_SECURITY_DIR", tmp.path().c_str(), 1); }
  void TearDown() override {
    // Clears every variable here as well as in the tests, because a failed ASSERT leaves a test
    // early and a leftover setting would make the tool misbehave in the next test of the same
    // process.
    for (const char* v : {"FAKE_SECURITY_DIR", "FAKE_SECURITY_EXIT", "FAKE_SECURITY_KILL",
                          "FAKE_SECURITY_SLEEP_MS", "FAKE_SECURITY_STALL_AFTER"}) {
      ::unsetenv(v);
    }
  }

  // The runner is left null, so the vault's constructor supplies the one that starts real child
  // processes.
  MacosKeychainVault vault(std::chrono::milliseconds timeout = 30s) {
    KeychainTool tool;
    tool.path = TW_FAKE_SECURITY;
    tool.timeout = timeout;
    return MacosKeychainVault(std::string(kService), true, tool);
  }

  // Reads the recorded runs in order, numbered from 0, and stops at the first number without a
  // file. Arguments are separated by NUL, and the parse relies on a NUL after the last one too:
  // "-i" is stored as three bytes, the NUL is found at 2, and the next start, 3, ends the loop.
  std::vector<Call> calls() {
    std::vector<Call> out;
    for (int n = 0;; ++n) {
      const fs::path argv = tmp / "calls" / (std::to_string(n) + ".argv");
      if (!fs::exists(argv)) break;
      Call c;
      const std::string raw = test_support::read_text(argv);
      for (std::size_t at = 0; at < raw.size();) {
        const std::size_t nul = raw.find('\0', at);
        c.argv.push_back(raw.substr(at, nul - at));
        at = nul + 1;
      }
      c.stdin_text = test_support::read_text(tmp / "calls" / (std::to_string(n) + ".stdin"));
      out.push_back(std::move(c));
    }
    return out;
  }

  // An item as another program might have left it.
  void put_item(std::string_view account, std::string_view password) {
    // Follows the fake tool's own layout, items/<service>/item-<account>, so that a later load
    // finds the file. Writing again replaces the old content, and the temporary stream closes at
    // the end of its statement, so the tool sees the whole password.
    const fs::path p = tmp / "items" / std::string(kService) / ("item-" + std::string(account));
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << password;
  }

  test_support::TempDir tmp{"tw-keychain"};
};

base::ByteView bytes(std::string_view s) { return base::as_bytes(s); }

TEST_F(KeychainVaultTest, StoresLoadsAndDeletesThroughTheTool) {
  auto v = vault();
  EXPECT_EQ(v.backend_name(), "macos-keychain-touchid");
  EXPECT_TRUE(v.biometric_available());

  // Absent items: no value, and deleting one succeeds.
  auto none = v.load_secret("unattended-secret");
  // The result itself must succeed and only the optional inside it is empty: absence is not an
  // error.
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(v.delete_secret("unattended-secret"));

  // The two secrets differ in length as well as content, so the load below also shows that nothing
  // of the first value remains.
  ASSERT_TRUE(v.store_secret("hub.key:1", bytes("first")));
  ASSERT_TRUE(v.store_secret("hub.key:1", bytes("second")));  // -U replaces
  auto got = v.load_secret("hub.key:1");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->str(), "second");
  ASSERT_TRUE(v.store_utf8("name", "wert ü"));
  auto text = v.load_utf8("name");
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ((*text)->str(), "wert ü");
  ASSERT_TRUE(v.delete_secret("hub.key:1"));
  EXPECT_FALSE(v.load_secret("hub.key:1")->has_value());

  // The exact command lines: arguments for load and delete, standard input for the store.
  const auto c = calls();
  // One tool run per operation: a load and a delete of the absent item, two stores, a load, a text
  // store and load, a delete and a last load make 9.
  ASSERT_EQ(c.size(), 9u);
  const std::string service(kService);
  EXPECT_EQ(c[0].argv, (std::vector<std::string>{"find-generic-password", "-s", service, "-a",
                                                 "unattended-secret", "-w"}));
  EXPECT_EQ(c[1].argv, (std::vector<std::string>{"delete-generic-password", "-s", service, "-a",
                                                 "unattended-secret"}));
  EXPECT_EQ(c[2].argv, (std::vector<std::string>{"-i"}));
  // "first" has 5 bytes, which gives 8 symbols with one '='; "second" below has 6 and needs no
  // padding. The newline at the end completes the command line the tool reads.
  EXPECT_EQ(c[2].stdin_text, "add-generic-password -U -s \"dev.tarnwick.Tarnwick\" -a "
                             "\"hub.key:1\" -w \"Zmlyc3Q=\"\n");
  EXPECT_EQ(c[3].stdin_text, "add-generic-password -U -s \"dev.tarnwick.Tarnwick\" -a "
                             "\"hub.key:1\" -w \"c2Vjb25k\"\n");
  EXPECT_EQ(c[0].stdin_text, "");
}

TEST_F(KeychainVaultTest, AnyBytesRoundTripAndNeverReachTheArguments) {
  auto v = vault();
  // The explicit length keeps the bytes after the embedded NUL; without it the string would end
  // after 8 bytes. Quotes, a newline and a backslash would break the tool's command line if they
  // reached it unencoded.
  const std::string binary("\"quote\"\n\0nul \xFF\xFE end\\", 20);
  // The lengths 0, 20, 1, 2, 3 and 3000 cover every remainder modulo 3, so each padding form
  // passes through the tool.
  const std::vector<std::string> secrets = {"", binary, std::string(1, '\0'), "ab", "abc",
                                            std::string(3000, 'z')};
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const std::string key = "k" + std::to_string(i);
    ASSERT_TRUE(v.store_secret(key, bytes(secrets[i])));
    auto got = v.load_secret(key);
    ASSERT_TRUE(got) << got.error().message();
    // The empty secret must come back as a present, empty value, not as a missing item.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->str(), secrets[i]) << i;
  }
  EXPECT_EQ(calls()[0].stdin_text,
            "add-generic-password -U -s \"dev.tarnwick.Tarnwick\" -a \"k0\" -w \"\"\n");
  // Searches every argument of every run, both for the raw text and for its encoded form.
  for (const auto& call : calls()) {
    for (const auto& arg : call.argv) {
      EXPECT_EQ(arg.find("quote"), std::string::npos);
      EXPECT_EQ(arg.find(keychain::encode_base64(bytes(binary))), std::string::npos);
      // Three 'z' bytes, 0x7A7A7A, split into 30, 39, 41 and 58, which are the symbols e, n, p and
      // 6; the encoded secret is this group repeated 1000 times.
      EXPECT_EQ(arg.find("enp6"), std::string::npos);  // Base64 of the long secret
    }
  }
}

TEST_F(KeychainVaultTest, KeysAreCheckedBeforeAnyToolRuns) {
  auto v = vault();
  const std::string k128(128, 'k');
  // 128 characters is the longest key allowed. This store is the one call that reaches the tool.
  EXPECT_TRUE(v.store_secret(k128, bytes("x")));
  struct Case {
    std::string key;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "credential vault error: vault key length must be 1..=128, got 0"},
      {std::string(129, 'k'), "credential vault error: vault key length must be 1..=128, got 129"},
      {"a/b", "credential vault error: vault key contains disallowed characters: 'a/b'"},
      {"a b", "credential vault error: vault key contains disallowed characters: 'a b'"},
      {"a\"b", "credential vault error: vault key contains disallowed characters: 'a\"b'"},
  };
  // All three operations must give the same message, since each checks the key before doing
  // anything else.
  for (const auto& c : cases) {
    EXPECT_EQ(v.store_secret(c.key, bytes("x")).error().message(), c.error) << c.key;
    EXPECT_EQ(v.load_secret(c.key).error().message(), c.error) << c.key;
    EXPECT_EQ(v.delete_secret(c.key).error().message(), c.error) << c.key;
  }
  // Still 1 after 15 refused operations, so none of them started the tool.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(KeychainVaultTest, ToolFailuresAndForeignItems) {
  auto v = vault();
  ASSERT_TRUE(v.store_secret("k", bytes("x")));
  ::setenv("FAKE_SECURITY_EXIT", "1", 1);
  EXPECT_EQ(v.store_secret("k", bytes("y")).error().message(),
            "credential vault error: macOS Keychain store failed (status Some(1))");
  EXPECT_EQ(v.load_secret("k").error().message(),
            "credential vault error: macOS Keychain load failed (status Some(1))");
  EXPECT_EQ(v.delete_secret("k").error().message(),
            "credential vault error: macOS Keychain delete failed (status Some(1))");
  ::setenv("FAKE_SECURITY_EXIT", "44", 1);
  // Exit code 44 means "no such item" for a load or delete, but a store must report it as a
  // failure.
  EXPECT_EQ(v.store_secret("k", bytes("y")).error().message(),
            "credential vault error: macOS Keychain store failed (status Some(44))");
  ::unsetenv("FAKE_SECURITY_EXIT");
  ::setenv("FAKE_SECURITY_KILL", "1", 1);
  // A tool ended by a signal has no exit code to show, so the status reads None.
  EXPECT_EQ(v.load_secret("k").error().message(),
            "credential vault error: macOS Keychain load failed (status None)");
  EXPECT_EQ(v.store_secret("k", bytes("y")).error().message(),
            "credential vault error: macOS Keychain store failed (status None)");
  EXPECT_EQ(v.delete_secret("k").error().message(),
            "credential vault error: macOS Keychain delete failed (status None)");
  ::unsetenv("FAKE_SECURITY_KILL");
  // A failed call changed nothing.
  EXPECT_EQ((*v.load_secret("k"))->str(), "x");

  // A hung tool is stopped at the limit.
  ::setenv("FAKE_SECURITY_SLEEP_MS", "30000", 1);
  // The tool would sleep for 30 seconds against a limit of 300 ms. The timeout comes from the
  // runner, so it is an I/O error and not a vault error, and its text is kept in the message.
  auto hung = vault(300ms).load_secret("k");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind(), StorageError::Kind::io);
  EXPECT_NE(hung.error().message().find("timed out"), std::string::npos) << hung.error().message();
  ::unsetenv("FAKE_SECURITY_SLEEP_MS");

  // A missing tool is an I/O error.
  KeychainTool missing;
  missing.path = tmp / "no-such-tool";
  auto gone = MacosKeychainVault(std::string(kService), true, missing).load_secret("k");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), StorageError::Kind::io);

  // Passwords other programs wrote: surrounding white space is the tool's; the rest must be
  // canonical Base64.
  put_item("spaced", " \t eA== \u3000");
  // The trailing U+3000 is valid UTF-8, so it passes the replacement step unchanged and is then
  // trimmed as Unicode white space, which leaves "eA==", the byte 'x'.
  EXPECT_EQ((*v.load_secret("spaced"))->str(), "x");
  // Each password breaks one rule of the decoder. In "eA==eA==" only the last two '=' count as
  // padding, so the one at offset 2 is an invalid symbol. In "eHk\xFF" the bad byte becomes the
  // three bytes of U+FFFD before decoding, hence length 6 and not 4.
  for (const auto& [password, reason] : std::vector<std::pair<std::string, std::string>>{
           {"plain text", "invalid length 10"},
           {"eA", "invalid length 2"},
           {"eB==", "invalid last symbol 66, offset 1"},
           {"eHk=x===", "invalid padding"},
           {"eH!=", "invalid symbol 33, offset 2"},
           {"e=A=", "invalid symbol 61, offset 1"},
           {"eA==eA==", "invalid symbol 61, offset 2"},
           {"eHk\xFF", "invalid length 6"}}) {
    put_item("foreign", password);
    auto got = v.load_secret("foreign");
    ASSERT_FALSE(got) << password;
    EXPECT_EQ(got.error().message(), "credential vault error: keychain base64 decode failed: " +
                                         reason)
        << password;
  }
}

// The process storing a secret dies while the tool is still reading its command. The tool acts
// on what it has read at end of input, so it must find either the whole command or none: a
// shortened secret would load later without any error.
TEST_F(KeychainVaultTest, AStoreWhoseWriterIsKilledLeavesNoShortenedSecret) {
  // Well over a pipe's default 64 KiB, so a writer feeding the tool as it reads is still
  // writing when the tool stalls after its first 16 KiB.
  std::string secret(96 * 1024, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes (byte 0 is 0, byte 256 is
  // 1), so a lost or shifted block shows up in the comparison. The secret encodes to 131072
  // symbols, eight times what the tool reads before it stalls.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<char>(i * 7 + i / 251);
  // Polls for a marker file for about 60 seconds at most (6000 waits of 10 ms). The tool is the
  // writer's child, not this process's, so waitpid cannot be used to follow it.
  const auto wait_for = [this](const char* name) {
    // Real child processes; the limit only stops a broken run.
    for (int i = 0; i < 6000 && !fs::exists(tmp / name); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(tmp / name);
  };
  ::setenv("FAKE_SECURITY_STALL_AFTER", "16384", 1);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  // The child must leave through _exit: returning would run the rest of the test and the fixture's
  // cleanup a second time, on the folder the parent still uses.
  if (writer == 0) {
    (void)vault().store_secret("identity", bytes(secret));
    ::_exit(0);
  }
  // The result is kept and asserted only after the writer has been killed and reaped, so a failure
  // here leaves no child process behind.
  const bool stalled = wait_for("stalled");
  ::kill(writer, SIGKILL);
  int status = 0;
  ::waitpid(writer, &status, 0);
  ::unsetenv("FAKE_SECURITY_STALL_AFTER");
  ASSERT_TRUE(stalled);
  EXPECT_TRUE(WIFSIGNALED(status));  // killed before its store could finish
  // Lets the stalled tool read on to the end of its input. The load has to wait for "finished", or
  // it could run before the item is written.
  test_support::write_text(tmp / "resume", "");
  ASSERT_TRUE(wait_for("finished"));

  auto got = vault().load_secret("identity");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  // The size is checked by itself because it prints usefully; the content check uses EXPECT_TRUE
  // so that a mismatch does not print two 96 KiB strings.
  EXPECT_EQ((*got)->size(), secret.size());
  EXPECT_TRUE((*got)->str() == secret);
}

// The seeds are canonical texts for 0, 1, 2, 3 and 5 bytes, plus one made of the last two symbols
// of the alphabet. The second list holds padding, single symbols, white space and an invalid byte,
// pieces that easily break the canonical form.
TEST(KeychainBase64, CanonicalOnlyUnderFuzz) {
  test_support::run_text_fuzz("storage/keychain_vault_fuzz", fuzz::keychain_base64,
                              {"", "eA==", "eHk=", "eHl6", "Zmlyc3Q=", "+/+/"},
                              {"=", "==", "A", "/", "+", "\n", " ", "\xFF"}, 20000);
}

}  // namespace
}  // namespace tarnwick::storage
