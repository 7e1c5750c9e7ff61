/*
 * Checks the STUN code against messages that local helpers assemble, so the expected wire format
 * does not come from the parser under test. Addresses are encoded first, then wrapped as
 * attributes, then placed behind a header whose length field can be falsified. The parser, decoder
 * and port prediction are called directly with such input. The probe tests use real loopback
 * sockets, with the responder and the probe running as coroutines on the same executor.
 */
#include "transport/udp/stun.hpp"

#include <gtest/gtest.h>

#include "base/async.hpp"

namespace tarnwick::transport {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using namespace std::chrono_literals;

const StunTransactionId kTxid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Holds the bare value; message() adds the attribute header and the padding.
struct Attr {
  std::uint16_t type;
  base::Bytes value;
};

// Address value as a server writes it; `xor_encode` applies the XOR-MAPPED-ADDRESS masking.
base::Bytes address_value(const udp::endpoint& ep, bool xor_encode, const StunTransactionId& txid) {
  base::BytesBuilder b;
  b.put_u8(0).put_u8(ep.address().is_v4() ? 1 : 2);
  b.put_be16(static_cast<std::uint16_t>(ep.port() ^ (xor_encode ? 0x2112 : 0)));
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  // IPv4 uses just the first 4 mask bytes, the cookie; IPv6 uses all 16 and so depends on the
  // transaction id.
  std::copy(txid.begin(), txid.end(), mask.begin() + 4);
  if (ep.address().is_v4()) {
    const auto a = ep.address().to_v4().to_bytes();
    for (std::size_t i = 0; i < 4; ++i) b.put_u8(a[i] ^ (xor_encode ? mask[i] : 0));
  } else {
    const auto a = ep.address().to_v6().to_bytes();
    for (std::size_t i = 0; i < 16; ++i) b.put_u8(a[i] ^ (xor_encode ? mask[i] : 0));
  }
  return std::move(b).take();
}

// `length` replaces only the header's length field. The attributes are still written in full, so a
// test can declare more or fewer bytes than are present.
base::Bytes message(std::uint16_t type, const StunTransactionId& txid,
                    const std::vector<Attr>& attrs, std::optional<std::uint16_t> length = {}) {
  base::BytesBuilder body;
  for (const auto& a : attrs) {
    // The length written is that of the value alone; the zero bytes that follow it are not
    // counted.
    body.put_be16(a.type).put_be16(static_cast<std::uint16_t>(a.value.size())).append(a.value);
    while (body.size() % 4 != 0) body.put_u8(0);
  }
  base::BytesBuilder b;
  b.put_be16(type).put_be16(length.value_or(static_cast<std::uint16_t>(body.size())));
  b.put_be32(kStunMagicCookie).append(txid).append(std::move(body).take());
  return std::move(b).take();
}

const udp::endpoint kMapped(make_address("203.0.113.9"), 40001);
const udp::endpoint kOther(make_address("198.51.100.2"), 5000);

// The mask is built from kTxid, so an IPv6 address made here decodes correctly only in a message
// that carries the same id.
Attr xor_attr(const udp::endpoint& ep) { return {0x0020, address_value(ep, true, kTxid)}; }
Attr mapped_attr(const udp::endpoint& ep) { return {0x0001, address_value(ep, false, kTxid)}; }

std::string parse_error(const base::Bytes& data) {
  auto r = StunProber::parse_binding_response(data, kTxid);
  EXPECT_FALSE(r.has_value());
  // EXPECT_FALSE does not end the function, so an unexpected success leaves here before r.error()
  // is read, and the text returned fails the caller's comparison too.
  if (r) return "parsed";
  EXPECT_EQ(r.error().kind(), TransportError::Kind::stun);
  return *r.error().text();
}

TEST(StunRequest, IsTheFixedHeaderWithTheTransactionId) {
  const auto req = StunProber::build_binding_request(kTxid);
  const std::array<std::uint8_t, 20> want = {
      0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(req, want);
  // Two draws of 12 random bytes agree with a chance of 1 in 2^96, so this does not fail by
  // coincidence in practice.
  EXPECT_NE(StunProber::random_transaction_id(), StunProber::random_transaction_id());
}

// Each message passes the checks that come before the one it trips, which pins the order of the
// checks as well as their texts.
TEST(StunParse, RefusesBrokenAnswersInOrder) {
  auto ok = message(0x0101, kTxid, {});
  EXPECT_EQ(parse_error(base::Bytes(ok.begin(), ok.begin() + 19)), "truncated STUN response");
  EXPECT_EQ(parse_error(ok), "STUN response missing XOR-MAPPED-ADDRESS");
  EXPECT_EQ(parse_error(message(0x0111, kTxid, {xor_attr(kMapped)})),
            "invalid STUN Binding Response");
  auto bad_cookie = message(0x0101, kTxid, {xor_attr(kMapped)});
  // Byte 7 is the last of the cookie, which fills bytes 4 to 7 of the header.
  bad_cookie[7] ^= 1;
  EXPECT_EQ(parse_error(bad_cookie), "invalid STUN Binding Response");
  StunTransactionId other = kTxid;
  // Only the last id byte differs, so comparing a mere prefix of the id would be caught.
  other[11] ^= 0xff;
  EXPECT_EQ(parse_error(message(0x0101, other, {xor_attr(kMapped)})),
            "STUN transaction ID mismatch");
  // Header length 12 with only 8 attribute bytes present.
  EXPECT_EQ(parse_error(message(0x0101, kTxid, {{0x8022, {1, 2, 3, 4}}}, 12)),
            "STUN payload length truncated");
}

TEST(StunParse, PrefersXorMappedAddressAndFallsBackToMapped) {
  struct Case {
    const char* name;
    std::vector<Attr> attrs;
    std::optional<udp::endpoint> want;  // nullopt: missing-address error
  };
  const udp::endpoint v6(make_address("2001:db8::42"), 3478);
  // The one-byte 0x8022 value in the IPv6 case is followed by 3 padding bytes, so the address
  // after it is found only if the walk skips them. The short IPv6 value has 12 bytes where that
  // family needs 20, yet passes the general minimum of 8.
  const std::vector<Case> cases = {
      {"xor first", {xor_attr(kMapped), mapped_attr(kOther)}, kMapped},
      {"mapped first", {mapped_attr(kOther), xor_attr(kMapped)}, kMapped},
      {"mapped only", {mapped_attr(kOther)}, kOther},
      {"xor ipv6", {{0x8022, {'x'}}, xor_attr(v6)}, v6},
      {"short ipv6 xor skipped",
       {mapped_attr(kOther), {0x0020, {0, 2, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8}}},
       kOther},
      {"unknown family xor skipped",
       {{0x0020, {0, 3, 0, 1, 1, 2, 3, 4}}, mapped_attr(kOther)},
       kOther},
      {"later bad mapped clears fallback",
       {mapped_attr(kOther), {0x0001, {0, 1, 0}}},
       std::nullopt},
      {"comprehension-required unknown skipped", {{0x0006, {1, 2}}, mapped_attr(kOther)}, kOther},
  };
  for (const auto& c : cases) {
    auto r = StunProber::parse_binding_response(message(0x0101, kTxid, c.attrs), kTxid);
    if (c.want) {
      // The streamed r.error() is evaluated only when the assertion fails, which is when r does
      // hold an error.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(*r.error().text(), "STUN response missing XOR-MAPPED-ADDRESS") << c.name;
    }
  }
}

TEST(StunParse, WalksOnlyInsideTheDeclaredLength) {
  // An attribute whose length runs past the message ends the walk; the fallback stays.
  auto overrun = message(0x0101, kTxid, {mapped_attr(kOther), {0x0020, base::Bytes(8)}});
  // An IPv4 address attribute takes 4 + 8 = 12 bytes, so the second one starts at byte 32 and byte
  // 35 is the low byte of its length.
  overrun[20 + 12 + 3] = 200;  // second attribute claims 200 bytes
  auto r = StunProber::parse_binding_response(overrun, kTxid);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, kOther);

  // Bytes after the declared length are ignored, even a valid XOR-MAPPED-ADDRESS.
  auto trailing = message(0x0101, kTxid, {mapped_attr(kOther), xor_attr(kMapped)}, 12);
  // The 12 bytes declared cover exactly the first attribute, so the second lies outside the walk.
  r = StunProber::parse_binding_response(trailing, kTxid);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, kOther);

  // A last attribute without its padding is still read.
  auto tail = message(0x0101, kTxid, {mapped_attr(kOther), {0x8022, {1, 2, 3, 4, 5}}});
  // Removes the 3 padding bytes behind the 5-byte value. The header length must then drop from 24
  // to 21, or the message would be refused as truncated before the walk begins.
  tail.erase(tail.end() - 3, tail.end());
  base::write_be16(tail.data() + 2, static_cast<std::uint16_t>(tail.size() - 20));
  r = StunProber::parse_binding_response(tail, kTxid);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, kOther);
}

TEST(StunDecodeAddress, RequiresEnoughBytesForTheFamily) {
  EXPECT_FALSE(decode_stun_address(base::Bytes{0, 1, 0, 1, 1, 2, 3}, false, kTxid));
  // One byte short of the 20 that family 2 needs, but long enough for the first size check, so the
  // refusal comes from the IPv6 branch.
  base::Bytes short_v6(19, 0);
  short_v6[1] = 2;
  EXPECT_FALSE(decode_stun_address(short_v6, true, kTxid));
  auto v4 = decode_stun_address(address_value(kMapped, true, kTxid), true, kTxid);
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, kMapped);
  // Extra bytes after the address are not examined.
  auto long_value = address_value(kMapped, false, kTxid);
  long_value.push_back(0xff);
  EXPECT_EQ(*decode_stun_address(long_value, false, kTxid), kMapped);
}

TEST(StunPredictPorts, FollowsTheObservedStep) {
  struct Case {
    std::vector<std::uint16_t> observed;
    std::size_t count;
    std::vector<std::uint16_t> want;
  };
  // The order matters: each round gives the expected port, then the one above, then the one below,
  // without repeats. With 40000 and 40002 the step is 2, so round one gives 40004, 40005, 40003
  // and round two only 40006 and 40007, since 40005 is already out. From 65535 the next port wraps
  // to 1024.
  const Case cases[] = {
      {{40000, 40002}, 8, {40004, 40005, 40003, 40006, 40007, 40008, 40009, 40010}},
      {{65535}, 3, {1024, 1025, 65535}},
      {{5000, 5300}, 4, {5301, 5302, 5300, 5303}},
      {{6000, 5936}, 3, {5872, 5873, 5871}},  // -64 is a step
      {{6000, 5935}, 3, {5936, 5937, 5935}},  // -65 is not
      {{7000, 7000}, 2, {7001, 7002}},        // no movement: step 1
      {{1024}, 2, {1025, 1026}},
      {{}, 8, {}},
      {{4000}, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StunProber::predict_symmetric_ports(c.observed, c.count), c.want)
        << "first " << (c.observed.empty() ? 0 : c.observed[0]);
  }
}

TEST(StunPredictPorts, EndsWhenTheStepCannotReachEnoughPorts) {
  // Step 64 reaches three residues modulo 64 only: 3 * 1008 distinct ports.
  const std::uint16_t observed[] = {10000, 10064};
  // After 1008 rounds the step has moved 1008 * 64 = 64512 ports, a full circle, and only repeats
  // follow. The call has to come back with a short list, not search on for the rest.
  const auto ports = StunProber::predict_symmetric_ports(observed, 64512);
  EXPECT_EQ(ports.size(), 3U * 1008U);
  // A single observation means step 1, which reaches the whole range; the 70000 asked for is cut
  // to the 64512 ports there are.
  EXPECT_EQ(StunProber::predict_symmetric_ports(std::span<const std::uint16_t>(observed, 1), 70000)
                .size(),
            64512U);
}

// A loopback STUN server: for every request it first sends noise and an answer for another
// transaction, then the real answer carrying the sender's address.
base::Task<void> run_responder(udp::socket& sock, int answers) {
  std::array<std::uint8_t, 512> buf{};
  for (int i = 0; i < answers; ++i) {
    udp::endpoint from;
    const auto n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    // A datagram too short to hold a transaction id gets no reply but still uses up one of
    // `answers`.
    if (n < 20) continue;
    StunTransactionId txid;
    std::copy(buf.begin() + 8, buf.begin() + 20, txid.begin());
    StunTransactionId wrong = txid;
    wrong[0] ^= 0x55;
    const std::uint8_t noise[] = {0xde, 0xad};
    co_await sock.async_send_to(asio::buffer(noise), from, asio::use_awaitable);
    // This answer is well formed apart from its id and names kOther, so a probe that ignored the
    // id would report an address the test rejects.
    const auto stale = message(0x0101, wrong, {{0x0020, address_value(kOther, true, wrong)}});
    co_await sock.async_send_to(asio::buffer(stale), from, asio::use_awaitable);
    const auto answer = message(0x0101, txid, {{0x0020, address_value(from, true, txid)}});
    co_await sock.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
  }
}

TEST(StunProbe, LearnsTheMappedAddressFromALoopbackServer) {
  // The second host makes the probe open an IPv6 socket and decode an address masked with its
  // random id.
  for (const char* host : {"127.0.0.1", "::1"}) {
    base::block_on([host]() -> base::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      udp::socket server(ex, udp::endpoint(make_address(host), 0));
      const auto server_addr = server.local_endpoint();
      // The server socket is already bound, so a request that arrives before the responder first
      // runs waits in the socket's buffer.
      asio::co_spawn(ex, run_responder(server, 1), asio::detached);
      auto r = co_await StunProber::probe(server_addr, 2s);
      EXPECT_TRUE(r.has_value()) << host << ": " << r.error().message();
      // The ASSERT macros contain a plain return, which a coroutine does not allow, so a failed
      // probe leaves by co_return before r is dereferenced.
      if (!r) co_return;
      EXPECT_EQ(r->server_addr, server_addr);
      // No NAT lies between two loopback sockets, so the address seen by the server is the host
      // itself; the port was picked by the system and can only be checked for not being zero.
      EXPECT_EQ(r->mapped_addr.address(), make_address(host));
      EXPECT_NE(r->mapped_addr.port(), 0);
      EXPECT_GT(r->rtt, 0ns);
      EXPECT_LT(r->rtt, 2s);
    }());
  }
}

TEST(StunProbe, SilentServerTimesOutWithTheAddress) {
  base::block_on([]() -> base::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Bound but never read: the request has a port to arrive at, and no answer follows.
    udp::socket silent(ex, udp::endpoint(make_address("127.0.0.1"), 0));
    const auto addr = silent.local_endpoint();
    const std::string want =
        "operation timed out: STUN probe to 127.0.0.1:" + std::to_string(addr.port()) +
        " timed out";
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await StunProber::probe(addr, 150ms);
    // The start is taken before the probe sets its own deadline on the same clock, so a probe that
    // waits its full time cannot measure less than 150 ms here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().message(), want);
    }

    // With a zero time-out the deadline has passed by the loop's first check, so the probe ends
    // without starting a receive, though the request has been sent.
    auto zero = co_await StunProber::probe(addr, 0ms);
    EXPECT_FALSE(zero.has_value());
    if (!zero) {
      EXPECT_EQ(zero.error().kind(), TransportError::Kind::timeout);
    }
  }());
}

}  // namespace
}  // namespace tarnwick::transport
