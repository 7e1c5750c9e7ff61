#pragma once
// Fire-and-forget work on the blocking pool (see base/async.hpp).
#include <functional>

namespace tarnwick::base {

// Runs `job` on the blocking pool without waiting for it. Counted like spawn_blocking's jobs, so
// a program that waits for those before it ends (wait_for_blocking_jobs) does not destroy its
// statics under this one.
void post_blocking(std::function<void()> job);

}  // namespace tarnwick::base
