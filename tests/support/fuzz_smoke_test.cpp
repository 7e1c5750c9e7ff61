// A short, deterministic run of the test hub's fuzz target bodies: valid seeds plus random
// mutations of them. Under the sanitizer build this is the parsers' memory-safety check.
#include <gtest/gtest.h>

#include "crypto/labels.hpp"
#include "tests/support/fuzz_mutations.hpp"
#include "tests/support/fuzz_targets.hpp"

namespace tarnwick::test_support::fuzz {
namespace {

using Input = test_support::FuzzInput;

// `selector`: the first byte by which the hub's fuzz target picks this reader.
void run(std::uint8_t selector, test_support::FuzzTarget target, const std::vector<Input>& seeds,
         int rounds = 20000) {
  // The corpus kept for the libFuzzer program needs the selector byte in front, because
  // LLVMFuzzerTestOneInput takes data[0] % 4 to pick a reader. The mutation run below gets the
  // bare seeds, since it calls the target directly.
  std::vector<Input> corpus;
  for (const auto& s : seeds) {
    // Braces make a one-byte input that holds the selector; parentheses would make `selector` zero
    // bytes.
    corpus.push_back(Input{selector});
    corpus.back().insert(corpus.back().end(), s.begin(), s.end());
  }
  test_support::keep_seeds("tests/support/hub_fuzz", corpus);
  test_support::run_byte_fuzz(target, seeds, rounds, 1234, rounds / 10);
}

Input text(std::string_view s) { return Input(s.begin(), s.end()); }

TEST(HubFuzzSmoke, StunRequest) {
  const auto request =
      transport::StunProber::build_binding_request({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  run(0, &stun_request, {Input(request.begin(), request.end())});
}

TEST(HubFuzzSmoke, UdpRelay) {
  // sender, length, datagram: two binds, their probe answers cannot be guessed, data both ways,
  // an unbind.
  const Input bind0 = {0x2E, 0xD4, 0x7A, 0x19, 3, 't', 'o', 'k', 0};
  const Input bind1 = {0x2E, 0xD4, 0x7A, 0x19, 3, 't', 'o', 'k', 1};
  const Input unbind0 = {0x2E, 0xD4, 0x7A, 0x1A, 3, 't', 'o', 'k', 0};
  const Input answer0 = {0x2E, 0xD4, 0x7A, 0x1C, 3, 't', 'o', 'k', 0, 1, 2, 3, 4, 5, 6, 7, 8};
  Input stream;
  // Frames a datagram the way udp_relay() reads it back: bind0 from sender 0 becomes 0, 9 and then
  // its nine bytes. The length has one byte, so a datagram added here may have at most 255.
  const auto add = [&](std::uint8_t sender, const Input& d) {
    stream.push_back(sender);
    stream.push_back(static_cast<std::uint8_t>(d.size()));
    stream.insert(stream.end(), d.begin(), d.end());
  };
  add(0, bind0);
  add(1, bind1);
  add(0, answer0);
  add(0, {0x40, 1, 2});
  add(1, {0x40, 3});
  add(2, unbind0);
  // udp_relay() takes one relay setting from the parity of the input size. The stream has 61
  // bytes, so one more selects the other setting; that byte is too short for a sender and a
  // length, so the relay still gets the same six datagrams.
  Input even = stream;
  even.push_back(0);
  run(1, &udp_relay, {stream, even});
}

TEST(HubFuzzSmoke, RelayOpening) {
  run(2, &relay_opening,
      {Input{0x31, 0xE7, 0x59, 0x82, 3, 'a', 'b', 'c', 0x16},
       text("GET /ws/relay/tok HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: a2V5\r\n\r\n"),
       // A complete but refused opening consumes nothing.
       text("GET /x HTTP/1.1\r\n\r\n")},
      5000);
}

TEST(HubFuzzSmoke, Signaling) {
  const auto secrets =
      crypto::e2ee::derive_blind_code_secrets_with_password("ABCD2345", "pass-1", "").value();
  // The same value that signaling() passes to the core as the current time, so the seeds'
  // timestamps have no skew.
  constexpr std::int64_t ts = 1700000000;
  protocol::PublishCodeSlot publish;
  publish.lookup_tag_hex = secrets.lookup_tag_hex();
  publish.encrypted_bundle_b64 = "aG9zdA==";
  publish.ttl_secs = 60;
  publish.timestamp_unix = ts;
  publish.slot_auth_pk_hex = secrets.slot_public_key_hex;
  // The signature covers the base64 text as it stands in the message, not the decoded bytes, so
  // the two literals must stay equal.
  publish.slot_auth_sig_hex =
      secrets.sign_slot_action(crypto::labels::kSlotActionPublish, ts, base::as_bytes("aG9zdA=="))
          .value();
  protocol::ClaimCodeSlot claim;
  claim.lookup_tag_hex = secrets.lookup_tag_hex();
  claim.encrypted_bundle_b64 = "dmlld2Vy";
  claim.timestamp_unix = ts;
  claim.slot_auth_sig_hex =
      secrets.sign_slot_action(crypto::labels::kSlotActionClaim, ts, base::as_bytes("dmlld2Vy"))
          .value();
  protocol::RevokeCodeSlot revoke;
  revoke.lookup_tag_hex = secrets.lookup_tag_hex();
  revoke.timestamp_unix = ts;
  revoke.slot_auth_sig_hex =
      secrets.sign_slot_action(crypto::labels::kSlotActionRevoke, ts, {}).value();
  // signaling() builds a new core for each input, so the claim and revoke seeds meet one that has
  // handled no publish.
  run(3, &signaling,
      {protocol::SignalingMsg{publish}.to_json(), protocol::SignalingMsg{claim}.to_json(),
       protocol::SignalingMsg{revoke}.to_json(),
       protocol::SignalingMsg{protocol::HubProbe{"n"}}.to_json()},
      3000);
}

}  // namespace
}  // namespace tarnwick::test_support::fuzz
