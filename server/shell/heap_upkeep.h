// Keeping the server's heap flat over months of running.
//
// The server's live heap is small (about a megabyte under load) and does not grow, but its allocations
// are made and freed on about a hundred threads (links, masters, gRPC). glibc keeps a cache of freed
// blocks per thread (up to seven per size class), which fills slowly as each thread meets more sizes:
// that, not the live heap, made the resident size creep up for hours. The server runs without those
// caches, on one arena, and gives free heap pages back to the system once a minute.
#pragma once

#include <chrono>

namespace kavrin {

// glibc reads its tunables only when a program starts: when GLIBC_TUNABLES does not yet switch the
// per-thread caches off, the program runs itself again (same process, same arguments) with it set.
// Returns only when nothing is to be done or the new start failed (then says why on stderr). Called
// first thing in main, before any thread exists; a GLIBC_TUNABLES that already names
// glibc.malloc.tcache_count is left as it is (so does a run under valgrind or heaptrack that sets it).
void RunWithHeapTunables(char** argv);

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
