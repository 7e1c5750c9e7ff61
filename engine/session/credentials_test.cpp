// The host's credentials: which changes of the temporary pair keep the owner's password, that the
// change counter moves only once the new values are in place, and the unattended passcode swap.
#include "engine/session/credentials.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <string>

#include "base/testing.hpp"

namespace tarnwick::engine {
namespace {

using namespace std::chrono_literals;

std::string text(const base::Secret& s) { return std::string(s.str()); }

HostCredentials fresh(std::optional<base::Secret> passcode = std::nullopt) {
  return HostCredentials(
      HostCredentials::Initial{protocol::AuthMode::TempCodeOnly, true, false, std::move(passcode)});
}

TEST(HostCredentials, RotationsKeepTheOwnersPasswordUntilItIsRotatedAway) {
  HostCredentials c = fresh();
  EXPECT_FALSE(c.temp_password_custom());
  const std::string generated = text(c.temp_password());

  c.rotate();  // nobody chose the password: both change
  EXPECT_NE(text(c.temp_password()), generated);

  c.set_custom_password(base::Secret(std::string_view("hunter22")));
  EXPECT_TRUE(c.temp_password_custom());
  for (int i = 0; i < 3; ++i) {
    const std::string code = text(c.temp_code());
    c.rotate();
    EXPECT_NE(text(c.temp_code()), code);
    EXPECT_EQ(text(c.temp_password()), "hunter22");
  }

  c.rotate_password();
  EXPECT_FALSE(c.temp_password_custom());
  EXPECT_NE(text(c.temp_password()), "hunter22");
  const std::string code = text(c.temp_code());
  c.rotate();  // the generated password rotates with the code again
  EXPECT_NE(text(c.temp_code()), code);
}

TEST(HostCredentials, EveryChangeOfThePairMovesTheCounterOnceAfterTheValues) {
  boost::asio::thread_pool pool(2);
  HostCredentials c = fresh();
  std::uint64_t seen = c.changes_seen();
  const std::uint64_t start = seen;
  // A waiter woken by the change reads the new pair, never the old one.
  std::string read_after_wake;
  std::string old_code = text(c.temp_code());
  auto waiter = [&]() -> base::Task<bool> {
    const bool woke = co_await c.wait_changed(seen);
    read_after_wake = text(c.temp_code());
    co_return woke;
  };
  std::thread rotate([&] {
    std::this_thread::sleep_for(20ms);  // lets the waiter park first; either order passes
    c.rotate();
  });
  auto woke = base::testing::run(pool.get_executor(), waiter(), 10s);
  rotate.join();
  ASSERT_TRUE(woke && *woke);
  EXPECT_NE(read_after_wake, old_code);
  EXPECT_EQ(seen, start + 1);

  c.rotate_password();
  c.set_custom_password(base::Secret(std::string_view("hunter22")));
  EXPECT_EQ(c.changes_seen(), start + 3);
  // Modes and the unattended passcode are not the pair.
  c.set_auth_mode(protocol::AuthMode::TrustedPubkeyOnly);
  c.set_assist_enabled(false);
  (void)c.replace_unattended_passcode(base::Secret(std::string_view("passcode-1")));
  EXPECT_EQ(c.changes_seen(), start + 3);
}

TEST(HostCredentials, UnattendedPasscodeReplacement) {
  HostCredentials none = fresh();
  EXPECT_FALSE(none.unattended_configured());
  EXPECT_FALSE(none.unattended_passcode());
  EXPECT_FALSE(none.unattended_passcode_matches([](const base::Secret&) { return true; }));
  // The first passcode replaces nothing.
  EXPECT_FALSE(none.replace_unattended_passcode(base::Secret(std::string_view("passcode-1"))));
  EXPECT_TRUE(none.unattended_configured());

  HostCredentials c = fresh(base::Secret(std::string_view("passcode-1")));
  const base::Secret same(std::string_view("passcode-1"));
  const base::Secret other(std::string_view("passcode-2"));
  EXPECT_TRUE(c.unattended_passcode_matches([&](const base::Secret& s) { return s == same; }));
  EXPECT_FALSE(c.replace_unattended_passcode(same));  // given again, as programs do at start
  EXPECT_TRUE(c.replace_unattended_passcode(other));
  EXPECT_EQ(text(*c.unattended_passcode()), "passcode-2");
  EXPECT_FALSE(c.unattended_passcode_matches([&](const base::Secret& s) { return s == same; }));
}

}  // namespace
}  // namespace tarnwick::engine
