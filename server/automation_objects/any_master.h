// AnyMaster: the automation object through which a client runs a protocol master on a link.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/automation/automation_object.h"
#include "platform/sync.h"
#include "platform/variant.h"
#include "server/core/server_factory.h"

namespace kavrin {

class TAnyMaster : public automation::TAutomationObject, public IAnyMasterObject {
 public:
  // Registers in the factory's registry; EAutomationError when no factory runs.
  TAnyMaster();
  // Stops events, unregisters, queues the freeing of its master.
  ~TAnyMaster() override;

  // IAnyMaster
  void AddTask(const TVariant& ATaskProps);
  void SetProps(const TVariant& AProps);
  void SetTransportID(int32_t AID);
  void FreeTask(int32_t AQID);
  void FreeAllTasks();
  void AddInplaceTask(const TVariant& ATaskProps, TVariant& ARetValue, int32_t ATimeout);
  // IClientsController
  void RegisterProcess(uint32_t ProcessID);
  void UnregisterProcess(uint32_t ProcessID);

  // IAnyMasterObject
  void ForceDisconnect() override { automation::TAutomationObject::ForceDisconnect(); }

  // TAutomationObject
  void Invoke(const std::string& iid, int32_t dispid, automation::TInvokeKind kind,
              std::vector<TVariant>& args, TVariant& result) override;
  std::string ProgID() const override;
  std::vector<std::string> Interfaces() const override;

  int32_t MasterID();

 private:
  // The master's callback outlives this object (the master is freed later on the factory thread), so
  // it reaches the object through this gate, which the destructor closes under FEvLock.
  struct TEventGate {
    std::mutex FEvLock;
    TAnyMaster* Owner = nullptr;  // guarded by FEvLock
  };
  static void InvokeExchangeEvent(const std::shared_ptr<TEventGate>& gate, const TVariant& AData);
  std::shared_ptr<TBaseMaster> RequireMaster();  // under FLock

  TServerFactory* FFactory;
  TRecursiveLock FLock;          // serialises the calls
  TVariant FProps;               // guarded by FLock
  int32_t FMasterID = kNoID;     // guarded by FLock
  int32_t FTransportID = kNoID;  // guarded by FLock
  std::shared_ptr<TEventGate> FGate = std::make_shared<TEventGate>();
};

}  // namespace kavrin
