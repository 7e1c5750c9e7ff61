/*
 * Drives a running test hub over real sockets and checks its answers, pushes, relaying, injected
 * faults and limits, and finally the standalone hub program. The message builders sign slot
 * messages, seal() puts them into an envelope and keeps the reply keys, datagram() or frame()
 * wraps that for UDP or TCP, and open_answer() opens what comes back with the same keys. The
 * clients are synchronous and take whatever arrives next on their socket, so a test has to read
 * answers and pushes in the order it expects them. Silence is checked by a read that times out,
 * and effects without an answer are awaited through wait_until. Slot secrets are shared by the
 * whole process, while hubs are started per test.
 */
#include "tests/support/test_hub.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/hex.hpp"
#include "crypto/codes.hpp"
#include "crypto/e2ee.hpp"
#include "crypto/labels.hpp"
#include "tests/support/hub_crypto.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/test_hub_core.hpp"
#include "transport/udp/mux_udp.hpp"
#include "transport/udp/stun.hpp"

namespace tarnwick::test_support {
namespace {

namespace asio = boost::asio;
namespace labels = crypto::labels;
using asio::ip::tcp;
using asio::ip::udp;
using base::Bytes;
using protocol::SignalingMsg;
using namespace std::chrono_literals;

// Whole seconds since the epoch on the test's own clock. The message builders use it as the
// default timestamp, and the clock checks compare the hub's time with it.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Puts a time limit in front of the blocking socket calls. poll() also returns 1 when the peer has
// closed or reset the connection, so true means that a read will not block, not that there is
// data. A timeout and a failed poll both give false.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// A plain loopback UDP socket driven from the test thread.
struct UdpClient {
  // Never run: the client makes synchronous calls only. It has to stay declared before `sock`,
  // which is constructed from it and must be destroyed first.
  asio::io_context io;
  // Port 0 lets the system choose a free port. The socket is bound at construction, so local() is
  // already the address the hub will see when the first datagram is sent.
  udp::socket sock{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  UdpEndpoint local() const { return sock.local_endpoint(); }
  void send(const UdpEndpoint& to, base::ByteView data) {
    sock.send_to(asio::buffer(data.data(), data.size()), to);
  }
  // Takes one datagram, or nullopt if none arrives in time. An empty datagram would still give a
  // value, with no bytes in it. `from` is written only when something was received.
  std::optional<Bytes> recv(std::chrono::milliseconds timeout = 5s, UdpEndpoint* from = nullptr) {
    if (!readable(sock.native_handle(), timeout)) return std::nullopt;
    // Larger than the biggest UDP payload, so a datagram is never cut short here.
    Bytes buf(65536);
    udp::endpoint src;
    const std::size_t n = sock.receive_from(asio::buffer(buf), src);
    buf.resize(n);
    if (from) *from = src;
    return buf;
  }
};

// A loopback TCP connection driven from the test thread.
struct TcpClient {
  asio::io_context io;
  tcp::socket sock{io};
  explicit TcpClient(const TcpEndpoint& to) { sock.connect(to); }

  void write(base::ByteView data) { asio::write(sock, asio::buffer(data.data(), data.size())); }
  void write(std::string_view text) { write(base::as_bytes(text)); }
  // Exactly n bytes, or fewer when the stream ends or the time runs out first.
  Bytes read(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    Bytes out;
    // One deadline covers the whole read. Without it a peer that trickles single bytes could
    // restart the timeout with each of them.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // `left` is rounded down to whole milliseconds, so the loop gives up when less than one
      // remains.
      if (left.count() <= 0 || !readable(sock.native_handle(), left)) break;
      std::array<std::uint8_t, 4096> buf{};
      boost::system::error_code ec;
      // Capped at what is still missing, so bytes beyond n stay in the socket for the next call.
      // With n = 5000 and full reads, the first call takes at most 4096 bytes and the second at
      // most 904.
      const std::size_t got =
          sock.read_some(asio::buffer(buf.data(), std::min(buf.size(), n - out.size())), ec);
      if (ec) break;
      out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    return out;
  }
  // Reads up to the end of an HTTP header (or `limit` bytes).
  std::string read_header(std::size_t limit = 16384) {
    // Reads one byte at a time so that nothing after the blank line is taken: relayed bytes may
    // follow the header directly, and the next read() must find them. The 5 second limit of read()
    // applies to each byte. A stream that ends or reaches `limit` gives back the partial header.
    std::string out;
    while (out.size() < limit && !out.ends_with("\r\n\r\n")) {
      Bytes b = read(1);
      if (b.empty()) break;
      out.push_back(static_cast<char>(b[0]));
    }
    return out;
  }
  // True when the hub has closed the connection and nothing is left to read. Pending data makes it
  // false, and up to 64 bytes of that data are consumed by the check.
  bool at_eof(std::chrono::milliseconds timeout = 5s) {
    if (!readable(sock.native_handle(), timeout)) return false;
    std::array<std::uint8_t, 64> buf{};
    boost::system::error_code ec;
    sock.read_some(asio::buffer(buf), ec);
    // A reset counts as the end too: closing a socket that still holds unread input makes Linux
    // send a reset instead of an orderly end.
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

// One request sealed as a client seals it, and what opens the hub's answer.
struct Sealed {
  Bytes envelope;
  // The request's own keys have to be kept for as long as answers or pushes to it are expected,
  // since open_answer() cannot open a version-2 reply without them.
  std::vector<crypto::SignalingV2ReplyKey> keys;  // empty for version 1
};

// Version 1 is sealed with the hub's access key, which also opens the answer. Any other value of
// `version` takes the version-2 path: sealed to the hub's public key, with a reply key that
// belongs to this one envelope.
Sealed seal(const TestHub& hub, const SignalingMsg& msg, int version = 2) {
  if (version == 1) {
    auto env = crypto::e2ee::seal_signaling_envelope(msg.to_json(), hub.access_key(),
                                                     hub.envelope_context());
    return {env.value(), {}};
  }
  auto env = crypto::e2ee::seal_signaling_envelope_v2(msg.to_json(), hub.server_pubkey_hex(),
                                                      hub.envelope_context());
  std::vector<crypto::SignalingV2ReplyKey> keys;
  keys.push_back(env->reply_key.clone());
  return {std::move(env->envelope), std::move(keys)};
}

std::optional<SignalingMsg> open_answer(const TestHub& hub, base::ByteView envelope,
                                        const Sealed& request) {
  // Opens an answer or a push with the keys of the request it belongs to. The last argument is
  // true just when the request was version 1 and so has no reply keys. Anything that does not open
  // or decode becomes nullopt.
  auto r = transport::mux_udp::decode_encrypted_signal_reply_strict(
      envelope, hub.access_key(), hub.envelope_context(), request.keys, request.keys.empty());
  if (!r) return std::nullopt;
  return std::move(r->first);
}

// UDP form of an envelope: the signal tag, then the envelope up to the end of the datagram,
// without a length. The same port takes STUN requests, which are sent without this tag.
Bytes datagram(const Sealed& s) {
  Bytes d(transport::kSignalTag.begin(), transport::kSignalTag.end());
  d.insert(d.end(), s.envelope.begin(), s.envelope.end());
  return d;
}

// TCP form of an envelope: a 4-byte big-endian length, then the envelope. The length does not
// count itself, so 300 envelope bytes are preceded by 00 00 01 2C.
Bytes frame(base::ByteView envelope) {
  base::BytesBuilder b;
  b.put_be32(static_cast<std::uint32_t>(envelope.size())).append(envelope);
  return std::move(b).take();
}

// UDP exchange: the answer to `msg`, opened like a client opens it.
std::optional<SignalingMsg> ask_udp(const TestHub& hub, UdpClient& c, const SignalingMsg& msg,
                                    int version = 2, std::chrono::milliseconds timeout = 5s) {
  // The sealed request stays alive until the answer is opened, because it holds the reply key.
  // Only one datagram is read, so a push already waiting on this socket would be taken for the
  // answer and fail to open under this request's key. The nullopt result covers silence, a missing
  // tag and an unopenable answer alike.
  const Sealed s = seal(hub, msg, version);
  c.send(hub.signal_udp(), datagram(s));
  auto d = c.recv(timeout);
  // The size is checked first, because the comparison and the subspan(4) below both need the four
  // tag bytes to be there.
  if (!d || d->size() < 4 ||
      !std::equal(transport::kSignalTag.begin(), transport::kSignalTag.end(), d->begin())) {
    return std::nullopt;
  }
  return open_answer(hub, base::ByteView(*d).subspan(4), s);
}

std::optional<Bytes> read_frame(TcpClient& c, std::chrono::milliseconds timeout = 5s) {
  // The timeout applies to the length and to the body separately, so a stalled frame can take
  // twice as long. A stream that ends inside either part gives nullopt.
  Bytes head = c.read(4, timeout);
  if (head.size() != 4) return std::nullopt;
  const std::uint32_t len = base::read_be32(head.data());
  Bytes body = c.read(len, timeout);
  if (body.size() != len) return std::nullopt;
  return body;
}

// Like ask_udp, but on a connection that stays open: the next frame is taken as the answer, so a
// push due on the same connection has to be read separately.
std::optional<SignalingMsg> ask_tcp(const TestHub& hub, TcpClient& c, const SignalingMsg& msg,
                                    int version = 2) {
  const Sealed s = seal(hub, msg, version);
  c.write(frame(s.envelope));
  auto body = read_frame(c);
  if (!body) return std::nullopt;
  return open_answer(hub, *body, s);
}

// Slot secrets of one code; Argon2id makes this cost tens of milliseconds.
const crypto::BlindCodeSecrets& slot_secrets(int which = 0) {
  // Both sets are derived on the first call, whichever one is asked for, and reused by later
  // tests. Sharing the lookup tags between tests does no harm because each test publishes to a hub
  // of its own.
  static const crypto::BlindCodeSecrets a =
      crypto::e2ee::derive_blind_code_secrets_with_password("ABCD2345", "pass-1", "").value();
  static const crypto::BlindCodeSecrets b =
      crypto::e2ee::derive_blind_code_secrets_with_password("WXYZ6789", "pass-2", "").value();
  return which == 0 ? a : b;
}

// The HMAC over "label:tag:timestamp" under the access key; label L, tag ab12 and time 1000 give
// "L:ab12:1000". The hub has to build the same text, so a message's timestamp must not be changed
// after this. Without an access key the field is left out.
std::optional<std::string> slot_hmac(std::string_view access_key, std::string_view label,
                                     std::string_view tag, std::int64_t ts) {
  if (access_key.empty()) return std::nullopt;
  const std::string context =
      std::string(label) + ":" + std::string(tag) + ":" + std::to_string(ts);
  return crypto::e2ee::compute_access_key_hmac(access_key, base::as_bytes(context));
}

// A publish as a host would send it. HMAC and signature are both made over `ts`, so a test that
// needs another time has to pass it in here. The challenge cookie and the nonce are outside both
// and may be filled in afterwards, as the challenge test does.
protocol::PublishCodeSlot publish_msg(const crypto::BlindCodeSecrets& s, std::string bundle,
                                      bool reusable = false, std::string_view access_key = "",
                                      std::int64_t ts = unix_now()) {
  protocol::PublishCodeSlot m;
  m.lookup_tag_hex = s.lookup_tag_hex();
  m.encrypted_bundle_b64 = std::move(bundle);
  m.ttl_secs = 120;
  // The label depends on `reusable`, so changing that field later would leave an HMAC made for the
  // other kind of publish.
  m.access_key_hmac_hex =
      slot_hmac(access_key, reusable ? labels::kSlotHmacReusablePublish : labels::kSlotHmacPublish,
                m.lookup_tag_hex, ts);
  m.timestamp_unix = ts;
  m.reusable = reusable;
  m.slot_auth_pk_hex = s.slot_public_key_hex;
  // The signature covers the action, the timestamp and the bundle. It is made last, from the
  // values already stored in the message.
  m.slot_auth_sig_hex =
      s.sign_slot_action(labels::kSlotActionPublish, static_cast<std::uint64_t>(ts),
                         base::as_bytes(m.encrypted_bundle_b64))
          .value();
  return m;
}

// A claim as a viewer would send it. The signature is made with the key of the slot itself,
// derived from the same code as the host's, but over the viewer's bundle.
protocol::ClaimCodeSlot claim_msg(const crypto::BlindCodeSecrets& s, std::string bundle,
                                  std::string_view access_key = "", std::int64_t ts = unix_now()) {
  protocol::ClaimCodeSlot m;
  m.lookup_tag_hex = s.lookup_tag_hex();
  m.encrypted_bundle_b64 = std::move(bundle);
  m.access_key_hmac_hex = slot_hmac(access_key, labels::kSlotHmacClaim, m.lookup_tag_hex, ts);
  m.timestamp_unix = ts;
  m.slot_auth_sig_hex = s.sign_slot_action(labels::kSlotActionClaim, static_cast<std::uint64_t>(ts),
                                           base::as_bytes(m.encrypted_bundle_b64))
                            .value();
  return m;
}

// A revoke has no bundle, so its signature is made over an empty payload, and it carries no access
// key HMAC.
protocol::RevokeCodeSlot revoke_msg(const crypto::BlindCodeSecrets& s,
                                    std::int64_t ts = unix_now()) {
  protocol::RevokeCodeSlot m;
  m.lookup_tag_hex = s.lookup_tag_hex();
  m.timestamp_unix = ts;
  m.slot_auth_sig_hex =
      s.sign_slot_action(labels::kSlotActionRevoke, static_cast<std::uint64_t>(ts), {}).value();
  return m;
}

// gtest's ASSERT macros need a function returning void, so a failed start is recorded with EXPECT
// and null is returned.
std::unique_ptr<TestHub> start_hub(TestHubConfig config = {}) {
  auto hub = TestHub::start(std::move(config));
  EXPECT_TRUE(hub.has_value()) << (hub ? "" : hub.error());
  return hub ? std::move(*hub) : nullptr;
}

protocol::SocketAddr addr_of(const UdpEndpoint& ep) { return hub_core::to_socket_addr(ep); }

// ---- signaling ----

TEST(TestHubSignaling, PublishAndClaimOverUdpPushMatchToHost) {
  auto hub = start_hub();
  UdpClient host, viewer;
  const auto& s = slot_secrets();

  // Sealed by hand instead of through ask_udp, because the push further down opens with the reply
  // key of this very envelope.
  const Sealed publish = seal(*hub, publish_msg(s, "host-bundle"));
  host.send(hub->signal_udp(), datagram(publish));
  auto d = host.recv();
  ASSERT_TRUE(d);
  auto ack = open_answer(*hub, base::ByteView(*d).subspan(4), publish);
  ASSERT_TRUE(ack);
  const auto& a = std::get<protocol::PublishCodeSlotAck>(*ack);
  EXPECT_TRUE(a.ok);
  // There is no address translation on loopback, so the address the hub saw is the socket's own.
  EXPECT_EQ(a.reflexive_addr, addr_of(host.local()));
  EXPECT_EQ(a.server_pubkey_hex, hub->server_pubkey_hex());
  EXPECT_EQ(a.relay_udp_addr, hub->relay_udp_socket_addr());
  EXPECT_EQ(a.relay_tcp_addr, hub->relay_tcp_socket_addr());
  EXPECT_EQ(a.lookup_tag_hex, s.lookup_tag_hex());
  ASSERT_TRUE(a.server_time_unix);
  // Five seconds of slack, as the test reads its clock later than the hub did and both round to
  // whole seconds.
  EXPECT_LE(std::abs(*a.server_time_unix - unix_now()), 5);
  auto slot = hub->slot(s.lookup_tag_hex());
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->encrypted_bundle_b64, "host-bundle");
  EXPECT_EQ(slot->envelope_version, 2);
  EXPECT_FALSE(slot->via_tcp);

  auto matched = ask_udp(*hub, viewer, claim_msg(s, "viewer-bundle"));
  ASSERT_TRUE(matched);
  const auto& m = std::get<protocol::CodeSlotMatched>(*matched);
  EXPECT_EQ(m.lookup_tag_hex, s.lookup_tag_hex());
  EXPECT_EQ(m.peer_encrypted_bundle_b64, "host-bundle");
  EXPECT_EQ(m.peer_reflexive_addr, addr_of(host.local()));
  EXPECT_EQ(m.relay_udp_addr, hub->relay_udp_socket_addr());
  EXPECT_FALSE(m.relay_session_token.empty());
  EXPECT_TRUE(hub_core::valid_relay_token(m.relay_session_token));
  // Host and viewer have to end up with the same relay token, which is the last one the hub
  // issued; the push is compared with it below.
  EXPECT_EQ(hub->issued_relay_tokens().back(), m.relay_session_token);

  // The host hears of the claim, sealed with the reply key of its publish.
  auto push = host.recv();
  ASSERT_TRUE(push);
  auto pushed = open_answer(*hub, base::ByteView(*push).subspan(4), publish);
  ASSERT_TRUE(pushed);
  const auto& p = std::get<protocol::CodeSlotMatched>(*pushed);
  EXPECT_EQ(p.peer_encrypted_bundle_b64, "viewer-bundle");
  EXPECT_EQ(p.peer_reflexive_addr, addr_of(viewer.local()));
  EXPECT_EQ(p.relay_session_token, m.relay_session_token);

  // A temporary-code slot admits one viewer.
  EXPECT_FALSE(hub->slot(s.lookup_tag_hex()));
  // A second valid claim tells a slot that is gone from one that refuses: the reason is not_found,
  // not unauthorized.
  auto again = ask_udp(*hub, viewer, claim_msg(s, "viewer-bundle"));
  ASSERT_TRUE(again);
  const auto& u = std::get<protocol::CodeSlotUnavailable>(*again);
  EXPECT_EQ(u.reason, "not_found");
  EXPECT_TRUE(u.server_time_unix);
}

TEST(TestHubSignaling, TcpConnectionCarriesSeveralExchangesAndThePush) {
  // A non-default region and WebSocket flag, so that the probe answer below shows the configured
  // values and not defaults.
  auto hub = start_hub({.region = "test-region", .supports_ws443 = true});
  TcpClient host(hub->signal_tcp());
  UdpClient viewer;
  const auto& s = slot_secrets();

  auto probe = ask_tcp(*hub, host, protocol::HubProbe{"0123456789abcdef0123456789abcdef"});
  ASSERT_TRUE(probe);
  const auto& pa = std::get<protocol::HubProbeAck>(*probe);
  EXPECT_EQ(pa.client_nonce, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(pa.region, "test-region");
  EXPECT_TRUE(pa.supports_ws443);
  EXPECT_FALSE(pa.requires_access_key);

  // A reusable slot published over the same connection, in a version-1 envelope.
  const Sealed publish = seal(*hub, publish_msg(s, "host-bundle", true), 1);
  host.write(frame(publish.envelope));
  auto ack_frame = read_frame(host);
  ASSERT_TRUE(ack_frame);
  auto ack = open_answer(*hub, *ack_frame, publish);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(std::get<protocol::PublishCodeSlotAck>(*ack).ok);
  EXPECT_TRUE(hub->slot(s.lookup_tag_hex())->via_tcp);

  // Two claims on one reusable slot. The viewer uses UDP while the host is known by its TCP
  // connection, so each push has to cross over to that connection. Reading it within the round
  // keeps the frames in step with the claims.
  for (int i = 0; i < 2; ++i) {
    auto matched = ask_udp(*hub, viewer, claim_msg(s, "viewer-" + std::to_string(i)));
    ASSERT_TRUE(matched);
    EXPECT_EQ(std::get<protocol::CodeSlotMatched>(*matched).peer_encrypted_bundle_b64,
              "host-bundle");
    auto push = read_frame(host);
    ASSERT_TRUE(push);
    auto pushed = open_answer(*hub, *push, publish);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(std::get<protocol::CodeSlotMatched>(*pushed).peer_encrypted_bundle_b64,
              "viewer-" + std::to_string(i));
  }
  EXPECT_TRUE(hub->slot(s.lookup_tag_hex())) << "a reusable slot stays";
  EXPECT_EQ(hub->counters().pushes_sent, 2u);
  // The probe, the publish and both pushes shared a single connection.
  EXPECT_EQ(hub->tcp_signal_connections(), 1u);
}

TEST(TestHubSignaling, AccessKeyKeysVersion1AndGuardsSlotMessages) {
  auto hub = start_hub({.access_key = "Hub-Key-1"});
  UdpClient c;
  const auto& s = slot_secrets();

  // Without the HMAC the publish is refused; the answer still opens with the access key.
  auto refused = ask_udp(*hub, c, publish_msg(s, "b"), 1);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(std::get<protocol::PublishCodeSlotAck>(*refused).ok);
  EXPECT_EQ(std::get<protocol::PublishCodeSlotAck>(*refused).error, "access_key_mismatch");

  auto ok = ask_udp(*hub, c, publish_msg(s, "b", false, "Hub-Key-1"), 1);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::get<protocol::PublishCodeSlotAck>(*ok).ok);

  // A version-2 envelope is sealed to the hub's public key, so it opens whatever access key the
  // client believes in. The wrong key shows up only in the HMAC, and the claim is answered with a
  // refusal instead of silence.
  auto bad_claim = ask_udp(*hub, c, claim_msg(s, "v", "other-key"));
  ASSERT_TRUE(bad_claim);
  EXPECT_EQ(std::get<protocol::CodeSlotUnavailable>(*bad_claim).reason, "unauthorized");

  // A probe carries no HMAC and is answered even without the key, which is how a client learns
  // that one is required.
  auto probe = ask_udp(*hub, c, protocol::HubProbe{"n"});
  ASSERT_TRUE(probe);
  EXPECT_TRUE(std::get<protocol::HubProbeAck>(*probe).requires_access_key);

  // A version-1 envelope under another key cannot be opened: no answer at all.
  auto env = crypto::e2ee::seal_signaling_envelope(SignalingMsg{protocol::HubProbe{"n"}}.to_json(),
                                                   "wrong", {});
  Bytes d(transport::kSignalTag.begin(), transport::kSignalTag.end());
  d.insert(d.end(), env->begin(), env->end());
  c.send(hub->signal_udp(), d);
  EXPECT_FALSE(c.recv(300ms));
  EXPECT_GE(hub->counters().envelopes_rejected, 1u);
}

// Each slot is tied to the public key of its first publish. Claims, later publishes and revokes
// are tried with a foreign key, and the slot has to survive them unchanged.
TEST(TestHubSignaling, SlotSignaturesDecideClaimsRevokesAndOwnership) {
  auto hub = start_hub();
  UdpClient c;
  const auto& s = slot_secrets(0);
  const auto& other = slot_secrets(1);

  ASSERT_TRUE(
      std::get<protocol::PublishCodeSlotAck>(*ask_udp(*hub, c, publish_msg(s, "b", true))).ok);

  // A claim signed with another slot's key, and a publish of the same tag under another key.
  auto claim = claim_msg(s, "v");
  // Only the signature is replaced; tag, bundle and timestamp stay valid, so the refusal can come
  // from nothing but the key.
  claim.slot_auth_sig_hex = other
                                .sign_slot_action(labels::kSlotActionClaim,
                                                  static_cast<std::uint64_t>(claim.timestamp_unix),
                                                  base::as_bytes(claim.encrypted_bundle_b64))
                                .value();
  auto refused = ask_udp(*hub, c, claim);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<protocol::CodeSlotUnavailable>(*refused).reason, "unauthorized");

  // A publish of the same tag, validly signed by a key of its own.
  auto hijack = publish_msg(s, "evil", true);
  const auto key = crypto::IdentityKeypair::generate().value();
  // Builds the signed text by hand, because slot secrets would bring a lookup tag of their own. It
  // is the action label, the action, the tag, the timestamp as 8 big-endian bytes and the BLAKE3
  // hash of the bundle, with a colon before each of the last three.
  base::BytesBuilder signed_text;
  signed_text.append(labels::kSlotActionLabel)
      .append(labels::kSlotActionPublish)
      .put_u8(':')
      .append(hijack.lookup_tag_hex)
      .put_u8(':')
      .put_be64(static_cast<std::uint64_t>(hijack.timestamp_unix))
      .put_u8(':')
      .append(base::blake3(base::as_bytes(hijack.encrypted_bundle_b64)));
  // The public key is replaced together with the signature. The message is then valid in itself,
  // and the hub can object only to the key differing from the stored one, hence slot_key_mismatch.
  hijack.slot_auth_pk_hex = key.public_key_hex();
  hijack.slot_auth_sig_hex = key.sign_hex(signed_text.raw());
  auto hijacked = ask_udp(*hub, c, hijack);
  ASSERT_TRUE(hijacked);
  EXPECT_EQ(std::get<protocol::PublishCodeSlotAck>(*hijacked).error, "slot_key_mismatch");
  EXPECT_EQ(hub->slot(s.lookup_tag_hex())->encrypted_bundle_b64, "b");

  // A revoke signed by another key is ignored; the right one forgets the slot. Neither answers.
  auto bad_revoke = revoke_msg(other);
  // The sender signed for its own tag with its own key; the tag is then swapped for the victim
  // slot's.
  bad_revoke.lookup_tag_hex = s.lookup_tag_hex();
  c.send(hub->signal_udp(), datagram(seal(*hub, bad_revoke)));
  c.send(hub->signal_udp(), datagram(seal(*hub, revoke_msg(s))));
  // Revokes get no answer, so the test waits for the counter. It has to reach exactly 1, because a
  // counted bad revoke is not wanted.
  ASSERT_TRUE(hub->wait_until([](const TestHub& h) { return h.counters().revokes == 1; }));
  EXPECT_FALSE(hub->slot(s.lookup_tag_hex()));
  EXPECT_FALSE(c.recv(200ms));
}

TEST(TestHubStun, AnswersBindingRequestsWithTheSendersAddress) {
  auto hub = start_hub();
  UdpClient c;
  // The response has to repeat this random id; parse_binding_response gets it to match the answer
  // to the request.
  const auto txid = transport::StunProber::random_transaction_id();
  c.send(hub->signal_udp(), transport::StunProber::build_binding_request(txid));
  auto answer = c.recv();
  ASSERT_TRUE(answer);
  auto mapped = transport::StunProber::parse_binding_response(*answer, txid);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(*mapped, c.local());

  // A Binding success sent to the hub is not a request: no answer.
  c.send(hub->signal_udp(), *answer);
  EXPECT_FALSE(c.recv(200ms));
  // The counter is still at 1, so the echoed response was not answered to anyone else either.
  EXPECT_EQ(hub->counters().stun_answered, 1u);
}

TEST(TestHubStun, AnswersOverIpv6Loopback) {
  // Started directly and not through start_hub, which would record a failure on machines without
  // IPv6 where the test should be skipped.
  auto hub = TestHub::start({.host = "::1"});
  if (!hub) GTEST_SKIP() << "no IPv6 loopback here: " << hub.error();
  asio::io_context io;
  udp::socket c(io, udp::endpoint(asio::ip::make_address("::1"), 0));
  const auto txid = transport::StunProber::random_transaction_id();
  c.send_to(asio::buffer(transport::StunProber::build_binding_request(txid)), (*hub)->signal_udp());
  ASSERT_TRUE(readable(c.native_handle(), 5s));
  Bytes buf(512);
  buf.resize(c.receive(asio::buffer(buf)));
  auto mapped = transport::StunProber::parse_binding_response(buf, txid);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(*mapped, c.local_endpoint());
  // An IPv6 address is put in brackets so that its colons cannot be confused with the one before
  // the port.
  EXPECT_EQ((*hub)->signal_addr(), "[::1]:" + std::to_string((*hub)->signal_udp().port()));
}

// The product's shared UDP socket against the hub: one STUN exchange and one sealed hub probe
// through MuxUdpHandle, with the socket's reader running as a QUIC endpoint's driver would.
TEST(TestHubClients, SharedUdpSocketProbesStunAndSignals) {
  auto hub = start_hub({.hub_version = "9.9"});
  asio::io_context io;
  auto sock =
      std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto [mux, handle] = transport::MuxUdpSocket::from_inner(sock);
  // Keeps receiving so that incoming datagrams are sorted out to the handle. The loop ends only
  // when receive() gives false, which is why the test has to stop the io_context itself.
  asio::co_spawn(
      io,
      [](std::shared_ptr<transport::MuxUdpSocket> m) -> base::Task<void> {
        transport::RecvBatch batch;
        for (;;) {
          if (!co_await m->receive(batch)) co_return;
        }
      }(mux),
      asio::detached);
  auto fut = asio::co_spawn(
      io,
      // Coroutine lambdas take what they use as parameters: captures die with the closure.
      [](const TestHub* hub, UdpEndpoint local,
         transport::MuxUdpHandle h) -> base::Task<std::optional<SignalingMsg>> {
        auto stun = co_await h.probe_stun(hub->signal_udp(), 5s);
        if (!stun || stun->mapped_addr != local) co_return std::nullopt;
        // Subscribed before the probe is sent, so an answer that comes back at once cannot be
        // missed.
        auto signals = h.subscribe_signals();
        // Named, not a temporary: GCC 12 mishandles temporaries inside co_await expressions.
        const SignalingMsg probe = protocol::HubProbe{"abc"};
        const std::string hub_key = hub->server_pubkey_hex();
        auto key = co_await h.send_signal_v2(hub->signal_udp(), probe, hub_key);
        if (!key) co_return std::nullopt;
        auto got = co_await base::with_timeout(signals.recv(), 5s);
        if (!got || !got->value) co_return std::nullopt;
        std::vector<crypto::SignalingV2ReplyKey> keys;
        keys.push_back(std::move(*key));
        co_return transport::mux_udp::decode_encrypted_signal_reply(got->value->envelope, "", {},
                                                                    keys);
      }(hub.get(), sock->local_endpoint(), handle),
      asio::use_future);
  // The io_context needs a thread of its own because fut.get() blocks this one. The order below
  // matters: take the result, stop the context, then join. A join without the stop would wait on
  // the endless receive loop.
  std::thread runner([&io] { io.run(); });
  auto answer = fut.get();
  io.stop();
  runner.join();
  ASSERT_TRUE(answer);
  const auto& ack = std::get<protocol::HubProbeAck>(*answer);
  EXPECT_EQ(ack.client_nonce, "abc");
  EXPECT_EQ(ack.hub_version, "9.9");
}

// ---- faults ----

TEST(TestHubFaults, ClockSkewMovesTheHubClock) {
  // 600 seconds is beyond the 300 that CoreSettings allows by default, so a message with the true
  // time counts as too old.
  auto hub = start_hub({.faults = {.clock_skew_secs = 600}});
  UdpClient c;
  const auto& s = slot_secrets();
  auto refused = ask_udp(*hub, c, publish_msg(s, "b"));
  ASSERT_TRUE(refused);
  const auto& a = std::get<protocol::PublishCodeSlotAck>(*refused);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "clock_skew");
  ASSERT_TRUE(a.server_time_unix);
  // The refusal carries the hub's shifted time, which is what lets a client calibrate itself.
  EXPECT_NEAR(static_cast<double>(*a.server_time_unix - unix_now()), 600.0, 5.0);

  auto claim = ask_udp(*hub, c, claim_msg(s, "v"));
  ASSERT_TRUE(claim);
  EXPECT_EQ(std::get<protocol::CodeSlotUnavailable>(*claim).reason, "clock_skew");

  // Calibrated to the hub's clock, the publish goes through.
  auto ok = ask_udp(*hub, c, publish_msg(s, "b", false, "", *a.server_time_unix));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::get<protocol::PublishCodeSlotAck>(*ok).ok);
}

TEST(TestHubFaults, ChallengeWantsTheCookieAndAProofOfWork) {
  // A challenge for all slot messages, with a proof of work small enough to be solved at once.
  auto hub = start_hub({.faults = {.challenge_bits = 8}});
  UdpClient c;
  const auto& s = slot_secrets();
  auto first = ask_udp(*hub, c, publish_msg(s, "b"));
  ASSERT_TRUE(first);
  const auto challenge = std::get<protocol::ChallengeRequired>(*first);
  EXPECT_EQ(challenge.pow_bits, 8);
  EXPECT_EQ(challenge.expires_in_secs, 60);
  // A challenged publish must leave nothing behind; the slot appears only once the challenge is
  // met.
  EXPECT_FALSE(hub->slot(s.lookup_tag_hex()));

  // The cookie with a nonce that does not meet the difficulty earns another challenge.
  std::uint64_t wrong = 0;
  while (hub::verify_micro_pow(base::as_bytes(challenge.cookie_hex), 8, wrong)) ++wrong;
  auto retry = publish_msg(s, "b");
  retry.challenge_cookie = challenge.cookie_hex;
  retry.pow_nonce = wrong;
  auto second = ask_udp(*hub, c, retry);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<protocol::ChallengeRequired>(*second));

  // Never set, so the search ends with a solution or after its 10 seconds.
  std::atomic<bool> cancel{false};
  retry.pow_nonce = crypto::e2ee::solve_micro_pow_cancellable(base::as_bytes(challenge.cookie_hex),
                                                              8, cancel, 10s);
  ASSERT_TRUE(retry.pow_nonce);
  // This still uses the cookie of the first challenge: the failed attempt in between earned a new
  // one but did not use up the old.
  auto ok = ask_udp(*hub, c, retry);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::get<protocol::PublishCodeSlotAck>(*ok).ok);
  // One challenge for the bare publish and one for the wrong nonce.
  EXPECT_EQ(hub->counters().challenges_sent, 2u);

  // Bits 0: the cookie alone is enough, and the challenge carries no pow_bits.
  hub->set_faults({.challenge_bits = 0});
  auto cookie_only = ask_udp(*hub, c, claim_msg(s, "v"));
  ASSERT_TRUE(cookie_only);
  EXPECT_FALSE(std::get<protocol::ChallengeRequired>(*cookie_only).pow_bits);
}

TEST(TestHubFaults, CountedChallengesAndRefusalsAreUsedUp) {
  // Rounds and refusals are both set from the start, which fixes the order in which they are used
  // up: challenges first, then refusals.
  auto hub = start_hub({.faults = {.challenge_rounds = 2, .refuse_next = {"clock_skew", "hub_full"}}});
  UdpClient c;
  const auto& s = slot_secrets();
  // Two challenges without pow_bits, even for the cookie the first one handed out.
  auto first = ask_udp(*hub, c, publish_msg(s, "b"));
  ASSERT_TRUE(first);
  const auto cookie = std::get<protocol::ChallengeRequired>(*first);
  EXPECT_FALSE(cookie.pow_bits);
  // Returns a good cookie during the second round. A counted round does not look at it, so another
  // challenge has to follow.
  auto with_cookie = publish_msg(s, "b");
  with_cookie.challenge_cookie = cookie.cookie_hex;
  auto second = ask_udp(*hub, c, with_cookie);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<protocol::ChallengeRequired>(*second));
  // Then the refusals in order, each with the hub's time, then acceptance.
  for (const std::string why : {"clock_skew", "hub_full"}) {
    auto refused = ask_udp(*hub, c, publish_msg(s, "b"));
    ASSERT_TRUE(refused);
    const auto& a = std::get<protocol::PublishCodeSlotAck>(*refused);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, why);
    EXPECT_TRUE(a.server_time_unix);
  }
  auto ok = ask_udp(*hub, c, publish_msg(s, "b"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::get<protocol::PublishCodeSlotAck>(*ok).ok);
  // The counted faults are used up in the hub's own settings, so faults() shows what is left of
  // them.
  EXPECT_EQ(hub->faults().challenge_rounds, 0u);
  EXPECT_TRUE(hub->faults().refuse_next.empty());

  // With pow_bits set, a counted round asks for the proof too.
  hub->set_faults({.challenge_bits = 4, .challenge_rounds = 1});
  auto hard = ask_udp(*hub, c, publish_msg(s, "b"));
  ASSERT_TRUE(hard);
  EXPECT_EQ(std::get<protocol::ChallengeRequired>(*hard).pow_bits, 4);
}

TEST(TestHubFaults, V1OnlySilentAndDropUdp) {
  auto hub = start_hub({.faults = {.v1_only = true}});
  UdpClient c;
  const protocol::HubProbe probe{"n"};
  // A short timeout, because proving silence always costs the full wait. The version-1 probe right
  // after it shows that the hub is alive and refuses only the version.
  EXPECT_FALSE(ask_udp(*hub, c, probe, 2, 300ms));
  EXPECT_TRUE(ask_udp(*hub, c, probe, 1));

  hub->set_faults({.silent = true});
  EXPECT_FALSE(ask_udp(*hub, c, probe, 1, 300ms));
  {
    // Over TCP, silence means a connection that is accepted but gets no frame within the time.
    TcpClient t(hub->signal_tcp());
    t.write(frame(seal(*hub, probe).envelope));
    EXPECT_FALSE(read_frame(t, 300ms));
  }

  // UDP dropped: no signaling, no STUN, no relay, no push to a host known by UDP; TCP
  // signaling still answers.
  hub->set_faults({});
  UdpClient host;
  const auto& slot = slot_secrets();
  // Published while UDP still works, so the slot remembers a UDP address for its pushes.
  ASSERT_TRUE(
      std::get<protocol::PublishCodeSlotAck>(*ask_udp(*hub, host, publish_msg(slot, "b"))).ok);
  hub->set_faults({.drop_udp = true});
  EXPECT_FALSE(ask_udp(*hub, c, probe, 2, 300ms));
  c.send(hub->signal_udp(), transport::StunProber::build_binding_request(
                                transport::StunProber::random_transaction_id()));
  EXPECT_FALSE(c.recv(200ms));
  // A relay bind: three prefix bytes, type 0x19, token length 1, the token "T" and role 0.
  const Bytes bind = {0x2E, 0xD4, 0x7A, 0x19, 1, 'T', 0};
  c.send(hub->relay_udp(), bind);
  EXPECT_FALSE(c.recv(200ms));
  TcpClient t(hub->signal_tcp());
  EXPECT_TRUE(ask_tcp(*hub, t, probe));
  // The claim succeeds over TCP even though the push it causes cannot be delivered: a lost push
  // does not turn into a refusal for the viewer.
  auto matched = ask_tcp(*hub, t, claim_msg(slot, "v"));
  ASSERT_TRUE(matched);
  EXPECT_TRUE(std::holds_alternative<protocol::CodeSlotMatched>(*matched));
  EXPECT_FALSE(host.recv(300ms));
}

TEST(TestHubFaults, AnswerDelayHoldsAnswersBack) {
  auto hub = start_hub({.faults = {.answer_delay = 400ms}});
  UdpClient c;
  const Sealed s = seal(*hub, protocol::HubProbe{"n"});
  c.send(hub->signal_udp(), datagram(s));
  // 150 ms is well short of the 400 ms delay, which leaves room for a slow machine. The second
  // wait is long for the same reason.
  EXPECT_FALSE(c.recv(150ms)) << "answered before the delay";
  auto late = c.recv(10s);
  ASSERT_TRUE(late);
  EXPECT_TRUE(open_answer(*hub, base::ByteView(*late).subspan(4), s));
}

TEST(TestHubFaults, CloseMidFrameCutsTheAnswer) {
  auto hub = start_hub({.faults = {.close_mid_frame = true}});
  TcpClient t(hub->signal_tcp());
  t.write(frame(seal(*hub, protocol::HubProbe{"n"}).envelope));
  Bytes head = t.read(4);
  ASSERT_EQ(head.size(), 4u);
  // The length announces the whole frame, although the body behind it will be cut.
  const std::uint32_t len = base::read_be32(head.data());
  Bytes rest = t.read(len, 3s);
  // Both bounds are needed: fewer bytes than announced shows the cut, and at least one shows that
  // it fell inside the body and not right after the length.
  EXPECT_LT(rest.size() + 4, len + 4u);
  EXPECT_GT(rest.size(), 0u);
}

// ---- UDP relay ----

Bytes relay_packet(std::uint8_t type, std::string_view token, std::uint8_t role) {
  // Prefix, type, token length, token, role; type 0x19 with "tok" and role 0 gives 2E D4 7A 19 03
  // 74 6F 6B 00. The role is not checked here, so tests can build invalid packets as well.
  Bytes p = {0x2E, 0xD4, 0x7A, type, static_cast<std::uint8_t>(token.size())};
  p.insert(p.end(), token.begin(), token.end());
  p.push_back(role);
  return p;
}

// Binds `token` with `role` from `c`, answering the hub's probe; returns the bound reply.
std::optional<Bytes> relay_bind(const TestHub& hub, UdpClient& c, std::string_view token,
                                std::uint8_t role) {
  c.send(hub.relay_udp(), relay_packet(0x19, token, role));
  // Allows for a few probes before the bound reply. With probing off, the first datagram is
  // already the reply and is returned at once. A datagram that is not a probe is returned as it
  // is, for the caller to compare.
  for (int i = 0; i < 4; ++i) {
    auto d = c.recv(2s);
    if (!d) return std::nullopt;
    // A probe is 13 bytes: the prefix, the type at index 3, eight probe bytes at 4 to 11 and the
    // role at 12. The size is tested before any of them is read.
    if (d->size() >= 13 && (*d)[3] == 0x1B) {
      EXPECT_EQ((*d)[12], role);
      Bytes answer = relay_packet(0x1C, token, role);
      // The answer repeats the eight probe bytes after the role, which shows that the sender
      // really receives at the address it binds from.
      answer.insert(answer.end(), d->begin() + 4, d->begin() + 12);
      c.send(hub.relay_udp(), answer);
      continue;
    }
    return d;
  }
  return std::nullopt;
}

// The whole reply to a good bind. The wrong_relay_bound fault answers with another last byte.
const Bytes kBound = {0x2E, 0xD4, 0x7A, 0x91, 0x00, 0x01};

TEST(TestHubUdpRelay, PairsByTokenAndOppositeRoleAndForwardsBlindly) {
  auto hub = start_hub();
  UdpClient host, viewer, stranger;
  ASSERT_EQ(relay_bind(*hub, viewer, "tok-1", 1), kBound);
  // Sent before the host is there: held, then delivered once it is bound.
  viewer.send(hub->relay_udp(), Bytes{0xC0, 1, 2, 3});
  // The bound reply has to come before the held datagram, otherwise relay_bind would return the
  // payload in its place.
  ASSERT_EQ(relay_bind(*hub, host, "tok-1", 0), kBound);
  EXPECT_EQ(host.recv(), (Bytes{0xC0, 1, 2, 3}));

  const auto bound = hub->relay_bindings();
  ASSERT_EQ(bound.size(), 2u);
  // Bindings are listed in the order they were made, and the viewer came first.
  EXPECT_EQ(bound[0].role, 1);
  EXPECT_EQ(bound[1].role, 0);
  for (const auto& b : bound) {
    EXPECT_EQ(b.kind, RelayBinding::Kind::udp);
    EXPECT_EQ(b.from_ip, "127.0.0.1");
  }

  host.send(hub->relay_udp(), Bytes{0x40, 9});
  EXPECT_EQ(viewer.recv(), (Bytes{0x40, 9}));
  viewer.send(hub->relay_udp(), Bytes{0x41, 8});
  EXPECT_EQ(host.recv(), (Bytes{0x41, 8}));
  // Nobody else gets anything, and an unbound sender is not forwarded.
  stranger.send(hub->relay_udp(), Bytes{0x40, 7});
  EXPECT_FALSE(host.recv(200ms));
  EXPECT_FALSE(stranger.recv(100ms));

  // The unbind comes from a fresh socket; the viewer's datagrams then go nowhere.
  UdpClient fresh;
  // An unbind names its side by token and role, so it works from an address the hub has never
  // seen.
  fresh.send(hub->relay_udp(), relay_packet(0x1A, "tok-1", 0));
  // An unbind is not answered, so each round sends one more datagram until nothing reaches the
  // host. The recv also clears away those forwarded before the unbind took effect.
  ASSERT_TRUE(hub->wait_until([&](const TestHub&) {
    viewer.send(hub->relay_udp(), Bytes{0x40, 6});
    return !host.recv(50ms).has_value();
  }));
  // The viewer's side is still bound and keeps the session alive; it goes away once the second
  // side is released too.
  EXPECT_EQ(hub->udp_relay_sessions(), 1u);
  fresh.send(hub->relay_udp(), relay_packet(0x1A, "tok-1", 1));
  EXPECT_TRUE(hub->wait_until([](const TestHub& h) { return h.udp_relay_sessions() == 0; }));
}

TEST(TestHubUdpRelay, WrongBoundFaultAndProbeOff) {
  auto hub = start_hub({.udp_relay_probe = false, .faults = {.wrong_relay_bound = true}});
  UdpClient c;
  c.send(hub->relay_udp(), relay_packet(0x19, "tok", 0));
  EXPECT_EQ(c.recv(), (Bytes{0x2E, 0xD4, 0x7A, 0x91, 0x00, 0x02}));
  hub->set_faults({});
  // Binding again from the same address with the same token and role is answered again, not
  // refused.
  c.send(hub->relay_udp(), relay_packet(0x19, "tok", 0));
  EXPECT_EQ(c.recv(), kBound);
  // Malformed binds (no token, role 2, cut short) get nothing.
  for (const Bytes& bad : {Bytes{0x2E, 0xD4, 0x7A, 0x19, 0, 0}, relay_packet(0x19, "t", 2),
                           Bytes{0x2E, 0xD4, 0x7A, 0x19, 5, 'a'}}) {
    c.send(hub->relay_udp(), bad);
  }
  // One wait covers all three malformed packets.
  EXPECT_FALSE(c.recv(200ms));
}

// ---- TCP relay ----

std::string upgrade_request(std::string_view token, std::string_view key) {
  // The token is the last part of the path. The lower-case header name and the extra spaces around
  // the key are there on purpose: the hub has to match names without regard to case and trim the
  // value before computing the accept.
  return "GET /ws/relay/" + std::string(token) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: " +
         "websocket\r\nConnection: Upgrade\r\nsec-websocket-key:  " + std::string(key) +
         " \r\nSec-WebSocket-Version: 13\r\n\r\n";
}

Bytes binary_pairing(std::string_view token) {
  // Magic, token length, token: "tok" gives 31 E7 59 82 03 74 6F 6B. What follows the token
  // already belongs to the relayed stream.
  Bytes b = {0x31, 0xE7, 0x59, 0x82, static_cast<std::uint8_t>(token.size())};
  b.insert(b.end(), token.begin(), token.end());
  return b;
}

TEST(TestHubTcpRelay, AcceptValueOfTheRfcSample) {
  // The sample key and accept value from the WebSocket standard. The second check pads the key
  // with spaces, which must not enter the hash.
  EXPECT_EQ(hub_core::websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(hub_core::websocket_accept(" dGhlIHNhbXBsZSBub25jZQ== "),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(TestHubTcpRelay, PairsBinaryViewerWithUpgradedHostAndSplices) {
  // One side opens with the binary form and the other with an HTTP upgrade; the shared token alone
  // pairs them, and each is answered in its own form.
  auto hub = start_hub();
  EXPECT_EQ(hub->ws_relay_url(), "ws://" + hub->relay_addr() + "/ws/relay");
  TcpClient host(hub->relay_tcp());
  host.write(upgrade_request("tok_A-1", "dGhlIHNhbXBsZSBub25jZQ=="));
  // Nothing is answered before the partner arrives.
  EXPECT_TRUE(host.read(1, 200ms).empty());

  TcpClient viewer(hub->relay_tcp());
  viewer.write(binary_pairing("tok_A-1"));
  EXPECT_EQ(viewer.read(2), base::to_bytes(std::string_view("OK")));
  const std::string answer = host.read_header();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 101 ")) << answer;
  EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
            std::string::npos);

  // Raw bytes both ways, no framing; one side's end reaches the other.
  Bytes big(100000);
  // A counting pattern, so lost, repeated or reordered pieces show up in the comparison. The size
  // takes many socket reads.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // Returns only when the system has taken all the bytes, while the host reads on this same thread
  // afterwards. A much larger block could fill the buffers on the way and hang here.
  viewer.write(big);
  EXPECT_EQ(host.read(big.size()), big);
  host.write(std::string_view("pong"));
  EXPECT_EQ(viewer.read(4), base::to_bytes(std::string_view("pong")));
  // Closes only the sending direction; the host has to see the end of the stream without the
  // viewer's socket being closed.
  viewer.sock.shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(host.at_eof());
  EXPECT_EQ(hub->counters().tcp_relay_paired, 1u);
  const auto bound = hub->relay_bindings();
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0].kind, RelayBinding::Kind::tcp_upgrade);
  EXPECT_EQ(bound[1].kind, RelayBinding::Kind::tcp_binary);
}

// Another address than loopback only from a namespace a test made: there the lab's hub answers
// STUN from the viewer's namespace until all UDP is dropped, and again once the drop is lifted.
TEST(TestHubStart, OtherAddressesOnlyInsideATestsNamespace) {
  // The same address the lab uses below, tried from the test's own namespace, where it has to be
  // refused.
  auto refused = TestHub::start({.host = kNetnsHubAddr});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("loopback"), std::string::npos) << refused.error();

  auto lab = NetnsLab::create();
  if (!lab) GTEST_SKIP() << "no network namespaces here: " << lab.error();
  TestHub& hub = (*lab)->hub();
  EXPECT_EQ(hub.signal_udp().address().to_string(), kNetnsHubAddr);
  // The test itself stays in the initial namespace; run_in runs its function in the viewer's.
  EXPECT_FALSE(outside_initial_netns());
  EXPECT_TRUE((*lab)->run_in(NetnsSide::viewer, [] { return outside_initial_netns(); }));
  // Gives the address the hub saw, an empty string for no answer and "?" for one that does not
  // parse, so silence and garbage stay apart.
  const auto stun_answered = [&](std::chrono::milliseconds wait) {
    return (*lab)->run_in(NetnsSide::viewer, [&] {
      asio::io_context io;
      // Opened inside run_in because a socket belongs to the network namespace it is created in.
      udp::socket c(io, udp::endpoint(udp::v4(), 0));
      const auto txid = transport::StunProber::random_transaction_id();
      c.send_to(asio::buffer(transport::StunProber::build_binding_request(txid)),
                hub.signal_udp());
      if (!readable(c.native_handle(), wait)) return std::string();
      Bytes buf(512);
      buf.resize(c.receive(asio::buffer(buf)));
      auto mapped = transport::StunProber::parse_binding_response(buf, txid);
      return mapped ? mapped->address().to_string() : std::string("?");
    });
  };
  EXPECT_EQ(stun_answered(5s), kNetnsViewerAddr);
  // Blocking UDP between the peers must leave the way to the hub open, so the answer is expected
  // as before.
  ASSERT_TRUE((*lab)->set_udp_block(UdpBlock::between_peers));
  EXPECT_EQ(stun_answered(5s), kNetnsViewerAddr);
  ASSERT_TRUE((*lab)->set_udp_block(UdpBlock::all));
  EXPECT_EQ(stun_answered(300ms), "");
  ASSERT_TRUE((*lab)->set_udp_block(UdpBlock::none));
  EXPECT_EQ(stun_answered(5s), kNetnsViewerAddr);
  // Copied out first: the reset destroys the lab, and with it the hub that `hub` and stun_answered
  // refer to, so neither may be used after it.
  const std::string name = (*lab)->name(NetnsSide::middle);
  lab->reset();
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + name));
}

TEST(TestHubTcpRelay, AHungUpWaiterMakesRoomAndEarlyBytesArriveAfterTheAnswer) {
  auto hub = start_hub();
  {
    TcpClient gone(hub->relay_tcp());
    gone.write(binary_pairing("tok"));
    // Waits until the hub has counted the connection before closing it. Otherwise the wait for
    // zero below could succeed before the hub had even accepted it.
    ASSERT_TRUE(hub->wait_until([](const TestHub& h) { return h.tcp_relay_connections() == 1; }));
  }
  ASSERT_TRUE(hub->wait_until([](const TestHub& h) { return h.tcp_relay_connections() == 0; }));

  TcpClient viewer(hub->relay_tcp());
  Bytes early = binary_pairing("tok");
  early.push_back('!');  // sent before the answer: kept for the partner
  viewer.write(early);
  TcpClient host(hub->relay_tcp());
  host.write(upgrade_request("tok", "a2V5"));
  EXPECT_TRUE(host.read_header().starts_with("HTTP/1.1 101 "));
  // read_header stops exactly at the blank line, so the early byte is still there to read. It must
  // come after the answer, or it would corrupt the header.
  EXPECT_EQ(host.read(1), Bytes{'!'});
  EXPECT_EQ(viewer.read(2), base::to_bytes(std::string_view("OK")));
}

TEST(TestHubTcpRelay, TwoUpgradesPairToo) {
  auto hub = start_hub();
  TcpClient host(hub->relay_tcp()), viewer(hub->relay_tcp());
  host.write(upgrade_request("tok", "aG9zdC1rZXk="));
  viewer.write(upgrade_request("tok", "dmlld2VyLWtleQ=="));
  // Read only after both requests are written, since neither side is answered before the other
  // arrives.
  const std::string to_host = host.read_header(), to_viewer = viewer.read_header();
  // Each side gets the accept for its own key, so a swapped pair of answers would fail here.
  EXPECT_NE(to_host.find(hub_core::websocket_accept("aG9zdC1rZXk=")), std::string::npos);
  EXPECT_NE(to_viewer.find(hub_core::websocket_accept("dmlld2VyLWtleQ==")), std::string::npos);
  viewer.write(std::string_view("hello"));
  EXPECT_EQ(host.read(5), base::to_bytes(std::string_view("hello")));
}

TEST(TestHubTcpRelay, RefusesUnknownOpeningsAndBadTokens) {
  auto hub = start_hub();
  // In order: no known beginning, a space in a binary token, a dot in a path token, a path outside
  // /ws/relay/, and an upgrade without a key.
  for (const Bytes& opening :
       {base::to_bytes(std::string_view("HELLO\r\n\r\n")), binary_pairing("bad token"),
        base::to_bytes(upgrade_request("a.b", "k")),
        base::to_bytes(std::string_view("GET /other/tok HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n")),
        base::to_bytes(std::string_view("GET /ws/relay/tok HTTP/1.1\r\n\r\n"))}) {
    TcpClient c(hub->relay_tcp());
    c.write(opening);
    // at_eof is false if anything can be read, so this also checks that a refusal sends no bytes
    // before closing.
    EXPECT_TRUE(c.at_eof()) << std::string(base::as_chars(opening));
  }
}

TEST(TestHubTcpRelay, UpgradeFaultsAnswerAtOnce) {
  // A fault to set and a check of the raw answer, which may be an incomplete header.
  struct Case {
    UpgradeFault fault;
    std::function<void(const std::string&)> check;
  };
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const Case cases[] = {
      {UpgradeFault::status_200,
       [](const std::string& a) { EXPECT_TRUE(a.starts_with("HTTP/1.1 200 ")) << a; }},
      {UpgradeFault::missing_accept,
       [](const std::string& a) {
         EXPECT_TRUE(a.starts_with("HTTP/1.1 101 "));
         EXPECT_EQ(a.find("Sec-WebSocket-Accept"), std::string::npos);
       }},
      {UpgradeFault::wrong_accept,
       [](const std::string& a) {
         EXPECT_NE(a.find("Sec-WebSocket-Accept: "), std::string::npos);
         // The one value that would be right for `key` must not appear.
         EXPECT_EQ(a.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
       }},
      {UpgradeFault::oversized_header,
       [](const std::string& a) {
         EXPECT_GT(a.size(), 8192u);
         // The header never ends, so a client has to give up on its size and not wait for the
         // blank line.
         EXPECT_EQ(a.find("\r\n\r\n"), std::string::npos);
       }},
  };
  auto hub = start_hub();
  for (const auto& c : cases) {
    hub->set_faults({.upgrade_fault = c.fault});
    // No partner ever connects: with an upgrade fault set, the answer comes without pairing.
    TcpClient host(hub->relay_tcp());
    host.write(upgrade_request("tok", key));
    // 9216 bytes is enough to get past 8192 and still bounds the read for the header that never
    // ends.
    c.check(host.read_header(9 * 1024));
  }
}

// ---- limits and the program ----

TEST(TestHubLimits, SlotsConnectionsAndRelaySessionsAreBounded) {
  TestHubConfig config;
  config.limits.max_slots = 1;
  config.limits.max_tcp_signal_connections = 1;
  config.limits.max_udp_relay_sessions = 1;
  // Without probing, the bound reply is the first datagram, and the plain recv calls below can
  // compare it directly.
  config.udp_relay_probe = false;
  auto hub = start_hub(config);
  UdpClient c;
  EXPECT_TRUE(
      std::get<protocol::PublishCodeSlotAck>(*ask_udp(*hub, c, publish_msg(slot_secrets(0), "a")))
          .ok);
  // A different lookup tag is needed to run into the limit, since the same tag would address the
  // slot that already exists.
  auto full = ask_udp(*hub, c, publish_msg(slot_secrets(1), "b"));
  ASSERT_TRUE(full);
  EXPECT_EQ(std::get<protocol::PublishCodeSlotAck>(*full).error, "hub_full");

  TcpClient first(hub->signal_tcp());
  // Makes sure the first connection holds the only place before the second one tries.
  ASSERT_TRUE(hub->wait_until([](const TestHub& h) { return h.tcp_signal_connections() == 1; }));
  TcpClient second(hub->signal_tcp());
  EXPECT_TRUE(second.at_eof());

  c.send(hub->relay_udp(), relay_packet(0x19, "one", 0));
  EXPECT_EQ(c.recv(), kBound);
  UdpClient other;
  // Another token means another session, which is over the limit; the bind gets silence, not an
  // error.
  other.send(hub->relay_udp(), relay_packet(0x19, "two", 0));
  EXPECT_FALSE(other.recv(200ms));
  // Three limits were hit above: slots, signaling connections and relay sessions.
  EXPECT_GE(hub->counters().dropped, 3u);
}

TEST(TestHubConfig, RefusesNonLoopbackAddresses) {
  // The wildcard address would also listen on outside interfaces, so it does not count as
  // loopback.
  auto hub = TestHub::start({.host = "0.0.0.0"});
  ASSERT_FALSE(hub.has_value());
  EXPECT_NE(hub.error().find("loopback"), std::string::npos);
}

TEST(TestHubProgram, PrintsItsAddressesAndServes) {
  // The hub program is expected in the same directory as the running test binary, whatever the
  // working directory is.
  const auto program =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarnwick-test-hub";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Turns the child's standard output into the pipe, so the line of addresses reaches the
    // parent.
    dup2(out[1], 1);
    close(out[0]);
    execl(program.c_str(), program.c_str(), "--challenge-bits", "0", nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and 127 is the shell's code for a command that could not be run.
    _exit(127);
  }
  // The parent gives up its own write end; otherwise the read below could never see the end of the
  // stream if the child dies early.
  close(out[1]);
  std::string line;
  char ch = 0;
  while (readable(out[0], 10s) && read(out[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  close(out[0]);
  // Parsing without exceptions: bad text gives a value that is not an object, and the assertion
  // then prints the line.
  const auto j = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(j.is_object()) << line;
  EXPECT_FALSE(j["requires_access_key"].get<bool>());
  // UDP and TCP share one address and port, for signaling here and for the relay below.
  EXPECT_EQ(j["signal_udp"], j["signal_addr"]);
  EXPECT_EQ(j["signal_tcp"], j["signal_addr"]);
  EXPECT_EQ(j["relay_tcp"], j["relay_udp"]);
  const auto signal = protocol::SocketAddr::parse(j["signal_addr"].get<std::string>());
  ASSERT_TRUE(signal);

  // It answers a version-2 publish with its challenge (the switch given on its command line).
  UdpClient c;
  const UdpEndpoint to(asio::ip::make_address("127.0.0.1"), signal->port);
  // No TestHub object exists in this process, so the public key comes from the printed line and
  // the envelope is sealed by hand.
  auto env = crypto::e2ee::seal_signaling_envelope_v2(
      SignalingMsg{publish_msg(slot_secrets(), "b")}.to_json(),
      j["server_pubkey_hex"].get<std::string>());
  Bytes d(transport::kSignalTag.begin(), transport::kSignalTag.end());
  d.insert(d.end(), env->envelope.begin(), env->envelope.end());
  c.send(to, d);
  auto answer = c.recv(10s);
  ASSERT_TRUE(answer);
  auto opened = env->reply_key.open_reply(base::ByteView(*answer).subspan(4));
  ASSERT_TRUE(opened);
  auto msg = SignalingMsg::from_json(*opened);
  ASSERT_TRUE(msg);
  // The challenge proves that the bits of 0 given on the command line were taken as a set value
  // and not as switched off.
  EXPECT_TRUE(std::holds_alternative<protocol::ChallengeRequired>(*msg));

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  // SIGTERM has to lead to an orderly exit with code 0. WIFEXITED is false for a process that the
  // signal itself killed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tarnwick::test_support
