/*
 * Runs both sides of the exchange in one process and checks that they agree when password,
 * identities and roles match and fail when one differs. The tests make states with
 * Spake2State::start(), swap the returned messages and move each state into finish(). A wrong
 * password, role or identity is expected to pass finish() and to show only when the confirmations
 * are compared. Malformed messages, and a message that makes the shared element the identity, are
 * expected to fail inside finish() itself.
 */
#include "crypto/spake2.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/hex.hpp"
#include "crypto/labels.hpp"

namespace tarnwick::crypto {
namespace {

using base::Bytes;

// The exchange takes identities as plain bytes, so two different 32-byte values are enough here;
// no key pair stands behind them.
const Bytes kViewerKey(32, 0xa1);
const Bytes kHostKey(32, 0xb2);
// Long enough that tests can change the character at index 3 or 17 without changing the length.
const std::string kPassword(64, 'c');

struct Pair {
  Spake2Session viewer;
  Spake2Session host;
};

// Returns both results, or the first finish() error. The role flags let both sides claim the same
// role, and host_view_of_a lets the host bind another viewer key than the one the viewer uses; the
// defaults give a correct exchange.
base::Result<Pair, CryptoError> run_exchange(std::string_view viewer_password,
                                             std::string_view host_password,
                                             bool viewer_is_host = false, bool host_is_host = true,
                                             const Bytes& host_view_of_a = kViewerKey) {
  auto v =
      Spake2State::start(viewer_is_host, base::as_bytes(viewer_password), kViewerKey, kHostKey);
  auto h =
      Spake2State::start(host_is_host, base::as_bytes(host_password), host_view_of_a, kHostKey);
  // finish() consumes the state only. The message is a separate member of Started, so v.message is
  // still intact after v.state has been moved from.
  TW_TRY_ASSIGN(auto viewer, std::move(v.state).finish(h.message));
  TW_TRY_ASSIGN(auto host, std::move(h.state).finish(v.message));
  return Pair{std::move(viewer), std::move(host)};
}

// Hands each side the other's real confirmation, so the failure comes from the exchange and not
// from damaged bytes.
void expect_mismatch(const Pair& p) {
  for (const auto* side : {&p.viewer, &p.host}) {
    const Spake2Session& other = side == &p.viewer ? p.host : p.viewer;
    auto r = side->verify_peer_confirmation(other.confirmation);
    // error() may be read only when there is no value, so this has to stop first. It returns from
    // the helper, not from the calling test.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "SPAKE2 authentication failed: confirmation MAC mismatch (wrong password)");
  }
}

// RFC 9496 appendix A.3: element derivation from SHA-512 of a label, the way M and N are made.
TEST(Spake2, HashToGroupVectors) {
  EXPECT_EQ(base::to_hex(spake2::element_from_label(
                "Ristretto is traditionally a short shot of espresso coffee")),
            "3066f82a1a747d45120d1740f14358531a8f04bbffe6a819f86dfe50f44a0a46");
  EXPECT_EQ(base::to_hex(spake2::element_from_label(
                "made with the normal amount of ground coffee but extracted with")),
            "f26e5b6f7d362d2d2a94c5d0e7602cb4773c95a2e5c31a64f133189fa76ed61b");
  EXPECT_EQ(base::to_hex(spake2::element_from_label("and is not a Ristretto as some believe.")),
            "80bd07262511cdde4863f8a7434cef696750681cb9510eea557088f76d9e5065");
  // Different labels have to give different points, or viewer and host would blind with the same
  // one.
  EXPECT_NE(spake2::element_from_label(labels::kSpake2MLabel),
            spake2::element_from_label(labels::kSpake2NLabel));
}

TEST(Spake2, ExchangeAgrees) {
  auto p = run_exchange(kPassword, kPassword);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->viewer.session_key.size(), 32u);
  EXPECT_EQ(base::to_hex(p->viewer.session_key.view()), base::to_hex(p->host.session_key.view()));
  EXPECT_EQ(p->viewer.confirmation, p->host.expected_peer_confirmation);
  EXPECT_EQ(p->host.confirmation, p->viewer.expected_peer_confirmation);
  // If both confirmations were equal, a side would accept its own one sent back to it.
  EXPECT_NE(p->viewer.confirmation, p->host.confirmation);
  EXPECT_TRUE(p->viewer.verify_peer_confirmation(p->host.confirmation));
  EXPECT_TRUE(p->host.verify_peer_confirmation(p->viewer.confirmation));

  // Fresh secret scalars: same inputs, different messages and keys, each pair still agrees.
  auto a = Spake2State::start(false, base::as_bytes(kPassword), kViewerKey, kHostKey);
  auto b = Spake2State::start(false, base::as_bytes(kPassword), kViewerKey, kHostKey);
  // Password, role and identities are the same, so equal messages would mean a repeated secret
  // scalar.
  EXPECT_NE(a.message, b.message);
  auto q = run_exchange(kPassword, kPassword);
  ASSERT_TRUE(q);
  EXPECT_NE(base::to_hex(q->viewer.session_key.view()), base::to_hex(p->viewer.session_key.view()));
}

// A nonce drawn ahead and finish()'s preparation change when the work is done, not its result:
// every mix of prepared and plain sides agrees, and a wrong password still fails.
TEST(Spake2, PreparedPartsGiveTheSameExchange) {
  // Two choices for each of three flags give eight exchanges.
  for (const bool viewer_prepared : {false, true}) {
    for (const bool host_prepared : {false, true}) {
      for (const bool same_password : {true, false}) {
        // Names the failing mix in the order viewer, host, password, for example "truefalsetrue".
        SCOPED_TRACE(::testing::Message() << viewer_prepared << host_prepared << same_password);
        std::string host_password = kPassword;
        if (!same_password) host_password[3] = 'd';
        auto start = [](bool prepared, bool is_host, std::string_view password) {
          auto s = prepared ? Spake2State::start(is_host, base::as_bytes(password), kViewerKey,
                                                 kHostKey, Spake2Nonce::draw())
                            : Spake2State::start(is_host, base::as_bytes(password), kViewerKey,
                                                 kHostKey);
          if (prepared) {
            // Called twice on purpose: the second call must leave the prepared value as it is.
            s.state.prepare_finish();
            s.state.prepare_finish();
          }
          return s;
        };
        auto v = start(viewer_prepared, false, kPassword);
        auto h = start(host_prepared, true, host_password);
        auto viewer = std::move(v.state).finish(h.message);
        auto host = std::move(h.state).finish(v.message);
        // finish() succeeds even with the wrong password, because neither side can tell yet.
        ASSERT_TRUE(viewer && host);
        if (same_password) {
          EXPECT_EQ(base::to_hex(viewer->session_key.view()),
                    base::to_hex(host->session_key.view()));
          EXPECT_TRUE(viewer->verify_peer_confirmation(host->confirmation));
          EXPECT_TRUE(host->verify_peer_confirmation(viewer->confirmation));
        } else {
          expect_mismatch(Pair{std::move(*viewer), std::move(*host)});
        }
      }
    }
  }
}

// A nonce is good for one exchange: one that was moved from is never reused as an empty or
// repeated scalar, so two exchanges still get different messages.
TEST(Spake2, SpentNonceIsNotReused) {
  auto nonce = Spake2Nonce::draw();
  auto first =
      Spake2State::start(false, base::as_bytes(kPassword), kViewerKey, kHostKey, std::move(nonce));
  auto second = Spake2State::start(false, base::as_bytes(kPassword), kViewerKey, kHostKey,
                                   std::move(nonce));  // NOLINT(bugprone-use-after-move)
  // With the same password, role and identities, a reused scalar would show up as an identical
  // message.
  EXPECT_NE(first.message, second.message);
  // Completing an exchange with the second state shows that its message and the scalar kept for
  // finish() belong together; if they came from different draws, the confirmation would not
  // verify.
  auto host = Spake2State::start(true, base::as_bytes(kPassword), kViewerKey, kHostKey);
  auto keys = std::move(second.state).finish(host.message);
  auto host_keys = std::move(host.state).finish(second.message);
  ASSERT_TRUE(keys && host_keys);
  EXPECT_TRUE(host_keys->verify_peer_confirmation(keys->confirmation));
}

TEST(Spake2, MismatchesShowOnlyAtConfirmation) {
  std::string other = kPassword;
  other[17] = 'd';
  auto wrong_password = run_exchange(kPassword, other);
  ASSERT_TRUE(wrong_password);
  expect_mismatch(*wrong_password);
  EXPECT_NE(base::to_hex(wrong_password->viewer.session_key.view()),
            base::to_hex(wrong_password->host.session_key.view()));

  // Two viewers both blind with M while each removes N from the message it gets, so their shared
  // elements differ although the password is right. Two hosts fail the same way with the points
  // swapped.
  auto both_viewers = run_exchange(kPassword, kPassword, false, false);
  ASSERT_TRUE(both_viewers);
  expect_mismatch(*both_viewers);
  auto both_hosts = run_exchange(kPassword, kPassword, true, true);
  ASSERT_TRUE(both_hosts);
  expect_mismatch(*both_hosts);

  // The viewer binds its key of 0xa1 bytes while the host binds 0xa2 bytes for the same party.
  auto other_identity = run_exchange(kPassword, kPassword, false, true, Bytes(32, 0xa2));
  ASSERT_TRUE(other_identity);
  expect_mismatch(*other_identity);
}

TEST(Spake2, BadPeerMessages) {
  struct Case {
    Bytes message;
    std::string error;
  };
  // Each wrong length must be reported as such, before decoding is tried; the 32-byte entries get
  // past that check and must fail as encodings.
  const Case cases[] = {
      {Bytes(31, 1), "expected 32-byte message, got 31"},
      {Bytes(33, 1), "expected 32-byte message, got 33"},
      {{}, "expected 32-byte message, got 0"},
      // RFC 9496 bad encodings: non-canonical field element, negative field element.
      {*base::from_hex("00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
       "invalid Ristretto255 point"},
      {*base::from_hex("0100000000000000000000000000000000000000000000000000000000000000"),
       "invalid Ristretto255 point"},
      {Bytes(32, 0xff), "invalid Ristretto255 point"},
  };
  for (const auto& c : cases) {
    for (bool is_host : {false, true}) {
      // A fresh state for each case, since finish() uses it up.
      auto s = Spake2State::start(is_host, base::as_bytes(kPassword), kViewerKey, kHostKey);
      auto r = std::move(s.state).finish(c.message);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), CryptoError::Kind::Spake2);
      // detail() is the bare reason; message() puts "SPAKE2 authentication failed: " in front of
      // it, as other tests here expect.
      EXPECT_EQ(r.error().detail(), c.error);
    }
  }
}

TEST(Spake2, IdentityElements) {
  // The identity as peer message is a valid element: accepted, then the confirmation fails.
  auto viewer = Spake2State::start(false, base::as_bytes(kPassword), kViewerKey, kHostKey);
  auto host = Spake2State::start(true, base::as_bytes(kPassword), kViewerKey, kHostKey);
  auto v = std::move(viewer.state).finish(Bytes(32, 0));
  ASSERT_TRUE(v);
  auto h = std::move(host.state).finish(viewer.message);
  ASSERT_TRUE(h);
  EXPECT_FALSE(v->verify_peer_confirmation(h->confirmation));

  // A peer element equal to w·N (host's blinding) would make the viewer's shared element the
  // identity, independent of its secret: refused.
  const base::Secret w = spake2::password_scalar(base::as_bytes(kPassword), kViewerKey, kHostKey);
  const Spake2Element n = spake2::element_from_label(labels::kSpake2NLabel);
  Spake2Element w_n{};
  // libsodium returns nonzero when the product is the identity, so 0 also shows that w_n is a
  // usable point.
  ASSERT_EQ(crypto_scalarmult_ristretto255(w_n.data(), w.data(), n.data()), 0);
  // The earlier viewer state was consumed by finish(), so a new one is needed. Its scalar is
  // different, which does not matter: any x times the identity is the identity.
  auto again = Spake2State::start(false, base::as_bytes(kPassword), kViewerKey, kHostKey);
  auto r = std::move(again.state).finish(w_n);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SPAKE2 authentication failed: shared element is the identity");
}

TEST(Spake2, ConfirmationChecks) {
  auto p = run_exchange(kPassword, kPassword);
  ASSERT_TRUE(p);
  Spake2Mac tampered = p->host.confirmation;
  // Flips one bit in the last byte, so a comparison that stopped early would miss it.
  tampered[31] ^= 0x80;
  EXPECT_FALSE(p->viewer.verify_peer_confirmation(tampered));
  // The 31 bytes are all correct; only the length is wrong.
  EXPECT_FALSE(p->viewer.verify_peer_confirmation(base::ByteView(p->host.confirmation).first(31)));
  EXPECT_FALSE(p->viewer.verify_peer_confirmation({}));
  Bytes longer(p->host.confirmation.begin(), p->host.confirmation.end());
  // The first 32 bytes match and one extra zero follows, which must not be ignored.
  longer.push_back(0);
  EXPECT_FALSE(p->viewer.verify_peer_confirmation(longer));
}

}  // namespace
}  // namespace tarnwick::crypto
