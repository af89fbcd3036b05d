#include "server/shell/heap_upkeep.h"

#include <malloc.h>

namespace kavrin {

namespace {
// Few enough to stop the creep, enough that transport threads rarely wait for an arena lock (most of
// their small allocations come from the per-thread cache anyway).
constexpr int kHeapArenas = 4;
}  // namespace

void LimitHeapArenas() {
  mallopt(M_ARENA_MAX, kHeapArenas);
}

void THeapUpkeep::Tick() {
  const auto now = std::chrono::steady_clock::now();
  if (now - FLast < FInterval) return;
  FLast = now;
  malloc_trim(0);
}

}  // namespace kavrin
