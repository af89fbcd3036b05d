// The Modbus master component: Modbus settings as properties, one method per Modbus operation, sent to
// the server's AnyMaster asynchronously (AddTask, result through OnExchange) or synchronously (names
// ending in I, AddInplaceTask).
#pragma once

#include <QString>

#include "client/server_defs.h"
#include "server/modbus/modbus_call_type.h"

namespace kavrin::client {

class TModbusMaster : public TAnyMasterCustom {
  Q_OBJECT
  Q_PROPERTY(bool AdjustToWord READ AdjustToWord WRITE SetAdjustToWord)
  Q_PROPERTY(kavrin::client::TModbusMode Mode READ Mode WRITE SetMode)
  Q_PROPERTY(bool OptimalUseFunction READ OptimalUseFunction WRITE SetOptimalUseFunction)
  Q_PROPERTY(int DeviceAddress READ DeviceAddress WRITE SetDeviceAddress)
  Q_PROPERTY(kavrin::client::TModbusParity Parity READ Parity WRITE SetParity)
  Q_PROPERTY(int Retries READ Retries WRITE SetRetries)

 public:
  explicit TModbusMaster(QObject* parent = nullptr);

  bool AdjustToWord() const { return FAdjustToWord; }
  void SetAdjustToWord(bool Value);
  TModbusMode Mode() const { return FMode; }
  void SetMode(TModbusMode Value);
  bool OptimalUseFunction() const { return FOptimalUseFunction; }
  void SetOptimalUseFunction(bool Value);
  int32_t DeviceAddress() const { return FDeviceAddress; }
  void SetDeviceAddress(int32_t Value);
  TModbusParity Parity() const { return FParity; }
  void SetParity(TModbusParity Value);
  int32_t Retries() const { return FRetries; }
  void SetRetries(int32_t Value);
  TQueryType GetQueryType() const override { return FQueryType; }
  void SetQueryType(TQueryType Value) override;

  // [DeviceAddress, Mode, Parity]: the array exchanged with the settings frame.
  TVariant GetProps() const override;
  void SetProps(const TVariant& Value) override;
  // The master property array the server gets.
  TVariant ServerProps() const;
  void ApplyProps() override;
  void HandleExchange(QObject* Sender, const TVariant& AExchValue) override;
  TBasePropsFrame* CreatePropsFrame() override;

  // Asynchronous requests: nothing happens without a server object (the time-based ReadTimeArch
  // overloads then set LastErr to mbcNoTransport); the result arrives through OnExchange. Period in ms,
  // 0 = once. An automation error of the server raises EAutomationError.
  void Exchange(int32_t QID, int32_t MBAddr, int32_t FunNumber, int32_t Period, const TVariant& Value);
  void GetDeviceName(int32_t QID);
  void ReadInputRegs(int32_t QID, int32_t Period, int32_t RegAddress, const TVariant& DataType,
                     int32_t DataCount);
  void ReadHoldRegs(int32_t QID, int32_t Period, int32_t RegAddress, const TVariant& DataType,
                    int32_t DataCount);
  void WriteHoldRegs(int32_t QID, int32_t Period, int32_t RegAddress, const TVariant& Value);
  void ReadInputBins(int32_t QID, int32_t Period, int32_t BinAddress, int32_t DataCount);
  void ReadHoldBins(int32_t QID, int32_t Period, int32_t BinAddress, int32_t DataCount);
  void WriteHoldBins(int32_t QID, int32_t Period, int32_t BinAddress, const TVariant& Value);
  void ReadTimeArch(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Year, int32_t Month, int32_t Day,
                    int32_t Hour, int32_t Min, int32_t Sek, const TVariant& DataType);
  // Time: a date-time day count (days since 1899-12-30).
  void ReadTimeArch(int32_t QID, int32_t ArchNum, double Time, const TVariant& DataType, int32_t Count);
  void ReadTimeArch(int32_t QID, int32_t ArchNum, double Time, const TVariant& DataType, int32_t Count,
                    int32_t ArchTimeFieldIndex, int32_t ArchType);
  void ReadIndexArch(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Index,
                     const TVariant& DataType);
  void ReadStatus(int32_t QID, int32_t Period);
  void Diagnostics(int32_t QID, int32_t Period, int32_t SubFunc, int32_t Value);
  void GetDeviceInfo(int32_t QID);
  void SetDeviceMode(int32_t QID, int32_t Period, uint8_t Command, uint32_t Value);

  // Synchronous requests: block until the result comes and return its MBResult code (also kept in
  // LastErr); the output is set only when the code is 0. Without a server object: mbcNoTransport at once,
  // LastErr unchanged. A server that goes away while waiting ends the wait with mbcNoTransport.
  int32_t GetDeviceNameI(int32_t QID, QString& Value);
  int32_t ReadHoldRegsI(int32_t QID, int32_t Period, int32_t RegAddress, const TVariant& DataType,
                        int32_t DataCount, TVariant& Value);
  int32_t ReadInputRegsI(int32_t QID, int32_t Period, int32_t RegAddress, const TVariant& DataType,
                         int32_t DataCount, TVariant& Value);
  int32_t WriteHoldRegsI(int32_t QID, int32_t Period, int32_t RegAddress, const TVariant& Value);
  int32_t ReadHoldBinsI(int32_t QID, int32_t Period, int32_t BinAddress, int32_t DataCount, TVariant& Value);
  int32_t ReadInputBinsI(int32_t QID, int32_t Period, int32_t BinAddress, int32_t DataCount, TVariant& Value);
  int32_t WriteHoldBinsI(int32_t QID, int32_t Period, int32_t BinAddress, const TVariant& Value);
  int32_t ReadStatusI(int32_t QID, int32_t Period, uint8_t& Value);
  int32_t ReadTimeArchI(int32_t QID, int32_t ArchNum, double Time, const TVariant& DataType, TVariant& Value);
  int32_t ReadTimeArchI(int32_t QID, int32_t ArchNum, double Time, const TVariant& DataType, TVariant& Value,
                        int32_t ArchTimeFieldIndex, int32_t ArchType);
  int32_t ReadIndexArchI(int32_t QID, int32_t ArchNum, int32_t Index, const TVariant& DataType,
                         TVariant& Value);
  int32_t GetDeviceInfoI(int32_t QID, TVariant& Value);
  int32_t SetDeviceModeI(int32_t QID, int32_t Period, uint8_t Command, TVariant& Value);

  // The task property arrays of the requests (what AddTask and AddInplaceTask get).
  static TVariant TimeArchTask(int32_t QID, int32_t ArchNum, int32_t Count, double Time,
                               const TVariant& DataType);

 signals:
  // On the component's thread, for every result of an asynchronous request.
  void OnExchange(QObject* Sender, int QID, int MBAddr, int FunNumber, const kavrin::TVariant& Value,
                  int Result);

 private:
  void Send(int32_t QID, TVariant task);
  // Runs one synchronous request; value is element 4 of the result when the code is 0.
  int32_t Inplace(const TVariant& task, TVariant& value);

  bool FAdjustToWord = true;
  TModbusMode FMode = mmRTU;
  bool FOptimalUseFunction = false;
  int32_t FDeviceAddress = 1;
  TModbusParity FParity = mpNone;
  int32_t FRetries = 10;
};

}  // namespace kavrin::client
