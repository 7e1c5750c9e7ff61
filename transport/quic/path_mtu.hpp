#pragma once
// The packet size of one QUIC path, raised only by probes the peer acknowledged on that path.
//
// ngtcp2 0.12.1 can discover a path's size itself, but only among its fixed sizes up to 1,444
// bytes, and it never notices a path that stops carrying what it once did. The connection
// therefore sizes its packets itself (ngtcp2's shaping off, the write buffer as the bound) and
// asks this state machine how large they may be. A probe is one packet of the size asked for;
// the connection reports its acknowledgement or loss. Each size gets three tries, the first two
// given one PTO each and the last three (as ngtcp2 does); a size that fails leaves the path where
// it was and the next smaller one is tried. Sizes are tried from the largest down, so the first
// success ends the search. Nothing here does I/O.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick::transport::quic_detail {

// UDP payloads that common paths carry, largest first: Ethernet under IPv4 (1500 - 28) and IPv6
// (1500 - 48), then PPPoE, a well-known fibre service and typical tunnels under IPv6, and the
// IPv6 minimum MTU (1280 - 48).
inline constexpr std::size_t kCommonPathPayloads[] = {1472, 1452, 1444, 1406, 1342, 1232};

class PathMtu {
 public:
  using Timestamp = std::uint64_t;
  static constexpr int kTriesPerSize = 3;

  // A fresh path: back to `safe`, with `sizes` (any order; those not above `safe` are ignored)
  // left to try. Forgets a probe in flight.
  void reset(std::size_t safe, std::vector<std::size_t> sizes);

  std::size_t current() const { return current_; }
  std::size_t safe() const { return safe_; }
  // When the size last grew (0: never on this path).
  Timestamp raised_at() const { return raised_at_; }

  // The size to probe now; 0 while a probe is in flight or waits out its time-out, or when
  // nothing is left to try.
  std::size_t wanted(Timestamp now) const;
  // A probe for `wanted()` went out as a packet of `size` bytes, marked by `id`. A packet that
  // came out no larger than the current size is no probe: nothing waits for it, and the next
  // try waits one `pto`.
  void probe_sent(std::uint64_t id, std::size_t size, Timestamp now, Timestamp pto);
  // The acknowledgement or loss of packet `id`; false when it was not the probe in flight.
  bool on_acked(std::uint64_t id, Timestamp now);
  bool on_lost(std::uint64_t id);
  // A probe whose acknowledgement is overdue counts as lost.
  void on_timer(Timestamp now);
  // When on_timer has something to do (UINT64_MAX: never).
  Timestamp expiry() const;

  // The path stopped carrying packets of the current size: back to the safe size, and every
  // size above it is tried again from the largest down.
  void fall_back();

 private:
  void fail_try();

  std::size_t safe_ = 1200;
  std::size_t current_ = 1200;
  std::vector<std::size_t> all_;   // every size above safe_ this path may carry, descending
  std::vector<std::size_t> left_;  // those still to try, descending; left_.front() is next
  int tries_ = 0;                  // of left_.front()
  bool in_flight_ = false;
  std::uint64_t probe_id_ = 0;
  std::size_t probe_size_ = 0;
  Timestamp deadline_ = UINT64_MAX;  // of the probe in flight, or of the pause after a non-probe
  Timestamp raised_at_ = 0;
};

}  // namespace tarnwick::transport::quic_detail
