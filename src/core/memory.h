// Process-wide allocator settings.
#pragma once

namespace quorix::core {

// Lets the allocator grow its heaps in large steps. Work that fills a lot
// of memory from several threads (reading a large index) otherwise makes
// glibc grow each thread's heap a few pages at a time, each step a system
// call under the process-wide memory-map lock, so the threads wait on one
// another. Idempotent; untouched memory costs nothing. It also leaves the
// threshold above which blocks get their own mapping at its default
// instead of letting it grow.
void GrowHeapsInLargeSteps();

}  // namespace quorix::core
