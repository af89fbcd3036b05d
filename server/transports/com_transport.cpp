#include "server/transports/com_transport.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/variant.h"
#include "server/core/props_reader.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"

namespace kavrin {

const int32_t SpeedBaudCode[kTransportSpeedCount] = {4, 5, 6, 7, 9, 10, 12, 13, -1};
// tsOther runs at 600 baud; its character time follows the table's rule of about 40 bit times.
const int32_t SpeedCharTime[kTransportSpeedCount] = {33, 17, 9, 5, 3, 2, 1, 1, 67};
const int32_t SpeedBaudValue[kTransportSpeedCount] = {1200,  2400,  4800,   9600, 19200,
                                                      38400, 57600, 115200, -1};
const uint32_t SpeedBaudRate[kTransportSpeedCount] = {1200,  2400,  4800,   9600, 19200,
                                                      38400, 57600, 115200, 600};

void BusyWait(uint32_t ms) {
  if (ms > 0) PreciseWaitUs(ms * 1000u);
}

namespace {

// One character of a LineFormat on the line, in ns.
uint64_t CharTimeNs(uint32_t baud, uint32_t lineFormat) {
  const uint32_t stops = LineFormatStopBits(lineFormat) == 0 ? 1 : 2;
  const uint32_t parity = LineFormatParity(lineFormat) == 0 ? 0 : 1;
  const uint64_t bits = 1 + static_cast<uint64_t>(LineFormatDataBits(lineFormat)) + parity + stops;
  return (bits * 1000000000ull + (baud ? baud : 1) - 1) / (baud ? baud : 1);
}

}  // namespace

uint64_t FrameSilenceNs(uint32_t baud, uint32_t lineFormat) {
  return CharTimeNs(baud, lineFormat) * 7 / 2;
}

// ---------------------------------------------------------------------------------------------------
// TComTransport

TComTransport::TSerialSettings TComTransport::ReadSerialSettings(const TVariant& Props,
                                                                 const TSerialLayout& at) {
  const TPropsReader r(Props);
  TSerialSettings s;
  // A port name is a device path: anything longer than a path can be is refused before it reaches a log
  // line or the system.
  s.Port = r.Text(at.Port, "port name");
  if (s.Port.size() > kMaxPortNameLength)
    TPropsReader::Refuse(at.Port, "port name",
                         fmt::format("at most {} bytes, got {}", kMaxPortNameLength, s.Port.size()));
  s.Speed = static_cast<TTransportSpeed>(r.Int(at.Speed, "speed index", 0, kTransportSpeedCount - 1));
  s.Flow = at.Flow < 0 ? cfcNone : static_cast<TComFC>(r.Int(at.Flow, "flow control", cfcNone, cfcHardware));
  s.AnswerDelay = static_cast<int32_t>(r.Int(at.AnswerDelay, "answer delay, ms", 0, INT32_MAX));
  s.ByteTimeout = static_cast<int32_t>(r.Int(at.ByteTimeout, "byte timeout, ms", INT32_MIN, INT32_MAX));
  s.Retries = static_cast<int32_t>(r.Int(at.Retries, "retries", INT32_MIN, INT32_MAX));
  return s;
}

void TComTransport::ApplySerialSettings(const TSerialSettings& settings) {
  FPort = settings.Port;
  FSpeed = settings.Speed;
  FFlowControl = settings.Flow;
  FAnswerDelay = settings.AnswerDelay;
  FByteTimeout = std::max(SpeedCharTime[FSpeed], settings.ByteTimeout);
  FRetries = settings.Retries;
}

bool TComTransport::SameSerialLine(const TVariant& Props, const TSerialLayout& at) const {
  return Props[at.Kind].ToInt32() == FTransportType && Props[at.Port].ToString() == FPort &&
         Props[at.Speed].ToInt32() == FSpeed && (at.Flow < 0 || Props[at.Flow].ToInt32() == FFlowControl);
}

TComTransport::TComTransport() : FComPort(std::make_unique<SerialPort>()) {
  FByteTimeout = SpeedCharTime[FSpeed];
  FDelay = SpeedCharTime[FSpeed];
  {
    TIniFile ini(GetIniFileName(true));
    // Kept in 8 bits, as the setting always was.
    FByteTimeoutMultiplier =
        static_cast<uint8_t>(ini.ReadInteger("Com", "ByteTimeoutMultiplier", kDefaultByteTimeoutMultiplier));
    FFastFraming = ini.ReadBool("Com", "FastFraming", false);
  }
  FComPort->SetOnLost([this] {
    LogError("порт " + FComPort->PortName() + " потерян (устройство отключено)");
    // The link is of no use any more: the factory releases it and tells its clients they are
    // disconnected, so that they can connect again once the device is back.
    if (TServerFactory* factory = ServerFactory()) factory->SetTransportState(GetID(), kStateDisconnected);
  });
  FComPort->SetDebugLog([this](const std::string& text) { LogDebug(fmt::format("[{}] {}", GetID(), text)); });
}

TComTransport::~TComTransport() {
  StopWorker();
  FreePort();
}

void TComTransport::ReceiveOnPortThread() {
  FComPort->SetOnRxChar([this] { DoRxChar(); });
  FRxOnPortThread = true;
}

void TComTransport::FreePort() {
  if (!FComPort) return;
  try {
    FComPort->Close();
    FComPort.reset();
  } catch (const std::exception&) {
    LogDebug(fmt::format("[{}] Exception TComTransport.Destroy on FComPort.Free", GetID()));
    FComPort.reset();
  }
}

void TComTransport::GetDescription(std::string& text) {
  std::lock_guard<TRecursiveLock> g(FLock);
  text = fmt::format("Port: {}; Speed: {}", FPort, SpeedBaudValue[FSpeed]);
}

bool TComTransport::Connect(TEvent* /*AbortEventHandle*/) {
  std::string description;
  GetDescription(description);
  LogMessage(fmt::format("[{}] Подключение транспорта {} ({})", GetID(), TransportTypeName(FTransportType),
                         description));
  try {
    {
      std::lock_guard<TRecursiveLock> g(FLock);
      FComPort->SetPortName(FPort);
      FComPort->SetBaudRate(SpeedBaudRate[FSpeed]);
      FLineBaud = SpeedBaudRate[FSpeed];
      FDelay = SpeedCharTime[FSpeed];
      FComPort->SetFlowControl(FFlowControl == cfcHardware ? SerialFlowControl::Hardware
                                                           : SerialFlowControl::None);
    }
    FComPort->Open();
    return true;
  } catch (const std::exception& e) {
    // The caller only learns "false": the reason goes to the log as an ordinary line.
    LogError(fmt::format("порт не открыт: {}", e.what()));
    return false;
  }
}

void TComTransport::Disconnect() {
  try {
    FComPort->Close();
  } catch (const std::exception&) {
    LogDebug(fmt::format("[{}] Exception in TComTransport.Disconnect on FComPort.Close", GetID()));
  }
}

bool TComTransport::SameDevice(const TVariant& Props) {
  try {
    const int32_t kind = Props[kRs232PropKind].ToInt32();
    if (kind != ttRS232 && kind != ttRS485 && kind != ttModem) return false;
    // The port is element 1 in every serial kind's array.
    std::lock_guard<TRecursiveLock> g(FLock);
    return Props[kRs232PropPort].ToString() == FPort;
  } catch (const std::exception&) {
    return false;
  }
}

TBaseTransportTask* TComTransport::CreateTask() {
  auto* task = new TComTransportTask();
  if (TServerFactory* factory = ServerFactory()) factory->AddToGarbage(task);
  return task;
}

void TComTransport::DoRxChar() {
  // The byte gap is measured on the worker, which runs time-critical; the port's event thread that
  // feeds it must not lag behind it, or a busy machine would cut answers short.
  static thread_local const bool raised =
      SetThreadPriorityById(CurrentThreadId(), TThreadPriority::TimeCritical);
  (void)raised;
  // Block reads: one system call and one ring lock per burst rather than per byte. Bytes beyond what
  // the ring holds are dropped.
  uint8_t chunk[256];
  try {
    for (;;) {
      const int n = FComPort->Read(chunk, sizeof chunk);
      if (n <= 0) break;
      FBuffer.Write(chunk, n);
      if (!WatchBurst(chunk, n)) break;
    }
  } catch (const SerialError&) {
    // Device lost: the notice of the port and the next send report it.
  }
  FRxChar.Set();
}

uint64_t TComTransport::RequestPauseNs(uint32_t lineFormat) const {
  if (!FFastFraming) return uint64_t(kRequestPauseMs) * 1000000ull;
  return FrameSilenceNs(FLineBaud.load(), lineFormat);
}

int32_t TComTransport::ByteGapLocked() const {
  // A client's byte timeout can be any 32-bit number; the product must not overflow.
  const int64_t gap = int64_t(FByteTimeout) * FByteTimeoutMultiplier;
  return static_cast<int32_t>(std::min<int64_t>(gap, INT32_MAX));
}

void TComTransport::ApplyLineFormat(uint32_t props) {
  static constexpr SerialStopBits kStops[] = {SerialStopBits::One, SerialStopBits::OneAndHalf,
                                              SerialStopBits::Two};
  SerialFormat f;
  f.DataBits = LineFormatDataBits(props);
  const uint32_t parity = LineFormatParity(props);
  const uint32_t stops = LineFormatStopBits(props);
  if (parity > static_cast<uint32_t>(SerialParity::Space))
    throw std::invalid_argument(fmt::format("Недопустимый код чётности в формате символа: {}", parity));
  if (stops > 2)
    throw std::invalid_argument(fmt::format("Недопустимый код стоп-битов в формате символа: {}", stops));
  f.Parity = static_cast<SerialParity>(parity);
  f.StopBits = kStops[stops];
  FComPort->SetFormat(f);
}

// ---------------------------------------------------------------------------------------------------
// TRS232Transport

TRS232Transport::TRS232Transport(NoStart) {
  FTransportType = ttRS232;
  TIniFile ini(GetIniFileName(true));
  FEthernetRs = ini.ReadBool("Main", "EthernetRs", false);
}

TRS232Transport::TRS232Transport() : TRS232Transport(NoStart{}) {
  Resume();
}

TRS232Transport::~TRS232Transport() {
  StopWorker();
  FreePort();
}

void TRS232Transport::SetProps(const TVariant& Props) {
  LogDebug(fmt::format("[{}] TRS232Transport.SetProps({})", GetID(), PropsToStr(Props)));
  const TSerialSettings settings = ReadSerialSettings(Props, kRs232Layout);
  std::lock_guard<TRecursiveLock> g(FLock);
  if (FClosing) return;
  ApplySerialSettings(settings);
}

bool TRS232Transport::CompareProps(const TVariant& Props) {
  try {
    std::lock_guard<TRecursiveLock> g(FLock);
    return SameSerialLine(Props, kRs232Layout);
  } catch (const std::exception&) {
    return false;  // an array that cannot describe a serial line describes none of ours
  }
}

bool TRS232Transport::Connect(TEvent* AbortEventHandle) {
  return TComTransport::Connect(AbortEventHandle);
}

void TRS232Transport::QueueComTask(TBaseTransportTask* task, bool countAdded, const int32_t* lastByteTime) {
  {
    std::lock_guard<TRecursiveLock> g(FLock);
    if (!FClosing) {
      task->RetriesLeft = 0;
      task->TaskType = ttData;
      if (auto* com = dynamic_cast<TComTransportTask*>(task)) {
        com->AnswerDelay = FAnswerDelay;
        com->ByteTimeout = ByteGapLocked();
        if (lastByteTime) com->LastByteTime = *lastByteTime;
      }
    }
  }
  // Outside FLock: it wakes the worker, which takes FLock first. A transport closing meanwhile disposes
  // of the task instead.
  QueueTask(task);
  if (countAdded) ++FTasksAdded;
}

void TRS232Transport::AddTask(TBaseTransportTask* task) {
  QueueComTask(task, true, nullptr);
}

bool TRS232Transport::RunTask(TBaseTransportTask* task) {
  // The answer and byte-gap waits of a serial line are a few milliseconds: the default 50 us timer
  // slack of a thread that did not get real-time priority would add to each of them.
  static thread_local const bool slackSet = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  (void)slackSet;
  try {
    if (FComPort->IsLost()) return false;  // the loss was logged once; its link is being released
    if (task->Bufsize < 0 || task->Bufsize > kTransportBufSize) {
      LogError(fmt::format("недопустимая длина запроса {}", task->Bufsize));
      return false;
    }
    ApplyLineFormat(task->Props);
    PauseBeforeRequest(task->Props);
    bool ok = Send(task);
    if (ok && task->WaitForAnswer) {
      int32_t answerDelay, byteGap;
      if (auto* com = dynamic_cast<TComTransportTask*>(task)) {
        answerDelay = com->AnswerDelay;
        byteGap = com->ByteTimeout;
      } else {  // a task of another class: the link's current values
        std::lock_guard<TRecursiveLock> g(FLock);
        answerDelay = FAnswerDelay;
        byteGap = ByteGapLocked();
      }
      ok = Recieve(task, static_cast<uint32_t>(std::max(answerDelay, 0)),
                   static_cast<uint32_t>(std::max(byteGap, 0)));
    }
    if (FFastFraming) {
      // The frame silence before the next request counts from here. A request that awaits no answer
      // may still be leaving the transmitter of an RS-232 line: its bytes' time is added.
      FLineQuietSinceNs = MonotonicNowNs();
      if (!task->WaitForAnswer)
        FLineQuietSinceNs += uint64_t(std::max(task->Bufsize, 0)) * CharTimeNs(FLineBaud.load(), task->Props);
    }
    return ok;
  } catch (const std::exception& e) {
    // The loop would leave an escaped exception's task unanswered; fail the exchange instead.
    LogError(e.what());
    FLineQuietSinceNs = MonotonicNowNs();
    return false;
  }
}

void TRS232Transport::PauseBeforeRequest(uint32_t lineFormat) {
  if (!FFastFraming) {
    BusyWait(kRequestPauseMs);
    return;
  }
  const uint64_t silence = RequestPauseNs(lineFormat);
  const uint64_t now = MonotonicNowNs();
  // Nothing is known of the line before the first exchange: a whole silence then.
  const uint64_t end = (FLineQuietSinceNs != 0 ? FLineQuietSinceNs : now) + silence;
  if (end > now)
    PreciseWaitUs(static_cast<uint32_t>(std::min<uint64_t>((end - now + 999) / 1000, UINT32_MAX)));
}

bool TRS232Transport::AnswerEnded(const TBaseTransportTask* task) const {
  return FFastFraming && task != nullptr && task->AnswerComplete != nullptr &&
         task->AnswerComplete(*task, FTempBuf, FTempBufSize);
}

bool TRS232Transport::Send(TBaseTransportTask* task) {
  try {
    // Bytes received before the request (late answers, noise) are not its answer: they are dropped.
    if (FRxOnPortThread) {
      FComPort->ClearOutput();
      FBuffer.Clear();
      FRxChar.Reset();
    } else {
      FComPort->ClearInputAndOutput();
    }
    // The request goes out in one write: the transmitter sends its bytes back to back as a byte-wise
    // write would, at one system call instead of one per byte, and no pause of the worker can open a
    // gap inside the frame (a receiver keeping Modbus timing ends a frame at 1.5 characters of silence).
    const bool ok = FComPort->Write(task->Buf, task->Bufsize) == task->Bufsize;
    MarkRequestWritten();
    if (!ok) LogError("запрос передан не полностью");
    return ok;
  } catch (const std::exception& e) {
    LogError(e.what());
    return false;
  }
}

bool TRS232Transport::Recieve(TBaseTransportTask* task, uint32_t AFirstByteWait, uint32_t AByteGap) {
  return FRxOnPortThread ? RecieveFromBuffer(task, AFirstByteWait, AByteGap)
                         : RecieveFromPort(task, AFirstByteWait, AByteGap);
}

bool TRS232Transport::RecieveFromPort(TBaseTransportTask* task, uint32_t AFirstByteWait, uint32_t AByteGap) {
  try {
    // One wake-up per burst of answer bytes: a wait on the port itself, then one read of all that came.
    const uint64_t firstByteDeadline = MonotonicNowNs() + uint64_t(AFirstByteWait) * 1000000ull;
    const uint64_t gapNs = uint64_t(AByteGap) * 1000000ull;
    const int stopFd = FStopExchange.Fd();
    UsePreciseTimers();
    FTempBufSize = 0;
    uint64_t deadline = firstByteDeadline;
    for (;;) {
      const SerialWait w = FComPort->WaitReadable(deadline, stopFd);
      if (w == SerialWait::Stopped) return false;  // the link closes: the answer is not awaited
      // A device that hung up sends nothing more: what came so far is the answer (its loss is
      // reported by the port's notice); nothing is no answer.
      if (w == SerialWait::HungUp || w == SerialWait::TimedOut) return FTempBufSize > 0;
      if (FTempBufSize >= kTransportBufSize) return true;  // a byte beyond 600 cuts the answer there
      const int n = FComPort->Read(FTempBuf + FTempBufSize, kTransportBufSize - FTempBufSize);
      if (n <= 0) continue;  // readable without a byte: the wait goes on to the same deadline
      FTempBufSize += n;
      // The gap counts from the last byte.
      deadline = MonotonicNowNs() + gapNs;
      if (AnswerEnded(task)) return true;  // its last byte ended it (fast framing)
    }
  } catch (const std::exception& e) {
    LogError(e.what());
    return false;
  }
}

bool TRS232Transport::RecieveFromBuffer(TBaseTransportTask* task, uint32_t AFirstByteWait,
                                        uint32_t AByteGap) {
  try {
    // First byte: a notice that brings no byte (one left from before the send) does not end the wait.
    const uint32_t start = GetTickCount32();
    for (;;) {
      const int32_t left = static_cast<int32_t>(AFirstByteWait) - TickDiff(GetTickCount32(), start);
      if (left < 0) return false;
      if (!WaitRx(static_cast<uint32_t>(left))) return false;  // no answer
      if (FBuffer.Count() > 0) break;
    }
    FTempBufSize = 0;
    for (;;) {
      FTempBufSize += FBuffer.Read(FTempBuf + FTempBufSize, kTransportBufSize - FTempBufSize);
      if (FTempBufSize >= kTransportBufSize && FBuffer.Count() > 0) return true;  // cut at 600 bytes
      if (FBuffer.Count() > 0) continue;
      if (AnswerEnded(task)) return true;  // its last byte ended it (fast framing)
      if (!WaitRx(AByteGap)) return true;  // the gap ended the answer
      if (FTempBufSize >= kTransportBufSize && FBuffer.Count() > 0) return true;
    }
  } catch (const std::exception& e) {
    LogError(e.what());
    return false;
  }
}

bool TRS232Transport::WaitRx(uint32_t ms) {
  if (FRxChar.Wait(0)) return true;
  if (ms == 0 || FStopExchange.Wait(0)) return false;
  // Sleep on the notice to the end: with the thread's timer slack cut to a microsecond the end of an
  // answer is seen within the kernel's wake-up latency of the gap, and the processor stays free for
  // the other links' workers (no spin).
  UsePreciseTimers();
  const uint64_t target = MonotonicNowNs() + uint64_t(ms) * 1000000ull;
  for (;;) {
    const uint64_t now = MonotonicNowNs();
    if (now >= target) break;
    const uint64_t sleepNs = target - now;
    timespec ts{static_cast<time_t>(sleepNs / 1000000000ull), static_cast<long>(sleepNs % 1000000000ull)};
    pollfd p[2] = {{FRxChar.Fd(), POLLIN, 0}, {FStopExchange.Fd(), POLLIN, 0}};
    const int r = ppoll(p, 2, &ts, nullptr);
    if (r > 0 && FRxChar.Wait(0)) return true;
    if (r > 0 && (p[1].revents & POLLIN) != 0) return false;  // the link closes: no answer is awaited
    if (r < 0 && errno != EINTR) break;
  }
  if (FBuffer.Count() > 0) return true;  // a byte that came with the deadline
  return FRxChar.Wait(0);
}

// ---------------------------------------------------------------------------------------------------
// TRS485Transport

TRS485Transport::TRS485Transport() : TRS232Transport(NoStart{}) {
  FTransportType = ttRS485;
  FLastByteTime = SpeedCharTime[FSpeed];
  Resume();
}

TRS485Transport::~TRS485Transport() {
  StopWorker();
  FreePort();
}

void TRS485Transport::SetProps(const TVariant& Props) {
  LogDebug(fmt::format("[{}] TRS485Transport.SetProps({})", GetID(), PropsToStr(Props)));
  const TSerialSettings settings = ReadSerialSettings(Props, kRs485Layout);
  std::lock_guard<TRecursiveLock> g(FLock);
  if (FClosing) return;
  ApplySerialSettings(settings);
  FLastByteTime = SpeedCharTime[FSpeed];
}

bool TRS485Transport::CompareProps(const TVariant& Props) {
  try {
    std::lock_guard<TRecursiveLock> g(FLock);
    return SameSerialLine(Props, kRs485Layout);
  } catch (const std::exception&) {
    return false;
  }
}

bool TRS485Transport::Connect(TEvent* AbortEventHandle) {
  const bool ok = TRS232Transport::Connect(AbortEventHandle);
  std::lock_guard<TRecursiveLock> g(FLock);
  FLastByteTime = std::max(FLastByteTime, FDelay);
  return ok;
}

// Counted like RS-232 tasks, so the statistics mean the same for both kinds.
void TRS485Transport::AddTask(TBaseTransportTask* task) {
  QueueComTask(task, true, &FLastByteTime);
}

int32_t TRS485Transport::LastByteTime() {
  return LockedCopy(FLock, FLastByteTime);
}

bool TRS485Transport::Send(TBaseTransportTask* task) {
  bool ok = false;
  try {
    FComPort->SetRTS(true);
    ok = TRS232Transport::Send(task);
    if (FEthernetRs) {
      BusyWait(static_cast<uint32_t>(std::max(task->Bufsize, 0)));  // one millisecond per request byte
    } else {
      // The write returns while bytes are still in the transmitter; RTS must stay on until the last
      // one is out, and for the last-byte time after it.
      if (ok) FComPort->Drain();
      BusyWait(static_cast<uint32_t>(LastByteTime()));
    }
  } catch (const std::exception& e) {
    LogError(e.what());
    ok = false;
  }
  try {
    FComPort->SetRTS(false);
  } catch (const std::exception& e) {
    LogError(e.what());
    ok = false;
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------------

void RegisterComTransports() {
  TServerFactory::RegisterTransportClass(
      ttRS232, [] { return static_cast<TBaseTransport*>(new TRS232Transport()); },
      &TRS232Transport::CheckProps);
  TServerFactory::RegisterTransportClass(
      ttRS485, [] { return static_cast<TBaseTransport*>(new TRS485Transport()); },
      &TRS485Transport::CheckProps);
}

}  // namespace kavrin
