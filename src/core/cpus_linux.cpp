/*
 * Asks the kernel for the calling thread's affinity mask, falling back to the hardware thread
 * count, then to 1.
 */
#include "core/cpus.h"

#include <sched.h>

#include <thread>

namespace quorix::core {

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace quorix::core
