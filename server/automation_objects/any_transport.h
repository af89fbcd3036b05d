// AnyTransport: the automation object through which a client opens, shares and closes a link.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/automation/automation_object.h"
#include "platform/sync.h"
#include "platform/variant.h"
#include "server/core/server_factory.h"

namespace kavrin {

class TAnyTransport : public automation::TAutomationObject, public IAnyTransportObject {
 public:
  // Registers in the factory's registry; EAutomationError when no factory runs.
  TAnyTransport();
  // Unregisters, then releases the link reference it still holds.
  ~TAnyTransport() override;

  // IAnyTransport
  void SetProps(const TVariant& AProps);
  bool GetConnected();
  void SetConnected(bool Value);
  int32_t GetID();
  void AddTask(const TVariant& ATask);
  // The link's last error (TBaseTransport::LastError); empty without a link.
  std::string GetLastError();
  // IClientsController
  void RegisterProcess(uint32_t ProcessID);
  void UnregisterProcess(uint32_t ProcessID);

  // IAnyTransportObject (the factory)
  int32_t GetTransportID() override;
  void SetTransportIDFromFactory(int32_t ID) override;
  void InvokeStateChangeEvent(int32_t NewState) override;
  void ClearBusy() override;
  void Disconnect() override;
  void ForceDisconnect() override { automation::TAutomationObject::ForceDisconnect(); }

  // TAutomationObject
  void Invoke(const std::string& iid, int32_t dispid, automation::TInvokeKind kind,
              std::vector<TVariant>& args, TVariant& result) override;
  void ClientLost() override;
  std::string ProgID() const override;
  std::vector<std::string> Interfaces() const override;

  int32_t State();
  bool Busy();

 private:
  // Releases the link and fires 2 -> 0; false when there was nothing to release or a request is busy.
  bool DropLink();

  TServerFactory* FFactory;
  // Serialises the client's calls. The factory never takes it: it calls in with its registry lock held,
  // and a call holding FLock may wait for the factory's transport lock.
  TRecursiveLock FLock;
  TVariant FProps;  // guarded by FLock
  // Guards the fields below and keeps a state change and its event together, so events leave in the
  // order the state changed. Only leaf locks are taken under it.
  TRecursiveLock FStateLock;
  int32_t FTransportID = kNoID;
  int32_t FState = 0;
  bool FBusy = false;
};

}  // namespace kavrin
