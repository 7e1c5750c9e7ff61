/*
 * Exercises the deduplicator, the ordering rules, the pong loss report and the refusal of frames
 * that carry no control message. Most ordering checks run through deliver, which encodes each
 * arrival as a wire frame, processes it and drains the freed releases, so they compare plain lists
 * of sequence numbers. Two tests drive InputOrderState directly to reach its limits, passing the
 * predecessor flag by hand.
 */
#include "transport/session/incoming_control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::transport {
namespace {

using protocol::ControlMsg;
using protocol::InputEvent;
using protocol::MouseButton;
using protocol::MouseEvent;
using protocol::WireFrame;
using protocol::WireMessage;

ControlMsg key(const char* code, bool pressed) {
  protocol::KeyEvent k;
  k.code = code;
  k.pressed = pressed;
  return InputEvent{k};
}
ControlMsg button(MouseButton b, bool pressed) {
  return InputEvent{MouseEvent{protocol::MouseButtonEvent{b, pressed}}};
}
ControlMsg abs_move(double x) { return InputEvent{MouseEvent{protocol::MoveAbsolute{0, x, 0.5}}}; }
ControlMsg rel_move() { return InputEvent{MouseEvent{protocol::MoveRelative{1, 2}}}; }
ControlMsg wheel() { return InputEvent{MouseEvent{protocol::Wheel{0, 1, false}}}; }

WireFrame frame(std::uint64_t seq, const WireMessage& msg) {
  auto f = msg.to_wire_frame(seq);
  EXPECT_TRUE(f.has_value());
  return *f;
}

struct Arrival {
  std::uint64_t seq;
  ControlMsg msg;
};

// Feeds arrivals the way recv_control drains them: each processed frame's message, then every
// release it set free. Returns the sequence numbers of what was delivered, in order.
std::vector<std::uint64_t> deliver(IncomingControl& in, const std::vector<Arrival>& arrivals) {
  // Released messages carry no number; key events get theirs stamped into `text` so that equal
  // events of different numbers stay apart.
  std::vector<Arrival> stamped = arrivals;
  // Two copies of one frame have the same number and so get the same stamp, which keeps them equal
  // as real copies would be.
  for (auto& a : stamped) {
    if (auto* input = std::get_if<InputEvent>(&a.msg))
      if (auto* k = std::get_if<protocol::KeyEvent>(input)) k->text = std::to_string(a.seq);
  }
  auto number_of = [&](const ControlMsg& m) {
    // The first equal arrival wins. Buttons and moves carry no stamp, so two equal ones with
    // different numbers in one case would both be reported under the first number.
    for (const auto& a : stamped)
      if (a.msg == m) return a.seq;
    // No case uses the all-ones number, so a message that matches no arrival shows up as a
    // mismatch in the list.
    return ~std::uint64_t{0};
  };
  std::vector<std::uint64_t> out;
  for (const auto& a : stamped) {
    auto r = in.process(frame(a.seq, WireMessage{a.msg}));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (r && r->message) out.push_back(number_of(*r->message));
    while (auto m = in.take_released()) out.push_back(number_of(*m));
  }
  return out;
}

TEST(SeqDeduplicator, RemembersTheLastCapacityDistinctNumbers) {
  SeqDeduplicator d(kControlDedupCapacity);
  EXPECT_TRUE(d.insert_if_new(7));
  EXPECT_FALSE(d.insert_if_new(7));
  // These 4095 numbers, 1000 to 5094, fill the memory to exactly 4096 together with 7.
  for (std::uint64_t n = 1000; n < 1000 + kControlDedupCapacity - 1; ++n) d.insert_if_new(n);
  EXPECT_FALSE(d.insert_if_new(7)) << "still one of the newest 4096";
  EXPECT_TRUE(d.insert_if_new(1));  // the 4096th newer number pushes 7 out
  EXPECT_FALSE(d.contains(7));
  EXPECT_TRUE(d.insert_if_new(7));
  // Taking 7 back in evicted 1000, the oldest by then, so the size stays at the capacity.
  EXPECT_EQ(d.size(), kControlDedupCapacity);

  // Capacity zero stores nothing, so a repeated number counts as new both times.
  SeqDeduplicator none(0);
  EXPECT_TRUE(none.insert_if_new(1));
  EXPECT_TRUE(none.insert_if_new(1));
}

TEST(IncomingControl, OrdersArrivalsOfPressesReleasesAndMoves) {
  constexpr std::uint64_t D = kInputSeqBit;
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<std::uint64_t> delivered;
  };
  // In the case with releases 7 and 9, neither 6 nor 8 has arrived, so 7 is held and then replaced
  // by 9; press 8 goes out and frees 9, while 7 is lost on purpose. In the stale case press 10
  // discards held release 7, because 7 is below 10, and release 11 then finds its press recorded
  // and passes at once. For absolute moves, 11 arrives after 12 and is dropped, while D | 5 is
  // measured against its own space and passes although 9 came before it.
  const std::vector<Case> cases = {
      {"release overtakes its press as a datagram copy",
       {{3, button(MouseButton::Left, false)},
        {1, button(MouseButton::Left, true)},
        {2, rel_move()}},
       {1, 3, 2}},
      {"release waits behind the press even after the move in between",
       {{3, button(MouseButton::Left, false)},
        {2, rel_move()},
        {1, button(MouseButton::Left, true)}},
       {2, 1, 3}},
      {"copies of one frame deliver once",
       {{1, key("KeyA", true)},
        {1, key("KeyA", true)},
        {2, key("KeyA", false)},
        {2, key("KeyA", false)},
        {1, key("KeyA", true)}},
       {1, 2}},
      {"release numbered 1 is always delivered", {{1, key("KeyB", false)}}, {1}},
      {"release whose predecessor was seen goes at once without its press",
       {{4, rel_move()}, {5, key("KeyC", false)}},
       {4, 5}},
      {"newer held release replaces the older one, then follows its press",
       {{7, key("KeyA", false)}, {9, key("KeyA", false)}, {8, key("KeyA", true)}},
       {8, 9}},
      {"press numbered above a held release makes it stale",
       {{7, key("KeyA", false)}, {10, key("KeyA", true)}, {11, key("KeyA", false)}},
       {10, 11}},
      {"stale button release is dropped",
       {{5, button(MouseButton::Right, false)}, {8, button(MouseButton::Right, true)}},
       {8}},
      {"buttons are held independently",
       {{6, button(MouseButton::Middle, false)},
        {9, button(MouseButton::Back, false)},
        {8, button(MouseButton::Back, true)},
        {5, button(MouseButton::Middle, true)}},
       {8, 9, 5, 6}},
      {"key release after its delivered press goes at once",
       {{4, key("Enter", true)}, {9, key("Enter", false)}},
       {4, 9}},
      {"input-datagram numbers are never held",
       {{D | 5, key("KeyZ", false)}, {D | 3, button(MouseButton::Forward, false)}},
       {D | 5, D | 3}},
      {"absolute moves never go backwards",
       {{10, abs_move(0.1)}, {12, abs_move(0.2)}, {11, abs_move(0.3)}},
       {10, 12}},
      {"each sequence space is monotonic on its own",
       {{9, abs_move(0.1)}, {D | 5, abs_move(0.2)}, {D | 4, abs_move(0.3)}, {10, abs_move(0.4)}},
       {9, D | 5, 10}},
      {"unordered input passes at once", {{9, wheel()}, {7, rel_move()}}, {9, 7}},
  };
  for (const auto& c : cases) {
    // A fresh object per case, since the cases reuse the same small sequence numbers and would
    // otherwise be taken for duplicates.
    IncomingControl in;
    EXPECT_EQ(deliver(in, c.arrivals), c.delivered) << c.name;
  }
}

TEST(InputOrderState, HoldsAtMostOneReleasePerKeyAndButtonForever) {
  InputOrderState s;
  // Each round replaces the release held by the round before, so ten keys and ten buttons leave
  // one of each. Passing false for the predecessor is what makes them wait.
  for (std::uint64_t seq = 20; seq < 30; ++seq) {
    EXPECT_FALSE(s.apply(key("KeyQ", false), seq, false));
    EXPECT_FALSE(s.apply(button(MouseButton::Left, false), seq + 100, false));
  }
  EXPECT_EQ(s.held_releases(), 2u);
  EXPECT_FALSE(s.take_released());
  // Other messages pass untouched and free nothing.
  ControlMsg ping = protocol::Ping{3, 4};
  EXPECT_EQ(s.apply(ping, 31, false), ping);
  EXPECT_EQ(s.held_releases(), 2u);
}

TEST(InputOrderState, PeerChosenKeyCodesCannotGrowTheTablesWithoutBound) {
  InputOrderState s;
  // Lone releases of ever new codes: only a bounded number are held, the rest pass at once.
  std::size_t passed = 0;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    const std::string code = "Key" + std::to_string(i);
    // The first 256 codes are held and return nothing; the remaining 4744 find the table full and
    // pass straight through.
    if (s.apply(key(code.c_str(), false), 10 + i, false)) ++passed;
  }
  EXPECT_LE(s.held_releases(), 256u);
  EXPECT_EQ(passed + s.held_releases(), 5000u);
  // A held release still follows its press after the table filled up.
  EXPECT_TRUE(s.apply(key("Key0", true), 9, false));
  // Key0 was held under number 10, above the press numbered 9, so the press sets it free.
  auto released = s.take_released();
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, key("Key0", false));
}

TEST(IncomingControl, ReportsPeerLossFromEveryPong) {
  struct Case {
    protocol::Pong pong;
    PeerLossReport report;
  };
  // The values 99 and 3201 lie just outside the burst range and 100 and 3200 on its edges. The
  // fourth entry has a valid burst but a nonzero sent_us, which makes it an ordinary pong. The
  // last one shows that the loss figure is converted without a limit here, even beyond 100
  // percent.
  const Case cases[] = {
      {{0, 0, 250, 1234}, {12.34F, 2.5F}},
      {{0, 0, 99, 1234}, {12.34F, std::nullopt}},
      {{0, 0, 3201, 1234}, {12.34F, std::nullopt}},
      {{0, 1, 250, 1234}, {12.34F, std::nullopt}},
      {{0, 0, 100, 0}, {0.0F, 1.0F}},
      {{0, 0, 3200, 65535}, {655.35F, 32.0F}},
  };
  std::uint64_t seq = 1;
  IncomingControl in;
  for (const auto& c : cases) {
    EXPECT_EQ(peer_loss_from_pong(c.pong), c.report) << c.pong.recv_us;
    // Each pong takes the next number, as a repeated one would be discarded and yield no report.
    auto r = in.process(frame(seq++, WireMessage{ControlMsg{c.pong}}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->peer_loss, c.report);
    ASSERT_TRUE(r->message);  // the pong itself is delivered like any message
    EXPECT_EQ(*r->message, ControlMsg{c.pong});
  }
  auto ping = in.process(frame(seq, WireMessage{ControlMsg{protocol::Ping{1, 2}}}));
  ASSERT_TRUE(ping.has_value());
  EXPECT_FALSE(ping->peer_loss);
}

TEST(IncomingControl, RefusesOtherChannelsAndGarbageButRemembersTheirNumbers) {
  IncomingControl in;
  protocol::VideoMessage video;
  video.meta.frame_id = 4;
  video.encoded_bytes = {1, 2, 3};
  // The frame decodes properly, so the refusal comes from the message type and not from its
  // content.
  const WireFrame v = frame(5, WireMessage{video});
  auto r = in.process(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TransportError::Kind::unexpected_message);
  EXPECT_EQ(r.error().message(), "unexpected message: expected ControlMsg on Stream 0, got Video");
  // The number was recorded before decoding, so the copy ends as an empty success instead of
  // repeating the error.
  auto again = in.process(v);
  ASSERT_TRUE(again.has_value()) << "the number is remembered: a copy is a silent duplicate";
  EXPECT_FALSE(again->message);

  auto junk = WireFrame::create(protocol::ChannelId::Control, protocol::kFlagControl, 6,
                                base::to_bytes(std::string_view("{\"ctrl\":\"nope\"}")));
  // The frame itself is built without error, so the failure below has to come from decoding its
  // payload.
  ASSERT_TRUE(junk.has_value());
  auto bad = in.process(*junk);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), TransportError::Kind::protocol);
}

}  // namespace
}  // namespace tarnwick::transport
