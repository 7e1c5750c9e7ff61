#pragma once
// The host's work at its hub as the engine runs it, over the engine it is given: registration
// (hub_publish.cpp), signalling on the main socket (hub_receiver.cpp), the TCP fall-back and its
// listener (hub_tcp.cpp), the hub clock and which hub a step talks to (hub_choice.cpp). Tasks
// that outlive their caller hold the engine's handle; the others run while their caller holds it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "engine/error.hpp"
#include "engine/hub/builtin_hub.hpp"
#include "engine/hub/hub_publish.hpp"
#include "engine/hub/hub_state.hpp"
#include "protocol/signaling.hpp"
#include "transport/udp/mux_udp.hpp"

namespace tarnwick::transport {
class TcpSignalingConn;
}  // namespace tarnwick::transport

namespace tarnwick::engine {
class LiveRemoteEngine;
}  // namespace tarnwick::engine

namespace tarnwick::engine::hub_ops {

// ---- registration (hub_publish.cpp) ----
// Keeps the wanted slots published until shutdown, then revokes them.
base::Task<void> run_p2p_code_publisher_loop(LiveRemoteEngine& e);
// One publish attempt under the hub operations' lock; false makes the publisher slow down.
base::Task<bool> sync_published_code_slot_once(LiveRemoteEngine& e);
// The publisher's periodic clean-up of expired credentials, tokens and hub state.
void housekeeping(LiveRemoteEngine& e);
// This device's candidates and the first public address seen (never fails in practice).
base::Task<DaemonResult<GatheredCandidates>> gather_local_candidates(
    LiveRemoteEngine& e, UdpEndpoint hub_signal, std::chrono::nanoseconds stun_wait);
// Takes the slot out and, when there was one, revokes it at the hub.
base::Task<void> revoke_published_temp_slot(LiveRemoteEngine& e);
base::Task<void> revoke_published_unattended_slot(LiveRemoteEngine& e);
// A signed revoke over UDP and TCP (each TCP send 2 s at most); no answer is awaited.
base::Task<void> revoke_code_slot(LiveRemoteEngine& e, PublishedCodeSlot slot);
// A temporary slot used up (claimed at the hub, or its code used on the LAN) is revoked at the
// hub in the background, under the hub operations' lock: a publish that read the slot before it
// was taken may reach the hub after the claim and put it back, and the revoke then goes out
// after it.
void revoke_consumed_temp_slot(LiveRemoteEngine& e, PublishedCodeSlot slot);
// Until the unattended slot is acknowledged at the hub, at most the publisher's
// `unattended_change_wait`; at once without a hub or with access off (unattended.cpp).
base::Task<void> wait_for_unattended_slot_ack(LiveRemoteEngine& e);

// ---- signalling on the main socket (hub_receiver.cpp) ----
// Opens hub datagrams on the main socket and answers registered punch tokens (the LAN-bypass
// socket has its own responder, live::run_punch_responder_loop). Hub datagrams and punch probes
// are read by one task each: racing the two receivers in one task could drop an item that
// arrived just as the other won.
base::Task<void> run_p2p_signaling_and_punch_loop(LiveRemoteEngine& e);
base::Task<void> run_hub_datagram_loop(LiveRemoteEngine& e);
base::Task<void> run_punch_answer_loop(LiveRemoteEngine& e);
base::Task<void> on_hub_datagram(LiveRemoteEngine& e, const transport::SignalDatagram& datagram);
void handle_inbound_signaling_msg(LiveRemoteEngine& e, const protocol::SignalingMsg& msg,
                                  const UdpEndpoint& sender, const UdpEndpoint& hub_addr,
                                  bool via_tcp, bool calibrate);
// The publish-ack branch of the hub handler; `calibrated_before` says the caller already moved
// the hub clock for this ack.
void on_publish_ack(LiveRemoteEngine& e, const protocol::PublishCodeSlotAck& ack, bool via_tcp,
                    bool calibrate, bool calibrated_before);
void on_hub_challenge(LiveRemoteEngine& e, const protocol::ChallengeRequired& challenge,
                      const UdpEndpoint& sender, const UdpEndpoint& hub_addr, bool via_tcp);
// Wakes the publisher for a challenge, within the per-period bound.
void republish_if_due(LiveRemoteEngine& e, const LastChallenge& challenge, bool via_tcp);
// Solves a challenge the hub sent unprompted and, while that hub is still ours, stores the
// answer and wakes the publisher.
base::Task<void> retry_host_pow_challenge(std::shared_ptr<LiveRemoteEngine> self,
                                          std::string cookie, UdpEndpoint sender,
                                          UdpEndpoint hub_addr,
                                          std::shared_ptr<std::atomic<bool>> cancel,
                                          std::uint16_t expires_in_secs, bool via_tcp,
                                          std::uint8_t bits);

// ---- the TCP fall-back (hub_tcp.cpp) ----
// The TCP fall-back of a publish attempt: the entries one after the other on one connection to
// the hub's signalling port, which then stays open as the TCP signal listener.
base::Task<bool> publish_over_tcp(LiveRemoteEngine& e, ActiveP2pServer hub, UdpEndpoint hub_addr,
                                  std::vector<PublishEntry> entries, bool v1_send_failed);
// Keeps `conn` reading hub pushes, in place of the listener before it, until shutdown,
// direct-only, a broken stream or stop_tcp_signal_listener.
void start_tcp_signal_listener(LiveRemoteEngine& e, transport::TcpSignalingConn conn,
                               UdpEndpoint hub_addr, bool calibrate);
base::Task<void> run_tcp_signal_listener(std::shared_ptr<LiveRemoteEngine> self,
                                         std::shared_ptr<transport::TcpSignalingConn> conn,
                                         UdpEndpoint hub_addr, bool calibrate,
                                         base::Watch<bool> stop);

// ---- the hub clock and the hub a step talks to (hub_choice.cpp) ----
// The hub's idea of the current Unix time: ours plus the calibrated offset.
std::int64_t server_adjusted_unix_now(const LiveRemoteEngine& e);
// Takes the hub's time from an authenticated reply; true when the stored offset changed.
bool calibrate_server_clock(LiveRemoteEngine& e, std::int64_t hub_unix);
// The active hub, unless the engine runs in test mode and it is the built-in hub on an address
// outside this machine: tests never reach the compiled-in hub.
std::optional<ActiveP2pServer> operational_hub(const LiveRemoteEngine& e);
// The hub one outbound connect goes through: an explicit node id, else the device's binding,
// else the active hub.
DaemonResult<ActiveP2pServer> resolve_hub_for_connect(
    LiveRemoteEngine& e, const std::optional<protocol::DeviceId>& device_id,
    const std::optional<std::string>& hub_node_id);

}  // namespace tarnwick::engine::hub_ops
