#pragma once
// The waits and periods of the engine's hub work, one struct per hub module, each defaulting to
// the values the product runs with. Only tests shorten them (LiveEngineEnv::timings); programs
// never set them.
#include <array>
#include <chrono>
#include <cstdint>

namespace tarnwick::engine {

// The viewer's path race.
struct RaceTiming {
  std::chrono::milliseconds race_limit{14'000};
  std::chrono::milliseconds punch_lifetime{6'000};
  std::chrono::milliseconds fast_targets_after{30};
  std::chrono::milliseconds other_targets_after{220};
  std::chrono::milliseconds direct_connect_limit{5'000};
  std::uint32_t punch_passes = 8;
  std::chrono::milliseconds punch_interval{80};
  std::chrono::milliseconds udp_relay_delay{1'000};
  std::chrono::milliseconds udp_relay_limit{8'000};
  std::chrono::milliseconds tls_relay_delay{2'500};
  std::chrono::milliseconds tls_relay_limit{12'000};
};

// The hub publisher and one publish attempt.
struct PublisherTiming {
  // The publisher's period: the first value after an acknowledged attempt, then growing through
  // the others while attempts fail or go unanswered.
  std::array<std::chrono::milliseconds, 4> intervals{std::chrono::seconds(25),
                                                     std::chrono::seconds(50),
                                                     std::chrono::seconds(100),
                                                     std::chrono::seconds(300)};
  std::chrono::milliseconds resolve_limit{2000};
  std::chrono::milliseconds stun_wait{1200};
  std::chrono::milliseconds v2_pass_wait{350};
  std::chrono::milliseconds v2_poll{30};
  std::chrono::milliseconds v1_wait{650};
  std::chrono::milliseconds v1_wait_alone{1200};  // when no version-2 pass ran
  std::chrono::milliseconds v1_poll{35};
  std::chrono::milliseconds revoke_tcp_budget{2000};  // one TCP connection and send of a revoke
  // How long a passcode change waits for the hub to acknowledge the new unattended slot.
  std::chrono::milliseconds unattended_change_wait{3000};
};

// The host's hub signalling over TCP and its proof-of-work answers.
struct HubSignalTiming {
  std::chrono::milliseconds tcp_connect_limit{4000};
  std::chrono::milliseconds tcp_write_limit{4000};
  std::chrono::milliseconds tcp_read_v2_limit{1800};
  std::chrono::milliseconds tcp_read_v1_limit{4000};
  // How long the kept connection waits for a frame's first byte before it looks at the hub mode.
  std::chrono::milliseconds listener_slice{60'000};
  std::chrono::milliseconds pow_limit{1500};
  // A viewer's claim of a code slot: how long its key may sign in with the slot's password and
  // its punch token is answered.
  std::chrono::milliseconds pending_claim_lifetime{45'000};
  std::chrono::milliseconds punch_token_lifetime{15'000};
  // The host's punch bursts towards the viewer's targets.
  std::uint32_t claim_punch_passes = 8;
  std::chrono::milliseconds claim_punch_interval{80};
  // Standby relay acceptors: the UDP one waits this long when punching runs, the WSS/TCP one when
  // the claim came over UDP; then each accepts for at most its limit.
  std::chrono::milliseconds udp_standby_stagger{250};
  std::chrono::milliseconds tls_standby_stagger{600};
  std::chrono::milliseconds udp_standby_limit{12'000};
  std::chrono::milliseconds tls_standby_limit{18'000};
};

// The viewer's claim of a code slot and what follows it up to the handshake.
struct ClaimTiming {
  std::chrono::milliseconds stun_wait{900};
  std::chrono::milliseconds udp_phase{2600};  // after the first send
  std::chrono::milliseconds udp_slice{450};
  // A proof-of-work challenge moves the end of the UDP phase this far past the later of its
  // end and now.
  std::chrono::milliseconds pow_extension{2000};
  std::chrono::milliseconds pow_limit{1500};
  std::chrono::milliseconds tcp_builtin{2600};
  std::chrono::milliseconds tcp_v2{1800};      // self-hosted, version 2 first
  std::chrono::milliseconds tcp_v1{3000};      // self-hosted, version 1 after a failed version 2
  std::chrono::milliseconds tcp_legacy{4000};  // self-hosted hub marked legacy
  std::chrono::milliseconds relay_probe{350};  // per stored relay node
  std::chrono::milliseconds punch_token_lifetime{20'000};
  std::chrono::milliseconds lan_retry_pause{350};
  std::chrono::milliseconds lan_retry_connect{4000};
};

// The move of a relayed session to a direct path: the viewer's attempts and, on the host, how
// long a relayed session may be moved and how the connection it left is retired.
struct UpgradeTiming {
  std::uint32_t attempts = 3;
  std::chrono::milliseconds first_wait{450};   // after the relayed session was established
  std::chrono::milliseconds retry_wait{1800};  // from the end of a failed attempt
  std::uint32_t punch_passes = 3;
  std::chrono::milliseconds punch_interval{60};
  std::chrono::milliseconds punch_pause{120};  // between the bursts' start and the connects
  std::size_t max_candidates = 8;              // raced at once (each on up to two endpoints)
  std::chrono::milliseconds connect_limit{1400};
  std::chrono::milliseconds reply_wait{6000};  // each handshake receive
  // Host: the ticket a relayed admission leaves for the viewer's direct connection.
  std::chrono::milliseconds ticket_lifetime{30'000};
  // Both sides: the old connection stays while streams run on it, within this budget.
  std::chrono::milliseconds retire_budget{30'000};
  std::chrono::milliseconds retire_first_pause{300};
  std::chrono::milliseconds retire_poll{200};
};

struct EngineTimings {
  RaceTiming race;
  PublisherTiming publisher;
  HubSignalTiming hub_signal;
  ClaimTiming claim;
  UpgradeTiming upgrade;
};

}  // namespace tarnwick::engine
