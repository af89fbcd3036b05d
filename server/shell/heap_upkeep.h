// Keeping the server's heap flat over months of running.
//
// The server's live heap is small (under a megabyte under load) but its allocations are made and freed
// on many threads: glibc then spreads them over up to eight arenas per core and keeps the freed pages,
// so the resident size creeps up for hours. A few arenas and a periodic trim hold it level.
#pragma once

#include <chrono>

namespace kavrin {

// Called once at start, before any worker thread exists.
void LimitHeapArenas();

// Called from the main loop; gives free heap pages back to the system once per interval.
class THeapUpkeep {
 public:
  explicit THeapUpkeep(std::chrono::seconds interval = std::chrono::seconds(60)) : FInterval(interval) {}
  void Tick();

 private:
  std::chrono::seconds FInterval;
  std::chrono::steady_clock::time_point FLast = std::chrono::steady_clock::now();
};

}  // namespace kavrin
