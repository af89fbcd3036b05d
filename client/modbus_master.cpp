/*
 * Implements the Modbus master component: settings pushed to the server object FAM through
 * ApplyProps, and one method per request that builds a task array and hands it to the server. Each
 * task array starts with the call type byte and the QID, followed by the call's own integers and
 * values. Asynchronous requests go through Send (ResetQID, then AddTask), and their results come
 * back through HandleExchange, which updates LastErr and the QID state, notifies, and emits
 * OnExchange. Synchronous requests go through Inplace, which waits on AddInplaceTask and takes the
 * code from element 5 and the value from element 4 of the answer.
 */
#include "client/modbus_master.h"

#include <QtDebug>

#include "client/modbus_props_frame.h"
#include "platform/datetime.h"
#include "proto/kavrinsrv.pb.h"

namespace kavrin::client {

namespace {

// Taken from the protobuf enum so client and server share the same code.
constexpr int32_t kNoTransport = kavrinsrv::mbcNoTransport;

TVariant I4(int32_t v) {
  return TVariant(v);
}
// The call type travels as a byte element.
TVariant Call(TModBusCallType t) {
  return TVariant(static_cast<uint8_t>(t));
}
TVariant Task(std::vector<TVariant> items) {
  return TVariant::Array(std::move(items));
}

// The date-time parts of a task: two-digit year, month, day, hour, minute, second.
std::vector<TVariant> TimeParts(double time) {
  const TCivilTime t = DecodeDateTime(time);
  return {I4(TwoDigitYear(t.year)), I4(t.month), I4(t.day), I4(t.hour), I4(t.minute), I4(t.second)};
}

// The server is gone (or the session with it): the request has no transport.
bool ServerGone(const EAutomationError& e) {
  // Only these two RPC codes count as a lost server; Inplace rethrows any other automation error.
  return e.HResult() == automation::kRpcEServerUnavailable || e.HResult() == automation::kRpcEDisconnected;
}

}  // namespace

TModbusMaster::TModbusMaster(QObject* parent) : TAnyMasterCustom(itMB, parent) {}

void TModbusMaster::SetAdjustToWord(bool Value) {
  FAdjustToWord = Value;
  ApplyProps();
}
void TModbusMaster::SetMode(TModbusMode Value) {
  FMode = Value;
  ApplyProps();
}
void TModbusMaster::SetOptimalUseFunction(bool Value) {
  FOptimalUseFunction = Value;
  ApplyProps();
}
void TModbusMaster::SetDeviceAddress(int32_t Value) {
  FDeviceAddress = Value;
  ApplyProps();
}
void TModbusMaster::SetParity(TModbusParity Value) {
  FParity = Value;
  ApplyProps();
}
void TModbusMaster::SetRetries(int32_t Value) {
  FRetries = Value;
  ApplyProps();
}
void TModbusMaster::SetQueryType(TQueryType Value) {
  FQueryType = Value;
  ApplyProps();
}

TVariant TModbusMaster::GetProps() const {
  // Mode and parity are stored as bytes, and SetProps reads all three elements back with ToInt32.
  return Task(
      {I4(FDeviceAddress), TVariant(static_cast<uint8_t>(FMode)), TVariant(static_cast<uint8_t>(FParity))});
}

void TModbusMaster::SetProps(const TVariant& Value) {
  // Goes through the setters, whose ApplyProps calls stay silent while FUpdating is raised; a
  // failed conversion drops the count without EndUpdate and rethrows.
  BeginUpdate();
  try {
    SetDeviceAddress(Value[0].ToInt32());
    SetMode(static_cast<TModbusMode>(Value[1].ToInt32()));
    SetParity(static_cast<TModbusParity>(Value[2].ToInt32()));
  } catch (...) {
    --FUpdating;
    throw;
  }
  EndUpdate();
}

TVariant TModbusMaster::ServerProps() const {
  // Layout: [kind, address, mode, parity, retries, AdjustToWord, OptimalUseFunction]; FQueryType
  // is not sent.
  return Task({TVariant(static_cast<uint8_t>(FIntType)), I4(FDeviceAddress),
               TVariant(static_cast<uint8_t>(FMode)), TVariant(static_cast<uint8_t>(FParity)), I4(FRetries),
               TVariant(FAdjustToWord), TVariant(FOptimalUseFunction)});
}

void TModbusMaster::ApplyProps() {
  if (FDesignTime || !FAM || FUpdating) return;
  FAM->SetProps(ServerProps());
}

void TModbusMaster::HandleExchange(QObject*, const TVariant& AExchValue) {
  // A result is a zero-based array: 1 QID, 2 address, 3 function, 4 value, 5 result code; element
  // 0 is not read.
  if (!AExchValue.IsArray() || AExchValue.Count() < 6 || AExchValue.LowBound() != 0) {
    qWarning().noquote() << "KavrinClient: an exchange result that is no six-element array was ignored";
    return;
  }
  int32_t qid, addr, fun, result;
  try {
    qid = AExchValue[1].ToInt32();
    addr = AExchValue[2].ToInt32();
    fun = AExchValue[3].ToInt32();
    result = AExchValue[5].ToInt32();
  } catch (const std::exception& e) {
    qWarning().noquote() << "KavrinClient: an unreadable exchange result was ignored:" << e.what();
    return;
  }
  // LastErr is set before the notification and the signal, so their handlers already see this
  // result's code.
  FLastErr = result;
  SetQID(qid);
  NotifyQID(this, qid, addr, fun, AExchValue[4], result);
  // The value element is passed on unconverted.
  emit OnExchange(this, qid, addr, fun, AExchValue[4], result);
}

TBasePropsFrame* TModbusMaster::CreatePropsFrame() {
  return new TModbusPropsFrame();
}

// ---- asynchronous requests ----

void TModbusMaster::Send(int32_t QID, TVariant task) {
  // Without a connected server object the request is dropped and LastErr is left unchanged.
  if (!FAM || !FAM->Connected()) return;
  // ResetQID runs only for a task that is actually sent.
  ResetQID(QID);
  FAM->AddTask(task);
}

void TModbusMaster::Exchange(int32_t QID, int32_t MBAddr, int32_t FunNumber, int32_t Period,
                             const TVariant& Value) {
  // Example: Exchange(7, 1, 3, 0, v) sends [mbExchange, 7, 1, 3, 0, v].
  Send(QID, Task({Call(mbExchange), I4(QID), I4(MBAddr), I4(FunNumber), I4(Period), Value}));
}
void TModbusMaster::GetDeviceName(int32_t QID) {
  Send(QID, Task({Call(mbGetDevName), I4(QID)}));
}
void TModbusMaster::ReadInputRegs(int32_t QID, int32_t Period, int32_t RegAddress, const TVariant& DataType,
                                  int32_t DataCount) {
  Send(QID, Task({Call(mbReadInputRegs), I4(QID), I4(Period), I4(RegAddress), DataType, I4(DataCount)}));
}
void TModbusMaster::ReadHoldRegs(int32_t QID, int32_t Period, int32_t RegAddress, const TVariant& DataType,
                                 int32_t DataCount) {
  Send(QID, Task({Call(mbReadHoldRegs), I4(QID), I4(Period), I4(RegAddress), DataType, I4(DataCount)}));
}
void TModbusMaster::WriteHoldRegs(int32_t QID, int32_t Period, int32_t RegAddress, const TVariant& Value) {
  Send(QID, Task({Call(mbWriteHoldRegs), I4(QID), I4(Period), I4(RegAddress), Value}));
}
void TModbusMaster::ReadInputBins(int32_t QID, int32_t Period, int32_t BinAddress, int32_t DataCount) {
  Send(QID, Task({Call(mbReadInputCoils), I4(QID), I4(Period), I4(BinAddress), I4(DataCount)}));
}
void TModbusMaster::ReadHoldBins(int32_t QID, int32_t Period, int32_t BinAddress, int32_t DataCount) {
  Send(QID, Task({Call(mbReadHoldCoils), I4(QID), I4(Period), I4(BinAddress), I4(DataCount)}));
}
void TModbusMaster::WriteHoldBins(int32_t QID, int32_t Period, int32_t BinAddress, const TVariant& Value) {
  Send(QID, Task({Call(mbWriteHoldCoils), I4(QID), I4(Period), I4(BinAddress), Value}));
}
void TModbusMaster::ReadTimeArch(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Year, int32_t Month,
                                 int32_t Day, int32_t Hour, int32_t Min, int32_t Sek,
                                 const TVariant& DataType) {
  // Year goes out as given; TimeArchTask instead reduces it with TwoDigitYear.
  Send(QID, Task({Call(mbReadTimeArch), I4(QID), I4(ArchNum), I4(ArchCount), I4(Year), I4(Month), I4(Day),
                  I4(Hour), I4(Min), I4(Sek), DataType}));
}

TVariant TModbusMaster::TimeArchTask(int32_t QID, int32_t ArchNum, int32_t Count, double Time,
                                     const TVariant& DataType) {
  // Eleven elements: call, QID, ArchNum, Count, six date-time parts, DataType.
  std::vector<TVariant> items{Call(mbReadTimeArch), I4(QID), I4(ArchNum), I4(Count)};
  for (auto& p : TimeParts(Time)) items.push_back(std::move(p));
  items.push_back(DataType);
  return Task(std::move(items));
}

void TModbusMaster::ReadTimeArch(int32_t QID, int32_t ArchNum, double Time, const TVariant& DataType,
                                 int32_t Count) {
  // Checked here as well because Send's own check does not set LastErr.
  if (!FAM || !FAM->Connected()) {
    FLastErr = kNoTransport;
    return;
  }
  Send(QID, TimeArchTask(QID, ArchNum, Count, Time, DataType));
}
void TModbusMaster::ReadTimeArch(int32_t QID, int32_t ArchNum, double Time, const TVariant& DataType,
                                 int32_t Count, int32_t ArchTimeFieldIndex, int32_t ArchType) {
  if (!FAM || !FAM->Connected()) {
    FLastErr = kNoTransport;
    return;
  }
  // The time goes out whole as a date variant, and ArchType precedes ArchTimeFieldIndex, the
  // reverse of the parameter order.
  Send(QID, Task({Call(mbReadTimeArch2), I4(QID), I4(ArchNum), I4(Count), TVariant::Date(Time), DataType,
                  I4(ArchType), I4(ArchTimeFieldIndex)}));
}
void TModbusMaster::ReadIndexArch(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Index,
                                  const TVariant& DataType) {
  Send(QID, Task({Call(mbReadIndexArch), I4(QID), I4(ArchNum), I4(ArchCount), I4(Index), DataType}));
}
void TModbusMaster::ReadStatus(int32_t QID, int32_t Period) {
  Send(QID, Task({Call(mbReadStatus), I4(QID), I4(Period)}));
}
void TModbusMaster::Diagnostics(int32_t QID, int32_t Period, int32_t SubFunc, int32_t Value) {
  Send(QID, Task({Call(mbDiagnostics), I4(QID), I4(Period), I4(SubFunc), I4(Value)}));
}
void TModbusMaster::GetDeviceInfo(int32_t QID) {
  Send(QID, Task({Call(mbGetDevInfo), I4(QID)}));
}
void TModbusMaster::SetDeviceMode(int32_t QID, int32_t Period, uint8_t Command, uint32_t Value) {
  Send(QID, Task({Call(mbSetDevMode), I4(QID), I4(Period), TVariant(Command), TVariant(Value)}));
}

// ---- synchronous requests ----

int32_t TModbusMaster::Inplace(const TVariant& task, TVariant& value) {
  // Cleared first, so the caller gets an empty value on every path but a zero code.
  value = TVariant();
  if (!FAM || !FAM->Connected()) return kNoTransport;
  TVariant r;
  try {
    r = FAM->AddInplaceTask(task, -1);
  } catch (const EAutomationError& e) {
    // Other automation errors propagate with value still empty and LastErr unchanged.
    if (!ServerGone(e)) throw;
    qWarning().noquote() << "KavrinClient: a synchronous request ended with the server:" << e.what();
    FLastErr = kNoTransport;
    return kNoTransport;
  }
  // An empty answer: the server object had no transport at that moment.
  int32_t code = kNoTransport;
  // Anything but a zero-based array of at least six elements keeps the code at kNoTransport.
  if (r.IsArray() && r.Count() >= 6 && r.LowBound() == 0) code = r[5].ToInt32();
  if (code == 0) value = r[4];
  FLastErr = code;
  return code;
}

int32_t TModbusMaster::GetDeviceNameI(int32_t QID, QString& Value) {
  Value.clear();
  TVariant v;
  const int32_t code = Inplace(Task({Call(mbGetDevName), I4(QID)}), v);
  // The string is converted only on success; otherwise Value stays cleared.
  if (code == 0) Value = QString::fromStdString(v.ToString());
  return code;
}

int32_t TModbusMaster::ReadHoldRegsI(int32_t QID, int32_t Period, int32_t RegAddress,
                                     const TVariant& DataType, int32_t DataCount, TVariant& Value) {
  return Inplace(Task({Call(mbReadHoldRegs), I4(QID), I4(Period), I4(RegAddress), DataType, I4(DataCount)}),
                 Value);
}
int32_t TModbusMaster::ReadInputRegsI(int32_t QID, int32_t Period, int32_t RegAddress,
                                      const TVariant& DataType, int32_t DataCount, TVariant& Value) {
  return Inplace(Task({Call(mbReadInputRegs), I4(QID), I4(Period), I4(RegAddress), DataType, I4(DataCount)}),
                 Value);
}
int32_t TModbusMaster::WriteHoldRegsI(int32_t QID, int32_t Period, int32_t RegAddress,
                                      const TVariant& Value) {
  TVariant ignored;
  // A write returns no value, so element 4 is discarded.
  return Inplace(Task({Call(mbWriteHoldRegs), I4(QID), I4(Period), I4(RegAddress), Value}), ignored);
}
int32_t TModbusMaster::ReadHoldBinsI(int32_t QID, int32_t Period, int32_t BinAddress, int32_t DataCount,
                                     TVariant& Value) {
  return Inplace(Task({Call(mbReadHoldCoils), I4(QID), I4(Period), I4(BinAddress), I4(DataCount)}), Value);
}
int32_t TModbusMaster::ReadInputBinsI(int32_t QID, int32_t Period, int32_t BinAddress, int32_t DataCount,
                                      TVariant& Value) {
  return Inplace(Task({Call(mbReadInputCoils), I4(QID), I4(Period), I4(BinAddress), I4(DataCount)}), Value);
}
int32_t TModbusMaster::WriteHoldBinsI(int32_t QID, int32_t Period, int32_t BinAddress,
                                      const TVariant& Value) {
  TVariant ignored;
  return Inplace(Task({Call(mbWriteHoldCoils), I4(QID), I4(Period), I4(BinAddress), Value}), ignored);
}
int32_t TModbusMaster::ReadStatusI(int32_t QID, int32_t Period, uint8_t& Value) {
  Value = 0;
  TVariant v;
  const int32_t code = Inplace(Task({Call(mbReadStatus), I4(QID), I4(Period)}), v);
  // On a non-zero code Value keeps the 0 set above.
  if (code == 0) Value = v.ToByte();
  return code;
}
int32_t TModbusMaster::ReadTimeArchI(int32_t QID, int32_t ArchNum, double Time, const TVariant& DataType,
                                     TVariant& Value) {
  // The synchronous archive reads always ask for one record.
  return Inplace(TimeArchTask(QID, ArchNum, 1, Time, DataType), Value);
}
int32_t TModbusMaster::ReadTimeArchI(int32_t QID, int32_t ArchNum, double Time, const TVariant& DataType,
                                     TVariant& Value, int32_t ArchTimeFieldIndex, int32_t ArchType) {
  return Inplace(Task({Call(mbReadTimeArch2), I4(QID), I4(ArchNum), I4(1), TVariant::Date(Time), DataType,
                       I4(ArchType), I4(ArchTimeFieldIndex)}),
                 Value);
}
int32_t TModbusMaster::ReadIndexArchI(int32_t QID, int32_t ArchNum, int32_t Index, const TVariant& DataType,
                                      TVariant& Value) {
  return Inplace(Task({Call(mbReadIndexArch), I4(QID), I4(ArchNum), I4(1), I4(Index), DataType}), Value);
}
int32_t TModbusMaster::GetDeviceInfoI(int32_t QID, TVariant& Value) {
  return Inplace(Task({Call(mbGetDevInfo), I4(QID)}), Value);
}
int32_t TModbusMaster::SetDeviceModeI(int32_t QID, int32_t Period, uint8_t Command, TVariant& Value) {
  // Value is both input and output: Inplace clears it first, so it must be copied into the task
  // beforehand; on a non-zero code it ends empty.
  const TVariant in = CopyToVariantArray(Value);
  return Inplace(Task({Call(mbSetDevMode), I4(QID), I4(Period), TVariant(Command), in}), Value);
}

}  // namespace kavrin::client
