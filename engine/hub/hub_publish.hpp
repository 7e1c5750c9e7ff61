#pragma once
// What the host sends the hub to stay findable: the sealed reachability bundle of a code slot,
// the publish and revoke messages, and the publisher's pacing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "crypto/e2ee.hpp"
#include "engine/connect/candidates.hpp"
#include "engine/timings.hpp"
#include "protocol/json.hpp"
#include "protocol/peer_bundle.hpp"
#include "protocol/signaling.hpp"
#include "protocol/types.hpp"

namespace tarnwick::engine {

// How a peer reaches this device, sealed into each published slot.
using protocol::BlindPeerBundle;

// This device's addresses for one peer, best first, and the first public address seen.
struct GatheredCandidates {
  std::vector<protocol::IceCandidate> candidates;
  std::optional<UdpEndpoint> first_reflexive;
};

// One slot of one publish attempt.
struct PublishEntry {
  std::string encrypted_bundle_b64;
  std::shared_ptr<const crypto::BlindCodeSecrets> secrets;
  std::uint32_t ttl_secs = 0;
  bool reusable = false;
};

namespace live {

inline constexpr std::uint32_t kMinTempTtlSecs = 30;
inline constexpr std::uint32_t kMaxTempTtlSecs = 600;
inline constexpr std::uint32_t kUnattendedTtlSecs = 180;
inline constexpr std::chrono::seconds kTempSlotLifetime{600};
inline constexpr std::chrono::seconds kUnattendedSlotLifetime{180};

// Challenges harder than this are refused unsolved.
inline constexpr std::uint8_t kMaxPowBits = 24;
// Over TCP one entry is sent at most this often, and answers at most this many challenges.
inline constexpr int kMaxTcpSendsPerEntry = 5;
inline constexpr int kMaxTcpChallengeRounds = 2;
// Challenges wake the publisher at most this often per publisher period, and the same challenge
// again only after the gap.
inline constexpr std::uint8_t kMaxRepublishTriggers = 2;
inline constexpr std::chrono::nanoseconds kRepublishRepeatGap{499'999'999};

inline constexpr std::string_view kRecalibratedText = "已自动校准节点时钟偏差，正在重新注册...";
inline constexpr std::string_view kPowTooHardText = "Grellin 反滥用计算校验难度超限，已跳过盲目重试";
inline constexpr std::string_view kPowRetryFailedText =
    "Grellin 反滥用计算校验超时或失败，将在下个周期重试";
inline constexpr std::string_view kPowPublishFailedText =
    "Grellin 反滥用计算校验超时或难度超限，将在下个周期重试";
// What the hub status says when an attempt heard nothing ("{}": the attempt's whole seconds), when
// the hub's reply could not be opened, and when it refused without saying why.
inline constexpr std::string_view kHubSilentText = "hub did not answer over UDP or TCP within {} s";
inline constexpr std::string_view kHubReplyUnopenedText = "hub reply could not be opened";
inline constexpr std::string_view kHubRefusedText = "hub refused the registration";

// The temporary slot's ttl_secs: its remaining whole seconds within 30..600.
std::uint32_t temp_slot_ttl(std::chrono::nanoseconds remaining);

// A publish of `entry` signed at `timestamp`, with the access-key HMAC when the hub has a key and
// the stored challenge cookie and nonce. Errors: those of the slot signature.
base::Result<protocol::PublishCodeSlot, crypto::CryptoError> build_publish_code_slot_msg(
    const PublishEntry& entry, const std::optional<std::string>& access_key,
    std::int64_t timestamp, const std::optional<std::string>& cookie,
    std::optional<std::uint64_t> pow_nonce);
base::Result<protocol::RevokeCodeSlot, crypto::CryptoError> build_revoke_code_slot_msg(
    const crypto::BlindCodeSecrets& secrets, const std::optional<std::string>& access_key,
    std::int64_t timestamp, const std::optional<std::string>& cookie);

// The nonce answering a challenge cookie (its text bytes): none when no proof is required, 0 for
// 0 bits. Fails with "excessive_pow_bits" above kMaxPowBits (logged), and with
// "pow_solve_failed_or_timed_out" when no nonce is found within `limit` or `cancel` (a fresh flag
// when null) is set. The search runs on the blocking pool.
base::Task<base::Result<std::optional<std::uint64_t>, std::string>> solve_challenge_pow_silently(
    std::string cookie, std::shared_ptr<std::atomic<bool>> cancel, bool required,
    std::uint8_t bits, std::chrono::nanoseconds limit);

// The publisher's pacing: where the period goes after an attempt.
struct PublishPacing {
  std::size_t step = 0;          // index into PublisherTiming::intervals
  bool attempted = false;        // an attempt has run since the last reset
};
// After a publish-now attempt.
void pace_after_publish_now(PublishPacing& p, bool attempt_ok);
// After a timer attempt; `was_published` is the acknowledgement state before it.
void pace_after_timer(PublishPacing& p, bool attempt_ok, bool was_published);

}  // namespace live
}  // namespace tarnwick::engine
