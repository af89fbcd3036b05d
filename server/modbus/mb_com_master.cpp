/*
 * Automation object that lets a client drive a Modbus master over a serial line through the
 * server's factory. Settings live in fields guarded by the recursive FLock; Connect obtains a
 * shared transport and a master bound to it, and the later setters push changes to the live master
 * or link, putting the old value back when they are refused. Each request method builds a variant
 * array (call type, QID, parameters) and either queues it, in which case results arrive later as
 * OnExchange events passed through a shared gate and filtered by connection number, or runs it in
 * place and returns value and result code. Invoke maps the interface's dispatch IDs to these
 * methods and writes [out] values back into the argument list.
 */
#include "server/modbus/mb_com_master.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "platform/automation/type_library.h"
#include "proto/kavrinsrv.pb.h"
#include "server/automation_objects/clients_controller.h"
#include "server/log/log_keeper.h"
#include "server/modbus/modbus_types.h"

namespace kavrin {

using automation::EAutomationError;
using automation::TInvokeKind;

// Index into the transport's speed table; 19200 and any baud rate not listed map to 4, e.g. 14400
// gives 4.
int32_t MBSpeedIndex(int32_t baud) {
  switch (baud) {
    case 1200:
      return 0;
    case 2400:
      return 1;
    case 4800:
      return 2;
    case 9600:
      return 3;
    case 38400:
      return 5;
    case 57600:
      return 6;
    case 115200:
      return 7;
    default:
      return 4;  // ts19200, also for speeds the table does not have
  }
}

// Only mbcRS485 selects the RS485 transport; every other value gives RS232.
int32_t MBTransportKind(int32_t link) {
  return link == mbcRS485 ? ttRS485 : ttRS232;
}

// Any value other than mbcASCII selects RTU.
int32_t MBModbusMode(int32_t mode) {
  return mode == mbcASCII ? mmASCII : mmRTU;
}

// Values other than even and odd give no parity.
int32_t MBModbusParity(int32_t parity) {
  if (parity == mbcEven) return mpEven;
  if (parity == mbcOdd) return mpOdd;
  return mpNone;
}

namespace {

// The master's results reach clients as the type library's MBResult: the two must agree value by value.
#define KAVRIN_SAME_RESULT(name)                                             \
  static_assert(static_cast<int>(name) == static_cast<int>(kavrinsrv::name), \
                #name " differs from the type library")
// Each check fails the build if a result value of the master no longer matches the same-named
// value of the type library.
KAVRIN_SAME_RESULT(mbcOK);
KAVRIN_SAME_RESULT(mbcNoAnswer);
KAVRIN_SAME_RESULT(mbcCheckSumError);
KAVRIN_SAME_RESULT(mbcERC);
KAVRIN_SAME_RESULT(mbcIFN);
KAVRIN_SAME_RESULT(mbcIDV);
KAVRIN_SAME_RESULT(mbcSDF);
KAVRIN_SAME_RESULT(mbcACK);
KAVRIN_SAME_RESULT(mbcSDB);
KAVRIN_SAME_RESULT(mbcNACK);
KAVRIN_SAME_RESULT(mbcMPE);
KAVRIN_SAME_RESULT(mbcIDA);
KAVRIN_SAME_RESULT(mbcWrongAddr);
KAVRIN_SAME_RESULT(mbcWrongFunNumber);
KAVRIN_SAME_RESULT(mbcUnknownError);
KAVRIN_SAME_RESULT(mbcWrongType);
KAVRIN_SAME_RESULT(mbcNotEnoughData);
KAVRIN_SAME_RESULT(mbcWrongFloat);
KAVRIN_SAME_RESULT(mbcNoTransport);
KAVRIN_SAME_RESULT(mbcArchDateInvalid);
// With this check, the type library cannot hold a result past the last one the master knows.
static_assert(static_cast<int>(kavrinsrv::MBResult_MAX) == static_cast<int>(mbcArchDateInvalid),
              "the type library has results the master does not know");
#undef KAVRIN_SAME_RESULT

// Requests and settings travel as variant arrays; Task wraps the listed items as one.
TVariant Task(std::vector<TVariant> items) {
  return TVariant::Array(std::move(items));
}

// Short form for the many int32 items of the arrays below.
TVariant I(int32_t v) {
  return TVariant(v);
}

}  // namespace

// The gate is shared with the exchange callbacks; Owner is set under FEvLock because they read it
// under that lock.
TMBComMaster::TMBComMaster() : FFactory(RequireServerFactory()) {
  std::lock_guard<std::mutex> g(FGate->FEvLock);
  FGate->Owner = this;
}

// Owner is cleared first, under FEvLock, so a callback already firing finishes before destruction
// goes on and any later one finds no owner.
TMBComMaster::~TMBComMaster() {
  {
    std::lock_guard<std::mutex> g(FGate->FEvLock);
    FGate->Owner = nullptr;
  }
  // The IDs are copied under FLock and released outside it.
  int32_t transportId, masterId;
  {
    std::lock_guard<TRecursiveLock> g(FLock);
    transportId = FTransportId;
    masterId = FMasterId;
  }
  // An ID of -1 names no worker; the factory passes over it.
  FFactory->ReleaseTransport(transportId);
  FFactory->FreeMaster(masterId);
}

std::string TMBComMaster::ProgID() const {
  return automation::kProgIdMBComMaster;
}

std::vector<std::string> TMBComMaster::Interfaces() const {
  return {automation::kIidIMBComMaster};
}

// ---- arrays ----

TVariant TMBComMaster::BuildTransportProps(const std::string& port, int32_t speed) {
  // The two kinds differ in layout: for RS485 the answer delay follows the speed index and a 0
  // closes the array, for RS232 a 0 follows the speed index and the retries close it; e.g. RS485
  // puts the answer delay at index 3, RS232 at index 4.
  const int32_t kind = MBTransportKind(FLinkType);
  const int32_t speedIndex = MBSpeedIndex(speed);
  const TVariant interByte(static_cast<uint32_t>(FInterByte));
  if (kind == ttRS485)
    return Task({I(kind), TVariant(port), I(speedIndex), I(FAnswerDelay), interByte, I(FRetries), I(0)});
  return Task({I(kind), TVariant(port), I(speedIndex), I(0), I(FAnswerDelay), interByte, I(FRetries)});
}

// Uses the port and speed the client set now, which may differ from the line in use (FLinkPort,
// FLinkSpeed).
TVariant TMBComMaster::TransportProps() {
  std::lock_guard<TRecursiveLock> g(FLock);
  return BuildTransportProps(FCPort, FCSpeed);
}

TVariant TMBComMaster::MasterProps() {
  std::lock_guard<TRecursiveLock> g(FLock);
  // The master's settings in the order the factory reads them, with mode and parity mapped to the
  // master's own values.
  return Task({I(mtMB), I(FDeviceAddres), I(MBModbusMode(FMode)), I(MBModbusParity(FParity)), I(FRetries),
               TVariant(FAdjustToWord), TVariant(FOptimalUseFunction)});
}

// LockedCopy reads the field under FLock, so the value is not torn by a concurrent setter.
int32_t TMBComMaster::TransportID() {
  return LockedCopy(FLock, FTransportId);
}

int32_t TMBComMaster::MasterID() {
  return LockedCopy(FLock, FMasterId);
}

// ---- connection ----

void TMBComMaster::Connect() {
  // Called with FLock held by SetConnected.
  const TVariant transportProps = BuildTransportProps(FCPort, FCSpeed);
  // Shares a link that describes the same line or opens one on this thread; -1 when the port fails.
  const int32_t transportId = FFactory->CreateTransportInplace(transportProps);
  // A port that fails to open leaves the object unconnected without an exception; SetConnected
  // then reports false.
  if (transportId == kNoID) return;
  int32_t masterId = kNoID;
  try {
    uint64_t connection;
    {
      std::lock_guard<std::mutex> g(FGate->FEvLock);
      connection = ++FGate->Connection;
    }
    // The callback captures the shared gate, not this, so a master outliving the object only meets
    // a gate with no owner.
    auto gate = FGate;
    masterId = FFactory->CreateMaster(
        [gate, connection](const TVariant& AData) { InvokeExchangeEvent(gate, connection, AData); },
        MasterProps());
    // The master is looked up again because it may have been freed between its creation and this
    // call.
    auto master = FFactory->GetMaster(masterId);
    if (!master)
      throw EAutomationError(fmt::format("MBComMaster: the master [{}] no longer exists", masterId));
    master->SetTransportID(transportId);
  } catch (...) {
    // Half a connection is no connection: give back what was obtained.
    FFactory->ReleaseTransport(transportId);
    // When CreateMaster itself threw, masterId is still kNoID and FreeMaster passes over it.
    FFactory->FreeMaster(masterId);
    throw;
  }
  // The IDs are stored only after every step succeeded; the port and speed of the opened line are
  // recorded so that SendTransportProps keeps addressing that line even after ComPort or ComSpeed
  // change.
  FTransportId = transportId;
  FMasterId = masterId;
  FLinkPort = FCPort;
  FLinkSpeed = FCSpeed;
}

// Called with FLock held; the master is freed before the link it uses, and both IDs end as kNoID
// so GetConnected reports false.
void TMBComMaster::Disconnect() {
  {
    // Results of the closing connection's requests still on their way are not reported.
    std::lock_guard<std::mutex> g(FGate->FEvLock);
    ++FGate->Connection;
  }
  FFactory->FreeMaster(FMasterId);
  FFactory->ReleaseTransport(FTransportId);
  FMasterId = kNoID;
  FTransportId = kNoID;
}

// Connected means a transport is held; the master ID is set in the same step by Connect.
bool TMBComMaster::GetConnected() {
  std::lock_guard<TRecursiveLock> g(FLock);
  return FTransportId != kNoID;
}

// A failed Connect is caught so the event still fires with the real state (false), then the
// exception is rethrown to the client.
void TMBComMaster::SetConnected(bool Value) {
  bool connected = false;
  std::exception_ptr failure;
  {
    std::lock_guard<TRecursiveLock> g(FLock);
    if (Value == (FTransportId != kNoID)) return;  // no effective change, no event
    if (Value) {
      try {
        Connect();
      } catch (...) {
        failure = std::current_exception();
      }
    } else {
      Disconnect();
    }
    connected = FTransportId != kNoID;
  }
  // Fired outside the lock, so a client may call the object again from its handler.
  FireChangeConnected(connected);
  if (failure) std::rethrow_exception(failure);
}

void TMBComMaster::FireChangeConnected(bool connected) {
  FireEvent(kavrinsrv::IMBComMasterEvents::OnChangeConnected, {TVariant(connected)});
}

// Runs on a worker thread for each finished queued request. Holding FEvLock for the whole firing
// makes the destructor wait for it; nothing is fired when the owner is gone, the connection number
// is stale or no client listens. Items 1 to 3 of AData are passed as integers, 4 as the value and
// 5 as the result code; a malformed array is logged, not thrown into the worker.
void TMBComMaster::InvokeExchangeEvent(const std::shared_ptr<TEventGate>& gate, uint64_t connection,
                                       const TVariant& AData) {
  std::lock_guard<std::mutex> g(gate->FEvLock);
  if (!gate->Owner || gate->Connection != connection || !gate->Owner->HasSink()) return;
  try {
    const TVariant& value = AData[4];
    const auto result = static_cast<int32_t>(AData[5].ToInt64());
    gate->Owner->FireEvent(kavrinsrv::IMBComMasterEvents::OnExchange,
                           {TVariant(AData[1].ToInt32()), TVariant(AData[2].ToInt32()),
                            TVariant(AData[3].ToInt32()), value, TVariant(result)});
  } catch (const std::exception& e) {
    LogMessage(fmt::format("MBComMaster: результат запроса не передан клиенту: {}", e.what()));
  }
}

// ---- settings ----

std::shared_ptr<TBaseMaster> TMBComMaster::RequireMaster() {
  auto master = FFactory->GetMaster(FMasterId);
  if (!master)
    throw EAutomationError(fmt::format("MBComMaster: the master [{}] no longer exists", FMasterId));
  return master;
}

// Not connected: the setting is only stored, and Connect sends it with MasterProps.
void TMBComMaster::SendMasterProps() {
  if (FMasterId == kNoID) return;
  RequireMaster()->SetProps(MasterProps());
}

// The live link keeps its recorded port and speed; only the delay, inter-byte and retry figures
// change through this call.
void TMBComMaster::SendTransportProps() {
  if (FTransportId == kNoID) return;
  auto transport = FFactory->GetTransport(FTransportId);
  if (!transport)
    throw EAutomationError(fmt::format("MBComMaster: the link [{}] no longer exists", FTransportId));
  transport->SetProps(BuildTransportProps(FLinkPort, FLinkSpeed));
}

// Each getter returns a copy taken under FLock.
#define MB_GETTER(Type, Name, Field) \
  Type TMBComMaster::Get##Name() {   \
    return LockedCopy(FLock, Field); \
  }

MB_GETTER(std::string, ComPort, FCPort)
MB_GETTER(int32_t, ComSpeed, FCSpeed)
MB_GETTER(int32_t, LinkType, FLinkType)
MB_GETTER(int32_t, Mode, FMode)
MB_GETTER(int32_t, Parity, FParity)
MB_GETTER(int32_t, DeviceAddres, FDeviceAddres)
MB_GETTER(int32_t, Retries, FRetries)
MB_GETTER(int32_t, AnswerDelay, FAnswerDelay)
MB_GETTER(int32_t, InterByte, FInterByte)
MB_GETTER(bool, OptimalUseFunction, FOptimalUseFunction)
MB_GETTER(bool, AdjustToWord, FAdjustToWord)
#undef MB_GETTER

void TMBComMaster::SetComPort(const std::string& Value) {
  // Port and speed take effect only at the next Connect.
  std::lock_guard<TRecursiveLock> g(FLock);
  FCPort = Value;
}

void TMBComMaster::SetComSpeed(int32_t Value) {
  std::lock_guard<TRecursiveLock> g(FLock);
  FCSpeed = Value;
}

// While connected a new link type is ignored without error, since the transport kind was chosen at
// Connect.
void TMBComMaster::SetLinkType(int32_t Value) {
  std::lock_guard<TRecursiveLock> g(FLock);
  if (FTransportId == kNoID) FLinkType = Value;
}

// A setting the live master or link refuses is not kept either, so what the client reads back is what
// the workers use.
#define MB_SETTER(Type, Name, Field, Send)    \
  void TMBComMaster::Set##Name(Type Value) {  \
    std::lock_guard<TRecursiveLock> g(FLock); \
    const Type old = Field;                   \
    Field = Value;                            \
    try {                                     \
      Send();                                 \
    } catch (...) {                           \
      Field = old;                            \
      throw;                                  \
    }                                         \
  }

// FLock must be recursive here: Send rebuilds the props through MasterProps or TransportProps
// logic that may lock it again. Mode, parity, address, retries and the two flags go to the master;
// answer delay and inter-byte time go to the link.
MB_SETTER(int32_t, Mode, FMode, SendMasterProps)
MB_SETTER(int32_t, Parity, FParity, SendMasterProps)
MB_SETTER(int32_t, DeviceAddres, FDeviceAddres, SendMasterProps)
MB_SETTER(int32_t, Retries, FRetries, SendMasterProps)
MB_SETTER(bool, OptimalUseFunction, FOptimalUseFunction, SendMasterProps)
MB_SETTER(bool, AdjustToWord, FAdjustToWord, SendMasterProps)
MB_SETTER(int32_t, AnswerDelay, FAnswerDelay, SendTransportProps)
MB_SETTER(int32_t, InterByte, FInterByte, SendTransportProps)
#undef MB_SETTER

// ---- requests ----

void TMBComMaster::AddTask(const TVariant& ATaskProps) {
  // Callers hold FLock. The master's own lock is held only around AddTask and released on an
  // exception too.
  if (FTransportId == kNoID) return;  // not connected: silently ignored
  auto master = RequireMaster();
  master->Lock();
  try {
    master->AddTask(ATaskProps);
  } catch (...) {
    master->Unlock();
    throw;
  }
  master->Unlock();
}

// An answer is an array of at least six items read from its low bound: with a low bound of 0 the
// result code is item 5 and the value item 4. RetValue stays empty unless the result is mbcOK; not
// connected gives mbcNoTransport without touching the master.
void TMBComMaster::RunWait(const TVariant& ATaskProps, TVariant& RetValue, int32_t& Result) {
  RetValue = TVariant();
  if (FTransportId == kNoID) {
    Result = mbcNoTransport;
    return;
  }
  TVariant answer;
  // Blocks under FLock; OnExchange of other requests keeps flowing, it needs FEvLock only.
  RequireMaster()->RunTaskInplace(ATaskProps, answer, -1);
  if (!answer.IsArray() || answer.Count() < 6)
    throw EAutomationError("MBComMaster: the master returned no exchange result");
  const int lb = answer.LowBound();
  Result = static_cast<int32_t>(answer[lb + 5].ToInt64());
  if (Result == mbcOK) RetValue = answer[lb + 4];
}

void TMBComMaster::Exchange(int32_t QID, int32_t MBAddr, int32_t FunNumber, int32_t /*Retries*/,
                            int32_t Period, int32_t /*Before*/, const TVariant& Value) {
  // The call's Retries is not used: every request is repeated up to the object's Retries.
  std::lock_guard<TRecursiveLock> g(FLock);
  // Before is not used either; the value is copied into a variant array before queuing.
  AddTask(Task({I(mbExchange), I(QID), I(MBAddr), I(FunNumber), I(Period), CopyToVariantArray(Value)}));
}

// Not connected: nothing to cancel and no error.
void TMBComMaster::FreeAllTasks() {
  std::lock_guard<TRecursiveLock> g(FLock);
  if (FMasterId != kNoID) RequireMaster()->CancelAllTasks();
}

void TMBComMaster::FreeTask(int32_t QID) {
  std::lock_guard<TRecursiveLock> g(FLock);
  if (FMasterId != kNoID) RequireMaster()->CancelTask(QID);
}

namespace {

// The register reads share one layout; the Wait forms pass Period 0.
TVariant RegsRead(TModBusCallType type, int32_t QID, int32_t Period, int32_t RegAddres,
                  const TVariant& DataType, int32_t DataCount) {
  return Task({I(type), I(QID), I(Period), I(RegAddres), CopyToVariantArray(DataType), I(DataCount)});
}

TVariant WithValue(TModBusCallType type, int32_t QID, int32_t Period, int32_t Addres, const TVariant& Value) {
  return Task({I(type), I(QID), I(Period), I(Addres), CopyToVariantArray(Value)});
}

// Coil reads need no data type, only the count.
TVariant BinsRead(TModBusCallType type, int32_t QID, int32_t Period, int32_t BinAddres, int32_t DataCount) {
  return Task({I(type), I(QID), I(Period), I(BinAddres), I(DataCount)});
}

// Year goes out in one byte (the low one), so clients give the two-digit year.
TVariant TimeArch(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Year, int32_t Month, int32_t Day,
                  int32_t Hour, int32_t Min, int32_t Sek, const TVariant& DataType) {
  return Task({I(mbReadTimeArch), I(QID), I(ArchNum), I(ArchCount), I(Year), I(Month), I(Day), I(Hour),
               I(Min), I(Sek), CopyToVariantArray(DataType)});
}

TVariant IndexArch(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Index, const TVariant& DataType) {
  return Task({I(mbReadIndexArch), I(QID), I(ArchNum), I(ArchCount), I(Index), CopyToVariantArray(DataType)});
}

// Function 8: sub-function 0 returns the query data, 1 restarts communications.
TVariant TestDeviceTask(int32_t QID) {
  // Sub-function 0 echoes its data, so a device that answers with 0xAAAA back has passed the test.
  return Task({I(mbDiagnostics), I(QID), I(0), I(0), I(0xAAAA)});
}

TVariant ResetComTask(int32_t QID) {
  return Task({I(mbDiagnostics), I(QID), I(0), I(1), I(0xFF00)});
}

// Command travels as a byte and Value as an unsigned 32-bit item, not as int32 like the others.
TVariant DevModeTask(int32_t QID, int32_t Period, uint8_t Command, uint32_t Value) {
  return Task({I(mbSetDevMode), I(QID), I(Period), TVariant(Command), TVariant(Value)});
}

}  // namespace

void TMBComMaster::ReadInputRegs(int32_t QID, int32_t Period, int32_t RegAddres, const TVariant& DataType,
                                 int32_t DataCount) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(RegsRead(mbReadInputRegs, QID, Period, RegAddres, DataType, DataCount));
}

void TMBComMaster::ReadHoldRegs(int32_t QID, int32_t Period, int32_t RegAddres, const TVariant& DataType,
                                int32_t DataCount) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(RegsRead(mbReadHoldRegs, QID, Period, RegAddres, DataType, DataCount));
}

void TMBComMaster::WriteHoldRegs(int32_t QID, int32_t Period, int32_t RegAddres, const TVariant& Value) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(WithValue(mbWriteHoldRegs, QID, Period, RegAddres, Value));
}

void TMBComMaster::GetDeviceName(int32_t QID) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(Task({I(mbGetDevName), I(QID)}));
}

void TMBComMaster::TestDevice(int32_t QID) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(TestDeviceTask(QID));
}

void TMBComMaster::ReadInputBins(int32_t QID, int32_t Period, int32_t BinAddres, int32_t DataCount) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(BinsRead(mbReadInputCoils, QID, Period, BinAddres, DataCount));
}

void TMBComMaster::ReadHoldBins(int32_t QID, int32_t Period, int32_t BinAddres, int32_t DataCount) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(BinsRead(mbReadHoldCoils, QID, Period, BinAddres, DataCount));
}

void TMBComMaster::WriteHoldBins(int32_t QID, int32_t Period, int32_t BinAddres, const TVariant& Value) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(WithValue(mbWriteHoldCoils, QID, Period, BinAddres, Value));
}

void TMBComMaster::ReadTimeArch(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Year, int32_t Month,
                                int32_t Day, int32_t Hour, int32_t Min, int32_t Sek,
                                const TVariant& DataType) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(TimeArch(QID, ArchNum, ArchCount, Year, Month, Day, Hour, Min, Sek, DataType));
}

void TMBComMaster::ReadIndexArch(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Index,
                                 const TVariant& DataType) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(IndexArch(QID, ArchNum, ArchCount, Index, DataType));
}

void TMBComMaster::ResetDeviceCOMOption(int32_t QID) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(ResetComTask(QID));
}

void TMBComMaster::ReadStatus(int32_t QID, int32_t Period) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(Task({I(mbReadStatus), I(QID), I(Period)}));
}

void TMBComMaster::GetDeviceInfo(int32_t QID) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(Task({I(mbGetDevInfo), I(QID)}));
}

void TMBComMaster::SetDeviceMode(int32_t QID, int32_t Period, uint8_t Command, uint32_t Value) {
  std::lock_guard<TRecursiveLock> g(FLock);
  AddTask(DevModeTask(QID, Period, Command, Value));
}

// Each Wait form holds FLock for the whole exchange, so other calls on this object wait until it
// finishes.
void TMBComMaster::ReadInputRegsWait(int32_t QID, int32_t RegAddres, const TVariant& DataType,
                                     int32_t DataCount, TVariant& RetValue, int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  RunWait(RegsRead(mbReadInputRegs, QID, 0, RegAddres, DataType, DataCount), RetValue, Result);
}

void TMBComMaster::ReadHoldRegsWait(int32_t QID, int32_t RegAddres, const TVariant& DataType,
                                    int32_t DataCount, TVariant& RetValue, int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  RunWait(RegsRead(mbReadHoldRegs, QID, 0, RegAddres, DataType, DataCount), RetValue, Result);
}

void TMBComMaster::WriteHoldRegsWait(int32_t QID, int32_t RegAddres, const TVariant& Value, int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  TVariant unused;
  RunWait(WithValue(mbWriteHoldRegs, QID, 0, RegAddres, Value), unused, Result);
}

void TMBComMaster::GetDeviceNameWait(int32_t QID, TVariant& RetValue, int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  RunWait(Task({I(mbGetDevName), I(QID)}), RetValue, Result);
  // The parameter is a string: an unanswered call leaves it empty rather than without a type.
  RetValue = TVariant(RetValue.IsEmpty() ? std::string() : RetValue.ToString());
}

void TMBComMaster::TestDeviceWait(int32_t QID, TVariant& RetValue, int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  RunWait(TestDeviceTask(QID), RetValue, Result);
}

void TMBComMaster::ReadInputBinsWait(int32_t QID, int32_t BinAddres, int32_t DataCount, TVariant& RetValue,
                                     int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  RunWait(BinsRead(mbReadInputCoils, QID, 0, BinAddres, DataCount), RetValue, Result);
}

void TMBComMaster::ReadHoldBinsWait(int32_t QID, int32_t BinAddres, int32_t DataCount, TVariant& RetValue,
                                    int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  RunWait(BinsRead(mbReadHoldCoils, QID, 0, BinAddres, DataCount), RetValue, Result);
}

void TMBComMaster::WriteHoldBinsWait(int32_t QID, int32_t BinAddres, const TVariant& Value, int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  TVariant unused;
  RunWait(WithValue(mbWriteHoldCoils, QID, 0, BinAddres, Value), unused, Result);
}

void TMBComMaster::ReadTimeArchWait(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Year,
                                    int32_t Month, int32_t Day, int32_t Hour, int32_t Min, int32_t Sek,
                                    const TVariant& DataType, TVariant& RetValue, int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  RunWait(TimeArch(QID, ArchNum, ArchCount, Year, Month, Day, Hour, Min, Sek, DataType), RetValue, Result);
}

void TMBComMaster::ReadIndexArchWait(int32_t QID, int32_t ArchNum, int32_t ArchCount, int32_t Index,
                                     const TVariant& DataType, TVariant& RetValue, int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  RunWait(IndexArch(QID, ArchNum, ArchCount, Index, DataType), RetValue, Result);
}

void TMBComMaster::ResetDeviceCOMOptionWait(int32_t QID, int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  TVariant unused;
  RunWait(ResetComTask(QID), unused, Result);
}

void TMBComMaster::ReadStatusWait(int32_t QID, TVariant& RetValue, int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  RunWait(Task({I(mbReadStatus), I(QID), I(0)}), RetValue, Result);
}

void TMBComMaster::GetDeviceInfoWait(int32_t QID, TVariant& RetValue, int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  RunWait(Task({I(mbGetDevInfo), I(QID)}), RetValue, Result);
}

void TMBComMaster::SetDeviceModeWait(int32_t QID, uint8_t Command, uint32_t Value, TVariant& RetValue,
                                     int32_t& Result) {
  std::lock_guard<TRecursiveLock> g(FLock);
  RunWait(DevModeTask(QID, 0, Command, Value), RetValue, Result);
}

// ---- dispatch ----

namespace {

// Parameters in table order; [out] ones may be left off by the client and are added for the reply.
struct TArgs {
  // A reference to the caller's list, so [out] values written by Invoke reach the reply.
  std::vector<TVariant>& a;
  const char* member;
  // RequireArgs checks that at least `in` items were given; the list then grows to `total` so
  // [out] slots exist, e.g. ReadInputRegsWait with 4 items grows to 6 with items 4 and 5 empty.
  TArgs(std::vector<TVariant>& args, const char* name, size_t in, size_t total) : a(args), member(name) {
    automation::RequireArgs(args, in, name);
    if (a.size() < total) a.resize(total);
  }
  int32_t Int(size_t i) const { return a[i].ToInt32(); }
  const TVariant& Var(size_t i) const { return a[i]; }
};

}  // namespace

// Calls through an empty interface ID are accepted as this class's own interface.
void TMBComMaster::Invoke(const std::string& iid, int32_t dispid, TInvokeKind kind,
                          std::vector<TVariant>& args, TVariant& result) {
  // The class offers one interface: a call through any other has no member to reach.
  if (!iid.empty() && iid != automation::kIidIMBComMaster) automation::ThrowUnknownMember(iid, dispid, kind);
  using D = kavrinsrv::IMBComMaster;
  // A method call with no arguments on a property ID reads the property, as a get would.
  const bool get = kind == TInvokeKind::PropertyGet || (kind == TInvokeKind::Method && args.empty());
  const bool put = kind == TInvokeKind::PropertyPut;
  // A put takes its new value from the first argument and fails when none was given.
  const auto putValue = [&](const char* name) -> const TVariant& {
    automation::RequireArgs(args, 1, name);
    return args[0];
  };
  // Property IDs; a kind that is neither get nor put falls through to the method table below,
  // which has no such IDs, and ends unknown.
  switch (dispid) {
    case D::ComPort:
      if (get) return void(result = TVariant(GetComPort()));
      if (put) return SetComPort(putValue("ComPort").ToString());
      break;
    case D::ComSpeed:
      if (get) return void(result = TVariant(GetComSpeed()));
      if (put) return SetComSpeed(putValue("ComSpeed").ToInt32());
      break;
    case D::Connected:
      if (get) return void(result = TVariant(GetConnected()));
      if (put) return SetConnected(putValue("Connected").ToBool());
      break;
    case D::LinkType:
      if (get) return void(result = TVariant(GetLinkType()));
      if (put) return SetLinkType(putValue("LinkType").ToInt32());
      break;
    case D::Mode:
      if (get) return void(result = TVariant(GetMode()));
      if (put) return SetMode(putValue("Mode").ToInt32());
      break;
    case D::Parity:
      if (get) return void(result = TVariant(GetParity()));
      if (put) return SetParity(putValue("Parity").ToInt32());
      break;
    case D::DeviceAddres:
      if (get) return void(result = TVariant(GetDeviceAddres()));
      if (put) return SetDeviceAddres(putValue("DeviceAddres").ToInt32());
      break;
    case D::Retries:
      if (get) return void(result = TVariant(GetRetries()));
      if (put) return SetRetries(putValue("Retries").ToInt32());
      break;
    case D::AnswerDelay:
      if (get) return void(result = TVariant(GetAnswerDelay()));
      if (put) return SetAnswerDelay(putValue("AnswerDelay").ToInt32());
      break;
    case D::InterByte:
      if (get) return void(result = TVariant(GetInterByte()));
      if (put) return SetInterByte(putValue("InterByte").ToInt32());
      break;
    case D::OptimalUseFunction:
      if (get) return void(result = TVariant(GetOptimalUseFunction()));
      if (put) return SetOptimalUseFunction(putValue("OptimalUseFunction").ToBool());
      break;
    case D::AdjustToWord:
      if (get) return void(result = TVariant(GetAdjustToWord()));
      if (put) return SetAdjustToWord(putValue("AdjustToWord").ToBool());
      break;
    default:
      break;
  }
  // Anything past the property table must be a method call.
  if (kind != TInvokeKind::Method) automation::ThrowUnknownMember(ProgID(), dispid, kind);

  int32_t code = 0;
  TVariant ret;
  switch (dispid) {
    // All seven items are required, including the two Exchange ignores.
    case D::Exchange: {
      TArgs p(args, "Exchange", 7, 7);
      return Exchange(p.Int(0), p.Int(1), p.Int(2), p.Int(3), p.Int(4), p.Int(5), p.Var(6));
    }
    case D::FreeAllTasks:
      return FreeAllTasks();
    case D::FreeTask: {
      TArgs p(args, "FreeTask", 1, 1);
      return FreeTask(p.Int(0));
    }
    case D::ReadInputRegs:
    case D::ReadHoldRegs: {
      TArgs p(args, dispid == D::ReadInputRegs ? "ReadInputRegs" : "ReadHoldRegs", 5, 5);
      if (dispid == D::ReadInputRegs) return ReadInputRegs(p.Int(0), p.Int(1), p.Int(2), p.Var(3), p.Int(4));
      return ReadHoldRegs(p.Int(0), p.Int(1), p.Int(2), p.Var(3), p.Int(4));
    }
    case D::WriteHoldRegs: {
      TArgs p(args, "WriteHoldRegs", 4, 4);
      return WriteHoldRegs(p.Int(0), p.Int(1), p.Int(2), p.Var(3));
    }
    case D::GetDeviceName: {
      TArgs p(args, "GetDeviceName", 1, 1);
      return GetDeviceName(p.Int(0));
    }
    case D::TestDevice: {
      TArgs p(args, "TestDevice", 1, 1);
      return TestDevice(p.Int(0));
    }
    case D::ReadInputBins:
    case D::ReadHoldBins: {
      TArgs p(args, dispid == D::ReadInputBins ? "ReadInputBins" : "ReadHoldBins", 4, 4);
      if (dispid == D::ReadInputBins) return ReadInputBins(p.Int(0), p.Int(1), p.Int(2), p.Int(3));
      return ReadHoldBins(p.Int(0), p.Int(1), p.Int(2), p.Int(3));
    }
    case D::WriteHoldBins: {
      TArgs p(args, "WriteHoldBins", 4, 4);
      return WriteHoldBins(p.Int(0), p.Int(1), p.Int(2), p.Var(3));
    }
    case D::ReadTimeArch: {
      // DataType is optional: left off, it stays empty and the master answers mbcWrongType.
      TArgs p(args, "ReadTimeArch", 9, 10);
      return ReadTimeArch(p.Int(0), p.Int(1), p.Int(2), p.Int(3), p.Int(4), p.Int(5), p.Int(6), p.Int(7),
                          p.Int(8), p.Var(9));
    }
    // DataType is optional here as in ReadTimeArch.
    case D::ReadIndexArch: {
      TArgs p(args, "ReadIndexArch", 4, 5);
      return ReadIndexArch(p.Int(0), p.Int(1), p.Int(2), p.Int(3), p.Var(4));
    }
    case D::ResetDeviceCOMOption: {
      TArgs p(args, "ResetDeviceCOMOption", 1, 1);
      return ResetDeviceCOMOption(p.Int(0));
    }
    case D::ReadStatus: {
      TArgs p(args, "ReadStatus", 2, 2);
      return ReadStatus(p.Int(0), p.Int(1));
    }
    case D::GetDeviceInfo: {
      TArgs p(args, "GetDeviceInfo", 1, 1);
      return GetDeviceInfo(p.Int(0));
    }
    case D::SetDeviceMode: {
      TArgs p(args, "SetDeviceMode", 4, 4);
      // Command is narrowed to a byte and Value to an unsigned 32-bit number before the call.
      return SetDeviceMode(p.Int(0), p.Int(1), p.Var(2).ToByte(), p.Var(3).ToUInt32());
    }
    case D::ReadInputRegsWait:
    case D::ReadHoldRegsWait: {
      // Four items in, two [out]: the value goes to index 4 and the result code to index 5.
      TArgs p(args, dispid == D::ReadInputRegsWait ? "ReadInputRegsWait" : "ReadHoldRegsWait", 4, 6);
      if (dispid == D::ReadInputRegsWait)
        ReadInputRegsWait(p.Int(0), p.Int(1), p.Var(2), p.Int(3), ret, code);
      else
        ReadHoldRegsWait(p.Int(0), p.Int(1), p.Var(2), p.Int(3), ret, code);
      args[4] = std::move(ret);
      args[5] = TVariant(code);
      return;
    }
    case D::WriteHoldRegsWait: {
      TArgs p(args, "WriteHoldRegsWait", 3, 4);
      WriteHoldRegsWait(p.Int(0), p.Int(1), p.Var(2), code);
      args[3] = TVariant(code);
      return;
    }
    case D::GetDeviceNameWait:
    case D::TestDeviceWait:
    case D::ReadStatusWait:
    case D::GetDeviceInfoWait: {
      // The name is only for the argument check's error message.
      const char* name = dispid == D::GetDeviceNameWait ? "GetDeviceNameWait"
                         : dispid == D::TestDeviceWait  ? "TestDeviceWait"
                         : dispid == D::ReadStatusWait  ? "ReadStatusWait"
                                                        : "GetDeviceInfoWait";
      // One item in, the QID; the value goes to index 1 and the code to index 2.
      TArgs p(args, name, 1, 3);
      const int32_t qid = p.Int(0);
      if (dispid == D::GetDeviceNameWait) GetDeviceNameWait(qid, ret, code);
      if (dispid == D::TestDeviceWait) TestDeviceWait(qid, ret, code);
      if (dispid == D::ReadStatusWait) ReadStatusWait(qid, ret, code);
      if (dispid == D::GetDeviceInfoWait) GetDeviceInfoWait(qid, ret, code);
      args[1] = std::move(ret);
      args[2] = TVariant(code);
      return;
    }
    case D::ReadInputBinsWait:
    case D::ReadHoldBinsWait: {
      // Three items in; the value goes to index 3 and the code to index 4.
      TArgs p(args, dispid == D::ReadInputBinsWait ? "ReadInputBinsWait" : "ReadHoldBinsWait", 3, 5);
      if (dispid == D::ReadInputBinsWait)
        ReadInputBinsWait(p.Int(0), p.Int(1), p.Int(2), ret, code);
      else
        ReadHoldBinsWait(p.Int(0), p.Int(1), p.Int(2), ret, code);
      args[3] = std::move(ret);
      args[4] = TVariant(code);
      return;
    }
    case D::WriteHoldBinsWait: {
      TArgs p(args, "WriteHoldBinsWait", 3, 4);
      WriteHoldBinsWait(p.Int(0), p.Int(1), p.Var(2), code);
      args[3] = TVariant(code);
      return;
    }
    case D::ReadTimeArchWait: {
      // Ten items in; the value goes to index 10 and the code to index 11.
      TArgs p(args, "ReadTimeArchWait", 10, 12);
      ReadTimeArchWait(p.Int(0), p.Int(1), p.Int(2), p.Int(3), p.Int(4), p.Int(5), p.Int(6), p.Int(7),
                       p.Int(8), p.Var(9), ret, code);
      args[10] = std::move(ret);
      args[11] = TVariant(code);
      return;
    }
    case D::ReadIndexArchWait: {
      TArgs p(args, "ReadIndexArchWait", 5, 7);
      ReadIndexArchWait(p.Int(0), p.Int(1), p.Int(2), p.Int(3), p.Var(4), ret, code);
      args[5] = std::move(ret);
      args[6] = TVariant(code);
      return;
    }
    case D::ResetDeviceCOMOptionWait: {
      // No value comes back, only the result code at index 1.
      TArgs p(args, "ResetDeviceCOMOptionWait", 1, 2);
      ResetDeviceCOMOptionWait(p.Int(0), code);
      args[1] = TVariant(code);
      return;
    }
    case D::SetDeviceModeWait: {
      TArgs p(args, "SetDeviceModeWait", 3, 5);
      // Command and Value are converted as in SetDeviceMode; the value goes to index 3 and the
      // code to index 4.
      SetDeviceModeWait(p.Int(0), p.Var(1).ToByte(), p.Var(2).ToUInt32(), ret, code);
      args[3] = std::move(ret);
      args[4] = TVariant(code);
      return;
    }
    default:
      break;
  }
  // A method ID outside the table.
  automation::ThrowUnknownMember(ProgID(), dispid, kind);
}

// Each client instance gets a new object, which takes the server factory in its constructor.
void RegisterMBComMaster(automation::TAutomationServer& server) {
  server.RegisterClass({automation::kClsidMBComMaster, automation::kProgIdMBComMaster,
                        [] { return std::make_shared<TMBComMaster>(); }});
}

}  // namespace kavrin
