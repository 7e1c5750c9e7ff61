#include "base/memory.hpp"

#include <malloc.h>

namespace tarnwick::base {

namespace {
// Large enough that frame and transfer buffers stay in the process between uses.
constexpr int kTrimThreshold = 64 << 20;
}  // namespace

void keep_freed_heap() { ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold); }

}  // namespace tarnwick::base
