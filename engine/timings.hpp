#pragma once
// The waits and periods of the engine's hub work, one struct per hub module, each defaulting to
// the values the product runs with. Only tests shorten them (LiveEngineEnv::timings); programs
// never set them.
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

struct EngineTimings {
  RaceTiming race;
};

}  // namespace tarnwick::engine
