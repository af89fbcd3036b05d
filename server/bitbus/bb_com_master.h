// BBComMaster: the automation object through which a client talks BitBus to instruments on a serial line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/automation_object.h"
#include "platform/automation/automation_server.h"
#include "platform/variant.h"
#include "server/bitbus/bb_channel.h"
#include "server/bitbus/bb_factory.h"

namespace kavrin {

class TBBComMaster : public automation::TAutomationObject {
 public:
  // EAutomationError when no BitBus factory runs.
  TBBComMaster();
  // Detaches its events and lets the factory free its channel (its requests are cancelled, no event).
  ~TBBComMaster() override;

  // Line settings: take effect only while neither busy nor connected.
  std::string GetComPort();
  void SetComPort(const std::string& v);
  int32_t GetComSpeed();
  void SetComSpeed(int32_t v);
  int32_t GetLinkType();
  void SetLinkType(int32_t v);
  bool GetConnected();
  void SetConnected(bool v);
  // Defaults of Exchange, Init and ReadArchiv: always take effect.
  int32_t GetBBAddress();
  void SetBBAddress(int32_t v);
  int32_t GetRetries();
  void SetRetries(int32_t v);
  int32_t GetBefore();
  void SetBefore(int32_t v);
  int32_t GetBetween();
  void SetBetween(int32_t v);
  int32_t GetBetweens();
  void SetBetweens(int32_t v);

  struct TReq {
    int32_t QID, BBAddr, Addr, Retries, Period, Before, Between, Betweens;
  };
  // Queued while connected and not busy, otherwise ignored.
  void Queue(TChanTaskType ATT, const TReq& r, int32_t AMemLength, const TVariant& AValue);
  void Exchange(int32_t QID, int32_t APeriod, const TVariant& AValue);
  void Init(int32_t QID);
  void ReadArchiv(int32_t QID, int32_t Bank, uint32_t Address, const TVariant& DataType);
  void FreeTask(int32_t QID);
  void FreeAllTasks();

  void Invoke(const std::string& iid, int32_t dispid, automation::TInvokeKind kind,
              std::vector<TVariant>& args, TVariant& result) override;
  std::string ProgID() const override;
  std::vector<std::string> Interfaces() const override;
  void ClientLost() override;

  // Size in bytes of an archive record of these MBDataType codes.
  static int ArchiveRecordSize(const TVariant& DataType);

 private:
  static void FireFromChannel(void* owner, int32_t dispid, std::vector<TVariant>& args);
  void QueueExchange(int32_t QID, int32_t APeriod, int32_t AParAddr, const TVariant& ABytes);

  std::shared_ptr<TBBComFactory> FFactory;
  std::shared_ptr<TBBClient> FClient;  // FClient->FLock is the object's FLock
  // Settings, guarded by FClient->FLock.
  std::string FCPort = "COM1";
  int32_t FCSpeed = 19200;
  int32_t FLinkType = bbcRS232;
  int32_t FBBAddress = 1;
  int32_t FRetries = 1;
  int32_t FBefore = 500;
  int32_t FBetween = 70;
  int32_t FBetweenS = bbcBigBetween;
};

// Registers BBComMaster (by CLSID and ProgID).
void RegisterBBComMasterClass(automation::TAutomationServer& server);

}  // namespace kavrin
