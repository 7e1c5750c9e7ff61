#include "transport/quic/path_mtu.hpp"

#include <algorithm>
#include <functional>

namespace tarnwick::transport::quic_detail {
namespace {

// A probe packet may come out a few bytes short of the size asked for (frame headers leave a
// remainder that no frame fills): it still answers for that size.
constexpr std::size_t kProbeSlack = 32;

}  // namespace

void PathMtu::reset(std::size_t safe, std::vector<std::size_t> sizes) {
  safe_ = current_ = safe;
  std::erase_if(sizes, [safe](std::size_t s) { return s <= safe; });
  std::sort(sizes.begin(), sizes.end(), std::greater<>());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  all_ = std::move(sizes);
  left_ = all_;
  tries_ = 0;
  in_flight_ = false;
  deadline_ = UINT64_MAX;
  raised_at_ = 0;
}

std::size_t PathMtu::wanted(Timestamp now) const {
  if (in_flight_ || left_.empty()) return 0;
  if (deadline_ != UINT64_MAX && now < deadline_) return 0;
  return left_.front();
}

void PathMtu::probe_sent(std::uint64_t id, std::size_t size, Timestamp now, Timestamp pto) {
  if (left_.empty()) return;
  if (size <= current_ || size + kProbeSlack < left_.front()) {
    // Not a packet of the size asked for (too little to send): a try spent without an answer to
    // wait for, so that a path where probes keep coming out short gives up on the size.
    fail_try();
    deadline_ = now + pto;
    return;
  }
  in_flight_ = true;
  probe_id_ = id;
  probe_size_ = size;
  deadline_ = now + (tries_ + 1 < kTriesPerSize ? pto : 3 * pto);
}

bool PathMtu::on_acked(std::uint64_t id, Timestamp now) {
  if (!in_flight_ || id != probe_id_) return false;
  in_flight_ = false;
  deadline_ = UINT64_MAX;
  tries_ = 0;
  if (probe_size_ > current_) {
    current_ = probe_size_;
    raised_at_ = now;
  }
  const std::size_t done = current_ + kProbeSlack;
  std::erase_if(left_, [done](std::size_t s) { return s <= done; });
  return true;
}

bool PathMtu::on_lost(std::uint64_t id) {
  if (!in_flight_ || id != probe_id_) return false;
  fail_try();
  return true;
}

void PathMtu::on_timer(Timestamp now) {
  if (deadline_ == UINT64_MAX || now < deadline_) return;
  if (in_flight_) {
    fail_try();
  } else {
    deadline_ = UINT64_MAX;
  }
}

PathMtu::Timestamp PathMtu::expiry() const { return deadline_; }

void PathMtu::fail_try() {
  in_flight_ = false;
  deadline_ = UINT64_MAX;
  if (++tries_ < kTriesPerSize || left_.empty()) return;
  left_.erase(left_.begin());
  tries_ = 0;
}

void PathMtu::fall_back() {
  current_ = safe_;
  left_ = all_;
  tries_ = 0;
  in_flight_ = false;
  deadline_ = UINT64_MAX;
  raised_at_ = 0;
}

}  // namespace tarnwick::transport::quic_detail
