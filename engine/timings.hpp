#pragma once
// The waits and periods of the engine's hub work, one struct per hub module, each defaulting to
// the values the product runs with. Only tests shorten them (LiveEngineEnv::timings); programs
// never set them.
namespace tarnwick::engine {

struct EngineTimings {};

}  // namespace tarnwick::engine
