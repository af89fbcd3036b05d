/*
 * Writes one line to standard error, stamped with local wall time to the millisecond.
 */
#include "tools/sim-support/log_line.h"

#include <cstdio>
#include <ctime>

namespace kavrin::simsupport {

void LogLine(const std::string& line) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm lt {};
  localtime_r(&ts.tv_sec, &lt);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &lt);
  // Truncates: 123456789 ns prints as .123.
  std::fprintf(stderr, "%s.%03ld %s\n", stamp, ts.tv_nsec / 1000000, line.c_str());
}

}  // namespace kavrin::simsupport
