// The process-wide owner of every transport and master: creates and shares links, finds workers by ID,
// runs the slow life-cycle steps on its own thread, keeps the registry of automation objects with their
// client processes and the garbage registry of transport tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/sync.h"
#include "platform/variant.h"
#include "server/core/base_master.h"
#include "server/core/base_transport.h"
#include "server/core/server_defs.h"

namespace kavrin {

// A synchronous factory call that cannot be served (unknown master kind and the like).
class EServerFactoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the factory needs of an automation transport object. The factory calls these on its own thread,
// a transport thread or the client-check thread, always while it holds the registry lock, so an object
// must unregister (UnregAnyTransportObj) before it starts to tear down, and the calls must not wait for
// other threads (registry lock -> object lock is the order; never call the registry under the object lock
// from a path that the factory also calls).
class IAnyTransportObject {
 public:
  virtual ~IAnyTransportObject() = default;
  virtual int32_t GetTransportID() = 0;
  // The factory writes the link ID (or -1) it found or opened for the object.
  virtual void SetTransportIDFromFactory(int32_t ID) = 0;
  // Fire OnStateChanged(old, NewState, transport ID) to the client.
  virtual void InvokeStateChangeEvent(int32_t NewState) = 0;
  // The queued connection request has its outcome.
  virtual void ClearBusy() = 0;
  // Like Connected := false: release the link and fire state 0 (dead-client check).
  virtual void Disconnect() = 0;
  // Drop every remote client's reference to the object.
  virtual void ForceDisconnect() = 0;
};

// What the factory needs of an automation master object.
class IAnyMasterObject {
 public:
  virtual ~IAnyMasterObject() = default;
  virtual void ForceDisconnect() = 0;
};

enum TFactoryTaskType : uint8_t {
  ftCreateTransport = 0,
  ftReleaseTransport = 1,
  ftFreeMaster = 2,
  ftStateChange = 3,
  ftDisconectTransport = 4,
  ftDestroyDelayedTransport = 5,
  ftDestroyAnyTransport = 6,
  ftDestroyAnyMaster = 7
};

// One queued life-cycle step.
struct TFactoryTask {
  TFactoryTaskType TaskType = ftCreateTransport;
  TVariant Props{};
  int32_t TransportType = 0;  // element 0 of Props
  IAnyTransportObject* AnyTransport = nullptr;
  IAnyMasterObject* AnyMaster = nullptr;
  int32_t AID = kNoID;
  int32_t State = 0;
  // Registry serial of the object when the step was queued: a released object (even if its address is
  // reused by a new one) never matches, so it receives nothing.
  uint64_t ObjSerial = 0;
};

struct TAnyTrListItem {
  IAnyTransportObject* AnyTransport = nullptr;
  uint32_t ProcessID = 0;  // 0: no client process registered
  uint64_t Serial = 0;
};

struct TAnyMaListItem {
  IAnyMasterObject* AnyMaster = nullptr;
  uint32_t ProcessID = 0;
  uint64_t Serial = 0;
};

class TServerFactory : public TWorkerThread {
 public:
  using TTransportCreator = std::function<TBaseTransport*()>;
  // Refuses a property array of its kind that the class's SetProps would refuse: std::invalid_argument or
  // EVariantError naming the element and the rule.
  using TTransportChecker = std::function<void(const TVariant& Props)>;
  using TMasterCreator = std::function<TBaseMaster*()>;

  // Classes by kind, process-wide, usable before a factory exists. The serial transports register
  // kinds 0 and 1, the Modbus master kind 0. A null creator removes the kind; a null checker accepts
  // every array of the kind.
  static void RegisterTransportClass(TTransportType kind, TTransportCreator creator,
                                     TTransportChecker checker = nullptr);
  // Checks a transport property array as a new link's SetProps would, without making a link: the kind
  // must be registered and its checker must accept the array. Raises the checker's error, or
  // EServerFactoryError for the kind.
  static void CheckTransportProps(const TVariant& Props);
  static void RegisterMasterClass(TMasterType kind, TMasterCreator creator);

  // Starts the factory thread and the one-second dead-client check.
  TServerFactory();
  // Stops the check, finishes the queued steps, then frees every master and transport left and the
  // garbage registry.
  ~TServerFactory() override;
  // The first step of the server's shut-down: stops every master, which hands its callers still
  // waiting for an answer their results at once, and refuses new masters from then on. Masters and
  // links stay registered until the factory is freed.
  void StopMasters();

  // Queued steps: return at once; the factory thread performs them in order.
  int32_t CreateTransport(IAnyTransportObject* AnyTransport, const TVariant& Props);  // always 0
  void ReleaseTransport(int32_t ID);
  void FreeMaster(int32_t ID);
  void SetTransportState(int32_t ID, int32_t NewState);
  void DisconectTransport(IAnyTransportObject* AnyTransport);
  void DestroyDelayedTransport(int32_t ID);
  void DestroyAnyTransport(IAnyTransportObject* AnyTransport);
  void DestroyAnyMaster(IAnyMasterObject* AnyMaster);

  // Immediate operations.
  // Creates the master of kind Props[0]; EServerFactoryError for an unknown kind. Returns its ID.
  int32_t CreateMaster(TAnyMasterCallback callback, const TVariant& Props);
  std::shared_ptr<TBaseMaster> GetMaster(int32_t ID);
  std::shared_ptr<TBaseTransport> GetTransport(int32_t ID);
  std::shared_ptr<TBaseTransport> GetTransportByIndex(int32_t index);
  int32_t TransportCount();
  int32_t MasterCount();
  // Copies of the live lists, in the factory's order, for reports.
  std::vector<std::shared_ptr<TBaseTransport>> LiveTransports();
  std::vector<std::shared_ptr<TBaseMaster>> LiveMasters();
  // Shares or opens a link synchronously; its ID or -1. No client is told of any state.
  int32_t CreateTransportInplace(const TVariant& Props);
  // Fires NewState to every registered automation transport bound to ID, on the caller's thread.
  void SetTransportStateInplace(int32_t ID, int32_t NewState);
  // Ends the connection attempt of link ID (a modem's dial) when one is under way; otherwise nothing.
  void AbortConnection(int32_t ID);

  // Garbage registry of transport tasks. DestroyGarbage frees only what is registered, so a task is
  // never freed twice.
  void AddToGarbage(TBaseTransportTask* task);
  void DestroyGarbage(TBaseTransportTask* task);
  size_t GarbageCount();

  // Registry of automation objects with the process IDs of their clients.
  void RegAnyTransportObj(IAnyTransportObject* obj);
  void UnregAnyTransportObj(IAnyTransportObject* obj);
  void RegAnyMasterObj(IAnyMasterObject* obj);
  void UnregAnyMasterObj(IAnyMasterObject* obj);
  void registerTransportProcess(IAnyTransportObject* obj, uint32_t ProcessID);
  void unregisterTransportProcess(IAnyTransportObject* obj, uint32_t ProcessID = 0);
  void registerMasterProcess(IAnyMasterObject* obj, uint32_t ProcessID);
  void unregisterMasterProcess(IAnyMasterObject* obj, uint32_t ProcessID = 0);

  // One pass of the dead-client check (the check thread runs it once a second).
  void CheckClients();
  // A process counts as running while kill(pid, 0) succeeds or fails with EPERM and it is no zombie.
  static bool ProcessAlive(uint32_t pid);

  // Blocks until no step is queued or running and no released link is still closing; false on time-out.
  bool WaitIdle(uint32_t timeoutMs = kInfinite);

 protected:
  void Execute() override;
  void TerminatedSet() override;

 private:
  void Queue(TFactoryTask task);
  // True when the step was put off (FDeferred takes it).
  bool HandleTask(TFactoryTask& task);
  bool DoCreateTransport(TFactoryTask& task);
  void DoReleaseTransport(TFactoryTask& task);
  void DoFreeMaster(TFactoryTask& task);
  void DoStateChange(TFactoryTask& task);
  void DoDisconectTransport(TFactoryTask& task);
  void DoDestroyDelayedTransport(TFactoryTask& task);
  // Each automation transport bound to link ID gives up its reference and is told it is disconnected;
  // unbind first clears the link ID it holds. Takes FAnyTransportLock.
  void DisconnectBoundObjects(int32_t ID, bool unbind);
  // Adds a link to the list and to the lookup by ID; FTransportLock held.
  void ListTransport(const std::shared_ptr<TBaseTransport>& transport);
  void DoDestroyAnyTransport(TFactoryTask& task);
  void DoDestroyAnyMaster(TFactoryTask& task);
  std::shared_ptr<TBaseTransport> NewTransport(int32_t kind);
  static void DisposeTransport(const std::shared_ptr<TBaseTransport>& transport);
  // Cancels every listed master's tasks (a caller still waiting gets its result at once), ends its
  // thread and refuses new masters; unlist also empties the list and the lookup. Returns the masters.
  std::vector<std::shared_ptr<TBaseMaster>> StopListedMasters(bool unlist);
  uint64_t TransportSerialOf(IAnyTransportObject* obj);  // under FAnyTransportLock
  uint64_t MasterSerialOf(IAnyMasterObject* obj);        // under FAnyMasterLock
  IAnyTransportObject* FindTransportObj(IAnyTransportObject* obj, uint64_t serial);  // same
  void ClientsLoop();

  // A released link closes on a thread of its own, so that neither the factory thread nor a list lock
  // waits for its close (a modem hangs up for seconds); the factory joins it once it is done.
  struct TCloser {
    std::shared_ptr<TBaseTransport> Link;
    std::thread Thread;
    bool Done = false;  // FTaskListLock
  };
  // Starts the close of a link taken off the lists.
  void BeginClose(const std::shared_ptr<TBaseTransport>& link);
  // A link on the device these properties name is still closing (FTaskListLock held).
  bool ClosingMatches(const TVariant& Props);

  std::mutex FTaskListLock;  // guards FTaskList, FBusy, FClosers and FDeferred
  std::deque<std::unique_ptr<TFactoryTask>> FTaskList;
  bool FBusy = false;
  std::condition_variable FIdle;  // also told when a closer is done
  std::list<TCloser> FClosers;
  // Creation steps for a link on a device that a released link still holds (SameDevice): they run
  // again, in order, once a close is done.
  std::deque<std::unique_ptr<TFactoryTask>> FDeferred;
  // The link whose Connect runs on the factory thread, for AbortConnection; FByIdLock.
  std::shared_ptr<TBaseTransport> FConnecting;

  TRecursiveLock FTransportLock;
  std::vector<std::shared_ptr<TBaseTransport>> FTransportList;
  TRecursiveLock FMasterLock;  // guards FMasterList and FMastersStopped
  std::vector<std::shared_ptr<TBaseMaster>> FMasterList;
  bool FMastersStopped = false;
  // The same workers by ID. Every exchange looks up its transport and its master, so the lookups walk
  // no list and wait for no list lock: FTransportLock is held while a released link finishes its
  // exchange. The maps change together with the lists, under their lock and then this one.
  // Guards FTransportById and FMasterById; taken last, held for a map access. The workers' lookups of
  // every exchange share it, so that they never wait for one another.
  std::shared_mutex FByIdLock;
  std::unordered_map<int32_t, std::shared_ptr<TBaseTransport>> FTransportById;
  std::unordered_map<int32_t, std::shared_ptr<TBaseMaster>> FMasterById;

  TRecursiveLock FAnyTransportLock;  // guards FAnyTransportObjList
  std::vector<TAnyTrListItem> FAnyTransportObjList;
  TRecursiveLock FAnyMasterLock;  // guards FAnyMasterObjList
  std::vector<TAnyMaListItem> FAnyMasterObjList;
  std::atomic<uint64_t> FNextSerial{1};

  std::mutex FGarbageLock;  // guards FGarbage
  std::unordered_set<TBaseTransportTask*> FGarbage;

  TEvent FNewTaskEvent{true, false};

  TEvent FClientsStop{true, false};
  std::thread FClientsTimer;  // the dead-client check
};

// The process-wide factory: created and freed by the server's start-up and shut-down; null otherwise.
void CreateServerFactory();
void FreeServerFactory();
TServerFactory* ServerFactory();

}  // namespace kavrin
