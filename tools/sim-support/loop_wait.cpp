/*
 * Keeps the stop flag for the handlers, converts seconds for ppoll, and installs handlers whose
 * signals stay blocked except inside ppoll.
 */
#include "tools/sim-support/loop_wait.h"

#include "platform/sync.h"

namespace kavrin::simsupport {

namespace {

volatile sig_atomic_t gStop = 0;

void OnStopSignal(int) {
  gStop = 1;
}

}  // namespace

double MonotonicSeconds() {
  return static_cast<double>(MonotonicNowNs()) * 1e-9;
}

timespec TimespecOf(double seconds) {
  // The negated test also turns NaN into a zero wait.
  if (!(seconds > 0)) return timespec{0, 0};
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  // The fraction goes to nanoseconds: 1.25 gives 1 s and 250000000 ns.
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  return ts;
}

sigset_t CatchSignalsForPpoll(std::initializer_list<TSignalAction> more) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sigset_t block;
  sigemptyset(&block);
  const auto install = [&](int signal, void (*handler)(int)) {
    sa.sa_handler = handler;
    sigaction(signal, &sa, nullptr);
    sigaddset(&block, signal);
  };
  install(SIGINT, OnStopSignal);
  install(SIGTERM, OnStopSignal);
  for (const TSignalAction& action : more) install(action.Signal, action.Handler);
  signal(SIGPIPE, SIG_IGN);
  sigset_t waitMask;
  // waitMask receives the mask held before blocking; taking these signals out of it gives ppoll a
  // mask under which only they get through.
  sigprocmask(SIG_BLOCK, &block, &waitMask);
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&block, s) == 1) sigdelset(&waitMask, s);
  return waitMask;
}

const volatile sig_atomic_t& StopFlag() {
  return gStop;
}

void RequestStop() {
  gStop = 1;
}

}  // namespace kavrin::simsupport
