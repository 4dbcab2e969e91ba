#include "core/memory.h"

#include <malloc.h>

#include <mutex>

namespace quorix::core {

void GrowHeapsInLargeSteps() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_TOP_PAD, 16 << 20); });
}

}  // namespace quorix::core
