// The processor count work may be spread over.
#pragma once

#include <cstddef>

namespace quorix::core {

// The CPUs this process may run on (its affinity mask, so `taskset -c 0,1`
// gives 2), at least 1.
size_t UsableCpus();

}  // namespace quorix::core
