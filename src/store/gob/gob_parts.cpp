#include "store/gob/gob_parts.h"

#include "core/cpus.h"

namespace quorix::store::gob {

namespace {
std::atomic<size_t> g_part_workers{0};
}  // namespace

size_t PartWorkers() {
  const size_t n = g_part_workers.load(std::memory_order_relaxed);
  return n > 0 ? n : core::UsableCpus();
}

void SetPartWorkers(size_t n) { g_part_workers.store(n, std::memory_order_relaxed); }

}  // namespace quorix::store::gob
