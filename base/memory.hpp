#pragma once
// Allocator settings every long-running program applies once at start.

namespace tarnwick::base {

// Raises glibc's trim threshold so that freeing per-frame and per-packet buffers does not hand
// the top of the heap back to the kernel each time: the next allocation would fault it in again
// (about 7.5 µs per 100 KiB frame). Call at start, before other threads run.
void keep_freed_heap();

}  // namespace tarnwick::base
