/*
 * Runs the direct serial exchange with the radar unit on a thread of its own. The loop takes one
 * command number from the shared queue whenever ComReady is set, writes its request frame, pauses,
 * and reads the answer byte by byte. Every command clears ComReady first; ReadOther and Failed set
 * it again, while the survey, a parameter value, a dump or a target list leave it cleared for the
 * window. Results go into TDirectState and are announced with Send, which blocks until the window
 * has handled the message, so the window reads them while the worker stands still.
 */
#include "monitor/direct_worker.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace kavrin::monitor {
namespace {

using Clock = std::chrono::steady_clock;

// Every request begins 68 L L 68 with these control and address bytes and ends with kEnd; the
// answer readers stop at kEnd.
constexpr uint8_t kStart = 0x68, kEnd = 0x16, kControl = 0x64, kAddress = 0x01;
constexpr int kRequestPauseMs = 500;   // after each request, before its answer is read
constexpr int kDataPauseMs = 700;      // after a data request (a dump is 4104 bytes)
constexpr int kValuePauseMs = 70;      // before the two value bytes of a parameter answer
constexpr int kIdleMs = 10;            // one idle turn of the loop
constexpr int kMaxTargets = 4096;      // a target list longer than this is noise on the line
constexpr int kMaxShortAnswer = 1024;  // a parameter or write answer is a dozen bytes; more is noise

// 12-bit value split as the unit expects it: bits 8..11 in the high byte.
std::vector<uint8_t> WriteData(uint8_t group, uint8_t number, int32_t v) {
  // Only 12 bits travel. For example, v = 1234 (0x4D2) gives the bytes 0x04 and 0xD2.
  return {group, number, static_cast<uint8_t>((v >> 8) & 0x0F), static_cast<uint8_t>(v & 0xFF)};
}

}  // namespace

// The lock is shared by all three calls, so the window's thread can enqueue while the worker
// dequeues. A 0 from an empty queue is a number RunCommand ignores.
void QueueCOM::Enqueue(int32_t item) {
  std::lock_guard<std::mutex> g(FLock);
  FItems.push_back(item);
}

int32_t QueueCOM::Dequeue() {
  std::lock_guard<std::mutex> g(FLock);
  if (FItems.empty()) return 0;
  const int32_t v = FItems.front();
  FItems.pop_front();
  return v;
}

bool QueueCOM::isEmpty() const {
  std::lock_guard<std::mutex> g(FLock);
  return FItems.empty();
}

// The pointer is handed out under the lock, so a queue that NewComQueue replaces stays alive for a
// worker turn still using it.
std::shared_ptr<QueueCOM> TDirectState::ComQueue() const {
  std::lock_guard<std::mutex> g(FQueueLock);
  return FComQueue;
}

// The worker fetches the current queue on each turn, so commands left in the old queue are never
// run once this one is swapped in.
std::shared_ptr<QueueCOM> TDirectState::NewComQueue() {
  auto q = std::make_shared<QueueCOM>();
  std::lock_guard<std::mutex> g(FQueueLock);
  FComQueue = q;
  return q;
}

uint32_t BaudRateOfText(const std::string& text) {
  static const uint32_t kRates[] = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                    19200, 38400, 56000, 57600, 115200, 128000, 256000};
  // The text must match a rate exactly: "19200" gives 19200, but " 19200" with a blank falls
  // through to the default.
  for (uint32_t r : kRates)
    if (text == std::to_string(r)) return r;
  return 9600;
}

// For example, code 0xD0 with no data gives 68 03 03 68 64 01 D0 35 16: the sum 0x64 + 0x01 + 0xD0
// = 0x135 keeps its low byte.
std::vector<uint8_t> DirectFrame(uint8_t code, const std::vector<uint8_t>& data) {
  // The length counts control, address and code plus data, twice in the header; it fits its byte
  // only for up to 252 data bytes.
  const auto len = static_cast<uint8_t>(3 + data.size());
  std::vector<uint8_t> f;
  f.reserve(9 + data.size());
  for (uint8_t b : {kStart, len, len, kStart, kControl, kAddress, code}) f.push_back(b);
  for (uint8_t b : data) f.push_back(b);
  unsigned sum = 0;
  // The checksum starts at the control byte (index 4), after the four header bytes.
  for (std::size_t i = 4; i < f.size(); ++i) sum += f[i];
  f.push_back(static_cast<uint8_t>(sum & 0xFF));
  f.push_back(kEnd);
  return f;
}

// Steps 1 and 2 read with code 0xD2 and steps 3 to 9 with 0xD4, the codes ReadParam looks for in
// the answer. The register pairs are the ones ParamWriteFrame and TargetMode write.
std::vector<uint8_t> ParamReadFrame(int32_t step) {
  switch (step) {
    case 1:
      return DirectFrame(0xD2, {0x00, 0x0B});
    case 2:
      return DirectFrame(0xD2, {0x00, 0x10});
    case 3:
      return DirectFrame(0xD4, {0x01, 0x08});
    case 4:
      return DirectFrame(0xD4, {0x01, 0x09});
    case 5:
      return DirectFrame(0xD4, {0x01, 0x0A});
    case 6:
      return DirectFrame(0xD4, {0x01, 0x0B});
    case 7:
      return DirectFrame(0xD4, {0x01, 0x15});
    case 8:
      return DirectFrame(0xD4, {0x01, 0x16});
    case 9:
      return DirectFrame(0xD4, {0x01, 0x18});
    default:
      return {};
  }
}

std::vector<uint8_t> ParamWriteFrame(const Work_comport& w, int32_t command) {
  // The unit takes tenths: for example, 12.34 becomes trunc(123.4) = 123.
  auto scaled = [](double v) { return static_cast<int32_t>(std::trunc(v * 10)); };
  switch (command) {
    case cmdWriteThreshold: {
      // A negative threshold goes out as the 16-bit ones' complement of its magnitude.
      const int32_t t = w.LimThres();
      // For example, t = -5 gives a = 50 = 0x032, so hi 0x00 and lo 0x32 go out as 0xFF and 0xCD;
      // ReadData turns 0xFFCD back into -5.0.
      const int32_t a = std::abs(t) * 10;
      uint8_t hi = static_cast<uint8_t>((a >> 8) & 0x0F), lo = static_cast<uint8_t>(a & 0xFF);
      if (t < 0) hi = static_cast<uint8_t>(0xFF - hi), lo = static_cast<uint8_t>(0xFF - lo);
      return DirectFrame(0xD3, {0x00, 0x0B, hi, lo});
    }
    case cmdWriteFilterType:
      return DirectFrame(0xD5, {0x01, 0x15, 0x00, static_cast<uint8_t>(w.FilterType() & 0xFF)});
    case cmdWriteMinSignal:
      return DirectFrame(0xD5, WriteData(0x01, 0x0A, scaled(w.MinSignal())));
    case cmdWriteMinRange:
      return DirectFrame(0xD5, WriteData(0x01, 0x08, scaled(w.MinRange())));
    case cmdWriteMaxSignal:
      return DirectFrame(0xD5, WriteData(0x01, 0x0B, scaled(w.MaxSignal())));
    case cmdWriteMaxRange:
      return DirectFrame(0xD5, WriteData(0x01, 0x09, scaled(w.MaxRange())));
    case cmdSmoothingFilter:
      // The smoothing goes out as its complement to 100: SmoothFil 30 is sent as 70. ReadParam
      // step 9 reads that register back without undoing this.
      return DirectFrame(0xD5, {0x01, 0x18, 0x00, static_cast<uint8_t>((100 - w.SmoothFil()) & 0xFF)});
    case cmdSingleFilterCheck:
      return DirectFrame(0xD5, {0x01, 0x16, 0x00, static_cast<uint8_t>(w.SingleFilter() ? 2 : 0)});
    default:
      return {};
  }
}

Work_comport::Work_comport(bool CreateSuspended, const std::string& Port, uint32_t Speed,
                           TDirectState& shared, Poster poster, FailureFn onFailure)
    : FShared(shared), FPoster(std::move(poster)), FOnFailure(std::move(onFailure)) {
  ComPort1.SetPortName(Port);
  ComPort1.SetBaudRate(Speed);
  ComPort1.Open();  // SerialError leaves the constructor: no worker
  // The loop thread is started here unless the caller asked for a suspended worker and calls Start
  // later.
  if (!CreateSuspended) Start();
}

Work_comport::~Work_comport() {
  {
    // FStop is set under FWaitLock so that a wait in Pause or NextByte, whose predicate reads
    // FStop under that lock, cannot miss the wake-up.
    std::lock_guard<std::mutex> g(FWaitLock);
    FStop = true;
  }
  FStopFlag = true;
  FWake.notify_all();
  // The thread is joined before the port is closed, so no command is left writing or reading a
  // closed port.
  if (FThread.joinable()) FThread.join();
  ComPort1.Close();
}

void Work_comport::Start() {
  // A second call while the thread exists does nothing.
  if (!FThread.joinable()) FThread = std::thread([this] { Loop(); });
}

void Work_comport::CloseComPort() {
  ComPort1.Close();
}

bool Work_comport::Stopping() const {
  return FStopFlag.load();
}

void Work_comport::Loop() {
  try {
    while (!Stopping()) {
      // Nothing is dequeued while a command's answer is still outstanding; the window or a reader
      // sets ComReady when the next command may run.
      if (FShared.ComReady) {
        auto queue = FShared.ComQueue();
        // The queue is fetched anew on each turn, so a queue made by NewComQueue takes effect at
        // once.
        RunCommand(queue ? queue->Dequeue() : 0);
      }
      // The idle pause also follows each command, so even a full queue runs at most one command
      // per turn.
      Pause(kIdleMs);
    }
  } catch (const std::exception& e) {
    // The port failed or was closed under a command: this worker is done.
    if (FOnFailure && !Stopping()) FOnFailure(e.what());
  }
  // Set on a stop and after a failure alike, so Running turns false either way.
  FLoopEnded = true;
}

void Work_comport::RunCommand(int32_t command) {
  switch (command) {
    case cmdSurvey:
      COMSurvey();
      break;
    case cmdParam:
      Param();
      break;
    case cmdWriteThreshold:
      WriteThreshold();
      break;
    case cmdData:
      Data();
      break;
    case cmdWriteFilterType:
      WriteFilterType();
      break;
    case cmdTargetMode:
      TargetMode();
      break;
    case cmdWriteMinSignal:
      WriteMinSignal();
      break;
    case cmdWriteMinRange:
      WriteMinRange();
      break;
    case cmdWriteMaxSignal:
      WriteMaxSignal();
      break;
    case cmdWriteMaxRange:
      WriteMaxRange();
      break;
    case cmdSmoothingFilter:
      SmoothingFilter();
      break;
    case cmdSingleFilterCheck:
      SingleFilterCheck();
      break;
    case cmdSaveToEEProm:
      SaveToEEProm();
      break;
    default:
      break;  // 0 (empty queue) and unknown numbers do nothing
  }
}

void Work_comport::Pause(int ms) {
  // The wait is cut into slices of at most kIdleMs because ComAbort is not signalled through
  // FWake: a ComAbort set during Pause(500) is seen within about 10 ms.
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock<std::mutex> g(FWaitLock);
  while (!FStop && !FShared.ComAbort) {
    if (FWake.wait_until(g, std::min(end, Clock::now() + std::chrono::milliseconds(kIdleMs)),
                         [&] { return FStop; }))
      return;
    if (Clock::now() >= end) return;
  }
}

void Work_comport::WriteFrame(const std::vector<uint8_t>& frame) {
  // An empty frame (an unknown parameter step or command) sends nothing, and the answer reader
  // then finds no first byte and reports a failure.
  if (frame.empty()) return;
  // Bytes still waiting belong to an earlier answer (late, or not read to its end): they must not be
  // taken for the answer to this request.
  ComPort1.ClearInput();
  ComPort1.Write(frame.data(), static_cast<int>(frame.size()));
}

bool Work_comport::FirstByte(uint8_t& b) {
  // b starts at 0 and only its value is tested, so a zero byte and no byte both count as no
  // answer.
  b = 0;
  ComPort1.ReadByte(b);
  return b != 0;
}

bool Work_comport::NextByte(uint8_t& b) {
  // The kAnswerGapMs limit runs from each call, so it bounds the silence between two bytes, not
  // the length of the whole answer.
  const auto end = Clock::now() + std::chrono::milliseconds(kAnswerGapMs);
  while (true) {
    if (ComPort1.ReadByte(b)) return true;
    if (Stopping() || FShared.ComAbort || Clock::now() >= end) return false;
    std::unique_lock<std::mutex> g(FWaitLock);
    // Sleeping on FWake instead of a plain sleep lets the destructor end the wait at once.
    if (FWake.wait_for(g, std::chrono::milliseconds(1), [&] { return FStop; })) return false;
  }
}

void Work_comport::Send(int32_t msg, int32_t lParam) {
  if (!FPoster || Stopping()) return;
  struct Handshake {
    std::mutex Lock;
    std::condition_variable Done;
    bool Handled = false;
  };
  // The handshake is shared with the posted callback, so it stays valid if a stop ends this wait
  // before the window calls done().
  auto hs = std::make_shared<Handshake>();
  FPoster(msg, lParam, [hs] {
    std::lock_guard<std::mutex> g(hs->Lock);
    hs->Handled = true;
    hs->Done.notify_all();
  });
  // Wait for the window; a stop (the window destroying this worker) ends the wait.
  std::unique_lock<std::mutex> g(hs->Lock);
  while (!hs->Handled && !Stopping()) hs->Done.wait_for(g, std::chrono::milliseconds(kIdleMs));
}

void Work_comport::Failed() {
  Send(MessegesStatusErr, 49);
  // ComReady is set again so the next queued command runs instead of the link stalling.
  FShared.ComReady = true;
}

void Work_comport::COMSurvey() {
  // ComReady stays cleared after the survey; the window's handler of MessegesConnect sets it
  // again.
  FShared.ComReady = false;
  WriteFrame(DirectFrame(0xD0, {}));
  Pause(kRequestPauseMs);
  FirstRead();
}

void Work_comport::Param() {
  FShared.ComReady = false;
  // The step to read comes from ParamStep, which FirstRead sets to 1 and ReadParam advances.
  WriteFrame(ParamReadFrame(FShared.ParamStep));
  Pause(kRequestPauseMs);
  ReadParam();
}

void Work_comport::WriteParam(int32_t command) {
  FShared.ComReady = false;
  WriteFrame(ParamWriteFrame(*this, command));
  Pause(kRequestPauseMs);
  ReadOther();
}

void Work_comport::WriteThreshold() {
  WriteParam(cmdWriteThreshold);
  FShared.EchoSuppress = false;
}
void Work_comport::WriteFilterType() {
  WriteParam(cmdWriteFilterType);
}
void Work_comport::WriteMinSignal() {
  WriteParam(cmdWriteMinSignal);
}
void Work_comport::WriteMinRange() {
  WriteParam(cmdWriteMinRange);
}
void Work_comport::WriteMaxSignal() {
  WriteParam(cmdWriteMaxSignal);
}
void Work_comport::WriteMaxRange() {
  WriteParam(cmdWriteMaxRange);
}
void Work_comport::SmoothingFilter() {
  WriteParam(cmdSmoothingFilter);
  FShared.EchoSuppress = true;
}
void Work_comport::SingleFilterCheck() {
  WriteParam(cmdSingleFilterCheck);
}

void Work_comport::TargetMode() {
  FShared.ComReady = false;
  // Successive cmdTargetMode commands walk a sequence: step 0 sends D1 00 01 and moves to step 1,
  // step 1 writes the flipped mode (TargMode 0 goes out as 1) and moves to 2, step 2 sends D1 00
  // 00 and stays at 2.
  switch (FShared.ParamStep) {
    case 0:
      WriteFrame(DirectFrame(0xD1, {0x00, 0x01}));
      FShared.ParamStep = 1;
      break;
    case 1:
      WriteFrame(DirectFrame(0xD3, {0x00, 0x10, 0x00, static_cast<uint8_t>((TargMode() ^ 1) & 0xFF)}));
      FShared.ParamStep = 2;
      break;
    case 2:
      WriteFrame(DirectFrame(0xD1, {0x00, 0x00}));
      break;
    default:
      break;
  }
  // Every step, and any other ParamStep, still pauses and reads a short answer, which sets
  // ComReady again.
  Pause(kRequestPauseMs);
  ReadOther();
}

void Work_comport::SaveToEEProm() {
  FShared.ComReady = false;
  WriteFrame(DirectFrame(0xDF, {0x04}));
  Pause(kRequestPauseMs);
  ReadOther();
}

void Work_comport::Data() {
  FShared.ComReady = false;
  // TabIndex chooses the request: 0 asks for the signal dump, any other tab for the target list.
  WriteFrame(FTabIndex == 0 ? DirectFrame(0xDD, {}) : DirectFrame(0xDA, {0x01, 0x20}));
  Pause(kDataPauseMs);
  ReadData();
}

void Work_comport::FirstRead() {
  // The unit may answer late or not at all: keep reading until its end byte or until the window's
  // connect time-out sets ComAbort.
  uint8_t b = 0;
  while (!Stopping() && !FShared.ComAbort) {
    if (NextByte(b) && b == kEnd) break;
  }
  // Set even after an abort, so a later parameter read starts again at step 1.
  FShared.ParamStep = 1;
  if (!FShared.ComAbort && !Stopping()) Send(MessegesConnect, 48);
}

void Work_comport::ReadOther() {
  uint8_t b;
  if (!FirstByte(b)) {
    Failed();
    return;
  }
  // The OK status is posted as soon as a first byte arrives; a cut-off answer then follows it with
  // the error status from Failed.
  Send(MessegesStatusOk, 49);
  // n counts the bytes read so far; an answer longer than kMaxShortAnswer without kEnd is treated
  // as cut off.
  for (int n = 1; b != kEnd; ++n) {
    if (n > kMaxShortAnswer || !NextByte(b)) {
      Failed();  // cut off before its end
      return;
    }
  }
  FShared.ComReady = true;
}

void Work_comport::ReadParam() {
  uint8_t b;
  if (!FirstByte(b)) {
    Failed();
    return;
  }
  Send(MessegesStatusOk, 49);
  bool gotValue = false;
  for (int n = 1; b != kEnd; ++n) {
    if (n > kMaxShortAnswer) {
      b = 0;
      break;
    }
    const int32_t step = FShared.ParamStep;
    // Only the answer code that belongs to the current step marks the value bytes; other bytes of
    // the answer are read past.
    if ((b == 0xD2 && (step == 1 || step == 2)) || (b == 0xD4 && step >= 3 && step <= 9)) {
      Pause(kValuePauseMs);
      uint8_t hi, lo;
      if (!NextByte(hi) || !NextByte(lo)) break;
      // The value is big-endian: hi 0x01 and lo 0x2C give 300, shown as 30.0 for the tenths steps
      // 1 and 3 to 6 and as 300 for steps 2, 7, 8 and 9.
      const double r = hi << 8 | lo;
      const bool tenths = step == 1 || (step >= 3 && step <= 6);
      FShared.ParamValue = tenths ? r / 10 : r;
      if (step == 2)
        FShared.TargetModeEcho = true;
      else if (step != 7 && step != 8)
        FShared.EchoSuppress = true;
      // The step moves on before the message is posted, so the window's handler sees the step
      // after the one just read.
      FShared.ParamStep = step + 1;
      gotValue = true;
      Send(MessegesReadParam, 48 + step);
    }
    if (!NextByte(b)) {
      b = 0;
      break;
    }
  }
  // The window's handler lets the next command run after a value. An answer without one, or cut
  // off, must not leave the link stalled: it is reported like a missing answer.
  if (!gotValue || b != kEnd) Failed();
}

void Work_comport::ReadData() {
  // The results are cleared first, so a failed read leaves zeros rather than the previous dump or
  // counts.
  FShared.DetectCount = 0;
  FShared.SignalData.fill(0);
  FShared.ThresholdData.fill(0);
  uint8_t b;
  if (!FirstByte(b)) {
    Failed();
    return;
  }
  Send(MessegesStatusOk, 49);
  uint8_t head[4];
  for (auto& h : head)
    if (!NextByte(h)) return Failed();
  // The third header byte carries the answer's code, which chooses how the rest is read.
  const uint8_t code = head[2];
  if (code == 0xDD) {
    const bool negative = LimThres() < 0;
    for (int i = 0; i < kDumpBins; ++i) {
      uint8_t q[4];
      for (auto& x : q)
        if (!NextByte(x)) return Failed();
      // A signal high byte above 5 is read as 0. For example, q0 0x01 and q1 0xF4 give 500 / 10 =
      // 50.0.
      const int b0 = q[0] > 5 ? 0 : q[0];
      const double s = (b0 * 256 + q[1]) / 10.0;
      double t;
      // With a negative threshold set, a high byte of 0xFF marks a negative value: q3 0xCD gives
      // (65280 + 205 - 65535) / 10 = -5.0.
      if (negative && q[2] == 0xFF) {
        t = (q[2] * 256 + q[3] - 65535) / 10.0;  // a negative threshold: never counted
      } else {
        const int b2 = !negative && q[2] > 5 ? 0 : q[2];
        t = (b2 * 256 + q[3]) / 10.0;
        // A bin counts as a detection when its threshold lies below its signal.
        if (t < s) ++FShared.DetectCount;
      }
      FShared.SignalData[i] = s;
      FShared.ThresholdData[i] = t;
    }
    // The three bytes after the last bin are read away and not checked.
    for (int i = 0; i < 3; ++i)
      if (!NextByte(b)) return Failed();
    Send(MessegesDirect, FShared.DetectCount);
  } else if (code == 0xDA) {
    FShared.TargetList.clear();
    uint8_t count, p0, p1;
    if (!NextByte(count) || !NextByte(p0) || !NextByte(p1)) return Failed();
    // TargetCount is the count the unit reports, which need not equal the number of records read
    // into TargetList.
    FShared.TargetCount = count;
    // Each record is announced by an amplitude pair; a pair whose second byte is kEnd closes the
    // list.
    while (p1 != kEnd) {
      if (FShared.TargetList.size() >= kMaxTargets) return Failed();
      TTargetPoint t;
      t.Amplitude = (p0 * 256 + p1) / 100.0;
      uint8_t rec[12];
      for (auto& x : rec)
        if (!NextByte(x)) return Failed();
      // Bytes 4 to 7 of the record form a signed big-endian distance in millionths: 00 1E 84 80 is
      // 2000000, giving 2.0.
      const auto raw = static_cast<int32_t>(static_cast<uint32_t>(rec[4]) << 24 |
                                            static_cast<uint32_t>(rec[5]) << 16 | rec[6] << 8 | rec[7]);
      t.Distance = raw / 1000000.0;
      FShared.TargetList.push_back(t);
      if (!NextByte(p0) || !NextByte(p1)) return Failed();
    }
    Send(MessegesTarget, 49);
  } else {
    // An answer of no known kind: read it away and say so instead of stalling the link.
    b = head[3];
    // At most kMaxShortAnswer more bytes are read away, so a stream of noise cannot hold the
    // worker.
    for (int n = 0; b != kEnd && n < kMaxShortAnswer && NextByte(b); ++n) {
    }
    Failed();
  }
}

}  // namespace kavrin::monitor
