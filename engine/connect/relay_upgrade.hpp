#pragma once
// The move of a relayed session to a direct path without tearing it down. The viewer keeps trying
// in the background: a few short attempts, each punching towards the host's candidates, racing
// direct QUIC connects pinned to the host's certificate and running the handshake with the
// password that admitted the relayed session. Once a direct connection authenticates it takes the
// session's place (same id, tasks, terminals, forwards and picture). The host admits that
// connection against the ticket its relayed admission left (admission.cpp). Each side retires the
// relayed connection once the streams still running on it have ended.
#include <string_view>

#include "base/async.hpp"
#include "engine/connect/connect_code.hpp"
#include "engine/session/session.hpp"
#include "engine/session/session_tasks.hpp"
#include "engine/timings.hpp"

namespace tarnwick::engine::live {

// The viewer's job: attempts until one moves the session, the session is gone or already direct,
// the attempts run out or the engine shuts down. Nothing is reported; failures leave the relayed
// session as it was and no connection behind. The password is wiped when the task ends.
base::Task<void> run_relay_to_p2p_upgrade(EnginePtr engine, RelayUpgradeRequest request);

// Either side, once a session has moved: waits for the first pause, then while `in_flight` is not
// 0 and the budget lasts, and closes `old` with `reason` (a static text).
base::Task<void> retire_relay_after_upgrade(Counter in_flight, ConnectionPtr old,
                                            std::string_view reason, UpgradeTiming timing);

}  // namespace tarnwick::engine::live
