/*
 * Runs a BitBus master channel over a serial port. A worker thread (Execute) takes tasks from a
 * list that keeps one-shot tasks first and periodic ones ordered by their next time. For each task
 * it builds a request frame, sends it byte by byte, receives and decodes the answer, and fires the
 * result to the client through TBBClient. The port's receive callback (DoRxChar) fills the ring
 * FBuffer, and the thread reads it through the small staging buffer in NextByte; port notices are
 * paused while the ring is full. FTasksLock guards the list and FStopped. Client threads only
 * insert tasks or mark them obsolete, and only the worker thread removes them, in Requeue.
 */
#include "server/bitbus/bb_channel.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "proto/kavrinsrv.pb.h"
#include "server/bitbus/bitbus_frames.h"
#include "server/log/log_keeper.h"

namespace kavrin {

// ---------------------------------------------------------------------------------------------------
// Time

double MSecToDays(double ms) {
  // Example: 43,200,000 ms is 0.5 days.
  return ms / 1000.0 / 86400.0;
}

int64_t DaysToMSec(double days) {
  // Rounded to the nearest millisecond, so a value of days converted back from milliseconds
  // returns the same count.
  return std::llround(days * 1000.0 * 86400.0);
}

int64_t ChanNowMs() {
  // The monotonic clock keeps task schedules unaffected by changes to the wall clock.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Returns the first point of the task's grid after now and skips the points it missed. Example:
// next 1000, now 3500, period 1000 gives passed 2500, periods 3 and 4000; now exactly 1000 gives
// 2000. A period of 0 or below returns now.
int64_t NextPeriodTime(int64_t ANextTime, int64_t ANow, int64_t APeriod) {
  if (APeriod <= 0) return ANow;
  const int64_t passed = ANow - ANextTime;
  // A run that started before its time (passed < 0) still goes to the next point of its own grid.
  const int64_t periods = passed >= 0 ? passed / APeriod + 1 : 1;
  return ANextTime + periods * APeriod;
}

void TWaiter::Wait(uint32_t ms) const {
  PreciseWaitUs(ms * 1000u);
}

// ---------------------------------------------------------------------------------------------------
// TBBClient

void TBBClient::Fire(int32_t dispid, std::vector<TVariant> args) {
  // FEvLock is held during the call, so Detach waits for an event in progress, and after Detach
  // Fire does nothing.
  std::lock_guard<std::mutex> g(FEvLock);
  if (FOwner) FFireFn(FOwner, dispid, args);
}

void TBBClient::Detach() {
  std::lock_guard<std::mutex> g(FEvLock);
  FOwner = nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Queue and frames

void InsertChanTask(TChanTaskList& AList, std::unique_ptr<TChanTask> ATask) {
  // One-shot tasks (Period 0) go after the last one-shot at the head, first in, first out.
  // Periodic tasks go after every one-shot and after each periodic task whose NextTime is not
  // later, so equal times keep their insertion order. Example: [A0, B0, P@100, Q@200] plus R@150
  // gives [A0, B0, P, R, Q].
  auto it = AList.begin();
  if (ATask->Period == 0) {
    while (it != AList.end() && (*it)->Period == 0) ++it;
  } else {
    while (it != AList.end() && ((*it)->Period == 0 || (*it)->NextTime <= ATask->NextTime)) ++it;
  }
  AList.insert(it, std::move(ATask));
}

// The two leading bytes are zeroed, and the body starts at offset 2 on RS232 (0 for ctRun) or 1 on
// other links. The returned count adds the prefix to n: two bytes on RS232 (none for ctRun), or
// one byte on other links, which holds the BitBus address.
int BuildChanRequest(const TChanTask& t, int32_t ALinkType, std::span<uint8_t> Arr) {
  const bool rs232 = ALinkType == bbcRS232;
  // Execute catches this as a failed build and reports the task as not sent.
  if (Arr.size() < 2) throw EBBFrameError("BitBus: I/O buffer too small");
  Arr[0] = 0;
  Arr[1] = 0;
  int start = rs232 ? 2 : 1;
  if (rs232 && t.TT == ctRun) start = 0;
  int n = 0;
  switch (t.TT) {
    case ctReadInt:
      n = TBBExchange::FormReadIntQuery(t.ParMemAddr, start, Arr);
      break;
    case ctReadFloat:
      n = TBBExchange::FormReadFloatQuery(t.ParMemAddr, start, Arr);
      break;
    case ctReadStr:
      n = TBBExchange::FormReadStrQuery(t.ParMemAddr, start, Arr);
      break;
    case ctReadMem:
      n = TBBExchange::FormReadMemQuery(t.ParMemAddr, start, t.MemLength, Arr);
      break;
    case ctWriteInt:
      n = TBBExchange::FormWriteIntQuery(t.ParMemAddr, start, t.Value.ToInt32(), Arr);
      break;
    case ctWriteFloat:
      n = TBBExchange::FormWriteFloatQuery(t.ParMemAddr, start, t.Value.ToDouble(), Arr);
      break;
    case ctWriteStr:
      n = TBBExchange::FormWriteStrQuery(t.ParMemAddr, start, t.Value.ToString(), Arr);
      break;
    case ctWriteMem:
      n = TBBExchange::FormWriteMemQuery(t.ParMemAddr, start, t.Value, Arr);
      break;
    case ctRun:
      n = TBBExchange::FormRunQuery(t.ParMemAddr, start, Arr);
      break;
    case ctExchange:
    case ctInit:
      n = TBBExchange::FormExchange(start, t.Value, Arr);
      break;
  }
  if (rs232) return t.TT == ctRun ? n : n + 2;
  Arr[0] = static_cast<uint8_t>(t.BBAddr);
  return n + 1;
}

// Any speed not in the table falls back to 9600; for example, 9601 gives 9600.
uint32_t ChanPortRate(int32_t ASpeed) {
  static const int32_t kRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                   19200, 38400, 56000, 57600, 115200, 128000, 256000};
  for (int32_t r : kRates)
    if (r == ASpeed) return static_cast<uint32_t>(r);
  return 9600;
}

int32_t ChanDelayOf(uint32_t ARate) {
  // Milliseconds per character at 10 bits each (8N1 as OpenPort sets), rounded down plus one.
  // Example: 9600 gives 1000/960 = 1, so 2; 110 gives 1000/11 = 90, so 91. ChanPortRate never
  // returns less than 110, so ARate/10 is never zero.
  return static_cast<int32_t>(1000 / (ARate / 10)) + 1;
}

// ---------------------------------------------------------------------------------------------------
// TBBReceiver

void TBBReceiver::FirstByteTimeout() {
  // Counts first-byte timeouts in a row. From 0, the first eleven only count; the twelfth, and
  // each one after it until a byte arrives and the receivers reset FCloseCtr, reopens the port.
  if (FCloseCtr <= 10)
    ++FCloseCtr;
  else
    ReopenPort();
}

// With AWait it skips bytes until AGap ms pass with no byte or AFirstWait ms pass in total, so the
// rest of a bad answer is let run out. Then ClearInput drops the ring, the staging buffer and the
// port's input.
void TBBReceiver::Drain(uint32_t AFirstWait, uint32_t AGap, bool AWait) {
  if (AWait) {
    const int64_t start = ChanNowMs();
    while (SkipByte(AGap))
      if (ChanNowMs() - start >= static_cast<int64_t>(AFirstWait)) break;
  }
  ClearInput();
}

// On RS232 an answer starts with 0x00, which is not stored. The bytes after it fill FIOBuf until
// the line falls silent for AGap ms, and an answer succeeds when it holds at least one byte.
bool TBBReceiver::ReceiveRS232(uint32_t AFirstWait, uint32_t AGap) {
  uint8_t b = 0;
  if (!NextByte(AFirstWait + HardBufWait(), b)) {
    FirstByteTimeout();
    return false;
  }
  FCloseCtr = 0;
  // A wrong first byte means the answer is not aligned, so everything still arriving is drained
  // and discarded.
  if (b != 0x00) {
    Drain(AFirstWait, AGap, true);
    return false;
  }
  FIOLength = 0;
  for (;;) {
    if (!NextByte(AGap + HardBufWait(), b)) {
      // Silence ends the frame; the line is already quiet, so the input is cleared without
      // waiting.
      Drain(AFirstWait, AGap, false);
      return FIOLength > 0;
    }
    if (FIOLength >= kIOBufSize) {
      Drain(AFirstWait, AGap, true);
      return false;
    }
    FIOBuf[FIOLength++] = b;
  }
}

// An addressed answer is address, N, 0x00, further bytes and a checksum. The address is not
// stored. FIOBuf gets N, 0x00, the N-3 data bytes and the checksum. Example: N 5 gives FIOLength
// 5, and Decode later reads 2 data bytes from offset 2.
bool TBBReceiver::ReceiveAddressed(uint8_t AAddr, uint32_t AFirstWait, uint32_t AGap) {
  uint8_t b = 0;
  // Bytes before the address are skipped; a line that never stops talking without naming the address
  // ends the wait after a buffer's worth, so a babbling device cannot hold the channel forever.
  int skipped = 0;
  for (;;) {
    if (!NextByte(AFirstWait + HardBufWait(), b)) {
      FirstByteTimeout();
      return false;
    }
    FCloseCtr = 0;
    if (b == AAddr) break;
    if (++skipped > kIOBufSize) {
      Drain(AFirstWait, AGap, true);
      return false;
    }
  }
  FIOLength = 0;
  if (!NextByte(AGap + HardBufWait(), b)) {
    Drain(AFirstWait, AGap, false);
    return false;
  }
  // N is read as an unsigned byte, so it is at most 255.
  const int n = b;
  // N counts itself, the 0x00 and the checksum: anything shorter is no frame.
  if (n < 3) {
    Drain(AFirstWait, AGap, true);
    return false;
  }
  FIOBuf[0] = b;
  if (!NextByte(AGap + HardBufWait(), b)) {
    Drain(AFirstWait, AGap, false);
    return false;
  }
  if (b != 0x00) {
    Drain(AFirstWait, AGap, true);
    return false;
  }
  FIOBuf[1] = 0;
  for (int k = 2; k < n; ++k) {
    if (!NextByte(AGap + HardBufWait(), b)) {
      Drain(AFirstWait, AGap, false);
      return false;
    }
    FIOBuf[k] = b;
  }
  FIOLength = n;
  // The last byte must match the checksum computed over the frame; on a mismatch the rest of the
  // line is drained and the answer is rejected.
  if (TBBExchange::CheckSum(0, n - 1, FIOBuf) != FIOBuf[n - 1]) {
    Drain(AFirstWait, AGap, true);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// TBBComMasterChan

namespace {

// Any link type other than RS232 and RS422 is reported as RS485.
const char* LinkName(int32_t link) {
  switch (link) {
    case bbcRS232:
      return "RS232";
    case bbcRS422:
      return "RS422";
    default:
      return "RS485";
  }
}

bool IsInitRun(const TChanTask& t) {
  // A run task at one of these addresses starts the init sequence. InitExchange then adds 1, which
  // turns it into an IsInitFinal task for the final receive.
  return t.TT == ctRun && (t.ParMemAddr == 0x4500 || t.ParMemAddr == 0x5400);
}

bool IsInitFinal(const TChanTask& t) {
  return t.TT == ctRun && (t.ParMemAddr == 0x4501 || t.ParMemAddr == 0x5401);
}

// A line that has not handed over a transmitted byte within this long is stalled. The character time
// rule alone would give 16 ms at 19200 baud, less than a loaded machine's thread wake-up.
constexpr uint32_t kMinTxEmptyWaitMs = 250;

}  // namespace

// The port's callbacks are set before the port opens, and the port opens before the thread starts,
// so the thread never runs on an unopened port. If Open throws, the thread is not started.
TBBComMasterChan::TBBComMasterChan(const std::string& ACPort, int32_t ACSpeed, int32_t ALinkType)
    : FCPort(ACPort),
      FCSpeed(ACSpeed),
      FLinkType(ALinkType),
      FRate(ChanPortRate(ACSpeed)),
      FDelay(ChanDelayOf(ChanPortRate(ACSpeed))) {
  FComPort.SetOnRxChar([this] { DoRxChar(); });
  // SendFrame waits on FTxEmpty after each written byte.
  FComPort.SetOnTxEmpty([this] { FTxEmpty.Set(); });
  FComPort.SetOnLost([this] { LogMessage(fmt::format("Канал BitBus {}: порт потерян", FCPort)); });
  FComPort.SetDebugLog([](const std::string& text) { LogDebug(text); });
  FID = ThreadId();
  OpenPort();
  Start();
  SetPriority(TThreadPriority::Lowest);
  LogMessage(fmt::format("Создание канала BitBus [{}] (Port: {}; Speed: {}; Link: {})", FID.load(), FCPort,
                         FCSpeed, LinkName(FLinkType)));
}

TBBComMasterChan::~TBBComMasterChan() {
  Shutdown();
}

// FStopped, set under FTasksLock, makes this idempotent and makes AddTask drop later tasks. The
// thread is stopped and joined before the tasks are freed and the port is closed, so it never
// touches either afterwards.
void TBBComMasterChan::Shutdown() {
  {
    std::lock_guard<std::mutex> g(FTasksLock);
    if (FStopped) return;
    FStopped = true;
  }
  Terminate();
  WaitFor();
  TChanTaskList rest;
  {
    std::lock_guard<std::mutex> g(FTasksLock);
    // The list is swapped out under the lock, and the tasks are destroyed outside it.
    rest.swap(FTasks);
  }
  rest.clear();
  try {
    FComPort.Close();
  } catch (const std::exception& e) {
    LogDebug(fmt::format("Канал BitBus [{}]: {}", FID.load(), e.what()));
  }
  LogMessage(fmt::format("Удаление канала BitBus [{}] ({})", FID.load(), FCPort));
}

void TBBComMasterChan::OpenPort() {
  FComPort.SetPortName(FCPort);
  FComPort.SetBaudRate(FRate);
  FComPort.SetFormat(SerialFormat{8, SerialParity::None, SerialStopBits::One});
  FComPort.Open();
}

// Skipped while terminating. A failure is only logged, and the channel goes on; the next run of
// failures calls this again.
void TBBComMasterChan::ReopenPort() {
  if (Terminated()) return;
  try {
    FComPort.Close();
    OpenPort();
    LogDebug(fmt::format("Канал BitBus [{}]: порт {} открыт заново", FID.load(), FCPort));
  } catch (const std::exception& e) {
    LogMessage(fmt::format("Канал BitBus [{}]: не удалось открыть порт заново: {}", FID.load(), e.what()));
  }
}

// Both waits are woken: FStop ends WaitRx in NextByte, and FTaskEvent ends the idle wait in
// Execute.
void TBBComMasterChan::TerminatedSet() {
  FStop.Set();
  FTaskEvent.Set();
}

// FInHardBufLen keeps the largest count of bytes seen waiting in the port, for HardBufWait. Then
// the method moves only as much into the ring as it has room for.
void TBBComMasterChan::DoRxChar() {
  uint8_t chunk[bitbus::TByteBuffer::kCapacity];
  try {
    const int waiting = FComPort.BytesWaiting();
    {
      std::lock_guard<std::mutex> g(FInHardBufLock);
      FInHardBufLen = std::max(FInHardBufLen, waiting);
    }
    // Only what the ring has room for is taken off the port: the rest of a long answer waits in the
    // device's queue until the channel thread has read on, so no byte of it is dropped and the silence
    // after the answer, not the ring's size, ends it.
    for (;;) {
      int room = FBuffer.Room();
      // Pause, then recheck: NextByte resumes notices right after reading, so room made just
      // before the pause is picked up here instead of being missed until the next notice.
      if (room == 0) {
        FComPort.PauseRxNotices();
        // The channel thread resumes only a paused port: room it made just before the pause is seen here.
        room = FBuffer.Room();
        if (room == 0) break;
        FComPort.ResumeRxNotices();
      }
      const int n = FComPort.Read(chunk, room);
      if (n <= 0) break;
      FBuffer.Write(std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
    }
  } catch (const SerialError&) {
    // The port is lost: the next send fails and reopens it.
  }
  // Set even after a port error, so a NextByte that is waiting looks at the ring again.
  FRxChar.Set();
}

// Extra wait for a backlog held by the hardware. Example: 16 bytes at FDelay 2 add 32 ms.
// FInHardBufLen only grows, so it holds the largest backlog seen.
uint32_t TBBComMasterChan::HardBufWait() {
  std::lock_guard<std::mutex> g(FInHardBufLock);
  return static_cast<uint32_t>(FInHardBufLen) * static_cast<uint32_t>(FDelay);
}

bool TBBComMasterChan::WaitRx(uint32_t ms) {
  // True only when FRxChar, index 0, fired; a stop signal or a timeout gives false.
  return WaitForAny(FRxChar, FStop, ms) == 0;
}

// Serves the staging buffer first, then refills it with a chunk from the ring, waiting for bytes
// until the deadline.
bool TBBComMasterChan::NextByte(uint32_t ms, uint8_t& b) {
  if (FStagePos < FStageLen) {
    b = FStage[FStagePos++];
    return true;
  }
  const int64_t deadline = ChanNowMs() + ms;
  for (;;) {
    const int n = FBuffer.Read(FStage);
    if (n > 0) {
      FComPort.ResumeRxNotices();  // the ring has room again for what waits in the port
      FStageLen = n;
      FStagePos = 1;
      b = FStage[0];
      return true;
    }
    const int64_t left = deadline - ChanNowMs();
    if (left <= 0 || Terminated()) return false;
    if (!WaitRx(static_cast<uint32_t>(left))) {
      if (Terminated()) return false;
      // After a timeout the ring is read once more, so bytes that arrived at the deadline are
      // still delivered.
      const int m = FBuffer.Read(FStage);
      if (m <= 0) return false;
      FComPort.ResumeRxNotices();
      FStageLen = m;
      FStagePos = 1;
      b = FStage[0];
      return true;
    }
  }
}

bool TBBComMasterChan::SkipByte(uint32_t ms) {
  uint8_t b;
  return NextByte(ms, b);
}

void TBBComMasterChan::ClearInput() {
  // Bytes held back in the port while the ring was full are dropped with it.
  try {
    FComPort.ClearInput();
  } catch (const std::exception&) {
    // A closed or lost port: the next send fails and reopens it.
  }
  FBuffer.Clear();
  FStagePos = FStageLen = 0;
  // FRxChar is reset after the buffers are emptied, so a stale signal cannot wake the next receive
  // early.
  FRxChar.Reset();
  FComPort.ResumeRxNotices();
}

// Every send first discards leftover input and output, so an answer always belongs to this
// request. Each byte is written alone and the next waits for the TX-empty notice. With
// bbcBigBetween, 1 ms separates bytes, but not after the last one.
bool TBBComMasterChan::SendFrame(int32_t ABetweens) {
  try {
    FComPort.ClearOutput();
    ClearInput();
    FTxEmpty.Reset();
    // Other pause codes send nothing, and count as sent.
    if (ABetweens != bbcSmallBetween && ABetweens != bbcBigBetween) return true;
    // Sixteen character times, raised to at least 250 ms. Example: FDelay 2 gives 32, so the wait
    // is 250.
    const uint32_t txWait = std::max<uint32_t>(16u * static_cast<uint32_t>(FDelay), kMinTxEmptyWaitMs);
    for (int i = 0; i < FIOLength; ++i) {
      if (FComPort.Write(&FIOBuf[i], 1) != 1) return false;
      if (!FTxEmpty.Wait(txWait)) {
        LogMessage(fmt::format("Ошибка в канале BitBus [{}]: порт {} не передаёт", FID.load(), FCPort));
        return false;
      }
      if (ABetweens == bbcBigBetween && i + 1 < FIOLength) PreciseWaitUs(1000);
    }
    return true;
  } catch (const std::exception& e) {
    LogMessage(fmt::format("Ошибка в канале BitBus [{}]: {}", FID.load(), e.what()));
    return false;
  }
}

// RTS is raised for the send and held one character time afterwards, and it is dropped on every
// path, even after an exception.
bool TBBComMasterChan::SendRS485(int32_t ABetweens) {
  bool ok = false;
  try {
    FComPort.SetRTS(true);
    ok = SendFrame(ABetweens);
    FWaiter.Wait(static_cast<uint32_t>(FDelay));
  } catch (const std::exception& e) {
    LogMessage(fmt::format("Ошибка в канале BitBus [{}]: {}", FID.load(), e.what()));
    ok = false;
  }
  try {
    FComPort.SetRTS(false);
  } catch (const std::exception&) {
  }
  return ok;
}

bool TBBComMasterChan::Send(int32_t ABetweens) {
  const bool ok = FLinkType == bbcRS485 ? SendRS485(ABetweens) : SendFrame(ABetweens);
  // Direction 1 marks a send and 0 a receive; a failed transfer is logged with size 0.
  LogIO(1, ok, FIOBuf.data(), FIOLength);
  return ok;
}

bool TBBComMasterChan::Receive(const TChanTask& t, uint32_t AFirstWait, uint8_t AAddr) {
  // A negative Between counts as 0 ms.
  const uint32_t gap = static_cast<uint32_t>(std::max(t.Between, 0));
  bool ok;
  if (FLinkType == bbcRS232) {
    FIOLength = 0;
    ok = ReceiveRS232(AFirstWait, gap);
  } else {
    ok = ReceiveAddressed(AAddr, AFirstWait, gap);
  }
  LogIO(0, ok, FIOBuf.data(), FIOLength);
  return ok;
}

// Waits for a frame from the device before sending. It then rebuilds and sends the same request,
// reads a reply and ignores the result. Finally it raises ParMemAddr by 1, so Execute's final
// receive treats the task as IsInitFinal; Finish, or the not-sent path, lowers it again before the
// event.
bool TBBComMasterChan::InitExchange(TChanTask& t) {
  const uint32_t before = static_cast<uint32_t>(std::max(t.Before, 0));
  if (!Receive(t, before, static_cast<uint8_t>(t.BBAddr))) return false;
  FIOLength = BuildChanRequest(t, FLinkType, FIOBuf);
  if (!Send(t.Betweens)) return false;
  Receive(t, before, static_cast<uint8_t>(t.BBAddr));  // its verdict does not matter
  t.ParMemAddr += 1;
  return true;
}

void TBBComMasterChan::LogIO(int32_t ADirection, bool AResult, const uint8_t* ABuf, int ASize) {
  LogTransportData(FID.load(), ADirection, AResult, ABuf, AResult ? ASize : 0);
}

// Each task is queued with its retries reset and is not obsolete. A periodic task is first due
// now. After Shutdown the task is dropped and freed.
void TBBComMasterChan::AddTask(std::unique_ptr<TChanTask> ATask) {
  ATask->CurrRetry = ATask->Retries;
  ATask->Obsolete = false;
  if (ATask->Period != 0) ATask->NextTime = ChanNowMs();
  {
    std::lock_guard<std::mutex> g(FTasksLock);
    if (FStopped) return;
    InsertChanTask(FTasks, std::move(ATask));
  }
  FTaskEvent.Set();
}

// Only marks tasks; Execute and Requeue remove them. A task matches by the client pointer and the
// QID.
void TBBComMasterChan::FreeTask(const TBBClient* AInt, int32_t AQID) {
  std::lock_guard<std::mutex> g(FTasksLock);
  for (auto& t : FTasks)
    if (t->Int.get() == AInt && t->QID == AQID) t->Obsolete = true;
}

void TBBComMasterChan::FreeAllTasks(const TBBClient* AInt) {
  std::lock_guard<std::mutex> g(FTasksLock);
  for (auto& t : FTasks)
    if (t->Int.get() == AInt) t->Obsolete = true;
}

namespace {

// The decoder of a request's type; the value goes to the event in the type of its member.
TBBRes Decode(TChanTask& t, int32_t link, std::span<const uint8_t> io, int ioLength, TVariant& value) {
  // RS232 frames carry no header. Addressed frames skip N and 0x00 and leave out the checksum, so
  // length is ioLength-3.
  int start, length;
  if (link == bbcRS232) {
    start = 0;
    length = ioLength;
  } else {
    start = 2;
    length = ioLength - 3;
  }
  const int32_t a = t.ParMemAddr;
  TBBRes r = trER;
  switch (t.TT) {
    case ctReadInt:
    case ctWriteInt: {
      int32_t v = 0;
      r = t.TT == ctReadInt ? TBBExchange::GetReadInt(a, start, length, io, v)
                            : TBBExchange::GetWriteInt(a, start, length, io, v);
      value = TVariant(v);
      break;
    }
    case ctReadFloat:
    case ctWriteFloat: {
      double v = 0;
      r = t.TT == ctReadFloat ? TBBExchange::GetReadFloat(a, start, length, io, v)
                              : TBBExchange::GetWriteFloat(a, start, length, io, v);
      value = TVariant(v);
      break;
    }
    case ctReadStr:
    case ctWriteStr: {
      std::string v;
      r = t.TT == ctReadStr ? TBBExchange::GetReadStr(a, start, length, io, v)
                            : TBBExchange::GetWriteStr(a, start, length, io, v);
      value = TVariant(v);
      break;
    }
    case ctReadMem:
      r = TBBExchange::GetReadMem(a, start, length, io, value);
      break;
    case ctWriteMem:
      r = TBBExchange::GetWriteMem(a, start, length, io, value);
      break;
    case ctRun:
      r = TBBExchange::GetRun(a, start, length, io);
      break;
    case ctExchange:
    case ctInit: {
      uint8_t fun = 0;
      // The function code is the array's first element. A value that is not an array, or an empty
      // array, uses 0.
      if (t.Value.IsArray() && t.Value.HighBound() >= t.Value.LowBound())
        fun = static_cast<uint8_t>(t.Value[t.Value.LowBound()].ToInt32());
      r = TBBExchange::GetExchange(fun, a, start, length, io, value);
      break;
    }
  }
  // A failed decode returns no value; Finish then reports the type's empty value instead.
  if (r != trOK) value = TVariant();
  return r;
}

// Failed results still carry a value of the member's type, such as 0, 0.0 or an empty string, so
// the event's argument types stay the same.
TVariant EmptyValueOf(TChanTaskType tt) {
  switch (tt) {
    case ctReadInt:
    case ctWriteInt:
      return TVariant(int32_t{0});
    case ctReadFloat:
    case ctWriteFloat:
      return TVariant(0.0);
    case ctReadStr:
    case ctWriteStr:
      return TVariant(std::string());
    default:
      return TVariant();
  }
}

}  // namespace

// Each pass takes the head task when it is due, runs the exchange, and hands the task to Finish or
// Requeue. Those are the only places that remove or reinsert it.
void TBBComMasterChan::Execute() {
  while (!Terminated()) {
    TChanTask* finishing = nullptr;  // a task whose exchange is over, until Requeue has dealt with it
    try {
      TChanTask* t = nullptr;
      uint32_t waitMs = kInfinite;
      {
        std::lock_guard<std::mutex> g(FTasksLock);
        if (!FTasks.empty()) {
          TChanTask* first = FTasks.front().get();
          // Only an obsolete head task is removed here; obsolete tasks further back wait until
          // they reach the head or their Requeue.
          if (first->Obsolete) {
            FTasks.pop_front();
            continue;
          }
          const int64_t now = ChanNowMs();
          // A periodic head task that is not due sets the wait, capped at 0x7FFFFFFF ms. One-shot
          // tasks, which sit first, are always due.
          if (first->Period != 0 && first->NextTime > now)
            waitMs = static_cast<uint32_t>(std::min<int64_t>(first->NextTime - now, 0x7FFFFFFF));
          else
            t = first;
        }
      }
      if (t == nullptr) {
        // Woken early by AddTask or by termination.
        FTaskEvent.Wait(waitMs);
        continue;
      }

      bool built = true;
      try {
        FIOLength = BuildChanRequest(*t, FLinkType, FIOBuf);
      } catch (const std::exception& e) {
        LogMessage(fmt::format("Ошибка в канале BitBus [{}]: {}", FID.load(), e.what()));
        built = false;
      }
      bool sent = false;
      bool received = false;
      if (built) {
        sent = Send(t->Betweens);
        if (sent && IsInitRun(*t)) sent = InitExchange(*t);
        if (sent) {
          uint32_t first = static_cast<uint32_t>(std::max(t->Before, 0));
          uint8_t addr = static_cast<uint8_t>(t->BBAddr);
          // The final init step waits up to 40,000 ms for the first byte, and for 0x4501 it
          // listens on address 0.
          if (IsInitFinal(*t)) {
            first = 40000;
            if (t->ParMemAddr == 0x4501) addr = 0;
          }
          received = Receive(*t, first, addr);
        }
      }

      // The task stays in the list until Requeue: only there can FreeTask mark it, and a mark missed
      // while it was out would let a freed periodic request run on.
      finishing = t;
      bool freed;
      {
        std::lock_guard<std::mutex> g(FTasksLock);
        freed = t->Obsolete;
      }
      if (freed) {  // freed meanwhile: the answer goes nowhere
        Requeue(*t, false);
        continue;
      }
      // A frame that could not be built or sent is not retried. The init address raised by
      // InitExchange is lowered again, the port is reopened only after a real send failure, and
      // the client gets bbcERC.
      if (!built || !sent) {
        // Not sent: no retry. A send that failed on the line reopens the port.
        if (IsInitFinal(*t)) t->ParMemAddr -= 1;
        if (built) ReopenPort();
        FireResult(*t, bbcERC, EmptyValueOf(t->TT));
        Finish(*t, false, false);
        continue;
      }
      Finish(*t, true, received);
    } catch (const std::exception& e) {
      LogMessage(fmt::format("Ошибка в канале BitBus [{}]: {}", FID.load(), e.what()));
      // Left at the head of the list it would run again at once, and fail the same way.
      if (finishing) Requeue(*finishing, false);
    }
  }
}

// Maps the decode result: trOK gives bbcOK with the decoded value, trNO gives bbcNO, anything else
// gives bbcERD, and no answer gives bbcERL. bbcERD and bbcERL are retried while CurrRetry stays at
// 1 or more after the decrement. Retries 3 allows three attempts; Retries 0 or 1 allows one.
void TBBComMasterChan::Finish(TChanTask& t, bool ASent, bool AReceived) {
  if (ASent) {
    int32_t result;
    TVariant value = EmptyValueOf(t.TT);
    if (AReceived) {
      TVariant decoded;
      const TBBRes r =
          Decode(t, FLinkType, std::span<const uint8_t>(FIOBuf.data(), FIOBuf.size()), FIOLength, decoded);
      if (IsInitFinal(t)) t.ParMemAddr -= 1;
      if (r == trOK) {
        result = bbcOK;
        value = std::move(decoded);
      } else if (r == trNO) {
        result = bbcNO;
      } else {
        result = bbcERD;
      }
    } else {
      if (IsInitFinal(t)) t.ParMemAddr -= 1;
      result = bbcERL;
    }
    // A retried task keeps its NextTime, so a periodic task that is due runs again at once.
    if (result == bbcERD || result == bbcERL) {
      if (--t.CurrRetry >= 1) {
        Requeue(t, true);
        return;
      }
    }
    FireResult(t, result, std::move(value));
  }
  Requeue(t, false);
}

// `own` is declared before the guard, so the task it may hold is destroyed after FTasksLock is
// released. A task that is obsolete, a finished one-shot task, or any task after Shutdown is freed
// rather than reinserted.
void TBBComMasterChan::Requeue(TChanTask& t, bool retry) {
  std::unique_ptr<TChanTask> own;  // destroyed after the lock is released
  std::lock_guard<std::mutex> g(FTasksLock);
  for (auto it = FTasks.begin(); it != FTasks.end(); ++it)
    if (it->get() == &t) {
      own = std::move(*it);
      FTasks.erase(it);
      break;
    }
  if (!own || own->Obsolete || FStopped) return;
  if (!retry) {
    // A periodic task moves to its next grid point with fresh retries.
    if (own->Period == 0) return;
    // Under the lock: AddTask reads the queued tasks' times to place a new one.
    own->NextTime = NextPeriodTime(own->NextTime, ChanNowMs(), own->Period);
    own->CurrRetry = own->Retries;
  }
  InsertChanTask(FTasks, std::move(own));
}

// Without a client there is nothing to notify. Run events carry no value, and exchange and init
// events carry only the QID, the value and the result.
void TBBComMasterChan::FireResult(TChanTask& t, int32_t AResult, TVariant AValue) {
  if (!t.Int) return;
  using E = kavrinsrv::IBBComMasterEvents;
  const TVariant qid(t.QID), addr(t.BBAddr), par(t.ParMemAddr), res(AResult);
  switch (t.TT) {
    case ctReadInt:
      t.Int->Fire(E::OnReadInt, {qid, addr, par, AValue, res});
      break;
    case ctReadFloat:
      t.Int->Fire(E::OnReadFloat, {qid, addr, par, AValue, res});
      break;
    case ctReadStr:
      t.Int->Fire(E::OnReadStr, {qid, addr, par, AValue, res});
      break;
    case ctReadMem:
      t.Int->Fire(E::OnReadMem, {qid, addr, par, AValue, res});
      break;
    case ctWriteInt:
      t.Int->Fire(E::OnWriteInt, {qid, addr, par, AValue, res});
      break;
    case ctWriteFloat:
      t.Int->Fire(E::OnWriteFloat, {qid, addr, par, AValue, res});
      break;
    case ctWriteStr:
      t.Int->Fire(E::OnWriteStr, {qid, addr, par, AValue, res});
      break;
    case ctWriteMem:
      t.Int->Fire(E::OnWriteMem, {qid, addr, par, AValue, res});
      break;
    case ctRun:
      t.Int->Fire(E::OnRun, {qid, addr, par, res});
      break;
    case ctExchange:
    case ctInit:
      t.Int->Fire(E::OnExchange, {qid, AValue, res});
      break;
  }
}

}  // namespace kavrin
