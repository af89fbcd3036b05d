/*
 * TAnyMaster is an automation object that holds, by ID, a protocol master living in the server
 * factory. The first SetProps creates that master and hands it a callback that fires OnExchange
 * through a shared gate; later SetProps calls reconfigure it. SetTransportID attaches it to a
 * link, and the task calls are forwarded only once a transport ID is set. FLock serialises every
 * client call, while events pass only through FGate's FEvLock, so a long in-place task does not
 * hold up events. Invoke serves IServerStatistics and IClientsController by IID first, then the
 * default interface by DISPID.
 */
#include "server/automation_objects/any_master.h"

#include <fmt/format.h>

#include "platform/automation/type_library.h"
#include "proto/kavrinsrv.pb.h"
#include "server/automation_objects/clients_controller.h"

namespace kavrin {

using automation::EAutomationError;
using automation::TInvokeKind;

// The gate is opened under FEvLock before the object is registered with the factory, so the object
// can receive events as soon as it is registered.
TAnyMaster::TAnyMaster() : FFactory(RequireServerFactory()) {
  {
    std::lock_guard<std::mutex> g(FGate->FEvLock);
    FGate->Owner = this;
  }
  FFactory->RegAnyMasterObj(this);
}

// The gate is closed first: an exchange callback on another thread either finishes its FireEvent
// before this returns from the lock, or later finds Owner null. Only then is the object
// unregistered and its master queued for freeing.
TAnyMaster::~TAnyMaster() {
  {
    std::lock_guard<std::mutex> g(FGate->FEvLock);
    FGate->Owner = nullptr;
  }
  FFactory->UnregAnyMasterObj(this);
  // FMasterID is read under FLock; kNoID means SetProps never created a master, so there is
  // nothing to free.
  const int32_t id = LockedCopy(FLock, FMasterID);
  if (id != kNoID) FFactory->FreeMaster(id);
}

std::string TAnyMaster::ProgID() const {
  return automation::kProgIdAnyMaster;
}

std::vector<std::string> TAnyMaster::Interfaces() const {
  return {automation::kIidIAnyMaster, automation::kIidIClientsController, automation::kIidIServerStatistics};
}

int32_t TAnyMaster::MasterID() {
  return LockedCopy(FLock, FMasterID);
}

// Static and bound to the gate rather than the object, so the callback's captured shared_ptr keeps
// the gate alive after the object is gone. FireEvent runs with FEvLock held, which is what makes
// the destructor wait for an event in flight.
void TAnyMaster::InvokeExchangeEvent(const std::shared_ptr<TEventGate>& gate, const TVariant& AData) {
  std::lock_guard<std::mutex> g(gate->FEvLock);
  if (gate->Owner) gate->Owner->FireEvent(kavrinsrv::IAnyMasterEvents::OnExchange, {AData});
}

// Runs under FLock. It tells apart two failures: no master was ever created (kNoID), and an ID the
// factory no longer resolves.
std::shared_ptr<TBaseMaster> TAnyMaster::RequireMaster() {
  if (FMasterID == kNoID) throw EAutomationError("AnyMaster: the master is not created; call SetProps first");
  auto master = FFactory->GetMaster(FMasterID);
  if (!master) throw EAutomationError(fmt::format("AnyMaster: the master [{}] no longer exists", FMasterID));
  return master;
}

// FProps is assigned last, so an exception from CheckedPropsCopy, CreateMaster or the master's
// SetProps leaves the stored properties unchanged.
void TAnyMaster::SetProps(const TVariant& AProps) {
  std::lock_guard<TRecursiveLock> g(FLock);
  TVariant copy = CheckedPropsCopy(AProps, "AnyMaster.SetProps");
  if (FMasterID == kNoID) {
    // The lambda captures a copy of the gate pointer, not this, because the master and its
    // callback may outlive this object.
    auto gate = FGate;
    FMasterID =
        FFactory->CreateMaster([gate](const TVariant& AData) { InvokeExchangeEvent(gate, AData); }, copy);
  } else {
    RequireMaster()->SetProps(copy);
  }
  FProps = copy;
}

// RequireMaster runs before FTransportID is stored, so calling this before SetProps throws and
// leaves the object without a link.
void TAnyMaster::SetTransportID(int32_t AID) {
  std::lock_guard<TRecursiveLock> g(FLock);
  auto master = RequireMaster();
  FTransportID = AID;
  master->SetTransportID(AID);
}

void TAnyMaster::AddTask(const TVariant& ATaskProps) {
  std::lock_guard<TRecursiveLock> g(FLock);
  // Without a link the request is dropped; the client learns nothing, as it always has.
  if (FTransportID == kNoID) return;
  auto master = RequireMaster();
  TVariant copy = CheckedPropsCopy(ATaskProps, "AnyMaster.AddTask");
  // The master's own lock is held around AddTask; the catch releases it before rethrowing, so a
  // failing request never leaves the master locked.
  master->Lock();
  try {
    master->AddTask(copy);
  } catch (...) {
    master->Unlock();
    throw;
  }
  master->Unlock();
}

void TAnyMaster::FreeTask(int32_t AQID) {
  std::lock_guard<TRecursiveLock> g(FLock);
  // Like AddTask, without a link the call returns silently instead of reaching the master.
  if (FTransportID == kNoID) return;
  RequireMaster()->CancelTask(AQID);
}

void TAnyMaster::FreeAllTasks() {
  std::lock_guard<TRecursiveLock> g(FLock);
  if (FTransportID == kNoID) return;
  RequireMaster()->CancelAllTasks();
}

void TAnyMaster::AddInplaceTask(const TVariant& ATaskProps, TVariant& ARetValue, int32_t ATimeout) {
  // The out value is cleared before anything else, so the early return without a link and an
  // exception both leave ARetValue empty.
  ARetValue = TVariant();
  std::lock_guard<TRecursiveLock> g(FLock);
  if (FTransportID == kNoID) return;
  auto master = RequireMaster();
  TVariant copy = CheckedPropsCopy(ATaskProps, "AnyMaster.AddInplaceTask");
  // Blocks until the request is finished; events of other requests are not held up (FEvLock only).
  master->RunTaskInplace(copy, ARetValue, ATimeout);
}

void TAnyMaster::RegisterProcess(uint32_t ProcessID) {
  FFactory->registerMasterProcess(this, ProcessID);
}
void TAnyMaster::UnregisterProcess(uint32_t ProcessID) {
  FFactory->unregisterMasterProcess(this, ProcessID);
}

void TAnyMaster::Invoke(const std::string& iid, int32_t dispid, TInvokeKind kind, std::vector<TVariant>& args,
                        TVariant& result) {
  // The IID-routed interfaces are tried first because their DISPIDs overlap those of the default
  // interface.
  if (InvokeServerStatistics(iid, dispid, kind, args, result)) return;
  if (InvokeClientsController(
          iid, dispid, kind, args, [this](uint32_t pid) { RegisterProcess(pid); },
          [this](uint32_t pid) { UnregisterProcess(pid); }))
    return;
  using D = kavrinsrv::IAnyMaster;
  // The default interface has only methods; a property get or put for any DISPID ends in
  // ThrowUnknownMember.
  if (kind == TInvokeKind::Method) {
    switch (dispid) {
      case D::AddTask:
        automation::RequireArgs(args, 1, "AddTask");
        AddTask(args[0]);
        return;
      case D::SetProps:
        automation::RequireArgs(args, 1, "SetProps");
        SetProps(args[0]);
        return;
      case D::SetTransportID:
        automation::RequireArgs(args, 1, "SetTransportID");
        SetTransportID(args[0].ToInt32());
        return;
      case D::FreeTask:
        automation::RequireArgs(args, 1, "FreeTask");
        FreeTask(args[0].ToInt32());
        return;
      case D::FreeAllTasks:
        FreeAllTasks();
        return;
      case D::AddInplaceTask: {
        automation::RequireArgs(args, 1, "AddInplaceTask");
        // args[1] is the [out] slot for the result and args[2] the optional timeout. A client that
        // passes only the properties, args {props}, gets {props, empty} with timeout 0, and the
        // answer is then written into args[1].
        if (args.size() < 2) args.resize(2);
        const int32_t timeout = args.size() > 2 ? args[2].ToInt32() : 0;
        TVariant ret;
        AddInplaceTask(args[0], ret, timeout);
        args[1] = std::move(ret);
        return;
      }
      default:
        break;
    }
  }
  // Reached for an unknown DISPID or a non-method call on the default interface.
  automation::ThrowUnknownMember(ProgID(), dispid, kind);
}

}  // namespace kavrin
