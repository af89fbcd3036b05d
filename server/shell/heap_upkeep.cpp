#include "server/shell/heap_upkeep.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kavrin {

namespace {
// Without per-thread caches every thread allocates from the arenas; one arena then keeps all free
// blocks in one place for every thread to reuse. The server allocates about ten thousand times a second
// under a heavy load, each for well under a microsecond, so the arena lock is rarely contended.
constexpr int kHeapArenas = 1;
// Blocks from 128 KB up always get their own mapping and go back to the system when freed (glibc would
// otherwise raise this bound after the first such free and keep later ones in the heap).
constexpr int kMmapThreshold = 128 * 1024;
constexpr char kTunables[] = "GLIBC_TUNABLES";
constexpr char kTcacheOff[] = "glibc.malloc.tcache_count=0";
}  // namespace

void RunWithHeapTunables(char** argv) {
  const char* current = std::getenv(kTunables);
  if (current && std::strstr(current, "glibc.malloc.tcache_count=")) return;
  const std::string value = current && *current ? std::string(current) + ":" + kTcacheOff : kTcacheOff;
  if (setenv(kTunables, value.c_str(), 1) == 0) {
    // By its own path first: through /proc/self/exe the process would be named "exe" in ps, pgrep and
    // top. That path is gone when the program file was replaced meanwhile; /proc/self/exe still works.
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
      self[n] = 0;
      execv(self, argv);
    }
    execv("/proc/self/exe", argv);
  }
  const int error = errno;
  std::fprintf(stderr, "KavrinSrv: could not start again with %s=%s (%s); running with the default heap\n",
               kTunables, value.c_str(), std::strerror(error));
}

void LimitHeapArenas() {
  mallopt(M_ARENA_MAX, kHeapArenas);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

void THeapUpkeep::Tick() {
  const auto now = std::chrono::steady_clock::now();
  if (now - FLast < FInterval) return;
  FLast = now;
  malloc_trim(0);
}

}  // namespace kavrin
