#pragma once
// Incoming control frames reach a session connection more than once and out of order: every
// control frame goes on the reliable control stream and, when urgent or under loss, also as one or
// more datagram copies; pointer input may come only as a datagram, numbered in its own sequence
// space. This module turns that mixture into one ordered stream of control messages: duplicates
// are dropped by sequence number before any JSON is parsed, every key or button release stays
// behind its press, absolute pointer moves never go backwards, and pongs yield the peer's loss
// report. Pure state with short locks, no I/O: the connection feeds it frames.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "protocol/message.hpp"
#include "transport/error.hpp"

namespace tarnwick::transport {

// Bit 62 marks the numbers of input events sent only as datagrams; the control counter never
// reaches it, so the two spaces share one deduplicator.
inline constexpr std::uint64_t kInputSeqBit = std::uint64_t{1} << 62;
inline constexpr std::uint64_t kControlDedupCapacity = 4096;
inline constexpr std::uint64_t kVideoDedupCapacity = 2048;

// The most recent `capacity` distinct sequence numbers; an older number is taken as new again.
class SeqDeduplicator {
 public:
  explicit SeqDeduplicator(std::uint64_t capacity);

  // True when `seq` had not been seen (it is now remembered); false for a duplicate.
  bool insert_if_new(std::uint64_t seq);
  bool contains(std::uint64_t seq) const;
  std::size_t size() const { return seen_.size(); }
  std::uint64_t capacity() const { return capacity_; }

 private:
  std::unordered_set<std::uint64_t> seen_;
  // First-arrival order as a ring: ring_[head_] is the oldest once the ring is full.
  std::vector<std::uint64_t> ring_;
  std::size_t head_ = 0;
  std::uint64_t capacity_;
};

// Ordering of incoming input. Not synchronised: IncomingControl keeps it behind its own lock.
class InputOrderState {
 public:
  static constexpr std::size_t kButtons = 5;  // left, right, middle, back, forward

  // Applies the ordering rules to `msg` numbered `seq`. `predecessor_seen` is true when seq < 2,
  // when seq lies in the input-datagram space, or when seq - 1 has been received. Returns the
  // message to deliver now, or nothing when it is held back or dropped. Messages other than
  // ordered input pass unchanged.
  std::optional<protocol::ControlMsg> apply(protocol::ControlMsg msg, std::uint64_t seq,
                                            bool predecessor_seen);
  // A release whose press has since been delivered; these go out before anything new.
  std::optional<protocol::ControlMsg> take_released();

  std::size_t held_releases() const;
  std::uint64_t last_abs_move_stream() const { return last_abs_move_stream_; }
  std::uint64_t last_abs_move_datagram() const { return last_abs_move_datagram_; }

 private:
  struct PressedButton {
    bool pressed = false;
    std::uint64_t seq = 0;
  };
  using HeldRelease = std::pair<std::uint64_t, protocol::ControlMsg>;

  std::optional<protocol::ControlMsg> key(protocol::ControlMsg msg, const std::string& code,
                                          bool pressed, std::uint64_t seq, bool pred);
  std::optional<protocol::ControlMsg> button(protocol::ControlMsg msg, std::size_t b, bool pressed,
                                             std::uint64_t seq, bool pred);
  std::optional<protocol::ControlMsg> abs_move(protocol::ControlMsg msg, std::uint64_t seq);

  std::array<PressedButton, kButtons> pressed_buttons_{};
  std::array<std::optional<HeldRelease>, kButtons> pending_button_releases_{};
  static constexpr std::size_t kMaxTrackedKeys = 256;
  std::unordered_map<std::string, std::uint64_t> pressed_keys_;
  std::unordered_map<std::string, HeldRelease> pending_key_releases_;
  std::deque<protocol::ControlMsg> released_;
  std::uint64_t last_abs_move_stream_ = 0;
  std::uint64_t last_abs_move_datagram_ = 0;
};

// The peer's receive loss as a pong carries it. `burst` is absent when the pong is not a loss
// report (the plain loss figure then counts with the default burst).
struct PeerLossReport {
  float loss_pct = 0;
  std::optional<float> burst;

  bool operator==(const PeerLossReport&) const = default;
};
// Every pong yields one: a loss report has seq and sent_us 0 and recv_us = burst x 100 within
// 100..3200.
PeerLossReport peer_loss_from_pong(const protocol::Pong& pong);

struct IncomingControlOutcome {
  std::optional<protocol::ControlMsg> message;  // to deliver now
  std::optional<PeerLossReport> peer_loss;      // from a pong, for the loss bookkeeping
};

// Control frames in, ordered messages out. Safe to call from several tasks: the deduplicator and
// the ordering state are short locks, taken one after the other and never across a wait.
class IncomingControl {
 public:
  IncomingControl() : dedup_(kControlDedupCapacity) {}

  // A duplicate is discarded undecoded. A frame that carries no valid message fails with
  // Protocol, one of another channel with UnexpectedMessage; its number stays remembered.
  TransportResult<IncomingControlOutcome> process(const protocol::WireFrame& frame);
  std::optional<protocol::ControlMsg> take_released();

 private:
  std::mutex dedup_mutex_;
  SeqDeduplicator dedup_;
  std::mutex order_mutex_;
  InputOrderState order_;
};

}  // namespace tarnwick::transport
