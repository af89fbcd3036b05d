// Events, worker threads, the millisecond tick counter and precise short waits.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kavrin {

constexpr uint32_t kInfinite = 0xFFFFFFFF;

// Manual-reset or auto-reset event. Fd() is readable while the event is set, so it can join a poll().
class TEvent {
 public:
  explicit TEvent(bool manualReset, bool initialState = false);
  ~TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void Set();
  void Reset();
  // True when signalled; an auto-reset event is consumed by the waiter that gets it.
  bool Wait(uint32_t timeoutMs = kInfinite);
  int Fd() const;
  bool ManualReset() const { return FManualReset; }

 private:
  friend int WaitForAny(TEvent& a, TEvent& b, uint32_t timeoutMs);
  bool TryConsume();  // set -> true (auto-reset: clears it)

  const bool FManualReset;
  int FFd = -1;
  std::mutex FLock;
  bool FSet = false;  // guarded by FLock; mirrors the readability of FFd
};

// 0 = a signalled, 1 = b signalled, -1 = timeout. When both are set, a wins.
int WaitForAny(TEvent& a, TEvent& b, uint32_t timeoutMs);

enum class TThreadPriority { Idle, Lowest, Normal, Higher, TimeCritical };

// A manual-reset signal with one waiting thread, such as a master's or a link's new-task signal: set by
// whoever queues work, waited for by the worker alone. A futex word rather than an event descriptor or a
// condition variable: setting it while the worker is busy (a master queues its own periodic requests
// again) and resetting it cost no system call; a sleeping worker costs one wake-up and no lock hand-over
// after it. Set holds no lock, so callers set it after releasing their own: the woken worker then finds
// their lock free.
class TWorkerSignal {
 public:
  void Set();
  void Reset();
  // True when set; false once timeoutMs (kInfinite: no limit) has passed without it. The worker only.
  bool Wait(uint32_t timeoutMs = kInfinite);

 private:
  std::atomic<uint32_t> FSet{0};       // 1 while set
  std::atomic<uint32_t> FSleeping{0};  // 1 while the worker may be asleep on FSet
};

// A thread created suspended; Execute runs after Start. Derived destructors must stop their thread
// (Terminate, wake it, WaitFor) before their members go; the base destructor terminates and joins.
class TWorkerThread {
 public:
  TWorkerThread();
  virtual ~TWorkerThread();
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;

  void Start();  // a second call does nothing
  void Terminate();
  bool Terminated() const;
  // Blocks until Execute has returned; returns at once when the thread was never started.
  void WaitFor();
  bool Finished() const;
  pid_t ThreadId() const;
  // Best effort; a refusal is reported once per process through PlatformLog, never fatal.
  void SetPriority(TThreadPriority priority);
  // Text of an exception that escaped Execute (empty if none).
  std::string FatalError() const;

 protected:
  virtual void Execute() = 0;
  // Called by Terminate after the flag is set: derived classes wake their waits here.
  virtual void TerminatedSet() {}

 private:
  void Run();

  std::thread FThread;
  std::atomic<pid_t> FTid{0};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  mutable std::mutex FLock;  // guards the fields below
  bool FStarted = false;
  bool FReleased = false;   // the start gate is open (Start or destruction)
  bool FCancelled = false;  // destroyed before Start: Execute never runs
  std::string FFatal;
  std::condition_variable FGate;
};

// Applies a priority to a thread by its id; false (reported once per process) when refused.
bool SetThreadPriorityById(pid_t tid, TThreadPriority priority);
// The priority class of the process: a nice value added to every ordinary thread priority set from now
// on, and given at once to the calling thread, so that threads it starts afterwards inherit it. Call it
// before the workers start. 0 on success, else the errno of the refusal (the class then stays normal).
int SetProcessPriorityBoost(int nice);
// gettid() of the calling thread.
pid_t CurrentThreadId();

uint32_t GetTickCount32();                           // 32-bit milliseconds of CLOCK_MONOTONIC
int32_t TickDiff(uint32_t later, uint32_t earlier);  // signed, wrap-safe
void PreciseWaitUs(uint32_t microseconds);           // sub-millisecond precise wait on the monotonic clock
uint64_t MonotonicNowNs();                           // CLOCK_MONOTONIC in nanoseconds
// Sleeps until an absolute CLOCK_MONOTONIC time (ns) with the calling thread's timer slack cut to 1 us.
void SleepUntilNs(uint64_t targetNs);
// Cuts the calling thread's timer slack to 1 us, so its timed waits (poll, sleeps) end on time.
void UsePreciseTimers();

using TRecursiveLock = std::recursive_mutex;

// A copy of a value that lock guards, taken under the lock (the getters of guarded settings).
template <typename T, typename TLock>
T LockedCopy(TLock& lock, const T& value) {
  std::lock_guard<TLock> g(lock);
  return value;
}

// Platform notices (refused priorities and the like) go to a hook; by default they go to stderr.
using TPlatformLogHook = void (*)(const std::string& text);
void SetPlatformLogHook(TPlatformLogHook hook);  // nullptr restores stderr
void PlatformLog(const std::string& text);

}  // namespace kavrin
