// The protocol master worker: a thread with a priority-ordered list of client requests and a list of
// requests whose frames wait for their answer on the transport.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/sync.h"
#include "platform/variant.h"
#include "server/core/server_defs.h"
#include "server/stats/exchange_stats.h"

namespace kavrin {

class TBaseTransport;
class TBaseTransportTask;

// One client request inside a master.
class TBaseMasterTask {
 public:
  TBaseMasterTask();
  virtual ~TBaseMasterTask();
  TBaseMasterTask(const TBaseMasterTask&) = delete;
  TBaseMasterTask& operator=(const TBaseMasterTask&) = delete;

  int32_t QID = 0;
  bool Canceled = false;
  int32_t Priority = 0;  // smaller is served first
  int32_t TimesRunned = 0;
  bool Inplace = false;  // the result goes to a waiting RunTaskInplace caller
  // False for a master's own bookkeeping tasks, which the statistics do not count as requests.
  virtual bool IsRequest() const { return true; }
};

class TBaseMaster : public TWorkerThread {
 public:
  TBaseMaster();
  // Concrete destructors call StopWorker() first, before their own members go.
  ~TBaseMaster() override;

  // Called by the loop with the first queued task (still in FTaskList); removes it when it sends or
  // finishes it.
  virtual void ProcessTask(TBaseMasterTask* task) = 0;
  // Disposal hook; the base loop does not call it.
  virtual void DisposeTask(TBaseMasterTask* task) = 0;
  // Called on the transport's thread under this master's FLock with an answered, failed or canceled
  // transport task; must only queue. The master then owns the task and disposes of it through
  // ServerFactory()->DestroyGarbage.
  virtual void ParseAnswer(TBaseTransportTask* task) = 0;
  // Settings from the master property array.
  virtual void SetProps(const TVariant& Props) = 0;
  // Counts the request in FTasksAdded; overrides build a master task and queue it.
  virtual void AddTask(const TVariant& TaskProps);
  // Runs one request synchronously; Result receives the exchange result array.
  virtual void RunTaskInplace(const TVariant& TaskProps, TVariant& Result, int32_t Timeout) = 0;
  // Hook for a master that must let go of its transport when the link goes away; the base does nothing.
  virtual void DisconectTransport();

  // Thread ID of the worker; -1 until the thread has been resumed.
  int32_t GetID() const { return FID.load(); }
  TMasterType GetMasterType() const { return FMasterType; }
  // The factory's transport for FTransportID, or null. The pointer keeps the object alive, not the
  // link: a transport freed meanwhile is closed and accepts no more tasks.
  std::shared_ptr<TBaseTransport> GetTransport();
  int32_t GetTransportID();
  void SetTransportID(int32_t ID);
  void RegCOMObjCallback(TAnyMasterCallback callback);
  // Forward the cancel to the transport, then mark matching tasks of both lists canceled.
  void CancelTask(int32_t QID);
  void CancelAllTasks();

  void Lock() { FLock.lock(); }
  void Unlock() { FLock.unlock(); }

  // Stops the worker: closing flag, terminate, wake, wait; then frees the tasks of both lists.
  // Idempotent; logs "Удаление мастера ..." on the first call.
  void StopWorker();
  bool Closing();

  // The device address the master talks to, for reports; -1 when it has none.
  virtual int32_t DeviceAddress() { return -1; }
  // Requests by outcome, retries, bytes and answer latency of this master since it was created.
  TExchangeStats& Stats() { return FStats; }

  // Statistics: requests finished, requests added.
  std::atomic<uint32_t> FTasksProcesses{0};
  std::atomic<uint32_t> FTasksAdded{0};

 protected:
  void Execute() override;
  void TerminatedSet() override;

  // Starts the thread created suspended, sets normal priority, logs "Создание мастера <name> [<ID>]".
  // The concrete constructor calls it last.
  void Resume();
  // Inserts before the first task of greater Priority (equal priorities keep arrival order) and sets
  // FNewTaskEvent. Takes FLock.
  void InsertTask(TBaseMasterTask* task);
  // Removes and returns the first task of FWaitList with that QID, or null. Takes FLock.
  TBaseMasterTask* TakeWaitingTask(int32_t QID);
  // Calls FInvokeExchangeEvent if one is registered (on the calling thread).
  void InvokeExchange(const TVariant& AData);

  int32_t FTransportID = kNoID;             // guarded by FLock
  TAnyMasterCallback FInvokeExchangeEvent;  // guarded by FLock
  TMasterType FMasterType = mtMB;

  TRecursiveLock FLock;                   // guards both lists, FClosing, FTransportID and the callback
  std::list<TBaseMasterTask*> FTaskList;  // sorted by Priority
  std::list<TBaseMasterTask*> FWaitList;  // frames handed to the transport
  bool FClosing = false;

  TWorkerSignal FNewTaskEvent;
  TVariant FInplaceCallValue;  // guarded by FLock
  TExchangeStats FStats;       // atomics

 private:
  void ExecutePass();
  void FreeLists();

  std::atomic<int32_t> FID{kNoID};
  std::mutex FStopLock;   // serialises StopWorker
  bool FStopped = false;  // guarded by FStopLock
};

}  // namespace kavrin
