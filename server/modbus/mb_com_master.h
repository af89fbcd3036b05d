// MBComMaster: the older all-in-one Modbus object. The client sets serial and Modbus settings as
// properties and calls one method per operation; the object builds the transport and master property
// arrays itself, shares a serial link through the factory and runs a private Modbus master on it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/automation/automation_object.h"
#include "platform/automation/automation_server.h"
#include "platform/sync.h"
#include "platform/variant.h"
#include "server/core/server_factory.h"

namespace kavrin {

// MBLinkType, MBMode, MBParity of the type library.
enum MBLinkType : int32_t { mbcRS232_422 = 0, mbcRS485 = 1 };
enum MBMode : int32_t { mbcRTU = 0, mbcASCII = 1 };
enum MBParity : int32_t { mbcEven = 0, mbcOdd = 1, mbcNo = 2 };

// Setting conversions into the property arrays.
int32_t MBSpeedIndex(int32_t baud);      // 1200 -> 0 ... 115200 -> 7; anything else -> 4 (19200)
int32_t MBTransportKind(int32_t link);   // 1 -> ttRS485, else ttRS232
int32_t MBModbusMode(int32_t mode);      // 1 -> mmASCII, else mmRTU
int32_t MBModbusParity(int32_t parity);  // 0 -> mpEven, 1 -> mpOdd, else mpNone

class TMBComMaster : public automation::TAutomationObject {
 public:
  // EAutomationError when no factory runs.
  TMBComMaster();
  // Stops events, then releases the link and frees the master (requests still running are dropped).
  ~TMBComMaster() override;

  // Properties
  std::string GetComPort();
  void SetComPort(const std::string& Value);
  int32_t GetComSpeed();
  void SetComSpeed(int32_t Value);
  bool GetConnected();
  void SetConnected(bool Value);
  int32_t GetLinkType();
  void SetLinkType(int32_t Value);
  int32_t GetMode();
  void SetMode(int32_t Value);
  int32_t GetParity();
  void SetParity(int32_t Value);
  int32_t GetDeviceAddres();
  void SetDeviceAddres(int32_t Value);
  int32_t GetRetries();
  void SetRetries(int32_t Value);
  int32_t GetAnswerDelay();
  void SetAnswerDelay(int32_t Value);
  int32_t GetInterByte();
  void SetInterByte(int32_t Value);
  bool GetOptimalUseFunction();
  void SetOptimalUseFunction(bool Value);
  bool GetAdjustToWord();
  void SetAdjustToWord(bool Value);

  // Asynchronous requests: ignored while not connected; the result comes as OnExchange.
  void Exchange(int32_t QID, int32_t MBAddr, int32_t FunNumber, int32_t Retries, int32_t Period,
                int32_t Before, const TVariant& Value);
  void FreeAllTasks();
  void FreeTask(int32_t QID);
  void ReadInputRegs(int32_t QID, int32_t Period, int32_t RegAddres, const TVariant& DataType,
                     int32_t DataCount);
  void ReadHoldRegs(int32_t QID, int32_t Period, int32_t RegAddres, const TVariant& DataType,
                    int32_t DataCount);
  void WriteHoldRegs(int32_t QID, int32_t Period, int32_t RegAddres, const TVariant& Value);
  void GetDeviceName(int32_t QID);
  void TestDevice(int32_t QID);
  void ReadInputBins(int32_t QID, int32_t Period, int32_t BinAddres, int32_t DataCount);
  void ReadHoldBins(int32_t QID, int32_t Period, int32_t BinAddres, int32_t DataCount);
  void WriteHoldBins(int32_t QID, int32_t Period, int32_t BinAddres, const TVariant& Value);
  void ReadTimeArch(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Year, int32_t Month, int32_t Day,
                    int32_t Hour, int32_t Min, int32_t Sek, const TVariant& DataType);
  void ReadIndexArch(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Index,
                     const TVariant& DataType);
  void ResetDeviceCOMOption(int32_t QID);
  void ReadStatus(int32_t QID, int32_t Period);
  void GetDeviceInfo(int32_t QID);
  void SetDeviceMode(int32_t QID, int32_t Period, uint8_t Command, uint32_t Value);

  // Synchronous requests: run in place under the object's lock. Not connected: Result mbcNoTransport.
  // RetValue is empty unless Result is 0.
  void ReadInputRegsWait(int32_t QID, int32_t RegAddres, const TVariant& DataType, int32_t DataCount,
                         TVariant& RetValue, int32_t& Result);
  void ReadHoldRegsWait(int32_t QID, int32_t RegAddres, const TVariant& DataType, int32_t DataCount,
                        TVariant& RetValue, int32_t& Result);
  void WriteHoldRegsWait(int32_t QID, int32_t RegAddres, const TVariant& Value, int32_t& Result);
  void GetDeviceNameWait(int32_t QID, TVariant& RetValue, int32_t& Result);
  void TestDeviceWait(int32_t QID, TVariant& RetValue, int32_t& Result);
  void ReadInputBinsWait(int32_t QID, int32_t BinAddres, int32_t DataCount, TVariant& RetValue,
                         int32_t& Result);
  void ReadHoldBinsWait(int32_t QID, int32_t BinAddres, int32_t DataCount, TVariant& RetValue,
                        int32_t& Result);
  void WriteHoldBinsWait(int32_t QID, int32_t BinAddres, const TVariant& Value, int32_t& Result);
  void ReadTimeArchWait(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Year, int32_t Month,
                        int32_t Day, int32_t Hour, int32_t Min, int32_t Sek, const TVariant& DataType,
                        TVariant& RetValue, int32_t& Result);
  void ReadIndexArchWait(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Index,
                         const TVariant& DataType, TVariant& RetValue, int32_t& Result);
  void ResetDeviceCOMOptionWait(int32_t QID, int32_t& Result);
  void ReadStatusWait(int32_t QID, TVariant& RetValue, int32_t& Result);
  void GetDeviceInfoWait(int32_t QID, TVariant& RetValue, int32_t& Result);
  void SetDeviceModeWait(int32_t QID, uint8_t Command, uint32_t Value, TVariant& RetValue, int32_t& Result);

  // The arrays the object would send now (for a link opened with the current settings).
  TVariant TransportProps();
  TVariant MasterProps();
  int32_t TransportID();
  int32_t MasterID();

  // TAutomationObject
  void Invoke(const std::string& iid, int32_t dispid, automation::TInvokeKind kind,
              std::vector<TVariant>& args, TVariant& result) override;
  std::string ProgID() const override;
  std::vector<std::string> Interfaces() const override;

 private:
  // The master's callback may outlive this object (the master is freed later on the factory thread) and
  // may belong to a connection already closed; it reaches the object through this gate. The destructor
  // closes it, Connected := false moves it to the next connection; both under FEvLock.
  struct TEventGate {
    std::mutex FEvLock;
    TMBComMaster* Owner = nullptr;  // guarded by FEvLock
    uint64_t Connection = 0;        // guarded by FEvLock
  };
  static void InvokeExchangeEvent(const std::shared_ptr<TEventGate>& gate, uint64_t connection,
                                  const TVariant& AData);

  // All under FLock.
  TVariant BuildTransportProps(const std::string& port, int32_t speed);
  void Connect();
  void Disconnect();
  std::shared_ptr<TBaseMaster> RequireMaster();
  void SendMasterProps();
  void SendTransportProps();
  void AddTask(const TVariant& ATaskProps);
  void RunWait(const TVariant& ATaskProps, TVariant& RetValue, int32_t& Result);
  void FireChangeConnected(bool connected);

  TServerFactory* FFactory;
  TRecursiveLock FLock;  // guards every field below; held for the whole of every call
  std::string FCPort = "COM1";
  int32_t FCSpeed = 19200;
  int32_t FLinkType = mbcRS232_422;
  int32_t FMode = mbcRTU;
  int32_t FParity = mbcNo;
  int32_t FInterByte = 0;
  int32_t FDeviceAddres = 1;
  int32_t FRetries = 10;
  int32_t FAnswerDelay = 500;
  bool FOptimalUseFunction = true;
  bool FAdjustToWord = true;
  int32_t FMasterId = kNoID;
  int32_t FTransportId = kNoID;
  // Port and speed the live link was opened with: ComPort and ComSpeed set while connected wait for the
  // next connection, so a fresh array for the live link must not carry them.
  std::string FLinkPort;
  int32_t FLinkSpeed = 0;
  std::shared_ptr<TEventGate> FGate = std::make_shared<TEventGate>();
};

// Registers MBComMaster (by CLSID and ProgID) with the automation server.
void RegisterMBComMaster(automation::TAutomationServer& server);

}  // namespace kavrin
