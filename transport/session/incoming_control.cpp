/*
 * Turns each received control frame into at most one message to deliver now, plus releases that a
 * later press sets free. The process method drops repeated sequence numbers before decoding, notes
 * whether the preceding number has arrived, then passes the decoded message to the ordering state.
 * That state holds back a release that may have overtaken its press and drops outdated absolute
 * moves. The caller must drain take_released after each processed frame, since freed releases come
 * out there and not in the outcome. Deduplication and ordering have separate mutexes that are not
 * held together.
 */
#include "transport/session/incoming_control.hpp"

#include <string_view>

#include "protocol/wire.hpp"

namespace tarnwick::transport {

using protocol::ControlMsg;

SeqDeduplicator::SeqDeduplicator(std::uint64_t capacity) : capacity_(capacity) {
  seen_.reserve(capacity);
  ring_.reserve(capacity);
}

bool SeqDeduplicator::insert_if_new(std::uint64_t seq) {
  if (capacity_ == 0) return true;  // remembers nothing: every number is new
  if (!seen_.insert(seq).second) return false;
  if (ring_.size() < capacity_) {
    ring_.push_back(seq);
  } else {
    // The set and the ring must change together, or the set would keep numbers that can no longer
    // be evicted. With a full ring of 5, 6, 7 and head_ at 0, number 8 overwrites 5 and head_
    // moves to 6, now the oldest.
    seen_.erase(ring_[head_]);
    ring_[head_] = seq;
    head_ = (head_ + 1) % ring_.size();
  }
  return true;
}

bool SeqDeduplicator::contains(std::uint64_t seq) const { return seen_.contains(seq); }

std::optional<ControlMsg> InputOrderState::apply(ControlMsg msg, std::uint64_t seq,
                                                 bool predecessor_seen) {
  const auto* input = std::get_if<protocol::InputEvent>(&msg);
  if (input == nullptr) return msg;
  if (const auto* k = std::get_if<protocol::KeyEvent>(input)) {
    // Copied because k points into msg, which is moved from in the call below.
    std::string code = k->code;
    const bool pressed = k->pressed;
    return key(std::move(msg), code, pressed, seq, predecessor_seen);
  }
  const auto* mouse = std::get_if<protocol::MouseEvent>(input);
  if (mouse == nullptr) return msg;
  if (const auto* b = std::get_if<protocol::MouseButtonEvent>(mouse)) {
    const auto index = static_cast<std::size_t>(b->button);
    // An index beyond the table passes through unordered instead of reaching past the arrays.
    if (index >= kButtons) return msg;
    const bool pressed = b->pressed;
    return button(std::move(msg), index, pressed, seq, predecessor_seen);
  }
  if (std::holds_alternative<protocol::MoveAbsolute>(*mouse)) return abs_move(std::move(msg), seq);
  return msg;
}

std::optional<ControlMsg> InputOrderState::key(ControlMsg msg, const std::string& code,
                                               bool pressed, std::uint64_t seq, bool pred) {
  if (pressed) {
    // Key codes come from the peer: past the cap, new codes go untracked instead of growing the
    // table (a real keyboard holds far fewer keys at once).
    if (pressed_keys_.size() < kMaxTrackedKeys || pressed_keys_.contains(code)) {
      pressed_keys_[code] = seq;
    }
    if (auto held = pending_key_releases_.find(code); held != pending_key_releases_.end()) {
      HeldRelease release = std::move(held->second);
      pending_key_releases_.erase(held);
      // A release numbered below this press belonged to an earlier press: superseded.
      if (release.first > seq) {
        // The release belongs to this press, so the key no longer counts as down. It is queued
        // rather than returned, which lets the caller deliver the press first.
        pressed_keys_.erase(code);
        released_.push_back(std::move(release.second));
      }
    }
    return msg;
  }
  const bool was_pressed = pressed_keys_.erase(code) > 0;
  // Holding makes sense just when the press may still be on its way. A recorded press, a number
  // with nothing before it, or an already received predecessor lets the release go at once.
  if (was_pressed || seq < 2 || pred) return msg;
  if (pending_key_releases_.size() >= kMaxTrackedKeys && !pending_key_releases_.contains(code)) {
    return msg;
  }
  // One slot per code: a later arrival replaces the release held before it.
  pending_key_releases_.insert_or_assign(code, HeldRelease{seq, std::move(msg)});
  return std::nullopt;
}

std::optional<ControlMsg> InputOrderState::button(ControlMsg msg, std::size_t b, bool pressed,
                                                  std::uint64_t seq, bool pred) {
  if (pressed) {
    pressed_buttons_[b] = PressedButton{true, seq};
    if (auto held = std::exchange(pending_button_releases_[b], std::nullopt)) {
      if (held->first > seq) {
        pressed_buttons_[b].pressed = false;
        released_.push_back(std::move(held->second));
      }
    }
    return msg;
  }
  if (pressed_buttons_[b].pressed || seq < 2 || pred) {
    pressed_buttons_[b].pressed = false;
    return msg;
  }
  pending_button_releases_[b] = HeldRelease{seq, std::move(msg)};
  return std::nullopt;
}

std::optional<ControlMsg> InputOrderState::abs_move(ControlMsg msg, std::uint64_t seq) {
  // Each sequence space is monotonic on its own; the two are never compared.
  std::uint64_t& last = (seq & kInputSeqBit) != 0 ? last_abs_move_datagram_ : last_abs_move_stream_;
  // With the marker bit removed, both spaces count from zero. Both limits start at 0, so a move
  // numbered 0 is dropped.
  const std::uint64_t s = seq & ~kInputSeqBit;
  if (s <= last) return std::nullopt;
  last = s;
  return msg;
}

std::optional<ControlMsg> InputOrderState::take_released() {
  if (released_.empty()) return std::nullopt;
  ControlMsg msg = std::move(released_.front());
  released_.pop_front();
  return msg;
}

std::size_t InputOrderState::held_releases() const {
  std::size_t n = pending_key_releases_.size();
  for (const auto& slot : pending_button_releases_) n += slot.has_value() ? 1 : 0;
  return n;
}

PeerLossReport peer_loss_from_pong(const protocol::Pong& pong) {
  PeerLossReport report{static_cast<float>(pong.loss_pct_x100) / 100.0F, std::nullopt};
  // The accepted range stands for bursts of 1 to 32 packets; 250 becomes 2.5.
  if (pong.sent_us == 0 && pong.recv_us >= 100 && pong.recv_us <= 3200) {
    report.burst = static_cast<float>(pong.recv_us) / 100.0F;
  }
  return report;
}

TransportResult<IncomingControlOutcome> IncomingControl::process(const protocol::WireFrame& frame) {
  const std::uint64_t seq = frame.sequence();
  bool pred = false;
  {
    std::lock_guard lock(dedup_mutex_);
    if (!dedup_.insert_if_new(seq)) return IncomingControlOutcome{};
    // The seq < 2 test comes first so that seq - 1 cannot wrap around for number 0.
    pred = seq < 2 || (seq & kInputSeqBit) != 0 || dedup_.contains(seq - 1);
  }
  auto decoded = protocol::WireMessage::from_wire_frame(frame);
  if (!decoded) return std::unexpected(TransportError(decoded.error()));
  auto* control = std::get_if<ControlMsg>(&*decoded);
  if (control == nullptr) {
    return std::unexpected(TransportError::unexpected_message(
        "expected ControlMsg on Stream 0, got " +
        std::string(protocol::display_text(decoded->channel()))));
  }
  IncomingControlOutcome out;
  if (const auto* pong = std::get_if<protocol::Pong>(control)) {
    // Must be read before the message is moved into apply, because pong points into it.
    out.peer_loss = peer_loss_from_pong(*pong);
  }
  std::lock_guard lock(order_mutex_);
  out.message = order_.apply(std::move(*control), seq, pred);
  return out;
}

std::optional<ControlMsg> IncomingControl::take_released() {
  std::lock_guard lock(order_mutex_);
  return order_.take_released();
}

}  // namespace tarnwick::transport
