// The link worker: a thread with a FIFO of transport tasks that sends each request and hands the answer
// back to the master that owns it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/sync.h"
#include "server/core/server_defs.h"
#include "server/stats/link_stats_registry.h"

namespace kavrin {

class TVariant;

// Raised by WaitForEvent when the factory's abort event ends a connection attempt. Loops and Connect
// treat it quietly: the attempt unwinds without an error line.
class EAbortConnection : public std::runtime_error {
 public:
  EAbortConnection() : std::runtime_error("connection aborted") {}
};

class TBaseTransportTask;

// Set by a master that can tell where its answer ends: true when answer[0..size) is one whole answer
// to the request in task.Buf, its checksum right. A serial link with fast framing on ends the receive
// there instead of waiting out the byte gap; any other answer still ends at the gap.
using TAnswerCompleteFn = bool (*)(const TBaseTransportTask& task, const uint8_t* answer, int size);

// One request/answer exchange on a link.
class TBaseTransportTask {
 public:
  TBaseTransportTask();
  virtual ~TBaseTransportTask();
  TBaseTransportTask(const TBaseTransportTask&) = delete;
  TBaseTransportTask& operator=(const TBaseTransportTask&) = delete;

  int32_t MasterID = 0;
  int32_t QID = 0;
  int32_t Bufsize = 0;  // request length when queued, answer length when handed back
  uint8_t Buf[kTransportBufSize];
  uint32_t Props = 0;  // per-request line settings (LineFormat for serial links)
  bool WaitForAnswer = false;
  int32_t RetriesLeft = 0;
  bool Canceled = false;
  // Handed back without being sent because its link closed (Canceled is set too): the master reports
  // the missing transport instead of waiting for or repeating an exchange that cannot happen.
  bool Unsent = false;
  TTaskType TaskType = ttData;
  uint32_t ServiceData = 0;
  int32_t Priority = 0;
  TAnswerCompleteFn AnswerComplete = nullptr;  // null: the answer's end is known only by the byte gap
  // Set by the link when it hands the task back, for its master's statistics: the bytes it sent, the
  // time from the request written to the answer complete (or given up; -1: not timed), and the link's
  // counters, on which the master counts how the request ended.
  int32_t SentBytes = 0;
  int64_t ExchangeUs = -1;
  TExchangeStats* LinkStats = nullptr;
};

// Hands a transport task to the factory's DestroyGarbage, or frees it when no factory exists.
void DisposeTransportTask(TBaseTransportTask* task);

class TBaseTransport : public TWorkerThread {
 public:
  TBaseTransport();
  // Concrete destructors call StopWorker() first, before their own members go.
  ~TBaseTransport() override;

  // Send task->Buf[0..Bufsize); when WaitForAnswer, collect the answer into FTempBuf/FTempBufSize.
  // True when sent (and answered when an answer is awaited). Runs on the worker thread.
  virtual bool RunTask(TBaseTransportTask* task) = 0;
  // One I/O log record; nothing for ttService tasks. Bytes are logged only when Result is true.
  virtual void LogTaskData(TBaseTransportTask* task, int32_t Direction, bool Result);
  // One-line description of the link settings for log lines.
  virtual void GetDescription(std::string& text) = 0;
  // Counts the task in FTasksAdded. Overrides copy their link parameters into the task, set
  // RetriesLeft 0 and TaskType ttData, then call QueueTask.
  virtual void AddTask(TBaseTransportTask* task);
  // Link settings from the transport property array.
  virtual void SetProps(const TVariant& Props) = 0;
  // Open the link; AbortEventHandle is the factory's abort event (may be null).
  virtual bool Connect(TEvent* AbortEventHandle) = 0;
  // Close the link.
  virtual void Disconnect() = 0;
  // True when Props describe this very link, so a second client can share it.
  virtual bool CompareProps(const TVariant& Props) = 0;
  // True when a link of Props would open the device this link holds (a serial port, a USB device), so it
  // cannot open before this one has closed. Never raises. The default: the same link.
  virtual bool SameDevice(const TVariant& Props) { return CompareProps(Props); }
  // A task of the transport's own task class, registered with the factory's garbage registry
  // (ServerFactory()->AddToGarbage) before it is returned.
  virtual TBaseTransportTask* CreateTask() = 0;
  // For a delayed-connect link: true once its connection sequence has finished and the link is up.
  // The factory asks it when a second client shares such a link: true gives that client state 1 at
  // once, false leaves it to the transport's own state reports. Immediate links need not override it.
  virtual bool LinkEstablished() { return true; }

  // Thread ID of the worker; -1 until the thread has been resumed.
  int32_t GetID() const { return FID.load(); }
  TTransportType GetTransportType() const { return FTransportType; }
  bool DelayedConnect() const { return FDelayedConnect; }

  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }

  // Number of automation transports sharing this link (starts at 1).
  void AddAnyRef();
  void RemofeAnyRef();
  bool AnyRefsLeft();

  // Mark queued tasks of a master (and QID) canceled; the loop hands them back without sending.
  void CancelTask(int32_t MasterID, int32_t QID);
  void CancelAllTasks(int32_t MasterID);
  // Marks the queued task of a master and QID canceled, so that it goes back unsent. False when no such
  // task waits in the queue any more (it is being exchanged or already handed back).
  bool WithdrawTask(int32_t MasterID, int32_t QID);

  // The one wait of transport code: true when the wait ended without Handle being signalled
  // (time-out or failure). With CheckAbort, a signalled abort event is reset and EAbortConnection raised.
  // Handle null is "no handle": without CheckAbort true at once, with CheckAbort an abortable sleep.
  bool WaitForEvent(TEvent* Handle, uint32_t TimeoutMs, bool CheckAbort);
  // "Ошибка в транспорте <ID>: <Text>"; the text is also kept as the link's last error.
  void LogError(const std::string& Text);
  // The text of the last LogError of the latest exchange; empty when it had none (or none ran yet), so
  // that a client whose request failed can say why.
  std::string LastError();
  // Elements of a property array as text joined by ", "; a non-array value as a whole. The proxy
  // password of a TFTP link's array is shown as "***".
  static std::string PropsToStr(const TVariant& Props);

  // Arms (or with null disarms) the abort event honoured by WaitForEvent(CheckAbort).
  void SetAbortEventHandle(TEvent* handle) { FAbortEventHandle.store(handle); }
  TEvent* AbortEventHandle() const { return FAbortEventHandle.load(); }
  // The link's own abort event: reset and armed by the factory for this link's connection attempt.
  TEvent& ConnectAbortEvent() { return FAbortConnect; }
  // Ends this link's connection attempt when one is under way (its abort event is armed); otherwise
  // nothing, so that a request for a link already connected reaches no other link.
  void AbortConnect();

  // Closes the link with the worker held still: waits for a running exchange to end, marks the
  // transport closing so that no further exchange starts, then calls Disconnect. Used by the factory.
  void CloseLink();
  // Stops the worker: closing flag, terminate, wake, wait. Queued tasks go back to their masters
  // canceled (unsent). Idempotent; logs "Удаление транспорта ..." on the first call.
  void StopWorker();
  bool Closing();
  // Tasks waiting in the queue.
  size_t QueuedCount();

  // The link's statistics entry, found by its kind and description on first use (so after SetProps).
  TLinkStatsEntry& StatsEntry();
  TExchangeStats& Stats() { return StatsEntry().Stats; }

  // Statistics: tasks handed back answered or failed after their last attempt, tasks added.
  std::atomic<uint32_t> FTasksProcesses{0};
  std::atomic<uint32_t> FTasksAdded{0};

 protected:
  void Execute() override;
  void TerminatedSet() override;

  // Starts the thread created suspended, sets time-critical priority, logs "Создание транспорта %s [%d]".
  // The concrete constructor calls it last.
  void Resume();
  // Called once the link is marked closing (CloseLink) or the worker told to stop (StopWorker), after
  // FStopExchange is set and before anything waits for the exchange in progress: a kind whose exchange
  // waits on something FStopExchange does not reach (a USB transfer, a modem's dial) ends it here.
  // Called on the closing thread; must not wait for the worker.
  virtual void CloseRequested() {}
  // Called by RunTask once the request has left, so that the answer latency starts there rather than
  // before the line was set up. Without it the latency counts from the start of RunTask.
  void MarkRequestWritten() { FWrittenAt = std::chrono::steady_clock::now(); }
  // Appends the task under FLock and wakes the worker once FLock is released, so that the worker does not
  // wake only to wait for it: callers do not hold FLock around it. A closing transport does not queue it:
  // the task goes to DestroyGarbage and the result is false.
  bool QueueTask(TBaseTransportTask* task);

  bool FDelayedConnect = false;
  TTransportType FTransportType = ttRS232;

  TRecursiveLock FLock;  // guards FTaskList, FClosing, FAnyRef and the concrete link settings
  std::deque<TBaseTransportTask*> FTaskList;
  bool FClosing = false;
  int32_t FAnyRef = 1;

  // Answer buffer: written by RunTask, copied into the task by the loop (worker thread only).
  uint8_t FTempBuf[kTransportBufSize];
  int32_t FTempBufSize = 0;

  std::atomic<TEvent*> FAbortEventHandle{nullptr};  // null: none
  // Set when the link closes or the worker stops: every wait of an exchange watches it and ends at once,
  // so that neither a silent device nor a long time-out holds a close or the server's shut-down.
  TEvent FStopExchange{true, false};
  // The abort event the factory arms for this link's connection attempt (AbortConnect sets it).
  TEvent FAbortConnect{true, false};
  // Set after a change to FTaskList or FClosing, outside FLock; the loop resets it under FLock before it
  // looks at them, so a late set costs one spare pass and none is lost.
  TWorkerSignal FNewTaskEvent;

 private:
  void ExecutePass();
  void HandBack(TBaseTransportTask* task);
  // A task dropped unsent because the link closes goes back to its master canceled.
  void ReturnUnsent(TBaseTransportTask* task);
  // Takes a master's lock: never called with FLock or a factory list lock held.
  void DrainQueue();

  // Counts one finished exchange on the link's statistics and notes its figures in the task.
  void CountExchange(TBaseTransportTask* task, bool ok, std::chrono::steady_clock::time_point started);

  std::atomic<int32_t> FID{kNoID};
  std::atomic<TLinkStatsEntry*> FStatsEntry{nullptr};
  std::chrono::steady_clock::time_point FWrittenAt;  // guarded by FExchangeLock
  std::mutex FExchangeLock;   // held by the worker around RunTask and by CloseLink around Disconnect
  std::mutex FStopLock;       // serialises StopWorker
  bool FStopped = false;      // guarded by FStopLock
  std::mutex FLastErrorLock;  // a leaf lock: LogError runs with or without FLock held
  std::string FLastError;     // guarded by FLastErrorLock
};

}  // namespace kavrin
