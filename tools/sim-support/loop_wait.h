// The wait of a simulator's event loop: one ppoll that wakes for bytes, for the model's next deadline and
// for the signals that stop the program, with the clock those deadlines are kept in.
#pragma once

#include <signal.h>
#include <time.h>

#include <initializer_list>

namespace kavrin::simsupport {

// Seconds of the monotonic clock: the time base of the device models' arrival times and deadlines.
double MonotonicSeconds();
// A wait of seconds (a negative one counts as none) as ppoll takes it.
timespec TimespecOf(double seconds);

struct TSignalAction {
  int Signal;
  void (*Handler)(int);
};

// SIGINT and SIGTERM request a stop, the signals in more run their handlers, SIGPIPE is ignored (a
// write to a line nobody holds fails instead of ending the program). All of them are blocked except
// inside a ppoll given the returned mask, so none slips in between the loop's check of its flags and
// its wait. Call it once, before any thread starts: threads inherit the blocked set, and one started
// earlier would take a stop signal while the loop is busy, leaving the loop asleep with its flag set.
sigset_t CatchSignalsForPpoll(std::initializer_list<TSignalAction> more = {});

// Set by SIGINT, SIGTERM and RequestStop: the loop ends at its next check.
const volatile sig_atomic_t& StopFlag();
inline bool StopRequested() {
  return StopFlag() != 0;
}
void RequestStop();

}  // namespace kavrin::simsupport
