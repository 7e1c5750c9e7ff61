#pragma once
// Bodies of the test hub's fuzz targets, shared by the libFuzzer program (hub_fuzz.cpp) and the
// short seeded run in fuzz_smoke_test.cpp. Each aborts (a finding) when an invariant breaks.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crypto/e2ee.hpp"
#include "tests/support/test_hub_core.hpp"

namespace tarnwick::test_support::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline UdpEndpoint fuzz_peer(std::uint8_t which) {
  return {boost::asio::ip::make_address_v4(0x7F000001),
          static_cast<std::uint16_t>(40000 + which % 4)};
}

// STUN requests: whatever parses is answered with a response the client parser accepts.
inline int stun_request(const std::uint8_t* data, std::size_t size) {
  auto txid = hub_core::parse_stun_binding_request({data, size});
  if (!txid) return 0;
  const auto answer = hub_core::build_stun_binding_success(*txid, fuzz_peer(0));
  auto mapped = transport::StunProber::parse_binding_response(answer, *txid);
  check(mapped.has_value() && *mapped == fuzz_peer(0));
  return 0;
}

// UDP relay datagrams from four senders (1-byte sender, 1-byte length, datagram ...). Sessions
// and held datagrams stay within the limits; a probe never leaves without a sender to go to.
inline int udp_relay(const std::uint8_t* data, std::size_t size) {
  HubLimits limits;
  limits.max_udp_relay_sessions = 3;
  limits.max_udp_relay_queued = 2;
  hub_core::UdpRelayCore relay(limits, (size & 1) != 0);
  HubCounters counters;
  HubFaults faults;
  auto now = hub_core::Clock::time_point{};
  std::size_t at = 0;
  while (at + 2 <= size) {
    const UdpEndpoint from = fuzz_peer(data[at]);
    const std::size_t len = std::min<std::size_t>(data[at + 1], size - at - 2);
    at += 2;
    now += std::chrono::seconds(data[at - 2] >> 4);
    const auto sends = relay.on_datagram(from, {data + at, len}, now, faults, counters);
    at += len;
    check(relay.sessions() <= limits.max_udp_relay_sessions);
    for (const auto& s : sends) check(s.to.port() >= 40000 && s.to.port() < 40004);
  }
  return 0;
}

// The first bytes of a TCP relay connection, fed in growing prefixes as they would arrive.
inline int relay_opening(const std::uint8_t* data, std::size_t size) {
  for (std::size_t n = 0; n <= size; n += 1 + n / 3) {
    std::size_t consumed = 0;
    auto r = hub_core::parse_relay_opening({data, n}, "/ws/relay", consumed);
    check(consumed <= n);
    if (const auto* b = std::get_if<hub_core::BinaryPairing>(&r)) {
      check(consumed > 0 && hub_core::valid_relay_token(b->token));
    } else if (const auto* u = std::get_if<hub_core::UpgradeRequest>(&r)) {
      check(consumed > 0 && consumed <= hub_core::kMaxUpgradeHeader &&
            hub_core::valid_relay_token(u->token) && !u->key.empty());
      check(!hub_core::upgrade_answer(u->key, UpgradeFault::none).empty());
    } else {
      check(consumed == 0);
    }
    if (!std::holds_alternative<hub_core::NeedMore>(r)) break;
  }
  return 0;
}

// Plaintext hub messages, sealed the way anyone can seal them for a hub without an access key,
// handled by one hub core. Answers always go back to the sender.
inline int signaling(const std::uint8_t* data, std::size_t size) {
  static const crypto::IdentityKeypair identity = crypto::IdentityKeypair::generate().value();
  hub_core::CoreSettings settings;
  settings.identity = &identity;
  settings.limits.max_slots = 2;
  hub_core::SignalingCore core(settings);
  HubFaults faults;
  faults.challenge_bits = (size & 1) ? std::optional<std::uint8_t>(0) : std::nullopt;
  const hub_core::Peer peer{false, fuzz_peer(1), 0, hub_core::to_socket_addr(fuzz_peer(1))};
  auto envelope = crypto::e2ee::seal_signaling_envelope({data, size}, "");
  check(envelope.has_value());
  const auto outs = core.handle(peer, *envelope, 1700000000, hub_core::Clock::time_point{}, faults);
  for (const auto& o : outs) check(o.push || o.to.udp == peer.udp);
  check(core.slots(hub_core::Clock::time_point{}).size() <= 2);
  return 0;
}

}  // namespace tarnwick::test_support::fuzz
