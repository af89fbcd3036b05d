// Test doubles derived from the core classes: a loopback transport, a scripted master and automation
// objects that record what the factory tells them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "platform/variant.h"
#include "server/core/base_master.h"
#include "server/core/base_transport.h"
#include "server/core/server_factory.h"
#include "tests/support/wait.h"

namespace kavrin::test {

// A single counter shared by every test, raised in the constructors of both task kinds here and
// lowered in their destructors, so a count that returns to zero shows that no transport or master
// task was leaked.
inline std::atomic<int>& LiveTasks() {
  static std::atomic<int> count{0};
  return count;
}
// Counts the live loopback transports and scripted masters: each raises it before starting its
// worker and lowers it only after stopping that worker.
inline std::atomic<int>& LiveWorkers() {
  static std::atomic<int> count{0};
  return count;
}

// The task type TLoopTransport::CreateTask hands out, counted in LiveTasks.
class TCountedTransportTask : public TBaseTransportTask {
 public:
  TCountedTransportTask() { ++LiveTasks(); }
  ~TCountedTransportTask() override { --LiveTasks(); }
};

// Behaviour shared by every loopback transport a test creates; the test changes it at will.
struct TLoopScript {
  std::atomic<bool> connectResult{true};
  // Read only in the TLoopTransport constructor, so a change affects only transports created
  // afterwards.
  std::atomic<bool> delayed{false};
  std::atomic<int> connectAbortableSleepMs{0};  // Connect sleeps abortably this long first
  std::atomic<bool> gateRunTask{false};         // RunTask waits for `gate` when set
  // RunTask waits on this, for at most 10000 ms, only while gateRunTask is true.
  TEvent gate{true, false};
  TEvent inRunTask{true, false};  // set when RunTask is entered
  std::atomic<int> runTaskSleepMs{0};
  std::mutex lock;                 // guards the fields below
  std::vector<int32_t> failQIDs;   // RunTask fails for these
  std::vector<int32_t> throwQIDs;  // RunTask throws for these
  std::vector<int32_t> sentQIDs;   // data tasks run, in order
  // Service tasks run; they are counted here and never added to sentQIDs.
  int serviceRuns = 0;
  int disconnects = 0;
  // Set when Disconnect arrives while a RunTask is between its entry and the end of its recording.
  bool disconnectDuringExchange = false;
  bool sentAfterDisconnect = false;
  bool abortedConnect = false;

  // Linear scan with no locking of its own; RunTask calls it while holding `lock`.
  bool Has(const std::vector<int32_t>& list, int32_t qid) {
    for (int32_t v : list)
      if (v == qid) return true;
    return false;
  }
  // Returns a copy taken under the lock, so the caller can read it while workers keep appending.
  std::vector<int32_t> Sent() {
    std::lock_guard<std::mutex> g(lock);
    return sentQIDs;
  }
};

// Loopback link: answers each request with its own bytes. Props: [kind, name].
class TLoopTransport : public TBaseTransport {
 public:
  // The fields are set before Resume, so the worker never sees a transport that is half set up.
  explicit TLoopTransport(TLoopScript& script, TTransportType type = ttRS232) : FScript(script) {
    ++LiveWorkers();
    FTransportType = type;
    FDelayedConnect = script.delayed.load();
    Resume();
  }
  // The worker is stopped before the counter drops, so a count of zero means that no thread can
  // still call this object's overrides.
  ~TLoopTransport() override {
    StopWorker();
    --LiveWorkers();
  }

  // Marks the exchange and signals entry first, so a test can wait for RunTask and then hold it at
  // the gate. The task is recorded under the script lock, then the throw and fail lists are
  // checked. FInExchange is cleared before any exit, and a throw takes precedence over a failure.
  bool RunTask(TBaseTransportTask* task) override {
    FInExchange = true;
    FScript.inRunTask.Set();
    if (FScript.gateRunTask) FScript.gate.Wait(10000);
    if (FScript.runTaskSleepMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(FScript.runTaskSleepMs));
    bool fail = false, raise = false;
    {
      std::lock_guard<std::mutex> g(FScript.lock);
      // FDisconnected is never cleared, so every task run after the first Disconnect sets this
      // flag.
      if (FDisconnected) FScript.sentAfterDisconnect = true;
      if (task->TaskType == ttService) {
        ++FScript.serviceRuns;
      } else {
        FScript.sentQIDs.push_back(task->QID);
      }
      fail = FScript.Has(FScript.failQIDs, task->QID);
      raise = FScript.Has(FScript.throwQIDs, task->QID);
    }
    FInExchange = false;
    if (raise) throw std::runtime_error("scripted failure");
    if (fail) return false;
    if (task->WaitForAnswer) {
      // Echo: the answer bytes equal the request bytes. A scripted-master frame for QID 10 comes
      // back as 0A 00 00 00. Bufsize must be non-negative and fit in FTempBuf.
      std::memcpy(FTempBuf, task->Buf, static_cast<size_t>(task->Bufsize));
      FTempBufSize = task->Bufsize;
    }
    return true;
  }
  void GetDescription(std::string& text) override { text = "Loop: " + FName; }
  // Whatever the caller set, a task is queued with no retries left and as a data task.
  void AddTask(TBaseTransportTask* task) override {
    TBaseTransport::AddTask(task);
    task->RetriesLeft = 0;
    task->TaskType = ttData;
    QueueTask(task);
  }
  void SetProps(const TVariant& Props) override {
    // Only element 1, the name, is kept; the kind in element 0 is not checked.
    if (!Props.IsArray() || Props.Count() < 2) throw std::runtime_error("bad loop props");
    std::lock_guard<TRecursiveLock> g(FLock);
    FName = Props[1].ToString();
  }
  bool Connect(TEvent* /*AbortEventHandle*/) override {
    // The abort handle argument is ignored; the abortable wait goes through WaitForEvent, and an
    // abort is recorded and then rethrown unchanged.
    if (FScript.connectAbortableSleepMs > 0) {
      try {
        WaitForEvent(nullptr, static_cast<uint32_t>(FScript.connectAbortableSleepMs.load()), true);
      } catch (const EAbortConnection&) {
        std::lock_guard<std::mutex> g(FScript.lock);
        FScript.abortedConnect = true;
        throw;
      }
    }
    return FScript.connectResult;
  }
  void Disconnect() override {
    std::lock_guard<std::mutex> g(FScript.lock);
    ++FScript.disconnects;
    if (FInExchange) FScript.disconnectDuringExchange = true;
    FDisconnected = true;
  }
  // Matches by name alone, so LoopProps("loop0", 0) and LoopProps("loop0", 5) both match a
  // transport named loop0.
  bool CompareProps(const TVariant& Props) override {
    std::lock_guard<TRecursiveLock> g(FLock);
    return Props.IsArray() && Props.Count() >= 2 && Props[1].ToString() == FName;
  }
  TBaseTransportTask* CreateTask() override {
    auto* task = new TCountedTransportTask();
    // Registered as garbage only when a factory exists; TScriptTask's destructor hands it back
    // through DisposeTransportTask.
    if (TServerFactory* f = ServerFactory()) f->AddToGarbage(task);
    return task;
  }
  // Tests toggle FLinkUp directly to simulate the link dropping or returning.
  bool LinkEstablished() override { return FLinkUp; }

  // A task the transport makes for itself, aimed at a master to prove it never reaches one.
  void QueueService(int32_t masterID) {
    // QueueTask is called directly rather than AddTask, so the type stays ttService and RunTask
    // counts the task in serviceRuns instead of sentQIDs.
    TBaseTransportTask* task = CreateTask();
    task->TaskType = ttService;
    task->ServiceData = kServiceConnect;
    task->MasterID = masterID;
    task->WaitForAnswer = true;
    task->Bufsize = 3;
    task->Buf[0] = 0xEE;
    QueueTask(task);
  }
  // Expose the protected queue for tests that drive the loop directly.
  bool Queue(TBaseTransportTask* task) { return QueueTask(task); }

  std::atomic<bool> FLinkUp{true};

 private:
  TLoopScript& FScript;
  std::string FName;  // guarded by FLock
  std::atomic<bool> FInExchange{false};
  std::atomic<bool> FDisconnected{false};
};

// A master task of the scripted master: a request (form) or an answer to decode (parse).
class TScriptTask : public TBaseMasterTask {
 public:
  // Request tasks keep Answer null; a parse task owns its transport task and disposes of it here.
  TScriptTask() { ++LiveTasks(); }
  ~TScriptTask() override {
    --LiveTasks();
    DisposeTransportTask(Answer);
  }
  TMasterTaskType Kind = mtForm;
  bool WaitForAnswer = true;
  bool Gate = false;  // ProcessTask blocks on the master's gate
  TBaseTransportTask* Answer = nullptr;
};

// The answer's fields, copied before the parse task and its transport task are deleted.
struct TResult {
  int32_t QID;
  int32_t Bufsize;
  bool Canceled;
};

// Scripted master: task props [QID, Priority, WaitForAnswer(1/0), Gate(1/0)]. Each request is sent
// once; every answer (or failure) is reported through the callback and recorded.
class TScriptMaster : public TBaseMaster {
 public:
  TScriptMaster() {
    ++LiveWorkers();
    FMasterType = mtMB;
    Resume();
  }
  ~TScriptMaster() override {
    StopWorker();
    --LiveWorkers();
  }

  void ProcessTask(TBaseMasterTask* base) override {
    auto* task = static_cast<TScriptTask*>(base);
    {
      std::lock_guard<std::mutex> g(FRecLock);
      // Requests are recorded by QID, and parse tasks as -1000 minus the answer's QID: an answer
      // with QID 99 is recorded as -1099.
      FProcessed.push_back(task->Kind == mtParse ? -1000 - (task->Answer ? task->Answer->QID : 0)
                                                 : task->QID);
    }
    // A gated task leaves the list, signals that it has entered, waits up to 10000 ms and is
    // deleted with no result and no frame.
    if (task->Gate) {
      {
        std::lock_guard<TRecursiveLock> g(FLock);
        FTaskList.remove(task);
      }
      FGateEntered.Set();
      FGate.Wait(10000);
      delete task;
      return;
    }
    if (task->Kind == mtParse) {
      {
        std::lock_guard<TRecursiveLock> g(FLock);
        FTaskList.remove(task);
      }
      TBaseTransportTask* answer = task->Answer;
      // Finds the waiting request by the answer's QID; a result is reported only if the request
      // exists and neither side is canceled, but FParsed records every answer.
      TBaseMasterTask* request = TakeWaitingTask(answer->QID);
      TResult r{answer->QID, answer->Bufsize, answer->Canceled};
      bool report = request != nullptr && !request->Canceled && !answer->Canceled;
      delete request;
      delete task;  // frees the transport task through the garbage registry
      {
        std::lock_guard<std::mutex> g(FRecLock);
        FParsed.push_back(r);
      }
      if (report) {
        FTasksProcesses.fetch_add(1);
        // The callback receives [QID, Bufsize].
        InvokeExchange(TVariant::Array({TVariant(r.QID), TVariant(r.Bufsize)}));
      }
      return;
    }
    // A request: move it to the wait list and hand a frame to the transport.
    {
      // The request joins the wait list before its frame is sent, so an early answer can already
      // find it by QID.
      std::lock_guard<TRecursiveLock> g(FLock);
      FTaskList.remove(task);
      FWaitList.push_back(task);
      ++task->TimesRunned;
    }
    std::shared_ptr<TBaseTransport> transport = GetTransport();
    // Without a transport the request is removed and answered at once as [QID, -1], and nothing is
    // sent.
    if (!transport) {
      const int32_t qid = task->QID;
      delete TakeWaitingTask(qid);  // the task itself
      InvokeExchange(TVariant::Array({TVariant(qid), TVariant(-1)}));
      return;
    }
    transport->Lock();
    TBaseTransportTask* frame = transport->CreateTask();
    transport->Unlock();
    frame->MasterID = GetID();
    frame->QID = task->QID;
    frame->WaitForAnswer = task->WaitForAnswer;
    frame->Bufsize = 4;
    // The QID is written little-endian: QID 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) frame->Buf[i] = static_cast<uint8_t>(task->QID >> (8 * i));
    transport->AddTask(frame);
  }
  void DisposeTask(TBaseMasterTask* task) override { delete task; }
  // Each answer becomes a priority-0 parse task in the master's own list; as the worker test
  // shows, answers are then handled before requests of priority 1 or 2.
  void ParseAnswer(TBaseTransportTask* task) override {
    auto* parse = new TScriptTask();
    parse->Kind = mtParse;
    parse->QID = task->QID;
    parse->Priority = 0;
    parse->Answer = task;
    InsertTask(parse);
  }
  void SetProps(const TVariant& Props) override {
    if (!Props.IsArray()) throw std::runtime_error("bad master props");
  }
  // Missing elements take defaults: [7] gives QID 7, priority 1, waiting for an answer and not
  // gated.
  void AddTask(const TVariant& TaskProps) override {
    TBaseMaster::AddTask(TaskProps);
    auto* task = new TScriptTask();
    task->QID = TaskProps[0].ToInt32();
    task->Priority = TaskProps.Count() > 1 ? TaskProps[1].ToInt32() : 1;
    task->WaitForAnswer = TaskProps.Count() > 2 ? TaskProps[2].ToInt32() != 0 : true;
    task->Gate = TaskProps.Count() > 3 && TaskProps[3].ToInt32() != 0;
    InsertTask(task);
  }
  // Only queues the task: the result is empty at once and the last argument is ignored.
  void RunTaskInplace(const TVariant& TaskProps, TVariant& Result, int32_t) override {
    AddTask(TaskProps);
    Result = TVariant();
  }

  // Inject an answer directly (as a transport thread would), under the master's lock.
  void InjectAnswer(TBaseTransportTask* task) {
    // Runs under the master's lock, as a transport thread would.
    Lock();
    ParseAnswer(task);
    Unlock();
  }
  std::vector<int32_t> Processed() {
    std::lock_guard<std::mutex> g(FRecLock);
    return FProcessed;
  }
  std::vector<TResult> Parsed() {
    std::lock_guard<std::mutex> g(FRecLock);
    return FParsed;
  }
  // Canceled flags of the tasks in both lists, QID -> canceled.
  std::map<int32_t, bool> ListedCanceled() {
    std::lock_guard<TRecursiveLock> g(FLock);
    std::map<int32_t, bool> out;
    for (auto* t : FTaskList) out[t->QID] = t->Canceled;
    for (auto* t : FWaitList) out[t->QID] = t->Canceled;
    return out;
  }
  size_t Listed() {
    std::lock_guard<TRecursiveLock> g(FLock);
    return FTaskList.size() + FWaitList.size();
  }

  TEvent FGate{true, false};
  TEvent FGateEntered{true, false};

 private:
  std::mutex FRecLock;
  std::vector<int32_t> FProcessed;
  std::vector<TResult> FParsed;
};

// Records everything the factory tells an automation transport object.
class TTestAnyTransport : public IAnyTransportObject {
 public:
  TTestAnyTransport() {
    // Registers only if a factory exists; the destructor unregisters the same way.
    if (TServerFactory* f = ServerFactory()) f->RegAnyTransportObj(this);
  }
  ~TTestAnyTransport() override { Unregister(); }
  void Unregister() {
    if (TServerFactory* f = ServerFactory()) f->UnregAnyTransportObj(this);
  }

  int32_t GetTransportID() override { return FID.load(); }
  void SetTransportIDFromFactory(int32_t ID) override {
    FID = ID;
    ++FIDWrites;
  }
  void InvokeStateChangeEvent(int32_t NewState) override {
    std::lock_guard<std::mutex> g(FLock);
    FStates.push_back(NewState);
    FStateCv.notify_all();
  }
  void ClearBusy() override { FBusyCleared = true; }
  void Disconnect() override {
    // Swapping in kNoID releases a link at most once; every call still counts and reports state 0.
    int32_t id = FID.exchange(kNoID);
    if (id != kNoID) ServerFactory()->ReleaseTransport(id);
    ++FDisconnects;
    InvokeStateChangeEvent(0);
  }
  // Only counted; no state change is reported.
  void ForceDisconnect() override { ++FForced; }

  std::vector<int32_t> States() {
    std::lock_guard<std::mutex> g(FLock);
    return FStates;
  }
  // True as soon as at least n states have been recorded, and false if the limit runs out first.
  bool WaitStates(size_t n, int limitMs = 5000) {
    std::unique_lock<std::mutex> g(FLock);
    return FStateCv.wait_for(g, std::chrono::milliseconds(limitMs), [&] { return FStates.size() >= n; });
  }

  std::atomic<int32_t> FID{kNoID};
  std::atomic<int> FIDWrites{0};
  std::atomic<bool> FBusyCleared{false};
  std::atomic<int> FDisconnects{0};
  std::atomic<int> FForced{0};

 private:
  std::mutex FLock;
  std::condition_variable FStateCv;
  std::vector<int32_t> FStates;
};

class TTestAnyMaster : public IAnyMasterObject {
 public:
  // Unlike the transport object, this registers without checking, so a factory must exist when it
  // is constructed.
  TTestAnyMaster() { ServerFactory()->RegAnyMasterObj(this); }
  ~TTestAnyMaster() override {
    if (TServerFactory* f = ServerFactory()) f->UnregAnyMasterObj(this);
  }
  void ForceDisconnect() override { ++FForced; }
  std::atomic<int> FForced{0};
};

// The [kind, name] layout that TLoopTransport::SetProps and CompareProps read.
inline TVariant LoopProps(const std::string& name, int kind = 0) {
  return TVariant::Array({TVariant(kind), TVariant(name)});
}
// Always builds all four elements, with the flags written as 1 or 0, as TScriptMaster::AddTask
// reads them.
inline TVariant TaskProps(int32_t qid, int32_t priority = 1, bool waitForAnswer = true, bool gate = false) {
  return TVariant::Array(
      {TVariant(qid), TVariant(priority), TVariant(waitForAnswer ? 1 : 0), TVariant(gate ? 1 : 0)});
}

}  // namespace kavrin::test
