/*
 * Builds STUN Binding requests, reads the reflexive address out of the answers, and guesses the
 * ports a symmetric NAT may open next. A caller draws a transaction id, puts it in the request and
 * hands the same id to the parser, which needs it both to match the answer and to unmask IPv6
 * addresses. Nothing here does network I/O or keeps state between calls, so the id is the one
 * thing that ties a request to its answer.
 */
#include "transport/udp/stun.hpp"

#include <sodium.h>

#include <algorithm>

namespace tarnwick::transport {

namespace {

namespace ip = boost::asio::ip;

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kAttrMappedAddress = 0x0001;
constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
constexpr std::array<std::uint8_t, 4> kCookieBytes = {0x21, 0x12, 0xA4, 0x42};

}  // namespace

std::optional<ip::udp::endpoint> decode_stun_address(base::ByteView value, bool xor_decode,
                                                     const StunTransactionId& txid) {
  if (value.size() < 8) return std::nullopt;
  std::uint16_t port = base::read_be16(value.data() + 2);
  // The mask is the upper half of the magic cookie: port 40001 (0x9C41) travels as 0xBD53.
  if (xor_decode) port ^= 0x2112;
  switch (value[1]) {
    case 1: {
      ip::address_v4::bytes_type a;
      for (std::size_t i = 0; i < 4; ++i) {
        a[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xor_decode ? kCookieBytes[i] : 0));
      }
      return ip::udp::endpoint(ip::address_v4(a), port);
    }
    case 2: {
      if (value.size() < 20) return std::nullopt;
      ip::address_v6::bytes_type a;
      for (std::size_t i = 0; i < 16; ++i) {
        // The IPv6 mask is the 4 cookie bytes followed by the 12 id bytes, so a wrong id gives a
        // wrong address, not an error.
        const std::uint8_t mask = !xor_decode ? 0 : i < 4 ? kCookieBytes[i] : txid[i - 4];
        a[i] = static_cast<std::uint8_t>(value[4 + i] ^ mask);
      }
      return ip::udp::endpoint(ip::address_v6(a), port);
    }
    default:
      return std::nullopt;
  }
}

StunTransactionId StunProber::random_transaction_id() {
  StunTransactionId id;
  randombytes_buf(id.data(), id.size());
  return id;
}

std::array<std::uint8_t, kStunHeaderLen> StunProber::build_binding_request(
    const StunTransactionId& txid) {
  std::array<std::uint8_t, kStunHeaderLen> req{};
  base::write_be16(req.data(), kBindingRequest);
  base::write_be16(req.data() + 2, 0);
  base::write_be32(req.data() + 4, kStunMagicCookie);
  std::copy(txid.begin(), txid.end(), req.begin() + 8);
  return req;
}

TransportResult<ip::udp::endpoint> StunProber::parse_binding_response(
    base::ByteView data, const StunTransactionId& txid) {
  if (data.size() < kStunHeaderLen) {
    return std::unexpected(TransportError::stun("truncated STUN response"));
  }
  if (base::read_be16(data.data()) != kBindingSuccess ||
      base::read_be32(data.data() + 4) != kStunMagicCookie) {
    return std::unexpected(TransportError::stun("invalid STUN Binding Response"));
  }
  if (!std::equal(txid.begin(), txid.end(), data.begin() + 8)) {
    return std::unexpected(TransportError::stun("STUN transaction ID mismatch"));
  }
  const std::size_t msg_len = base::read_be16(data.data() + 2);
  // The subtraction cannot wrap because at least 20 bytes were checked for above. A message longer
  // than declared is accepted, but the walk sees only the declared part.
  if (data.size() - kStunHeaderLen < msg_len) {
    return std::unexpected(TransportError::stun("STUN payload length truncated"));
  }
  base::ByteView rest = data.subspan(kStunHeaderLen, msg_len);
  std::optional<ip::udp::endpoint> fallback;
  while (rest.size() >= 4) {
    const std::uint16_t type = base::read_be16(rest.data());
    const std::size_t len = base::read_be16(rest.data() + 2);
    rest = rest.subspan(4);
    if (len > rest.size()) break;
    const base::ByteView value = rest.first(len);
    // Values are padded to a multiple of 4, so a length of 5 skips 8 bytes. If the last padding is
    // missing, the rest becomes empty and the walk ends after this value.
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    rest = padded > rest.size() ? base::ByteView{} : rest.subspan(padded);
    if (type == kAttrXorMappedAddress) {
      // A value that does not decode is passed over, leaving the fallback or a later attribute to
      // supply the address.
      if (auto addr = decode_stun_address(value, true, txid)) return *addr;
    } else if (type == kAttrMappedAddress) {
      // The last MAPPED-ADDRESS wins, and one that does not decode empties the fallback again.
      fallback = decode_stun_address(value, false, txid);
    }
  }
  if (fallback) return *fallback;
  return std::unexpected(TransportError::stun("STUN response missing XOR-MAPPED-ADDRESS"));
}

std::vector<std::uint16_t> StunProber::predict_symmetric_ports(
    std::span<const std::uint16_t> observed, std::size_t count) {
  std::vector<std::uint16_t> out;
  count = std::min(count, kMaxPredictedPorts);
  if (observed.empty() || count == 0) return out;
  const std::int64_t last = observed.back();
  std::int64_t step = 1;
  if (observed.size() >= 2) {
    const std::int64_t d = last - observed[observed.size() - 2];
    // Only a move of 1 to 64 ports either way counts as the step: after 5000 and 5300 it stays 1
    // and the guesses start at 5301.
    if (d != 0 && d >= -64 && d <= 64) step = d;
  }
  std::vector<bool> seen(65536, false);
  // A step sharing a factor with 64512 reaches only some ports; every reachable one shows up
  // within 64512 rounds, so bounding the rounds ends the search when fewer than `count` exist.
  for (std::int64_t k = 1; k <= static_cast<std::int64_t>(kMaxPredictedPorts); ++k) {
    for (const std::int64_t offset : {0, 1, -1}) {
      const std::int64_t value = last + k * step + offset;
      // Wraps into the 64512 ports from 1024 to 65535, so 65536 becomes 1024. The second addition
      // and modulo handle values below 1024, whose first remainder is negative: 1023 gives -1,
      // then 64511, then 65535.
      const std::int64_t port = ((value - 1024) % 64512 + 64512) % 64512 + 1024;
      if (seen[static_cast<std::size_t>(port)]) continue;
      seen[static_cast<std::size_t>(port)] = true;
      out.push_back(static_cast<std::uint16_t>(port));
      if (out.size() == count) return out;
    }
  }
  return out;
}

}  // namespace tarnwick::transport
