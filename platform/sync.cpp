#include "platform/sync.h"

#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

namespace kavrin {

namespace {

std::atomic<TPlatformLogHook> gLogHook{nullptr};

uint64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Poll that survives EINTR with the remaining time; returns poll's result (0 on timeout).
int PollFor(pollfd* fds, nfds_t n, uint32_t timeoutMs, uint64_t deadlineNs) {
  for (;;) {
    int wait = -1;
    if (timeoutMs != kInfinite) {
      const uint64_t now = MonotonicNs();
      wait = now >= deadlineNs ? 0 : static_cast<int>((deadlineNs - now + 999999) / 1000000);
    }
    const int r = poll(fds, n, wait);
    if (r >= 0) return r;
    if (errno != EINTR) return r;
  }
}

}  // namespace

void SetPlatformLogHook(TPlatformLogHook hook) {
  gLogHook.store(hook);
}

void PlatformLog(const std::string& text) {
  if (TPlatformLogHook hook = gLogHook.load()) {
    hook(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TEvent: an eventfd whose counter is non-zero exactly while FSet is true.

TEvent::TEvent(bool manualReset, bool initialState) : FManualReset(manualReset) {
  FFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  if (initialState) Set();
}

TEvent::~TEvent() {
  if (FFd >= 0) close(FFd);
}

void TEvent::Set() {
  std::lock_guard<std::mutex> g(FLock);
  if (FSet) return;
  const uint64_t one = 1;
  while (write(FFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  FSet = true;
}

void TEvent::Reset() {
  std::lock_guard<std::mutex> g(FLock);
  if (!FSet) return;
  uint64_t v;
  while (read(FFd, &v, sizeof v) < 0 && errno == EINTR) {
  }
  FSet = false;
}

bool TEvent::TryConsume() {
  std::lock_guard<std::mutex> g(FLock);
  if (!FSet) return false;
  if (!FManualReset) {
    uint64_t v;
    while (read(FFd, &v, sizeof v) < 0 && errno == EINTR) {
    }
    FSet = false;
  }
  return true;
}

bool TEvent::Wait(uint32_t timeoutMs) {
  // FSet mirrors the descriptor: a look needs no poll.
  if (timeoutMs == 0) return TryConsume();
  const uint64_t deadline = timeoutMs == kInfinite ? 0 : MonotonicNs() + uint64_t(timeoutMs) * 1000000ull;
  for (;;) {
    if (TryConsume()) return true;
    pollfd p{FFd, POLLIN, 0};
    const int r = PollFor(&p, 1, timeoutMs, deadline);
    if (r < 0) return false;
    if (r == 0) return TryConsume();  // a last look, so a Set that raced the timeout is not lost
    // Readable: another waiter may take an auto-reset event first; then keep waiting.
  }
}

int TEvent::Fd() const {
  return FFd;
}

int WaitForAny(TEvent& a, TEvent& b, uint32_t timeoutMs) {
  const uint64_t deadline = timeoutMs == kInfinite ? 0 : MonotonicNs() + uint64_t(timeoutMs) * 1000000ull;
  for (;;) {
    if (a.TryConsume()) return 0;
    if (b.TryConsume()) return 1;
    pollfd p[2] = {{a.FFd, POLLIN, 0}, {b.FFd, POLLIN, 0}};
    const int r = PollFor(p, 2, timeoutMs, deadline);
    if (r < 0) return -1;
    if (r == 0) {
      if (a.TryConsume()) return 0;
      if (b.TryConsume()) return 1;
      return -1;
    }
  }
}

// ---------------------------------------------------------------------------------------------------------------
// TWorkerThread

TWorkerThread::TWorkerThread() {
  FThread = std::thread([this] { Run(); });
  // The id is published before the thread waits at its gate; wait for it so ThreadId() works at once.
  std::unique_lock<std::mutex> g(FLock);
  FGate.wait(g, [this] { return FTid.load() != 0; });
}

TWorkerThread::~TWorkerThread() {
  Terminate();
  {
    std::lock_guard<std::mutex> g(FLock);
    if (!FStarted) FCancelled = true;
    FReleased = true;
  }
  FGate.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TWorkerThread::Run() {
  {
    std::unique_lock<std::mutex> g(FLock);
    FTid.store(CurrentThreadId());
    FGate.notify_all();
    FGate.wait(g, [this] { return FReleased; });
    if (FCancelled) {
      FFinished.store(true);
      return;
    }
  }
  try {
    Execute();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(FLock);
    FFatal = e.what();
  } catch (...) {
    std::lock_guard<std::mutex> g(FLock);
    FFatal = "unknown exception";
  }
  {
    std::lock_guard<std::mutex> g(FLock);
    FFinished.store(true);
  }
  FGate.notify_all();
  std::string fatal = FatalError();
  if (!fatal.empty())
    PlatformLog("Worker thread " + std::to_string(FTid.load()) + " ended by an exception: " + fatal);
}

void TWorkerThread::Start() {
  {
    std::lock_guard<std::mutex> g(FLock);
    if (FStarted || FCancelled) return;
    FStarted = true;
    FReleased = true;
  }
  FGate.notify_all();
}

void TWorkerThread::Terminate() {
  FTerminated.store(true);
  TerminatedSet();
}

bool TWorkerThread::Terminated() const {
  return FTerminated.load();
}

void TWorkerThread::WaitFor() {
  std::unique_lock<std::mutex> g(FLock);
  if (!FStarted) return;
  FGate.wait(g, [this] { return FFinished.load(); });
}

bool TWorkerThread::Finished() const {
  return FFinished.load();
}

pid_t TWorkerThread::ThreadId() const {
  return FTid.load();
}

std::string TWorkerThread::FatalError() const {
  std::lock_guard<std::mutex> g(FLock);
  return FFatal;
}

void TWorkerThread::SetPriority(TThreadPriority priority) {
  SetThreadPriorityById(ThreadId(), priority);
}

namespace {

std::atomic<int> gPriorityBoost{0};

// 0 on success, else the errno of the refusal.
int ApplyPriority(pid_t tid, TThreadPriority priority) {
  sched_param sp{};
  switch (priority) {
    case TThreadPriority::Idle:
      return sched_setscheduler(tid, SCHED_IDLE, &sp) == 0 ? 0 : errno;
    case TThreadPriority::TimeCritical:
      sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
      if (sched_setscheduler(tid, SCHED_FIFO, &sp) == 0) return 0;
      {
        const int err = errno;
        // Without real-time rights: the strongest ordinary priority the limits allow, still reported.
        sp.sched_priority = 0;
        sched_setscheduler(tid, SCHED_OTHER, &sp);
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -20);
        return err;
      }
    default: {
      const int base = priority == TThreadPriority::Lowest   ? 10
                       : priority == TThreadPriority::Higher ? -5
                                                             : 0;
      const int nice = std::clamp(base + gPriorityBoost.load(), -20, 19);
      if (sched_setscheduler(tid, SCHED_OTHER, &sp) != 0) return errno;
      return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 ? 0 : errno;
    }
  }
}

}  // namespace

bool SetThreadPriorityById(pid_t tid, TThreadPriority priority) {
  static std::atomic<bool> reported{false};
  const int err = ApplyPriority(tid, priority);
  if (err != 0 && !reported.exchange(true)) {
    PlatformLog(std::string("Thread priority not applied (") + std::strerror(err) +
                "); running with the priority the system allows");
  }
  return err == 0;
}

int SetProcessPriorityBoost(int nice) {
  // On Linux the nice value belongs to the thread: setpriority(PRIO_PROCESS, 0) changes the caller only.
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), std::clamp(nice, -20, 19)) != 0)
    return errno;
  gPriorityBoost.store(nice);
  return 0;
}

pid_t CurrentThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// ---------------------------------------------------------------------------------------------------------------

uint32_t GetTickCount32() {
  return static_cast<uint32_t>(MonotonicNs() / 1000000ull);
}

int32_t TickDiff(uint32_t later, uint32_t earlier) {
  return static_cast<int32_t>(later - earlier);
}

void UsePreciseTimers() {
  // The default slack of 50 us lets the kernel fire a thread's timers that much late, which would
  // make a precise wait need a spin; 1 us keeps the wake-up on time at no cost while idle.
  thread_local bool done = false;
  if (done) return;
  done = true;
  prctl(PR_SET_TIMERSLACK, 1000ul, 0ul, 0ul, 0ul);
}

void SleepUntilNs(uint64_t targetNs) {
  UsePreciseTimers();
  timespec ts{static_cast<time_t>(targetNs / 1000000000ull), static_cast<long>(targetNs % 1000000000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void PreciseWaitUs(uint32_t microseconds) {
  if (microseconds == 0) return;
  const uint64_t target = MonotonicNs() + uint64_t(microseconds) * 1000ull;
  // An absolute sleep to just before the target, then at most a few microseconds of spin for the
  // kernel's wake-up latency: the processor stays free for the other links' workers.
  constexpr uint64_t kSpinNs = 3000;
  if (uint64_t(microseconds) * 1000ull > kSpinNs) SleepUntilNs(target - kSpinNs);
  while (MonotonicNs() < target) {
  }
}

uint64_t MonotonicNowNs() {
  return MonotonicNs();
}

// Set and Wait pair up through sequentially consistent operations: either the waiter's FSleeping = 1
// comes first and the setter sees it and wakes it, or the setter's FSet = 1 comes first and the kernel's
// check of FSet keeps the waiter from sleeping. No wake-up is lost either way.
void TWorkerSignal::Set() {
  if (FSet.exchange(1) != 0) return;
  if (FSleeping.load() != 0) syscall(SYS_futex, &FSet, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void TWorkerSignal::Reset() {
  FSet.store(0);
}

bool TWorkerSignal::Wait(uint32_t timeoutMs) {
  timespec deadline{};
  if (timeoutMs != kInfinite) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_nsec -= 1000000000L;
      ++deadline.tv_sec;
    }
  }
  for (;;) {
    if (FSet.load() != 0) return true;
    FSleeping.store(1);
    // An absolute time on the monotonic clock: a wait cut short by a spurious wake-up or a signal goes
    // back to sleep until the same moment.
    const long r = syscall(SYS_futex, &FSet, FUTEX_WAIT_BITSET_PRIVATE, 0,
                           timeoutMs == kInfinite ? nullptr : &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
    const int err = r == 0 ? 0 : errno;
    FSleeping.store(0);
    if (err == ETIMEDOUT) return FSet.load() != 0;
  }
}

}  // namespace kavrin
