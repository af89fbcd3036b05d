// The monitor's path through the exchange server: an RS-485 link and a Modbus master on it, as two
// Qt objects whose events (link state, exchange results) arrive on the thread that created them.
// A thin stand-in with the calls the main window makes of the client components.
#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <mutex>

#include "platform/variant.h"

namespace kavrin::automation {
class TClientConnection;
class TAnyTransportClient;
class TAnyMasterClient;
}  // namespace kavrin::automation

namespace kavrin::monitor {

class TMonitorModbusMaster;

// Speeds of the link: 0 = 1200 ... 7 = 115200 baud, 8 = 600 baud.
enum TComTransportSpeed : int32_t {
  cts1200 = 0,
  cts2400,
  cts4800,
  cts9600,
  cts19200,
  cts38400,
  cts57600,
  cts115200,
  cts600
};

class TMonitorRS485Link : public QObject {
  Q_OBJECT
 public:
  explicit TMonitorRS485Link(QObject* parent = nullptr);
  ~TMonitorRS485Link() override;

  QString DisplayName = "RS485";
  QString Port = "COM1";
  int32_t Speed = cts19200;
  int32_t AnswerDelay = 500;  // ms
  int32_t ByteTimeout = 10;   // ms
  int32_t Retries = 3;
  int32_t LastByteTime = 5;  // ms
  // Server endpoint ("unix:/path"); empty: the usual local one.
  std::string Endpoint;

  bool LiveChannel() const { return FLiveChannel; }
  // true asks the server for the link (the answer comes as OnChangeConnected); false drops it.
  void SetLiveChannel(bool value);
  void SetMaster(TMonitorModbusMaster* master) { FMaster = master; }

 signals:
  void OnChangeConnected(bool connected);

 private:
  void StateChanged(int32_t newState, int32_t id);
  void Drop();

  bool FLiveChannel = false;
  bool FRequested = false;
  TMonitorModbusMaster* FMaster = nullptr;
  std::shared_ptr<automation::TClientConnection> FConn;
  std::unique_ptr<automation::TAnyTransportClient> FAT;
  int FGeneration = 0;  // events of an older server object are ignored
};

class TMonitorModbusMaster : public QObject {
  Q_OBJECT
 public:
  explicit TMonitorModbusMaster(QObject* parent = nullptr);
  ~TMonitorModbusMaster() override;

  int32_t DeviceAddress() const { return FDeviceAddress; }
  void SetDeviceAddress(int32_t address);
  int32_t Retries = 3;

  // Asynchronous requests; without a link they do nothing.
  void GetDeviceName(int32_t qid);
  void ReadHoldRegs(int32_t qid, int32_t period, int32_t regAddress, int32_t dataType, int32_t count);
  void ReadInputRegs(int32_t qid, int32_t period, int32_t regAddress, int32_t dataType, int32_t count);
  void WriteHoldRegs(int32_t qid, int32_t period, int32_t regAddress, const TVariant& value);
  void ReadTimeArch(int32_t qid, int32_t archNum, int32_t count, int32_t year, int32_t month, int32_t day,
                    int32_t hour, int32_t min, int32_t sek, const TVariant& dataType);
  void ReadIndexArch(int32_t qid, int32_t archNum, int32_t count, int32_t index, const TVariant& dataType);
  void FreeTask(int32_t qid);
  bool Bound() const { return FAM != nullptr; }

  // Called by the link when it comes up (id) or goes down (-1).
  void BindTransportID(const std::shared_ptr<automation::TClientConnection>& conn, int32_t id);

 signals:
  void OnExchange(int32_t qid, int32_t mbAddr, int32_t funNumber, kavrin::TVariant value, int32_t result);
  // A request the server refused (automation error): the text for the status line.
  void OnFailure(QString text);

 private:
  void AddTask(const TVariant& task);
  void ApplyProps();

  int32_t FDeviceAddress = 1;
  std::unique_ptr<automation::TAnyMasterClient> FAM;
  int FGeneration = 0;
};

}  // namespace kavrin::monitor

Q_DECLARE_METATYPE(kavrin::TVariant)
