/*
 * Runs a master's worker thread, where Execute repeats ExecutePass until terminated. Each pass
 * looks at the head of the priority list under FLock and deletes it if canceled, hands it to
 * ProcessTask, or sleeps on FNewTaskEvent. InsertTask and TerminatedSet set that event to wake the
 * loop. StopWorker sets FClosing, terminates and waits, and then FreeLists deletes whatever
 * remains in both lists. Cancels are forwarded to the transport and only mark tasks, which the
 * loop discards when they reach the head. GetID is kNoID until Resume has run.
 */
#include "server/core/base_master.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "server/core/base_transport.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"

namespace kavrin {

TBaseMasterTask::TBaseMasterTask() = default;

TBaseMasterTask::~TBaseMasterTask() = default;

TBaseMaster::TBaseMaster() = default;

TBaseMaster::~TBaseMaster() {
  StopWorker();
  FreeLists();
}

void TBaseMaster::Resume() {
  Start();
  pid_t tid = 0;
  // Waits up to 50000 × 100 µs, about 5 s, for the started thread to report its ID; if it never
  // does, FID stays kNoID.
  for (int i = 0; i < 50000 && (tid = ThreadId()) <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  FID.store(tid > 0 ? static_cast<int32_t>(tid) : kNoID);
  SetPriority(TThreadPriority::Normal);
  LogMessage("Создание мастера " + MasterTypeName(FMasterType) + " [" + std::to_string(GetID()) + "]");
}

void TBaseMaster::StopWorker() {
  {
    std::lock_guard<std::mutex> stop(FStopLock);
    // The flag makes every call after the first, including the destructor's, return at once.
    if (FStopped) return;
    FStopped = true;
  }
  LogMessage("Удаление мастера " + MasterTypeName(FMasterType) + " [" + std::to_string(GetID()) + "]");
  {
    std::lock_guard<TRecursiveLock> lock(FLock);
    FClosing = true;
  }
  Terminate();  // TerminatedSet wakes the loop
  // A worker stopping itself cannot wait for its own end, so it only logs; its loop ends once it
  // sees Terminated.
  if (static_cast<int32_t>(gettid()) != GetID()) {
    WaitFor();
  } else {
    LogDebug(fmt::format("[{}] TBaseMaster.StopWorker called on its own thread", GetID()));
  }
  FreeLists();
}

void TBaseMaster::TerminatedSet() {
  std::lock_guard<TRecursiveLock> lock(FLock);
  FNewTaskEvent.Set();
}

bool TBaseMaster::Closing() {
  std::lock_guard<TRecursiveLock> lock(FLock);
  return FClosing;
}

void TBaseMaster::AddTask(const TVariant& /*TaskProps*/) {
  FTasksAdded.fetch_add(1);
}

void TBaseMaster::DisconectTransport() {}

std::shared_ptr<TBaseTransport> TBaseMaster::GetTransport() {
  int32_t id = GetTransportID();
  TServerFactory* factory = ServerFactory();
  if (factory == nullptr || id == kNoID) return nullptr;
  return factory->GetTransport(id);
}

int32_t TBaseMaster::GetTransportID() {
  std::lock_guard<TRecursiveLock> lock(FLock);
  return FTransportID;
}

void TBaseMaster::SetTransportID(int32_t ID) {
  std::lock_guard<TRecursiveLock> lock(FLock);
  FTransportID = ID;
}

void TBaseMaster::RegCOMObjCallback(TAnyMasterCallback callback) {
  std::lock_guard<TRecursiveLock> lock(FLock);
  FInvokeExchangeEvent = std::move(callback);
}

void TBaseMaster::InvokeExchange(const TVariant& AData) {
  TAnyMasterCallback callback;
  {
    std::lock_guard<TRecursiveLock> lock(FLock);
    // The callback is copied under the lock and called after the lock is released, so it runs
    // without FLock held.
    callback = FInvokeExchangeEvent;
  }
  if (callback) callback(AData);
}

void TBaseMaster::CancelTask(int32_t QID) {
  std::lock_guard<TRecursiveLock> lock(FLock);
  // GetTransport takes FLock again, which works because the lock is recursive.
  if (std::shared_ptr<TBaseTransport> transport = GetTransport()) transport->CancelTask(GetID(), QID);
  for (TBaseMasterTask* task : FTaskList) {
    if (task->QID == QID) task->Canceled = true;
  }
  for (TBaseMasterTask* task : FWaitList) {
    if (task->QID == QID) task->Canceled = true;
  }
}

void TBaseMaster::CancelAllTasks() {
  std::lock_guard<TRecursiveLock> lock(FLock);
  if (std::shared_ptr<TBaseTransport> transport = GetTransport()) transport->CancelAllTasks(GetID());
  for (TBaseMasterTask* task : FTaskList) task->Canceled = true;
  for (TBaseMasterTask* task : FWaitList) task->Canceled = true;
}

void TBaseMaster::InsertTask(TBaseMasterTask* task) {
  if (task == nullptr) return;
  std::lock_guard<TRecursiveLock> lock(FLock);
  auto it = FTaskList.begin();
  while (it != FTaskList.end() && (*it)->Priority <= task->Priority) ++it;
  FTaskList.insert(it, task);
  FNewTaskEvent.Set();  // set under the lock: the loop resets it under the same lock
}

TBaseMasterTask* TBaseMaster::TakeWaitingTask(int32_t QID) {
  std::lock_guard<TRecursiveLock> lock(FLock);
  for (auto it = FWaitList.begin(); it != FWaitList.end(); ++it) {
    if ((*it)->QID == QID) {
      TBaseMasterTask* task = *it;
      FWaitList.erase(it);
      return task;
    }
  }
  return nullptr;
}

void TBaseMaster::Execute() {
  // Named so that top -H, perf and the scale benchmark tell the workers apart.
  pthread_setname_np(pthread_self(), "KavrinMaster");
  while (!Terminated()) {
    try {
      ExecutePass();
    } catch (const std::exception& e) {
      LogDebug(fmt::format("Мастер {}: Exeption ({}) caught in Execute", GetID(), e.what()));
    } catch (...) {
      LogDebug(fmt::format("Мастер {}: Exeption ({}) caught in Execute", GetID(), "unknown"));
    }
  }
}

void TBaseMaster::ExecutePass() {
  TBaseMasterTask* task = nullptr;
  TBaseMasterTask* canceled = nullptr;
  bool closing = false;
  {
    std::lock_guard<TRecursiveLock> lock(FLock);
    closing = FClosing;
    // The reset happens under the same lock that InsertTask holds when it sets the event. A task
    // inserted after this look therefore sets the event after the reset, and the Wait below
    // returns at once.
    FNewTaskEvent.Reset();
    if (!closing && !FTaskList.empty()) {
      task = FTaskList.front();
      if (task->Canceled) {
        FTaskList.pop_front();
        canceled = task;
        task = nullptr;
      }
    }
  }
  if (canceled != nullptr) {
    // Only request tasks count as cancelled in the statistics; bookkeeping tasks are just deleted.
    if (canceled->IsRequest()) FStats.CountOutcome(soCancelled, 0);
    delete canceled;
    return;
  }
  if (task != nullptr) {
    ProcessTask(task);
    return;
  }
  // While closing, the list is no longer served: pending tasks are freed and the loop sleeps until
  // terminated.
  if (closing) FreeLists();
  // TerminatedSet sets the event, so a terminate that comes after this check still ends the Wait.
  if (!Terminated()) FNewTaskEvent.Wait();
}

void TBaseMaster::FreeLists() {
  std::list<TBaseMasterTask*> tasks;
  {
    std::lock_guard<TRecursiveLock> lock(FLock);
    // The nodes move out under the lock, and the tasks are deleted after it is released, so their
    // destructors run without FLock.
    tasks.splice(tasks.end(), FTaskList);
    tasks.splice(tasks.end(), FWaitList);
  }
  for (TBaseMasterTask* task : tasks) delete task;
}

}  // namespace kavrin
