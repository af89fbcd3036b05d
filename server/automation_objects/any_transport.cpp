#include "server/automation_objects/any_transport.h"

#include <fmt/format.h>

#include "platform/automation/type_library.h"
#include "proto/kavrinsrv.pb.h"
#include "server/automation_objects/clients_controller.h"
#include "server/log/log_keeper.h"

namespace kavrin {

using automation::EAutomationError;
using automation::TInvokeKind;

TAnyTransport::TAnyTransport() : FFactory(RequireServerFactory()) {
  FFactory->RegAnyTransportObj(this);
}

TAnyTransport::~TAnyTransport() {
  FFactory->UnregAnyTransportObj(this);
  const int32_t id = LockedCopy(FStateLock, FTransportID);
  if (id != kNoID) FFactory->ReleaseTransport(id);
}

std::string TAnyTransport::ProgID() const {
  return automation::kProgIdAnyTransport;
}

std::vector<std::string> TAnyTransport::Interfaces() const {
  return {automation::kIidIAnyTransport, automation::kIidIClientsController,
          automation::kIidIServerStatistics};
}

void TAnyTransport::SetProps(const TVariant& AProps) {
  std::lock_guard<TRecursiveLock> g(FLock);
  TVariant copy = CheckedPropsCopy(AProps, "AnyTransport.SetProps");
  // Refused here, with the element and the rule, rather than later as a bare state 0 of the link.
  CheckProps(copy, "AnyTransport.SetProps");
  FProps = copy;
  // A live link, possibly shared with other clients, is reconfigured at once.
  if (int32_t id = GetTransportID(); id != kNoID) {
    if (auto transport = FFactory->GetTransport(id)) transport->SetProps(copy);
  }
}

bool TAnyTransport::GetConnected() {
  std::lock_guard<TRecursiveLock> g(FStateLock);
  return FState == kStateConnected;
}

void TAnyTransport::SetConnected(bool Value) {
  std::lock_guard<TRecursiveLock> g(FLock);
  if (!Value) {
    DropLink();
    return;
  }
  TVariant props;
  {
    std::lock_guard<TRecursiveLock> s(FStateLock);
    if (FBusy || FTransportID != kNoID) return;
  }
  if (FProps.IsEmpty())
    throw EAutomationError("AnyTransport.Connected: no transport property array: call SetProps first");
  CheckProps(FProps, "AnyTransport.Connected");
  {
    std::lock_guard<TRecursiveLock> s(FStateLock);
    if (FBusy || FTransportID != kNoID) return;
    FState = kStateConnecting;
    FBusy = true;
    props = FProps;
  }
  // The outcome comes back from the factory thread as OnStateChanged.
  FFactory->CreateTransport(this, props);
}

bool TAnyTransport::DropLink() {
  std::lock_guard<TRecursiveLock> s(FStateLock);
  if (FBusy || FTransportID == kNoID) return false;
  const int32_t id = FTransportID;
  FState = kStateDisconnectRequested;
  FFactory->ReleaseTransport(id);
  FTransportID = kNoID;
  InvokeStateChangeEvent(kStateDisconnected);
  return true;
}

void TAnyTransport::CheckProps(const TVariant& props, const char* what) {
  try {
    TServerFactory::CheckTransportProps(props);
  } catch (const EVariantError& e) {
    LogMessage(std::string("AnyTransport: массив свойств транспорта отклонён: ") + e.what());
    // An element that does not convert, or is missing, stays a parameter that could not be read.
    throw EVariantError(fmt::format("{}: {}", what, e.what()));
  } catch (const std::exception& e) {
    LogMessage(std::string("AnyTransport: массив свойств транспорта отклонён: ") + e.what());
    throw EAutomationError(fmt::format("{}: {}", what, e.what()));
  }
}

int32_t TAnyTransport::GetID() {
  return GetTransportID();
}

void TAnyTransport::AddTask(const TVariant& ATask) {
  // 2 aborts the connection attempt of the link this object holds (a modem's dial); other commands mean
  // nothing. Another client's attempt is never reached.
  if (ATask.ToInt32() == 2) FFactory->AbortConnection(GetTransportID());
}

std::string TAnyTransport::GetLastError() {
  const int32_t id = GetTransportID();
  if (id == kNoID) return {};
  auto transport = FFactory->GetTransport(id);
  return transport ? transport->LastError() : std::string();
}

void TAnyTransport::RegisterProcess(uint32_t ProcessID) {
  FFactory->registerTransportProcess(this, ProcessID);
}
void TAnyTransport::UnregisterProcess(uint32_t ProcessID) {
  FFactory->unregisterTransportProcess(this, ProcessID);
}

int32_t TAnyTransport::GetTransportID() {
  return LockedCopy(FStateLock, FTransportID);
}

void TAnyTransport::SetTransportIDFromFactory(int32_t ID) {
  std::lock_guard<TRecursiveLock> g(FStateLock);
  FTransportID = ID;
}

void TAnyTransport::InvokeStateChangeEvent(int32_t NewState) {
  std::lock_guard<TRecursiveLock> g(FStateLock);
  // The state is recorded with or without a sink, so Connected answers truly for a client that does
  // not subscribe.
  const int32_t old = FState;
  FState = NewState;
  FireEvent(kavrinsrv::IAnyTransportEvents::OnStateChanged,
            {TVariant(old), TVariant(NewState), TVariant(FTransportID)});
}

void TAnyTransport::ClearBusy() {
  std::lock_guard<TRecursiveLock> g(FStateLock);
  FBusy = false;
}

void TAnyTransport::Disconnect() {
  // Called by the factory with its registry lock held: FLock is not taken (see the field's comment).
  DropLink();
}

void TAnyTransport::ClientLost() {
  if (GetTransportID() != kNoID) Disconnect();
}

int32_t TAnyTransport::State() {
  return LockedCopy(FStateLock, FState);
}

bool TAnyTransport::Busy() {
  return LockedCopy(FStateLock, FBusy);
}

void TAnyTransport::Invoke(const std::string& iid, int32_t dispid, TInvokeKind kind,
                           std::vector<TVariant>& args, TVariant& result) {
  if (InvokeServerStatistics(iid, dispid, kind, args, result)) return;
  if (InvokeClientsController(
          iid, dispid, kind, args, [this](uint32_t pid) { RegisterProcess(pid); },
          [this](uint32_t pid) { UnregisterProcess(pid); }))
    return;
  using D = kavrinsrv::IAnyTransport;
  switch (dispid) {
    case D::SetProps:
      if (kind != TInvokeKind::Method) break;
      automation::RequireArgs(args, 1, "SetProps");
      SetProps(args[0]);
      return;
    case D::Connected:
      if (kind == TInvokeKind::PropertyGet || (kind == TInvokeKind::Method && args.empty())) {
        result = TVariant(GetConnected());
        return;
      }
      if (kind == TInvokeKind::PropertyPut) {
        automation::RequireArgs(args, 1, "Connected");
        SetConnected(args[0].ToBool());
        return;
      }
      break;
    case D::GetID:
      if (kind != TInvokeKind::Method) break;
      // AID is [in, out]; the ID is also the call's result for clients that pass no parameter.
      result = TVariant(GetID());
      if (!args.empty()) args[0] = result;
      return;
    case D::AddTask:
      if (kind != TInvokeKind::Method) break;
      automation::RequireArgs(args, 1, "AddTask");
      AddTask(args[0]);
      return;
    case D::LastError:
      if (kind != TInvokeKind::PropertyGet && !(kind == TInvokeKind::Method && args.empty())) break;
      result = TVariant(GetLastError());
      return;
    default:
      break;
  }
  automation::ThrowUnknownMember(ProgID(), dispid, kind);
}

}  // namespace kavrin
