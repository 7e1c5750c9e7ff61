// A short, deterministic run of the fuzz target bodies: seeds plus random mutations of them.
// Under the sanitizer build this is the decoders' memory-safety check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/fuzz_targets.hpp"
#include "tests/support/fuzz_mutations.hpp"

namespace tarnwick::protocol::fuzz {
namespace {

// Stores the seeds under the corpus name, then mutates them against the target for the given
// number of rounds. The dictionary goes only to the mutator, not to the stored corpus. A broken
// invariant in a target calls `std::abort`, which ends the whole test program rather than failing
// one test.
void run(std::string_view corpus, test_support::FuzzTarget target,
         const std::vector<std::string>& seeds, const std::vector<std::string>& dictionary,
         int rounds) {
  test_support::keep_seeds(corpus, seeds);
  test_support::run_text_fuzz(target, seeds, dictionary, rounds);
}

TEST(FuzzSmoke, WireDecode) {
  // `len` is passed apart from the payload so that a seed's header can disagree with its body.
  // `frame(2, 3, "xyzzy")` declares 3 bytes but carries 5, and the target compares only the header
  // plus the declared length.
  auto frame = [](std::uint8_t channel, std::uint32_t len, std::string payload) {
    base::BytesBuilder b;
    b.put_be16(0x5457).put_be16(1).put_u8(channel).put_u8(3).put_be64(~0ULL).put_be32(len);
    b.append(payload);
    auto bytes = std::move(b).take();
    return std::string(bytes.begin(), bytes.end());
  };
  // Tokens holding NUL bytes are built with an explicit length, because construction from a bare
  // pointer would stop at the first NUL.
  run("protocol/wire_fuzz", wire_decode,
      {frame(0, 0, ""), frame(5, 4, "abcd"), frame(2, 3, "xyzzy"), frame(6, 0, "")},
      {std::string("\x54\x57", 2), std::string("\x00\x01", 2), std::string(4, '\xff')}, 20000);
}

TEST(FuzzSmoke, JsonRead) {
  // The seeds vary the shapes of tagged values: content before its tag, a tag between other
  // fields, and arrays in place of objects. The dictionary adds edge cases: `1e999` overflows a
  // double, `\xED\xA0\x80` is a surrogate encoded as invalid UTF-8, and 200 opening brackets probe
  // nesting depth.
  run("protocol/json_fuzz", json_read,
      {R"({"name":"a","note":null,"ratio":0.5,"f":1e-7,"level":255,"bytes":[0,1,255],)"
       R"("key_hex":"DEADbeef","id":"{123e4567-e89b-12d3-a456-426614174000}",)"
       R"("at":"2024-01-02T03:04:05.5+01:00","mode":{"view":null},)"
       R"("adjacent":[{"t":"p","c":{"x":-1,"y":2}},{"c":"s","t":"s"},["u",null]],)"
       R"("internal":[{"y":1,"kind":"p","x":2},["p",1,2],{"kind":"u"}],)"
       R"("raw":{"k":[true,false,null,"\ud83d\ude00"]},"device":"123456789"})",
       R"(["n",null])", R"([[[[[[[[[[]]]]]]]]]])", "\"\\u00e9\\n\""},
      {"{", "}", "[", "]", ",", ":", "\"", "\\u", "null", "1e999", "-0", "\"kind\"", "\"t\"",
       "\"c\"", "\xC3\xA9", "\xED\xA0\x80", std::string(200, '[')},
      20000);
}

TEST(FuzzSmoke, MessageDecode) {
  // Flags byte, then the payload of a real frame of each kind.
  auto seed = [](const WireMessage& m) {
    // The frame's channel is dropped here, since `message_decode` rebuilds every input on the
    // control channel. The flags byte must stay in front because its media bit selects binary or
    // JSON decoding.
    auto f = m.to_wire_frame(1);
    EXPECT_TRUE(f.has_value());
    std::string out(1, static_cast<char>(f->flags()));
    out.append(base::as_chars(f->payload().view()));
    return out;
  };
  KeyEvent key;
  key.code = "KeyA";
  key.pressed = true;
  // Pty messages appear with and without `FlowBytes`, so mutation starts from both forms of the
  // optional part. The default video and audio messages supply the media seeds.
  const std::vector<std::string> seeds = {
      seed(WireMessage{ControlMsg{Ping{7, 9}}}),
      seed(WireMessage{ControlMsg{InputEvent{key}}}),
      seed(WireMessage{ControlMsg{InputEvent{MouseEvent{MoveAbsolute{0, 0.25, 0.5}}}}}),
      seed(WireMessage{PtyMsg{PtyInput{{}, base::to_bytes("ls\n")}}}),
      seed(WireMessage{PtyMsg{PtyOpen{{}, 80, 24, "sh", FlowBytes{524288}}}}),
      seed(WireMessage{PtyMsg{PtyInput{{}, {}, FlowBytes{131072}}}}),
      seed(WireMessage{PtyMsg{PtyOpened{{}, "sh", OsKind::Linux, FlowBytes{262144}}}}),
      seed(WireMessage{PtyMsg{PtyOutput{{}, {}, FlowBytes{65536}}}}),
      seed(WireMessage{VideoMessage{}}),
      seed(WireMessage{AudioMessage{}}),
  };
  run("protocol/message_fuzz", message_decode, seeds,
      {"{", "}", "\"ch\"", "\"body\"", "\"control\"", "\"input\"", "null", "1e999",
       std::string("\x00\x00\x00\x02", 4), std::string(1, '\x01')},
      20000);
}

TEST(FuzzSmoke, JsonReadsRealRecords) {
  auto pong = WireMessage{ControlMsg{Pong{1, 2, 3, 4}}}.to_wire_frame(1);
  // Must stay fatal, as `pong` is dereferenced further down.
  ASSERT_TRUE(pong);
  const base::Bytes probe = SignalingMsg{HubProbe{"n"}}.to_json();
  const base::Bytes revoke =
      SignalingMsg{RevokeCodeSlot{"00ff", std::nullopt, 1700000000, "c", std::nullopt}}.to_json();
  // These seeds are only stored for the signaling target; this test does not run it.
  test_support::keep_seeds("protocol/signaling_fuzz",
                           std::vector<base::Bytes>{probe, revoke, base::to_bytes("[::1]:28416")});
  BlindPeerBundle bundle{"ab12", "123 456 789", OsKind::Linux, "host", {}, NatType::FullCone};
  bundle.candidates.push_back(
      IceCandidate{*SocketAddr::parse("192.0.2.1:28418"), CandidateKind::Lan, 7});
  const std::string bundle_text = json::write(bundle);
  // Checks that a bundle survives writing and reading with equal fields, a stronger test than the
  // target's own, which compares only rewritten text.
  ASSERT_EQ(json::read<BlindPeerBundle>(bundle_text), bundle);
  // `json_read` tries each input as every record type it knows, so one call serves all four seeds,
  // whichever type they came from.
  run("protocol/json_fuzz", json_read,
      {std::string(base::as_chars(pong->payload().view())),
       std::string(base::as_chars(base::ByteView(probe))), bundle_text,
       R"({"payload_json":"{\"schema_version\":1}","signature_hex":"00","root_key_id":null})"},
      {"{", "}", "[", "]", "\"kind\"", "\"ch\"", "\"ctrl\"", "null", ":", ","}, 5000);
}

}  // namespace
}  // namespace tarnwick::protocol::fuzz
