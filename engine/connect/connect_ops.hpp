#pragma once
// The steps of the viewer's connects as the engine runs them, over the engine it is given: the
// handshake (outbound.cpp), the claim of a host's slot and the connect through it
// (connect_code.cpp), the path race (path_race.cpp) and the background move of a relayed session
// to a direct path (relay_upgrade.cpp). The connects a program calls are the engine's own.
#include <memory>
#include <string>

#include "base/async.hpp"
#include "crypto/e2ee.hpp"
#include "engine/connect/connect_code.hpp"
#include "engine/connect/path_race.hpp"
#include "engine/error.hpp"
#include "engine/hub/builtin_hub.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_tasks.hpp"

namespace tarnwick::engine {
class LiveRemoteEngine;
}  // namespace tarnwick::engine

namespace tarnwick::engine::connect_ops {

// Runs the viewer's half of the handshake on a fresh connection, registers the session and
// starts its tasks. The connection is closed on every failure.
base::Task<DaemonResult<LiveSessionSnapshot>> complete_outbound_spake2_session(
    LiveRemoteEngine& e, OutboundHandshake handshake);
// The claim of a slot: UDP first with its resends, then sealed TCP to the signal port. The
// only state it leaves is what hub replies set (clock offset, cookies, legacy marks).
base::Task<DaemonResult<ClaimResult>> claim_blind_slot_with_tcp_fallback(
    LiveRemoteEngine& e, ActiveP2pServer hub, std::string hub_label, UdpEndpoint hub_addr,
    std::string lookup_tag_hex, std::string sealed_bundle,
    std::shared_ptr<const crypto::BlindCodeSecrets> secrets, bool unattended);
// Bundle, claim, the host's bundle checked, punch token, race, handshake and quick LAN retry.
base::Task<DaemonResult<LiveSessionSnapshot>> connect_via_slot(LiveRemoteEngine& e,
                                                               SlotConnect connect);
// The first connection any of the punch, UDP-relay and TCP-443 attempts makes; the rest are
// aborted. Fails with kRaceFailedText when none connects within the race limit.
base::Task<DaemonResult<ConnectionPtr>> race_p2p_and_relay(LiveRemoteEngine& e,
                                                           PathRaceInputs inputs);
void spawn_background_relay_to_p2p_upgrade(LiveRemoteEngine& e, RelayUpgradeRequest request);

}  // namespace tarnwick::engine::connect_ops
