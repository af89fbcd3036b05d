/*
 * Runs a factory thread that creates, shares, releases and closes transport links and protocol
 * masters for client automation objects. Callers queue TFactoryTask steps, and Execute runs them
 * one at a time. A creation for a device that is still closing is parked in FDeferred until a
 * closer thread finishes, then requeued ahead of newer steps. Links are shared by reference count
 * among objects whose property arrays compare equal, and links and masters are found by ID through
 * maps under FByIdLock. Registered client objects carry serials so that queued steps skip objects
 * that have gone, and a second thread checks every second for dead client processes.
 */
#include "server/core/server_factory.h"

#include <dirent.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>

#include "server/core/props_reader.h"
#include "server/log/log_keeper.h"

namespace kavrin {

namespace {

// Force-disconnects the registry entries of one object registration. ForceDisconnect may release the
// object, which unregisters it on this thread: look each entry up again instead of holding an iterator.
template <typename TItem, typename TObj>
void ForceDisconnectEntries(std::vector<TItem>& list, TObj* TItem::*object, TObj* obj, uint64_t serial) {
  std::vector<uint64_t> serials;
  for (const TItem& item : list) {
    // Matching on both pointer and serial means a step queued for one registration does not
    // disconnect a newer registration that reuses the same address.
    if (item.*object == obj && item.Serial == serial && item.Serial != 0) serials.push_back(item.Serial);
  }
  for (uint64_t s : serials) {
    for (const TItem& item : list) {
      if (item.Serial == s) {
        (item.*object)->ForceDisconnect();
        break;
      }
    }
  }
}

// The serial of obj's registration in a registry list; 0 when it has none.
template <typename TItem, typename TObj>
uint64_t SerialOf(const std::vector<TItem>& list, TObj* TItem::*object, TObj* obj) {
  // A null object, or one not in the list, gives 0, and FindTransportObj never matches serial 0,
  // so steps queued with it do nothing.
  if (obj == nullptr) return 0;
  for (const TItem& item : list) {
    if (item.*object == obj) return item.Serial;
  }
  return 0;
}

// Removes every registration of obj from a registry list.
template <typename TItem, typename TObj>
void EraseEntries(std::vector<TItem>& list, TObj* TItem::*object, TObj* obj) {
  // Walks backwards so that erasing index i leaves the indices still to be visited unchanged.
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i].*object == obj) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// Records the client process (0: none) of every registration of obj.
template <typename TItem, typename TObj>
void SetProcess(std::vector<TItem>& list, TObj* TItem::*object, TObj* obj, uint32_t ProcessID) {
  for (TItem& item : list) {
    if (item.*object == obj) item.ProcessID = ProcessID;
  }
}

// Function-local statics guard the class tables, so kinds can be registered before any factory
// instance exists, and all instances share the tables.
std::mutex& ClassLock() {
  static std::mutex lock;
  return lock;
}

struct TTransportClass {
  TServerFactory::TTransportCreator Creator;
  TServerFactory::TTransportChecker Checker;
};

// One slot per transport kind, indexed by the enum value; an empty Creator means the kind was
// never registered.
std::array<TTransportClass, kTransportTypeCount>& TransportClasses() {
  static std::array<TTransportClass, kTransportTypeCount> classes;
  return classes;
}

std::array<TServerFactory::TMasterCreator, kMasterTypeCount>& MasterClasses() {
  static std::array<TServerFactory::TMasterCreator, kMasterTypeCount> classes;
  return classes;
}

// Element 0 of a property array: the kind of the transport or master it describes.
int32_t KindOf(const TVariant& Props) {
  // A scalar or two-dimensional variant throws before any element is read; for example, a
  // one-dimensional array whose first element is 1 gives kind 1.
  if (!Props.IsArray() || Props.DimCount() != 1 || Props.Count() < 1) {
    throw EServerFactoryError("Массив свойств должен быть одномерным и непустым");
  }
  // Indexes from LowBound, so an array based at 1 still yields its first element.
  return Props[Props.LowBound()].ToInt32();
}

std::atomic<TServerFactory*> g_factory{nullptr};

}  // namespace

void TServerFactory::RegisterTransportClass(TTransportType kind, TTransportCreator creator,
                                            TTransportChecker checker) {
  // The kind is range-checked before the fixed array is indexed; registering a kind again replaces
  // its creator and checker.
  if (!IsTransportType(kind))
    throw EServerFactoryError(fmt::format("Неизвестный тип транспорта {}", int(kind)));
  std::lock_guard<std::mutex> lock(ClassLock());
  TransportClasses()[kind] = {std::move(creator), std::move(checker)};
}

void TServerFactory::CheckTransportProps(const TVariant& Props) {
  if (!Props.IsArray() || Props.DimCount() != 1 || Props.Count() < 1)
    throw EServerFactoryError("the transport property array must be one-dimensional and not empty");
  // Element 0 is read as an integer; a kind outside 0..4, or one with no registered creator, goes
  // to Refuse with that element's position.
  const int64_t kind = TPropsReader(Props).Int(Props.LowBound(), "transport kind");
  TTransportClass cls;
  {
    std::lock_guard<std::mutex> lock(ClassLock());
    // The class entry is copied under the lock so that the checker runs without holding ClassLock.
    if (kind >= 0 && kind < kTransportTypeCount) cls = TransportClasses()[static_cast<size_t>(kind)];
  }
  if (!cls.Creator)
    TPropsReader::Refuse(
        Props.LowBound(), "transport kind",
        fmt::format("no transport of kind {} (0 RS-232, 1 RS-485, 2 modem, 3 TFTP, 4 USB)", kind));
  // A kind without a checker is accepted once its creator exists.
  if (cls.Checker) cls.Checker(Props);
}

void TServerFactory::RegisterMasterClass(TMasterType kind, TMasterCreator creator) {
  if (!IsMasterType(kind)) throw EServerFactoryError(fmt::format("Неизвестный тип мастера {}", int(kind)));
  std::lock_guard<std::mutex> lock(ClassLock());
  MasterClasses()[kind] = std::move(creator);
}

// The dead-client thread is started after Start, since its checks queue steps for the factory
// loop.
TServerFactory::TServerFactory() {
  Start();
  SetPriority(TThreadPriority::Normal);
  FClientsTimer = std::thread([this] { ClientsLoop(); });
}

TServerFactory::~TServerFactory() {
  // The client checker stops first, so it queues no more steps while the loop drains.
  FClientsStop.Set();
  if (FClientsTimer.joinable()) FClientsTimer.join();
  Terminate();  // the loop finishes the queued steps first
  WaitFor();

  // Links released last may still be closing: the server is stopping, so they stop too (a modem's
  // hang-up then goes out without waiting for the modem's answers), and their closers end.
  std::list<TCloser> closers;
  {
    std::lock_guard<std::mutex> lock(FTaskListLock);
    closers.swap(FClosers);
    // Deferred creations are dropped: each was waiting for a close that this shutdown forces.
    FDeferred.clear();
  }
  // All closers are told to stop before any is joined, so their waits overlap instead of adding
  // up.
  for (TCloser& c : closers) c.Link->StopWorker();
  for (TCloser& c : closers) {
    if (c.Thread.joinable()) c.Thread.join();
  }
  closers.clear();

  // Whatever clients left behind: masters first, so that answers still in flight find no master and
  // are disposed of by the transports; then the links.
  std::vector<std::shared_ptr<TBaseMaster>> masters = StopListedMasters(true);
  std::vector<std::shared_ptr<TBaseTransport>> transports;
  {
    // The list is emptied and the by-ID map cleared, so GetTransport finds none of these links
    // while they close.
    std::lock_guard<TRecursiveLock> lock(FTransportLock);
    transports.swap(FTransportList);
    std::lock_guard<std::shared_mutex> byId(FByIdLock);
    FTransportById.clear();
  }
  // Every worker stops first (an exchange in progress ends at once), then each link is closed.
  for (auto& transport : transports) transport->StopWorker();
  for (auto& transport : transports) DisposeTransport(transport);
  masters.clear();
  transports.clear();

  std::unordered_set<TBaseTransportTask*> garbage;
  {
    std::lock_guard<std::mutex> lock(FGarbageLock);
    garbage.swap(FGarbage);
  }
  // Tasks still registered as garbage are deleted last, after every transport worker has stopped.
  for (TBaseTransportTask* task : garbage) delete task;
}

void TServerFactory::StopMasters() {
  // Masters stay listed and GetMaster still finds them, but CreateMaster refuses from now on.
  StopListedMasters(false);
}

// With unlist false, the masters stay listed and mapped but are cancelled and stopped. With true,
// the list and map are emptied, and the returned pointers keep the masters alive until the caller
// drops them.
std::vector<std::shared_ptr<TBaseMaster>> TServerFactory::StopListedMasters(bool unlist) {
  std::vector<std::shared_ptr<TBaseMaster>> masters;
  {
    std::lock_guard<TRecursiveLock> lock(FMasterLock);
    // Set under FMasterLock, the lock CreateMaster checks it under, so no master is listed once
    // shutdown begins.
    FMastersStopped = true;
    if (unlist) {
      masters.swap(FMasterList);
      std::lock_guard<std::shared_mutex> byId(FByIdLock);
      FMasterById.clear();
    } else {
      masters = FMasterList;
    }
  }
  // Outside the list lock: each stop waits for the master's thread to end.
  for (auto& master : masters) {
    master->CancelAllTasks();
    master->StopWorker();
  }
  return masters;
}

// ---- queue ----

void TServerFactory::Queue(TFactoryTask task) {
  // The heap node is made before the lock is taken, so other threads do not wait on FTaskListLock
  // during the allocation.
  auto queued = std::make_unique<TFactoryTask>(std::move(task));
  std::lock_guard<std::mutex> lock(FTaskListLock);
  FTaskList.push_back(std::move(queued));
  FNewTaskEvent.Set();  // set under the lock: the loop resets it under the same lock
}

int32_t TServerFactory::CreateTransport(IAnyTransportObject* AnyTransport, const TVariant& Props) {
  TFactoryTask task{.TaskType = ftCreateTransport, .Props = Props};
  try {
    // The kind is read here only to fill TransportType; a malformed array is still queued.
    task.TransportType = KindOf(Props);
  } catch (const std::exception&) {
    task.TransportType = -1;  // the step fails on the factory thread, where the error is logged
  }
  task.AnyTransport = AnyTransport;
  // The serial is taken now, so the step reaches only this registration; if the object is
  // unregistered before the step runs, FindTransportObj finds no match.
  task.ObjSerial = TransportSerialOf(AnyTransport);
  Queue(std::move(task));
  // Always returns 0: the link's ID reaches the object later through SetTransportIDFromFactory.
  return 0;
}

void TServerFactory::ReleaseTransport(int32_t ID) {
  Queue({.TaskType = ftReleaseTransport, .AID = ID});
}

void TServerFactory::FreeMaster(int32_t ID) {
  Queue({.TaskType = ftFreeMaster, .AID = ID});
}

void TServerFactory::SetTransportState(int32_t ID, int32_t NewState) {
  // Only a link that is lost reports its state here (a port unplugged, a carrier dropped).
  if (std::shared_ptr<TBaseTransport> transport = GetTransport(ID)) transport->Stats().CountLoss();
  // NewState itself is not applied: the queued step releases and disconnects every object bound to
  // this ID.
  Queue({.TaskType = ftStateChange, .AID = ID, .State = NewState});
}

void TServerFactory::DisconectTransport(IAnyTransportObject* AnyTransport) {
  Queue({.TaskType = ftDisconectTransport,
         .AnyTransport = AnyTransport,
         .ObjSerial = TransportSerialOf(AnyTransport)});
}

void TServerFactory::DestroyDelayedTransport(int32_t ID) {
  Queue({.TaskType = ftDestroyDelayedTransport, .AID = ID});
}

void TServerFactory::DestroyAnyTransport(IAnyTransportObject* AnyTransport) {
  Queue({.TaskType = ftDestroyAnyTransport,
         .AnyTransport = AnyTransport,
         .ObjSerial = TransportSerialOf(AnyTransport)});
}

void TServerFactory::DestroyAnyMaster(IAnyMasterObject* AnyMaster) {
  Queue({.TaskType = ftDestroyAnyMaster, .AnyMaster = AnyMaster, .ObjSerial = MasterSerialOf(AnyMaster)});
}

bool TServerFactory::WaitIdle(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(FTaskListLock);
  // Idle means nothing is queued, running, closing or deferred; Execute and the closer threads
  // notify FIdle when these change.
  auto idle = [this] { return FTaskList.empty() && !FBusy && FClosers.empty() && FDeferred.empty(); };
  // kInfinite waits with no limit, so this branch always returns true.
  if (timeoutMs == kInfinite) {
    FIdle.wait(lock, idle);
    return true;
  }
  // Returns false if the predicate is still false after timeoutMs.
  return FIdle.wait_for(lock, std::chrono::milliseconds(timeoutMs), idle);
}

void TServerFactory::TerminatedSet() {
  std::lock_guard<std::mutex> lock(FTaskListLock);
  // Wakes the loop so that it sees Terminated; with an empty queue it then leaves.
  FNewTaskEvent.Set();
}

void TServerFactory::BeginClose(const std::shared_ptr<TBaseTransport>& link) {
  std::lock_guard<std::mutex> lock(FTaskListLock);
  // The closer is added under the lock that ClosingMatches takes, so from now on a creation for
  // this device sees it as closing.
  TCloser& closer = FClosers.emplace_back();
  closer.Link = link;
  TCloser* self = &closer;  // list elements stay where they are
  closer.Thread = std::thread([this, self] {
    pthread_setname_np(pthread_self(), "KavrinClose");
    try {
      self->Link->CloseLink();  // ends the exchange in progress at once, then disconnects
    } catch (const std::exception& e) {
      self->Link->LogError(e.what());
    }
    self->Link->StopWorker();
    std::lock_guard<std::mutex> done(FTaskListLock);
    // Once Done is set, this thread no longer touches its closer, since Execute may splice it out
    // and join as soon as the lock is released.
    self->Done = true;
    FNewTaskEvent.Set();  // the factory joins this thread and runs the steps put off for it
    FIdle.notify_all();
  });
}

// The caller holds FTaskListLock. Closers already marked Done are ignored, so a finished close no
// longer holds back a creation.
bool TServerFactory::ClosingMatches(const TVariant& Props) {
  for (TCloser& c : FClosers) {
    if (!c.Done && c.Link->SameDevice(Props)) return true;
  }
  return false;
}

void TServerFactory::Execute() {
  pthread_setname_np(pthread_self(), "KavrinFactory");
  for (;;) {
    std::unique_ptr<TFactoryTask> task;
    std::list<TCloser> finished;
    {
      std::lock_guard<std::mutex> lock(FTaskListLock);
      // The event is reset under the lock before the queue is checked, so a Queue call between the
      // check and the Wait below leaves it set, and the loop does not sleep on a non-empty queue.
      FNewTaskEvent.Reset();
      for (auto it = FClosers.begin(); it != FClosers.end();) {
        auto next = std::next(it);
        // Finished closers move to a local list so that their threads are joined outside the lock.
        if (it->Done) finished.splice(finished.end(), FClosers, it);
        it = next;
      }
      if (!finished.empty()) {
        // A close is done: the steps put off for it run again first, in their order.
        while (!FDeferred.empty()) {
          // Taking from the back and pushing to the front keeps the deferred steps in their order,
          // ahead of newer ones: deferred A, B with queue C gives B, C, then A, B, C.
          FTaskList.push_front(std::move(FDeferred.back()));
          FDeferred.pop_back();
        }
      }
      // FBusy stays true from here until the queue is found empty again, and WaitIdle relies on
      // that.
      if (FTaskList.empty()) {
        FBusy = false;
        FIdle.notify_all();
        // Termination waits for an empty queue, so steps queued before Terminate still run.
        if (Terminated()) break;
      } else {
        task = std::move(FTaskList.front());
        FTaskList.pop_front();
        FBusy = true;
      }
    }
    for (TCloser& c : finished) c.Thread.join();  // it has ended, or is about to
    finished.clear();
    if (!task) {
      FNewTaskEvent.Wait();
      continue;
    }
    try {
      // A step that returns true (a creation whose device is closing) is parked and not retried
      // until some closer finishes.
      if (HandleTask(*task)) {
        std::lock_guard<std::mutex> lock(FTaskListLock);
        FDeferred.push_back(std::move(task));
      }
    } catch (const std::exception& e) {
      LogMessage("ServerFactory: Неожиданная ошибка");
      LogDebug(std::string("ServerFactory: ") + e.what());
    } catch (...) {
      LogMessage("ServerFactory: Неожиданная ошибка");
    }
  }
}

bool TServerFactory::HandleTask(TFactoryTask& task) {
  // Only creation can ask to be deferred; every other step gives false.
  switch (task.TaskType) {
    case ftCreateTransport:
      return DoCreateTransport(task);
    case ftReleaseTransport:
      DoReleaseTransport(task);
      break;
    case ftFreeMaster:
      DoFreeMaster(task);
      break;
    case ftStateChange:
      DoStateChange(task);
      break;
    case ftDisconectTransport:
      DoDisconectTransport(task);
      break;
    case ftDestroyDelayedTransport:
      DoDestroyDelayedTransport(task);
      break;
    case ftDestroyAnyTransport:
      DoDestroyAnyTransport(task);
      break;
    case ftDestroyAnyMaster:
      DoDestroyAnyMaster(task);
      break;
  }
  return false;
}

// ---- steps ----

std::shared_ptr<TBaseTransport> TServerFactory::NewTransport(int32_t kind) {
  TTransportCreator creator;
  {
    std::lock_guard<std::mutex> lock(ClassLock());
    // The creator is copied out of the table so the link is built without holding ClassLock.
    if (IsTransportType(kind)) creator = TransportClasses()[static_cast<size_t>(kind)].Creator;
  }
  if (!creator) throw EServerFactoryError(fmt::format("Неизвестный тип транспорта {}", kind));
  std::shared_ptr<TBaseTransport> transport(creator());
  if (!transport) throw EServerFactoryError(fmt::format("Транспорт типа {} не создан", kind));
  return transport;
}

void TServerFactory::DisposeTransport(const std::shared_ptr<TBaseTransport>& transport) {
  // A std::exception from CloseLink is logged rather than passed on, so StopWorker still runs.
  try {
    transport->CloseLink();
  } catch (const std::exception& e) {
    transport->LogError(e.what());
  }
  transport->StopWorker();
}

bool TServerFactory::DoCreateTransport(TFactoryTask& task) {
  // result stays kNoID on every failure path; the object then receives kNoID and state 0 below.
  int32_t result = kNoID;
  bool fireConnected = false;
  bool idGiven = false;  // the object learnt the new link's ID while it was still registered
  std::shared_ptr<TBaseTransport> connecting;  // a shared delayed link that was still connecting
  std::exception_ptr failure;
  std::string refusal;
  try {
    // A shared link is joined only by an array that would open a link of its own: the same checks.
    CheckTransportProps(task.Props);
    {
      // The same device may still be closing (hanging up, releasing its interface): this step waits
      // for that, without holding up the steps of other clients.
      std::lock_guard<std::mutex> lock(FTaskListLock);
      // Returning true defers this whole step; it runs again, with every check repeated, after a
      // closer finishes.
      if (ClosingMatches(task.Props)) return true;
    }
    std::lock_guard<TRecursiveLock> lock(FTransportLock);
    for (auto& transport : FTransportList) {
      // A listed link whose CompareProps accepts these properties is shared: its reference count
      // rises and no new connection is made.
      if (transport->CompareProps(task.Props)) {
        transport->AddAnyRef();
        result = transport->GetID();
        // A delayed link still connecting reports its states to this object itself.
        fireConnected = !transport->DelayedConnect() || transport->LinkEstablished();
        if (!fireConnected) connecting = transport;
        break;
      }
    }
    if (result == kNoID) {
      task.TransportType = KindOf(task.Props);  // raises the error of a malformed array
      std::shared_ptr<TBaseTransport> transport = NewTransport(task.TransportType);
      bool ok = false;
      try {
        transport->SetProps(task.Props);
        {
          std::lock_guard<TRecursiveLock> reg(FAnyTransportLock);
          if (IAnyTransportObject* obj = FindTransportObj(task.AnyTransport, task.ObjSerial)) {
            // Giving the ID before Connect lets a client abort this attempt, because
            // AbortConnection finds the link through FConnecting by that ID.
            obj->SetTransportIDFromFactory(transport->GetID());
            idGiven = true;
          }
        }
        // The link's own abort event: a client's abort request reaches this attempt only.
        TEvent& abort = transport->ConnectAbortEvent();
        abort.Reset();
        transport->SetAbortEventHandle(&abort);
        {
          std::lock_guard<std::shared_mutex> byId(FByIdLock);
          // Published for AbortConnection, since the link is not yet in FTransportById.
          FConnecting = transport;
        }
        try {
          ok = transport->Connect(&abort);
        } catch (const EAbortConnection&) {
          // An aborted connect counts as a plain failure.
          ok = false;
        }
        {
          std::lock_guard<std::shared_mutex> byId(FByIdLock);
          FConnecting.reset();
        }
        // A delayed link that connected keeps its abort handle; any other link has it cleared.
        if (!ok || !transport->DelayedConnect()) transport->SetAbortEventHandle(nullptr);
      } catch (...) {
        {
          std::lock_guard<std::shared_mutex> byId(FByIdLock);
          FConnecting.reset();
        }
        // On any exception, the half-built link is taken out of FConnecting and closed, and the
        // error goes on to the outer handlers.
        transport->SetAbortEventHandle(nullptr);
        DisposeTransport(transport);
        throw;
      }
      if (ok) {
        // Only a link that connected is listed and counted as open; a failed one is stopped and
        // dropped here.
        ListTransport(transport);
        result = transport->GetID();
        fireConnected = !transport->DelayedConnect();
      } else {
        transport->StopWorker();
      }
    }
  } catch (const std::invalid_argument& e) {
    refusal = e.what();  // a setting the link refuses: the line names it
    result = kNoID;
  } catch (const EVariantError& e) {
    refusal = e.what();
    result = kNoID;
  } catch (const EServerFactoryError& e) {
    refusal = e.what();
    result = kNoID;
  } catch (...) {
    failure = std::current_exception();
    result = kNoID;
  }
  if (!refusal.empty()) LogMessage("ServerFactory: массив свойств транспорта отклонён: " + refusal);

  {
    std::lock_guard<TRecursiveLock> reg(FAnyTransportLock);
    // The object is looked up by serial under the registry lock, so an object released in the
    // meantime is skipped.
    IAnyTransportObject* obj = FindTransportObj(task.AnyTransport, task.ObjSerial);
    if (obj != nullptr) {
      obj->SetTransportIDFromFactory(result);
      // The link may have come up since it was tested, before this object was bound to it: its own
      // report of state 1 (fired under this lock) then missed the object.
      if (connecting && connecting->LinkEstablished()) fireConnected = true;
      if (result == kNoID) {
        obj->InvokeStateChangeEvent(kStateDisconnected);
      } else if (fireConnected) {
        obj->InvokeStateChangeEvent(kStateConnected);
      }
      obj->ClearBusy();
    } else if (result != kNoID && !idGiven) {
      // The object went before it learnt the ID, so its own release named no link: drop the reference
      // taken for it here, or the link would stay open with nobody to close it.
      ReleaseTransport(result);
    }
  }
  if (failure) std::rethrow_exception(failure);  // logged by the loop
  return false;
}

void TServerFactory::DoReleaseTransport(TFactoryTask& task) {
  LogDebug("ServerFactory ftReleaseTransport enter");
  std::shared_ptr<TBaseTransport> victim;
  if (task.AID != kNoID) {
    std::lock_guard<TRecursiveLock> lock(FTransportLock);
    // Searches from the newest link; only the first link with this ID loses a reference.
    for (auto it = FTransportList.rbegin(); it != FTransportList.rend(); ++it) {
      if ((*it)->GetID() != task.AID) continue;
      (*it)->RemofeAnyRef();
      // The link leaves the list and the map only when its last reference goes, and the map entry
      // is erased only if it still points to this link.
      if (!(*it)->AnyRefsLeft()) {
        victim = *it;
        // std::next(it).base() turns the reverse iterator into the forward iterator of the same
        // element.
        FTransportList.erase(std::next(it).base());
        {
          std::lock_guard<std::shared_mutex> byId(FByIdLock);
          if (auto found = FTransportById.find(task.AID);
              found != FTransportById.end() && found->second == victim)
            FTransportById.erase(found);
        }
      }
      break;
    }
  }
  // Outside the list lock and off this thread: the close ends the exchange in progress at once, but a
  // modem then hangs up for seconds, and other clients' steps do not wait for that.
  if (victim) BeginClose(victim);
  LogDebug("ServerFactory ftReleaseTransport leave");
}

void TServerFactory::DoFreeMaster(TFactoryTask& task) {
  LogDebug("ServerFactory ftFreeMaster enter");
  std::shared_ptr<TBaseMaster> victim;
  if (task.AID != kNoID) {
    std::lock_guard<TRecursiveLock> lock(FMasterLock);
    for (auto it = FMasterList.rbegin(); it != FMasterList.rend(); ++it) {
      if ((*it)->GetID() != task.AID) continue;
      victim = *it;
      // Pending tasks are cancelled while the list lock is held; the worker is stopped only after
      // the lock is released.
      victim->CancelAllTasks();
      FMasterList.erase(std::next(it).base());
      std::lock_guard<std::shared_mutex> byId(FByIdLock);
      if (auto found = FMasterById.find(task.AID); found != FMasterById.end() && found->second == victim)
        FMasterById.erase(found);
      break;
    }
  }
  if (victim) victim->StopWorker();
  LogDebug("ServerFactory ftFreeMaster leave");
}

void TServerFactory::DoStateChange(TFactoryTask& task) {
  DisconnectBoundObjects(task.AID, false);
}

// Each object bound to ID gives back one reference and gets a queued state 0; with unbind it also
// forgets the ID first. For example, two objects on one link queue two releases.
void TServerFactory::DisconnectBoundObjects(int32_t ID, bool unbind) {
  if (ID == kNoID) return;
  std::lock_guard<TRecursiveLock> reg(FAnyTransportLock);
  for (const TAnyTrListItem& item : FAnyTransportObjList) {
    if (item.AnyTransport->GetTransportID() != ID) continue;
    if (unbind) item.AnyTransport->SetTransportIDFromFactory(kNoID);
    ReleaseTransport(ID);
    Queue({.TaskType = ftDisconectTransport, .AnyTransport = item.AnyTransport, .ObjSerial = item.Serial});
  }
}

void TServerFactory::DoDisconectTransport(TFactoryTask& task) {
  LogDebug("ServerFactory ftDisconectTransport enter");
  // Runs after the release queued just before it for the same object, and skips an object that has
  // since unregistered.
  std::lock_guard<TRecursiveLock> reg(FAnyTransportLock);
  if (IAnyTransportObject* obj = FindTransportObj(task.AnyTransport, task.ObjSerial)) {
    obj->InvokeStateChangeEvent(kStateDisconnected);
  }
}

void TServerFactory::DoDestroyDelayedTransport(TFactoryTask& task) {
  DisconnectBoundObjects(task.AID, true);
}

void TServerFactory::DoDestroyAnyTransport(TFactoryTask& task) {
  // ForceDisconnect may unregister the object on this thread, re-entering FAnyTransportLock while
  // it is held here.
  std::lock_guard<TRecursiveLock> reg(FAnyTransportLock);
  ForceDisconnectEntries(FAnyTransportObjList, &TAnyTrListItem::AnyTransport, task.AnyTransport,
                         task.ObjSerial);
}

void TServerFactory::DoDestroyAnyMaster(TFactoryTask& task) {
  std::lock_guard<TRecursiveLock> reg(FAnyMasterLock);
  ForceDisconnectEntries(FAnyMasterObjList, &TAnyMaListItem::AnyMaster, task.AnyMaster, task.ObjSerial);
}

// ---- immediate operations ----

int32_t TServerFactory::CreateMaster(TAnyMasterCallback callback, const TVariant& Props) {
  // Unlike transport creation, this runs on the caller's thread, so a malformed array or an
  // unknown kind throws to the caller.
  int32_t kind = KindOf(Props);
  TMasterCreator creator;
  {
    std::lock_guard<std::mutex> lock(ClassLock());
    if (IsMasterType(kind)) creator = MasterClasses()[kind];
  }
  if (!creator) throw EServerFactoryError(fmt::format("Неизвестный тип мастера {}", kind));
  std::lock_guard<TRecursiveLock> lock(FMasterLock);
  if (FMastersStopped) throw EServerFactoryError("The server is shutting down");
  std::shared_ptr<TBaseMaster> master(creator());
  if (!master) throw EServerFactoryError(fmt::format("Мастер типа {} не создан", kind));
  try {
    master->SetProps(Props);
  } catch (...) {
    // A master whose SetProps throws is stopped and never listed.
    master->StopWorker();
    throw;
  }
  FMasterList.push_back(master);
  {
    std::lock_guard<std::shared_mutex> byId(FByIdLock);
    FMasterById[master->GetID()] = master;
  }
  master->RegCOMObjCallback(std::move(callback));
  return master->GetID();
}

std::shared_ptr<TBaseMaster> TServerFactory::GetMaster(int32_t ID) {
  if (ID == kNoID) return nullptr;
  std::shared_lock<std::shared_mutex> byId(FByIdLock);
  const auto found = FMasterById.find(ID);
  return found != FMasterById.end() ? found->second : nullptr;
}

void TServerFactory::ListTransport(const std::shared_ptr<TBaseTransport>& transport) {
  // The caller holds FTransportLock. The link's statistics are marked open and up before it
  // becomes findable by ID.
  TLinkStatsEntry& stats = transport->StatsEntry();
  stats.Stats.CountOpen();
  stats.Up.store(true);
  FTransportList.push_back(transport);
  std::lock_guard<std::shared_mutex> byId(FByIdLock);
  FTransportById[transport->GetID()] = transport;
}

std::shared_ptr<TBaseTransport> TServerFactory::GetTransport(int32_t ID) {
  if (ID == kNoID) return nullptr;
  std::shared_lock<std::shared_mutex> byId(FByIdLock);
  const auto found = FTransportById.find(ID);
  return found != FTransportById.end() ? found->second : nullptr;
}

std::shared_ptr<TBaseTransport> TServerFactory::GetTransportByIndex(int32_t index) {
  std::lock_guard<TRecursiveLock> lock(FTransportLock);
  // Indices shift as links are released, so an index refers to a link only as the list stood at
  // this call.
  if (index < 0 || index >= static_cast<int32_t>(FTransportList.size())) return nullptr;
  return FTransportList[static_cast<size_t>(index)];
}

int32_t TServerFactory::TransportCount() {
  std::lock_guard<TRecursiveLock> lock(FTransportLock);
  return static_cast<int32_t>(FTransportList.size());
}

std::vector<std::shared_ptr<TBaseTransport>> TServerFactory::LiveTransports() {
  std::lock_guard<TRecursiveLock> lock(FTransportLock);
  // Copies of the shared pointers keep each link alive for the caller even if it is released after
  // the lock goes.
  return {FTransportList.begin(), FTransportList.end()};
}

std::vector<std::shared_ptr<TBaseMaster>> TServerFactory::LiveMasters() {
  std::lock_guard<TRecursiveLock> lock(FMasterLock);
  return {FMasterList.begin(), FMasterList.end()};
}

int32_t TServerFactory::MasterCount() {
  std::lock_guard<TRecursiveLock> lock(FMasterLock);
  return static_cast<int32_t>(FMasterList.size());
}

int32_t TServerFactory::CreateTransportInplace(const TVariant& Props) {
  CheckTransportProps(Props);  // a shared link is joined only by an array that would open one
  {
    // The caller's device may still be closing from its last release: wait for that, as the queued
    // creation does (other clients' calls do not wait).
    std::unique_lock<std::mutex> closing(FTaskListLock);
    // Waits on FIdle, which each closer notifies when it is done, until no unfinished closer has
    // the same device.
    FIdle.wait(closing, [&] { return !ClosingMatches(Props); });
  }
  std::lock_guard<TRecursiveLock> lock(FTransportLock);
  for (auto& transport : FTransportList) {
    if (transport->CompareProps(Props)) {
      transport->AddAnyRef();
      return transport->GetID();
    }
  }
  std::shared_ptr<TBaseTransport> transport = NewTransport(KindOf(Props));
  bool ok = false;
  try {
    transport->SetProps(Props);
    // Connects while FTransportLock is held and with no abort event; the link is in neither
    // FConnecting nor the map, so AbortConnection cannot reach this attempt.
    ok = transport->Connect(nullptr);
  } catch (...) {
    DisposeTransport(transport);
    throw;
  }
  if (!ok) {
    transport->StopWorker();
    // A failed connect gives kNoID rather than an exception.
    return kNoID;
  }
  ListTransport(transport);
  return transport->GetID();
}

// Fires NewState on the caller's thread to every object bound to ID, without queuing a step or
// releasing references.
void TServerFactory::SetTransportStateInplace(int32_t ID, int32_t NewState) {
  if (ID == kNoID) return;
  std::lock_guard<TRecursiveLock> reg(FAnyTransportLock);
  for (const TAnyTrListItem& item : FAnyTransportObjList) {
    if (item.AnyTransport->GetTransportID() == ID) item.AnyTransport->InvokeStateChangeEvent(NewState);
  }
}

void TServerFactory::AbortConnection(int32_t ID) {
  if (ID == kNoID) return;
  std::shared_ptr<TBaseTransport> link;
  {
    std::shared_lock<std::shared_mutex> byId(FByIdLock);
    // Listed links are looked up first, then the link the factory thread is connecting.
    if (const auto found = FTransportById.find(ID); found != FTransportById.end()) {
      link = found->second;
    } else if (FConnecting && FConnecting->GetID() == ID) {
      link = FConnecting;
    }
  }
  if (link) link->AbortConnect();
}

// ---- garbage registry ----

void TServerFactory::AddToGarbage(TBaseTransportTask* task) {
  // Registers a task for deletion by DestroyGarbage or by the destructor; adding the same task
  // twice keeps one entry.
  if (task == nullptr) return;
  std::lock_guard<std::mutex> lock(FGarbageLock);
  FGarbage.insert(task);
}

void TServerFactory::DestroyGarbage(TBaseTransportTask* task) {
  if (task == nullptr) return;
  bool registered = false;
  {
    std::lock_guard<std::mutex> lock(FGarbageLock);
    // Erasing under the lock means two DestroyGarbage calls for one task delete it once; the
    // second only logs.
    registered = FGarbage.erase(task) > 0;
  }
  if (registered) {
    delete task;
  } else {
    LogDebug("ServerFactory: задача транспорта не найдена в реестре, не удалена");
  }
}

size_t TServerFactory::GarbageCount() {
  std::lock_guard<std::mutex> lock(FGarbageLock);
  return FGarbage.size();
}

// ---- registry of automation objects ----

uint64_t TServerFactory::TransportSerialOf(IAnyTransportObject* obj) {
  std::lock_guard<TRecursiveLock> reg(FAnyTransportLock);
  return SerialOf(FAnyTransportObjList, &TAnyTrListItem::AnyTransport, obj);
}

uint64_t TServerFactory::MasterSerialOf(IAnyMasterObject* obj) {
  std::lock_guard<TRecursiveLock> reg(FAnyMasterLock);
  return SerialOf(FAnyMasterObjList, &TAnyMaListItem::AnyMaster, obj);
}

// The caller holds FAnyTransportLock. Returns obj only if that exact registration still exists;
// serial 0 never matches.
IAnyTransportObject* TServerFactory::FindTransportObj(IAnyTransportObject* obj, uint64_t serial) {
  if (obj == nullptr || serial == 0) return nullptr;
  for (const TAnyTrListItem& item : FAnyTransportObjList) {
    if (item.AnyTransport == obj && item.Serial == serial) return obj;
  }
  return nullptr;
}

void TServerFactory::RegAnyTransportObj(IAnyTransportObject* obj) {
  if (obj == nullptr) return;
  std::lock_guard<TRecursiveLock> reg(FAnyTransportLock);
  // Each registration gets a new serial from FNextSerial.
  FAnyTransportObjList.push_back(TAnyTrListItem{obj, 0, FNextSerial.fetch_add(1)});
}

void TServerFactory::UnregAnyTransportObj(IAnyTransportObject* obj) {
  std::lock_guard<TRecursiveLock> reg(FAnyTransportLock);
  EraseEntries(FAnyTransportObjList, &TAnyTrListItem::AnyTransport, obj);
}

void TServerFactory::RegAnyMasterObj(IAnyMasterObject* obj) {
  if (obj == nullptr) return;
  std::lock_guard<TRecursiveLock> reg(FAnyMasterLock);
  FAnyMasterObjList.push_back(TAnyMaListItem{obj, 0, FNextSerial.fetch_add(1)});
}

void TServerFactory::UnregAnyMasterObj(IAnyMasterObject* obj) {
  std::lock_guard<TRecursiveLock> reg(FAnyMasterLock);
  EraseEntries(FAnyMasterObjList, &TAnyMaListItem::AnyMaster, obj);
}

void TServerFactory::registerTransportProcess(IAnyTransportObject* obj, uint32_t ProcessID) {
  std::lock_guard<TRecursiveLock> reg(FAnyTransportLock);
  SetProcess(FAnyTransportObjList, &TAnyTrListItem::AnyTransport, obj, ProcessID);
}

void TServerFactory::unregisterTransportProcess(IAnyTransportObject* obj, uint32_t /*ProcessID*/) {
  // Setting the process to 0 takes the object out of the dead-client check; the passed ID is
  // ignored.
  registerTransportProcess(obj, 0);
}

void TServerFactory::registerMasterProcess(IAnyMasterObject* obj, uint32_t ProcessID) {
  std::lock_guard<TRecursiveLock> reg(FAnyMasterLock);
  SetProcess(FAnyMasterObjList, &TAnyMaListItem::AnyMaster, obj, ProcessID);
}

void TServerFactory::unregisterMasterProcess(IAnyMasterObject* obj, uint32_t /*ProcessID*/) {
  registerMasterProcess(obj, 0);
}

// ---- dead-client check ----

bool TServerFactory::ProcessAlive(uint32_t pid) {
  // Zero, and values above the pid_t range, are never alive. kill with signal 0 only tests whether
  // the process exists, and EPERM means it exists but cannot be signalled.
  if (pid == 0 || pid > 0x7FFFFFFFu) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // A zombie has ended; only its exit status is left for its parent.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (stat && std::getline(stat, line)) {
    // The state letter follows the last ')' and a space, because the command name in parentheses
    // may itself contain ')' or spaces: in "123 (a b) Z ...", close + 2 is the 'Z'.
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
  }
  // If the stat file cannot be read, the process counts as alive.
  return true;
}

void TServerFactory::CheckClients() {
  std::map<uint32_t, bool> alive;
  // Caches each pid's status for this pass, so a process with many objects is checked once.
  auto isAlive = [&alive](uint32_t pid) {
    auto it = alive.find(pid);
    if (it == alive.end()) it = alive.emplace(pid, ProcessAlive(pid)).first;
    return it->second;
  };
  {
    std::lock_guard<TRecursiveLock> reg(FAnyTransportLock);
    for (size_t i = FAnyTransportObjList.size(); i-- > 0;) {
      if (i >= FAnyTransportObjList.size()) continue;  // the list shrank under a call below
      TAnyTrListItem& item = FAnyTransportObjList[i];
      if (item.ProcessID == 0 || isAlive(item.ProcessID)) continue;
      LogMessage(fmt::format("ServerFactory: клиентский процесс {} завершён, транспортный объект отключается",
                             item.ProcessID));
      // The process is cleared so the same dead process is not reported again on the next pass.
      item.ProcessID = 0;
      IAnyTransportObject* obj = item.AnyTransport;
      uint64_t serial = item.Serial;
      // An object that still holds a link is disconnected at once on this thread, and its
      // registration is then force-disconnected by a queued step.
      if (obj->GetTransportID() >= 0) obj->Disconnect();
      Queue({.TaskType = ftDestroyAnyTransport, .AnyTransport = obj, .ObjSerial = serial});
    }
  }
  {
    std::lock_guard<TRecursiveLock> reg(FAnyMasterLock);
    for (size_t i = FAnyMasterObjList.size(); i-- > 0;) {
      TAnyMaListItem& item = FAnyMasterObjList[i];
      if (item.ProcessID == 0 || isAlive(item.ProcessID)) continue;
      LogMessage(fmt::format("ServerFactory: клиентский процесс {} завершён, объект мастера отключается",
                             item.ProcessID));
      item.ProcessID = 0;
      Queue({.TaskType = ftDestroyAnyMaster, .AnyMaster = item.AnyMaster, .ObjSerial = item.Serial});
    }
  }
}

void TServerFactory::ClientsLoop() {
  // Checks once per second until the destructor sets FClientsStop; a std::exception ends only that
  // pass.
  while (!FClientsStop.Wait(1000)) {
    try {
      CheckClients();
    } catch (const std::exception& e) {
      LogMessage("ServerFactory: Неожиданная ошибка");
      LogDebug(std::string("ServerFactory: ") + e.what());
    }
  }
}

// ---- the process-wide instance ----

void CreateServerFactory() {
  // A call made while an instance exists does nothing.
  if (g_factory.load() != nullptr) return;
  g_factory.store(new TServerFactory());
}

void FreeServerFactory() {
  TServerFactory* factory = g_factory.load();
  if (factory == nullptr) return;
  delete factory;  // workers still reach it through ServerFactory() while it shuts down
  g_factory.store(nullptr);
}

TServerFactory* ServerFactory() {
  // Gives null before CreateServerFactory and after FreeServerFactory.
  return g_factory.load();
}

}  // namespace kavrin
