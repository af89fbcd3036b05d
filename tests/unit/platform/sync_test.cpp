/*
 * Tests the platform's synchronization pieces. TEvent is a manual- or auto-reset event with a
 * pollable descriptor, and WaitForAny waits on two of them. TWorkerThread is created suspended and
 * has Start, Terminate, WaitFor and error reporting. The tests also cover thread and process
 * priorities, and a 32-bit millisecond tick counter with wrap-safe differences and a microsecond
 * wait. Tests that involve other threads poll with deadlines of several seconds. The exception and
 * priority tests capture platform log messages through SetPlatformLogHook.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kavrin {
namespace {

using Clock = std::chrono::steady_clock;
// Ten seconds, in the milliseconds Wait takes. It is used where a wait must succeed, so reaching
// it fails the test instead of hanging it.
constexpr uint32_t kLong = 10000;  // generous limit for events that must come

// Polls with a zero timeout, so it says without blocking whether the event's descriptor would wake
// a poll caller. The tests use it to see that the descriptor follows the event's state.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Event, ManualResetStaysSetUntilReset) {
  // With true as the first argument the event is manual-reset: two Sets leave one signalled state,
  // and repeated waits do not consume it.
  TEvent e(true);
  EXPECT_FALSE(e.Wait(0));
  EXPECT_FALSE(Readable(e.Fd()));
  e.Set();
  e.Set();
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(e.Wait(0));
  EXPECT_TRUE(Readable(e.Fd()));
  e.Reset();
  EXPECT_FALSE(e.Wait(0));
  EXPECT_FALSE(Readable(e.Fd()));
  e.Reset();  // resetting a clear event is harmless
  EXPECT_FALSE(e.Wait(0));
}

TEST(Event, AutoResetIsConsumedByOneWait) {
  // Manual false with the second argument true starts an auto-reset event already set. One
  // successful Wait clears it, and its descriptor along with it.
  TEvent e(false, true);
  EXPECT_TRUE(Readable(e.Fd()));
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
  EXPECT_FALSE(Readable(e.Fd()));
  e.Set();
  e.Set();  // two sets before a wait still count once
  EXPECT_TRUE(e.Wait(0));
  EXPECT_FALSE(e.Wait(0));
}

// The 45 ms lower bound leaves 5 ms of slack below the 50 requested.
TEST(Event, TimedWaitTimesOut) {
  TEvent e(true);
  const auto start = Clock::now();
  EXPECT_FALSE(e.Wait(50));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
}

// After the wake, a manual event is still set and an auto-reset one has been used up, which the
// final check compares against manual.
TEST(Event, SetFromAnotherThreadWakesTheWaiter) {
  for (bool manual : {true, false}) {
    TEvent e(manual);
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      e.Set();
    });
    EXPECT_TRUE(e.Wait(kLong));
    t.join();
    EXPECT_EQ(e.Wait(0), manual);
  }
}

// Each Set must release exactly one of the three blocked waiters. The loop waits up to ten seconds
// for the count to reach i before checking, and at the end no signal may be left over.
TEST(Event, AutoResetWakesOneWaiterPerSet) {
  TEvent e(false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (e.Wait(kLong)) ++woken;
    });
  for (int i = 1; i <= 3; ++i) {
    e.Set();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (woken.load() < i && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(woken.load(), i);
  }
  for (auto& t : waiters) t.join();
  EXPECT_FALSE(e.Wait(0));
}

// WaitForAny returns the index of the signalled event, or -1 on timeout. When both are set it
// picks a, and only the auto-reset a is consumed, so the next call finds b.
TEST(WaitForAny, ReportsWhichEventAndPrefersTheFirst) {
  TEvent a(false), b(true);
  EXPECT_EQ(WaitForAny(a, b, 0), -1);
  EXPECT_EQ(WaitForAny(a, b, 30), -1);
  b.Set();
  EXPECT_EQ(WaitForAny(a, b, 0), 1);
  EXPECT_EQ(WaitForAny(a, b, 0), 1);  // manual b stays set
  a.Set();
  EXPECT_EQ(WaitForAny(a, b, 0), 0);  // both set: a first, and auto-reset a is consumed
  EXPECT_EQ(WaitForAny(a, b, 0), 1);
  b.Reset();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a.Set();
  });
  EXPECT_EQ(WaitForAny(a, b, kLong), 0);
  t.join();
  EXPECT_EQ(WaitForAny(a, b, 0), -1);
}

// A worker that records that it ran, the thread id it saw and how often its loop turned. Its
// destructor asks it to stop, wakes it and joins it, so a test may end with the thread running or
// never started.
class RecordingThread : public TWorkerThread {
 public:
  ~RecordingThread() override {
    Terminate();
    wake.Set();
    WaitFor();
  }
  std::atomic<bool> ran{false};
  std::atomic<pid_t> seenTid{0};
  std::atomic<int> loops{0};
  TEvent wake{false};

 protected:
  // Each turn blocks on wake until it is Set. Terminated is checked after every wake, so Terminate
  // followed by Set ends the loop.
  void Execute() override {
    ran = true;
    seenTid = CurrentThreadId();
    while (!Terminated()) {
      ++loops;
      wake.Wait(kInfinite);
    }
  }
};

// The OS thread and its id exist before Start and show under /proc/self/task, but Execute must not
// run until Start. Waiting for two loop turns proves the Set woke the running thread, and the id
// it saw must equal ThreadId.
TEST(WorkerThread, CreatedSuspendedWithItsIdKnown) {
  RecordingThread t;
  const pid_t tid = t.ThreadId();
  ASSERT_NE(tid, 0);
  EXPECT_NE(tid, CurrentThreadId());
  EXPECT_TRUE(std::filesystem::exists("/proc/self/task/" + std::to_string(tid)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(t.ran.load());
  t.Start();
  t.Start();  // a second start does nothing
  t.wake.Set();
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (t.loops.load() < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(t.ran.load());
  EXPECT_EQ(t.seenTid.load(), tid);
  EXPECT_FALSE(t.Finished());
}

TEST(WorkerThread, NeverStartedThreadEndsWithoutRunning) {
  auto t = std::make_unique<RecordingThread>();
  t->WaitFor();  // returns at once for a thread that never started
  t.reset();
}

TEST(WorkerThread, TerminateAndWaitFor) {
  RecordingThread t;
  t.Start();
  t.Terminate();
  EXPECT_TRUE(t.Terminated());
  t.wake.Set();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_TRUE(t.ran.load());
}

// Worker threads call the hook, so the text is guarded by gHookLock and the count is atomic.
std::atomic<int> gHookCalls{0};
std::string gHookText;
std::mutex gHookLock;
void Hook(const std::string& text) {
  std::lock_guard<std::mutex> g(gHookLock);
  gHookText = text;
  ++gHookCalls;
}

// Execute throws at once. The destructor only joins, since there is no loop to stop.
class ThrowingThread : public TWorkerThread {
 public:
  ~ThrowingThread() override { WaitFor(); }

 protected:
  void Execute() override { throw std::runtime_error("boom"); }
};

// The exception must end the thread but not the process. Its text must be kept as FatalError and
// logged through the hook exactly once.
TEST(WorkerThread, ExceptionInExecuteIsReportedNotFatal) {
  SetPlatformLogHook(&Hook);
  gHookCalls = 0;
  {
    ThrowingThread t;
    t.Start();
    t.WaitFor();
    EXPECT_EQ(t.FatalError(), "boom");
  }
  EXPECT_EQ(gHookCalls.load(), 1);
  {
    std::lock_guard<std::mutex> g(gHookLock);
    EXPECT_NE(gHookText.find("boom"), std::string::npos);
  }
  SetPlatformLogHook(nullptr);
}

// Setting Idle on a thread that has not started must already show as SCHED_IDLE for its id, since
// the OS thread exists from construction.
TEST(WorkerThread, PriorityIsBestEffort) {
  SetPlatformLogHook(&Hook);
  RecordingThread t;
  t.SetPriority(TThreadPriority::Idle);  // always allowed for one's own threads
  EXPECT_EQ(sched_getscheduler(t.ThreadId()), SCHED_IDLE);
  gHookCalls = 0;
  // May be refused without real-time rights: never fatal, reported at most once.
  t.SetPriority(TThreadPriority::TimeCritical);
  t.SetPriority(TThreadPriority::TimeCritical);
  EXPECT_LE(gHookCalls.load(), 1);
  t.Start();
  SetPlatformLogHook(nullptr);
}

// The high priority class reaches every thread: those started afterwards inherit it, and workers that
// set an ordinary priority of their own get it added (on Linux a nice value belongs to one thread).
TEST(WorkerThread, ProcessPriorityBoostReachesEveryThread) {
  // before is the main thread's nice value, checked again at the end to show the boost was made
  // and undone on another thread. If SetProcessPriorityBoost returns an error, only EACCES is
  // accepted and the rest is skipped.
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()));
  std::thread([&] {  // a thread of its own, so the test's main thread keeps its nice value
    const int err = SetProcessPriorityBoost(-10);
    if (err != 0) {
      EXPECT_EQ(err, EACCES) << "a refusal is reported with its reason";
      return;
    }
    int inherited = 99;
    std::thread([&] { inherited = getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId())); }).join();
    EXPECT_EQ(inherited, -10);
    RecordingThread worker;
    worker.SetPriority(TThreadPriority::Normal);
    // A worker set to Normal sits at the boost of -10. Set to Lowest it is at 0, so Lowest adds 10
    // on top of the boost.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(worker.ThreadId())), -10);
    worker.SetPriority(TThreadPriority::Lowest);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(worker.ThreadId())), 0);
    worker.Start();
    // The boost is set back to 0 before the thread ends.
    EXPECT_EQ(SetProcessPriorityBoost(0), 0);
  })
      .join();
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId())), before);
}

// TickDiff returns later minus earlier as a signed 32-bit value, so 5 - 0xFFFFFFFB wraps to 10. A
// difference of 2^31 or more comes out negative: 0x80000000 gives INT32_MIN.
TEST(Ticks, DifferenceIsWrapSafe) {
  struct {
    uint32_t later, earlier;
    int32_t diff;
  } cases[] = {{100, 50, 50},
               {50, 100, -50},
               {5, 0xFFFFFFFBu, 10},  // across the 49.7-day wrap
               {0xFFFFFFFBu, 5, -10},
               {0x7FFFFFFFu, 0, INT32_MAX},
               {0x80000000u, 0, INT32_MIN}};
  for (const auto& c : cases) EXPECT_EQ(TickDiff(c.later, c.earlier), c.diff) << c.later << " " << c.earlier;
}

// The lower bound of 59 allows one millisecond of rounding in the counter, and the upper bound
// rejects a counter that runs far too fast.
TEST(Ticks, CounterAdvancesWithTheMonotonicClock) {
  const uint32_t t0 = GetTickCount32();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const int32_t d = TickDiff(GetTickCount32(), t0);
  EXPECT_GE(d, 59);
  EXPECT_LT(d, 10000);
}

// The wait may overshoot but must never end early, measured in microseconds on the steady clock.
TEST(Ticks, PreciseWaitLastsAtLeastTheDelay) {
  for (uint32_t us : {50u, 300u, 1500u}) {
    const auto start = Clock::now();
    PreciseWaitUs(us);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    EXPECT_GE(took, us);
    EXPECT_LT(took, 1000000);
  }
}

}  // namespace
}  // namespace kavrin
