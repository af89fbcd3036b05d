#include "server/transports/modem_transport.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/variant.h"
#include "server/core/props_reader.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"

namespace kavrin {

const char* const ModemAnswerText[kModemAnswerCount] = {
    "Модем не отвечает", "OK",   "CONNECT",   "NO CARRIER", "ERROR",
    "NO DIALTONE",       "BUSY", "NO ANSWER", "CARRIER"};
// "OK" has no state of its own: a dial that got only "OK" before its time ran out ended with the far end
// not answering in time, so the client is told "NO ANSWER" (11).
const int32_t ModemAnswerState[kModemAnswerCount] = {17, 11, 7, 8, 4, 9, 10, 11, 7};

namespace {

constexpr uint16_t kDialAnswers = 0x1FC;  // CONNECT, NO CARRIER, ERROR, NO DIALTONE, BUSY, NO ANSWER, CARRIER
constexpr uint32_t kDropPauseMs = 50;
// Seconds of the property array become milliseconds of a 32-bit field.
constexpr int64_t kMaxSeconds = 0xFFFFFFFFll / 1000;

char Upper(char c) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Modem commands and answers in one log line: control characters shown as escapes.
std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// A text that goes into an AT command line: a control character (a carriage return above all) would end
// the command early and make the rest a command of its own.
std::string CommandText(const TPropsReader& r, int index, const char* name) {
  std::string s = r.Text(index, name);
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F)
      TPropsReader::Refuse(index, name, fmt::format("a control character (code {}) is not allowed", int(c)));
  }
  return s;
}

uint32_t SecondsToMs(const TPropsReader& r, int index, const char* name) {
  return static_cast<uint32_t>(r.Int(index, name, 0, kMaxSeconds) * 1000);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// TByteWatcher

void TByteWatcher::AddWatch(const std::string& text) {
  FWatchList.push_back(text);
  FWatchLen = std::max(FWatchLen, text.size());
  FByteStream.assign(FWatchLen, '\0');
}

int TByteWatcher::Process(uint8_t byte) {
  if (FWatchList.empty() || FWatchLen == 0) return -1;
  std::memmove(FByteStream.data(), FByteStream.data() + 1, FWatchLen - 1);
  FByteStream[FWatchLen - 1] = static_cast<char>(byte);
  for (size_t i = 0; i < FWatchList.size(); ++i) {
    const std::string& w = FWatchList[i];
    if (w.empty()) continue;
    // A shorter text is matched against the end of the window.
    const char* tail = FByteStream.data() + (FWatchLen - w.size());
    bool equal = true;
    for (size_t k = 0; k < w.size() && equal; ++k) equal = Upper(tail[k]) == Upper(w[k]);
    if (equal) return static_cast<int>(i);
  }
  return -1;
}

// ---------------------------------------------------------------------------------------------------
// TModemTransport

TModemTransport::TModemTransport() : TRS232Transport(NoStart{}) {
  FTransportType = ttModem;
  FDelayedConnect = true;
  // The frame silence belongs to the line behind the far modem, whose speed the link does not know:
  // a modem link keeps the system's own timing.
  FFastFraming = false;
  // "NO CARRIER" may come between exchanges: the port's event thread watches every received byte.
  ReceiveOnPortThread();
  Resume();
}

TModemTransport::~TModemTransport() {
  StopWorker();
  FreePort();
}

TModemTransport::TModemSettings TModemTransport::ReadModemSettings(const TVariant& Props) {
  ReadSerialSettings(Props, kRs232Layout);  // the RS-232 elements, checked as for a serial line
  const TPropsReader r(Props);
  TModemSettings m;
  m.InitStr = CommandText(r, kModemPropInitStr, "initialisation command");
  m.Pulse = r.Bool(kModemPropPulse, "pulse dialling");
  m.Phone = CommandText(r, kModemPropPhoneNumber, "telephone number");
  m.ConnectionTimeout = SecondsToMs(r, kModemPropConnectionTimeout, "connection timeout, s");
  m.Attempts = static_cast<uint32_t>(r.Int(kModemPropRedialAttempts, "dial attempts", 0, INT32_MAX));
  m.Between = SecondsToMs(r, kModemPropTimeBetweenAttempts, "time between attempts, s");
  m.RedialIfDropped = r.Bool(kModemPropRedialIfDropped, "redial if dropped");
  m.MaxIdle = static_cast<uint32_t>(r.Int(kModemPropMaxIdleTime, "maximum idle time"));
  m.EmulMode = r.Bool(kModemPropEmulMode, "modem emulation mode");
  return m;
}

void TModemTransport::SetProps(const TVariant& Props) {
  LogDebug(fmt::format("[{}] TModemTransport.SetProps({})", GetID(), PropsToStr(Props)));
  // Everything is read and checked before anything changes, so a bad array leaves the link as it was.
  const TModemSettings m = ReadModemSettings(Props);
  std::lock_guard<TRecursiveLock> g(FLock);
  if (FClosing) return;
  TRS232Transport::SetProps(Props);
  FComPort->SetStopBits(SerialStopBits::One);
  FInitStr = m.InitStr;
  FPulse = m.Pulse;
  FPhoneNumber = m.Phone;
  FConnectionTimeout = m.ConnectionTimeout;
  FRedialAttempts = m.Attempts;
  FTimeBetweenAttempts = m.Between;
  FRedialIfDropped = m.RedialIfDropped;
  FMaxIdleTime = m.MaxIdle;
  FModemEmulMode = m.EmulMode;
}

bool TModemTransport::CompareProps(const TVariant& Props) {
  // A link that lost its carrier is on its way out: a new client gets a link of its own.
  if (FCarrierLost.load()) return false;
  try {
    std::lock_guard<TRecursiveLock> g(FLock);
    return SameSerialLine(Props, kRs232Layout) && Props[kModemPropPhoneNumber].ToString() == FPhoneNumber;
  } catch (const std::exception&) {
    return false;
  }
}

bool TModemTransport::Connect(TEvent* /*AbortEventHandle*/) {
  // The factory keeps its abort event armed on a delayed-connect link until the connection sequence
  // disarms it, so a client's abort request reaches every wait of the sequence.
  LogDebug(fmt::format("[{}] TModemTransport.Connect enter", GetID()));
  if (!TRS232Transport::Connect(nullptr)) return false;
  TBaseTransportTask* task = CreateTask();
  task->TaskType = ttService;
  task->ServiceData = msInit;
  QueueTask(task);
  LogDebug(fmt::format("[{}] TModemTransport.Connect leave", GetID()));
  return true;
}

void TModemTransport::Disconnect() {
  SetAbortEventHandle(nullptr);
  // A port that never opened has no modem to hang up.
  if (!FComPort->IsOpen()) return;
  // The close stopped the exchange that was running; the hang-up is awaited as usual, unless the server
  // is stopping: then it goes out without waiting for the modem's answers (DTR off, which AT&D2 made a
  // hang-up, follows at once).
  if (!Terminated()) FStopExchange.Reset();
  try {
    Drop();
  } catch (const EAbortConnection&) {
    // nothing to abort any more
  } catch (const std::exception& e) {
    LogError(e.what());
  }
  try {
    FComPort->SetDTR(false);
  } catch (const std::exception&) {
    // a lost device: closing the port is all that is left
  }
  TComTransport::Disconnect();
}

void TModemTransport::CloseRequested() {
  FStopSequence.Set();
}

bool TModemTransport::RunTask(TBaseTransportTask* task) {
  if (task->TaskType == ttData) return TRS232Transport::RunTask(task);
  if (task->ServiceData == msInit) {
    RunConnectSequence();
  } else {
    // The carrier is gone: the factory releases the link and tells its clients they are disconnected.
    if (TServerFactory* factory = ServerFactory()) factory->SetTransportState(GetID(), kModemStateNoCarrier);
  }
  return true;
}

void TModemTransport::RunConnectSequence() {
  LogDebug(fmt::format("[{}] TModemTransport.RunTask(msInit) enter", GetID()));
  FInSequence = true;
  bool ok = false;
  bool aborted = false;
  try {
    FComPort->SetDTR(true);  // a device without modem lines logs that once and goes on
    ReportState(kModemStateSequenceStart);
    ok = Init();
    if (ok) ok = Dial();
  } catch (const EAbortConnection&) {
    aborted = true;
    ok = false;
  } catch (const std::exception& e) {
    LogError(e.what());
    ok = false;
  }
  FInSequence = false;
  if (!aborted) Stats().CountDial(ok);
  SetAbortEventHandle(nullptr);
  const bool closing = Closing();
  if (aborted && !closing) {
    // A client asked to abort: hang up what may be dialling.
    LogDebug(fmt::format("[{}] TModemTransport.Connect on EAbort", GetID()));
    try {
      Drop();
    } catch (const std::exception& e) {
      LogError(e.what());
    }
  }
  if (ok) {
    std::lock_guard<std::mutex> g(FWatchLock);
    FByteWatcher.AddWatch("NO CARRIER");
  }
  ReportState(kModemStateSequenceEnd);
  if (ok) {
    FEstablished = true;
    ReportState(kStateConnected);
  } else if (!closing) {
    // Also after an abort: the clients are told they are disconnected and the link is released, rather
    // than left bound to a link that will never connect.
    if (TServerFactory* factory = ServerFactory()) factory->DestroyDelayedTransport(GetID());
  }
  LogDebug(fmt::format("[{}] TModemTransport.RunTask(msInit) leave", GetID()));
}

void TModemTransport::ReportState(int32_t state) {
  if (TServerFactory* factory = ServerFactory()) factory->SetTransportStateInplace(GetID(), state);
}

bool TModemTransport::Init() {
  LogDebug(fmt::format("[{}] TModemTransport.Init Enter", GetID()));
  ReportState(kModemStateInit);
  const std::string initStr = InitStr();
  TModemAnswer answer = maNone;
  if (!initStr.empty()) {
    if (!SendCmd(initStr + "\r", kModemInitStrTimeoutMs, ModemAnswerBit(maOK), answer)) {
      LogError("Ошибка инициализаци модема ");
      ReportState(ModemAnswerState[answer]);
      return false;
    }
  }
  if (!SendCmd("AT E0 V1\r", kModemEchoVerboseTimeoutMs, ModemAnswerBit(maOK), answer)) {
    LogError("Ошибка инициализаци модема ");
    return false;
  }
  SendCmd(FlowControl() == cfcHardware ? "AT&K3\r" : "AT&K0\r", kModemSetupTimeoutMs, ModemAnswerBit(maOK),
          answer);
  SendCmd("AT&D2\r", kModemSetupTimeoutMs, ModemAnswerBit(maOK), answer);
  LogDebug(fmt::format("[{}] TModemTransport.Init Leave", GetID()));
  return true;
}

bool TModemTransport::Dial() {
  LogDebug(fmt::format("[{}] TModemTransport.Dial Enter", GetID()));
  uint32_t attempts, timeout, between;
  std::string command, phone;
  {
    std::lock_guard<TRecursiveLock> g(FLock);
    attempts = FRedialAttempts;
    timeout = FConnectionTimeout;
    between = FTimeBetweenAttempts;
    phone = FPhoneNumber;
    command = (FPulse ? "ATDP" : "ATDT") + FPhoneNumber + "\r";
  }
  bool result = false;
  for (uint32_t i = 0; i < attempts; ++i) {
    LogDebug(fmt::format("[{}] TModemTransport.Dialing {}", GetID(), phone));
    ReportState(kModemStateDialing);
    TModemAnswer answer = maNone;
    if (SendCmd(command, timeout, kDialAnswers, answer) && (answer == maConnect || answer == maCarrier)) {
      result = true;
      break;
    }
    ReportState(ModemAnswerState[answer]);
    LogError(std::string("Ошибка при наборе номера: ") + ModemAnswerText[answer]);
    Drop();
    if (i + 1 < attempts) SequenceWait(nullptr, between);
  }
  LogDebug(fmt::format("[{}] TModemTransport.Dial Leave", GetID()));
  return result;
}

void TModemTransport::Drop() {
  LogDebug(fmt::format("[{}] TModemTransport.Drop Enter", GetID()));
  LogDebug(fmt::format("[{}] TModemTransport.Drop +++ in", GetID()));
  TModemAnswer answer = maNone;
  SendCmd("+++", kModemHangupTimeoutMs, ModemAnswerBit(maOK), answer);
  LogDebug(fmt::format("[{}] TModemTransport.Drop +++ out", GetID()));
  LogDebug(fmt::format("[{}] TModemTransport.Drop ath0 in", GetID()));
  SendCmd("ATH0\r", kModemHangupTimeoutMs, ModemAnswerBit(maOK), answer);
  LogDebug(fmt::format("[{}] TModemTransport.Drop ath0 out", GetID()));
  SequenceWait(nullptr, kDropPauseMs);
  LogDebug(fmt::format("[{}] TModemTransport.Drop Leave", GetID()));
}

bool TModemTransport::SendCmd(const std::string& command, uint32_t timeout, uint16_t AAnswers,
                              TModemAnswer& AAnswer) {
  LogDebug(fmt::format("[{}] TModemTransport.SendCmd Enter", GetID()));
  AAnswer = maNone;
  bool result = false;
  if (command.empty()) return false;
  if (command.size() > static_cast<size_t>(kTransportBufSize)) {
    LogError(fmt::format("команда модема длиннее {} байт", kTransportBufSize));
    LogDebug(fmt::format("[{}] TModemTransport.SendCmd Leave", GetID()));
    return false;
  }
  TComTransportTask task;
  std::memcpy(task.Buf, command.data(), command.size());
  task.Bufsize = static_cast<int32_t>(command.size());
  const std::string shown = Printable(command);
  if (!Send(&task)) {
    LogDebug(fmt::format("[{}] TModemTransport.SendCmd {} send ERR", GetID(), shown));
  } else {
    LogDebug(fmt::format("[{}] TModemTransport.SendCmd {} send ok", GetID(), shown));
    const uint32_t start = GetTickCount32();
    for (;;) {
      const int32_t left = static_cast<int32_t>(timeout) - TickDiff(GetTickCount32(), start);
      // The first byte is awaited here, where an abort or the link's closing can end the wait; the
      // collection of the answer itself is the serial line's.
      bool got = false;
      while (left > 0 && !got) {
        const int32_t now = static_cast<int32_t>(timeout) - TickDiff(GetTickCount32(), start);
        if (now <= 0 || !SequenceWait(&FRxChar, static_cast<uint32_t>(now))) break;
        got = FBuffer.Count() > 0;  // a notice without bytes does not end the wait
      }
      if (got) {
        FRxChar.Set();  // hand the notice on to Recieve
        got = Recieve(&task, static_cast<uint32_t>(std::max<int32_t>(left, 1)), kModemAnswerGapMs);
      }
      if (!got) {
        LogDebug(fmt::format("[{}] TModemTransport.SendCmd receive ERR", GetID()));
        break;
      }
      LogDebug(fmt::format("[{}] TModemTransport.SendCmd receive ok", GetID()));
      AAnswer = BufToModemAnswer(FTempBuf, FTempBufSize);
      if (AAnswer <= 15 && (AAnswers & ModemAnswerBit(AAnswer)) != 0) {
        LogDebug(fmt::format("[{}] TModemTransport.SendCmd AAnswer in AAnswers", GetID()));
        result = true;
        break;
      }
      LogDebug(fmt::format("[{}] TModemTransport.SendCmd AAnswer NOT in AAnswers", GetID()));
      if (TickDiff(GetTickCount32(), start) > static_cast<int32_t>(timeout)) break;
    }
  }
  LogDebug(fmt::format("[{}] TModemTransport.SendCmd Leave", GetID()));
  return result;
}

TModemAnswer TModemTransport::BufToModemAnswer(const uint8_t* buffer, int count) {
  LogDebug(fmt::format("[{}] TModemTransport.BufToModemAnswer Enter", GetID()));
  std::string text(reinterpret_cast<const char*>(buffer), static_cast<size_t>(std::max(count, 0)));
  LogDebug(fmt::format("[{}] TModemTransport.BufToModemAnswer recstr {} recstr", GetID(), Printable(text)));
  for (char& c : text) c = Upper(c);
  // "NO CARRIER" before "CARRIER"; an "OK" anywhere wins.
  static constexpr std::pair<const char*, TModemAnswer> kOrder[] = {
      {"OK", maOK},           {"CONNECT", maConnect},   {"NO CARRIER", maNoCarrier},
      {"CARRIER", maCarrier}, {"ERROR", maError},       {"NO DIALTONE", maNoDialtone},
      {"BUSY", maBusy},       {"NO ANSWER", maNoAnswer}};
  TModemAnswer result = maNone;
  for (const auto& [word, code] : kOrder) {
    if (text.find(word) != std::string::npos) {
      result = code;
      break;
    }
  }
  LogDebug(fmt::format("[{}] TModemTransport.BufToModemAnswer Leave", GetID()));
  return result;
}

bool TModemTransport::Send(TBaseTransportTask* task) {
  LogDebug(fmt::format("[{}] TModemTransport.Send enter", GetID()));
  const bool ok = TRS232Transport::Send(task);
  LogDebug(fmt::format("[{}] TModemTransport.Send leave", GetID()));
  return ok;
}

bool TModemTransport::Recieve(TBaseTransportTask* task, uint32_t AFirstByteWait, uint32_t AByteGap) {
  LogDebug(fmt::format("[{}] TModemTransport.Recieve enter", GetID()));
  const bool ok = TRS232Transport::Recieve(task, AFirstByteWait, AByteGap);
  LogDebug(fmt::format("[{}] TModemTransport.Recieve leave", GetID()));
  return ok;
}

bool TModemTransport::SequenceWait(TEvent* Handle, uint32_t ms) {
  const bool interruptible = FInSequence.load();
  TEvent* abort = interruptible ? AbortEventHandle() : nullptr;
  const uint32_t start = GetTickCount32();
  for (;;) {
    if (interruptible) {
      if (FStopSequence.Wait(0)) throw EAbortConnection();
      if (abort != nullptr && abort->Wait(0)) {
        abort->Reset();
        throw EAbortConnection();
      }
    }
    if (Handle != nullptr && Handle->Wait(0)) return true;
    if (FStopExchange.Wait(0)) return false;
    const int32_t left = static_cast<int32_t>(ms) - TickDiff(GetTickCount32(), start);
    if (left <= 0) return false;
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {FStopExchange.Fd(), POLLIN, 0};
    if (Handle != nullptr) fds[n++] = {Handle->Fd(), POLLIN, 0};
    if (interruptible) fds[n++] = {FStopSequence.Fd(), POLLIN, 0};
    if (abort != nullptr) fds[n++] = {abort->Fd(), POLLIN, 0};
    if (::poll(fds, n, left) < 0 && errno != EINTR) return false;
  }
}

bool TModemTransport::WatchBurst(const uint8_t* bytes, int count) {
  bool lost = false;
  {
    std::lock_guard<std::mutex> g(FWatchLock);  // once per burst, not per byte
    for (int k = 0; k < count && !lost; ++k) lost = FByteWatcher.Process(bytes[k]) == 0;
  }
  if (!lost) return true;
  QueueNoCarrier();
  FBuffer.Clear();
  return false;
}

void TModemTransport::QueueNoCarrier() {
  FCarrierLost = true;
  TBaseTransportTask* task = CreateTask();
  task->TaskType = ttService;
  task->ServiceData = msNoCarrier;
  {
    std::lock_guard<TRecursiveLock> g(FLock);
    if (!FClosing) {
      FTaskList.push_front(task);  // before any request still queued
      FNewTaskEvent.Set();
      return;
    }
  }
  DisposeTransportTask(task);  // the link is closing anyway
}

// ---------------------------------------------------------------------------------------------------

void RegisterModemTransport() {
  TServerFactory::RegisterTransportClass(
      ttModem, [] { return static_cast<TBaseTransport*>(new TModemTransport()); },
      &TModemTransport::CheckProps);
}

}  // namespace kavrin
