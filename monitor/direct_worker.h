// The direct path of LevelMonitor: a worker thread that owns the serial port and talks to the gauge's
// radar unit in the unit's own frames (68 L L 68 64 01 code data CS 16), the queue of command numbers
// the main window fills, and the state both threads share. No Qt here: results leave the worker through
// a poster that the window turns into calls on its own thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial/serial_port.h"

namespace kavrin::monitor {

// Window messages of the direct path (user message base + n) and their long parameters.
enum TDirectMessage : int32_t {
  MessegesConnect = 1025,
  MessegesReadParam = 1026,
  MessegesDirect = 1027,
  MessegesTarget = 1028,
  MessegesStatusErr = 1029,
  MessegesStatusOk = 1030,
};

// Command numbers the window queues.
enum TDirectCommand : int32_t {
  cmdSurvey = 1,
  cmdParam = 2,
  cmdWriteThreshold = 3,
  cmdData = 4,
  cmdWriteFilterType = 5,
  cmdTargetMode = 6,
  cmdWriteMinSignal = 7,
  cmdWriteMinRange = 8,
  cmdWriteMaxSignal = 9,
  cmdWriteMaxRange = 10,
  cmdSmoothingFilter = 11,
  cmdSingleFilterCheck = 12,
  cmdSaveToEEProm = 13,
};

inline constexpr int kDumpBins = 1024;

// First-in first-out queue of command numbers: the window enqueues, the worker dequeues.
class QueueCOM {
 public:
  void Enqueue(int32_t item);
  int32_t Dequeue();  // 0 when empty
  bool isEmpty() const;

 private:
  mutable std::mutex FLock;
  std::deque<int32_t> FItems;
};

struct TTargetPoint {
  double Distance = 0;   // m
  double Amplitude = 0;  // dB
};

// State of the direct path shared by the window and the worker (one per program). The flags are
// written whole by either thread. The result arrays are written by the worker only between two of its
// messages, and read by the window only while it handles one (the worker waits meanwhile).
struct TDirectState {
  std::atomic<bool> ComReady{false};
  std::atomic<bool> ComAbort{false};
  std::atomic<int32_t> ParamStep{0};
  std::atomic<bool> EchoSuppress{false};
  std::atomic<bool> TargetModeEcho{false};
  double ParamValue = 0;
  std::array<double, kDumpBins> SignalData{};
  std::array<double, kDumpBins> ThresholdData{};
  int32_t DetectCount = 0;
  std::vector<TTargetPoint> TargetList;
  int32_t TargetCount = 0;

  // The command queue, made anew each time a direct connection starts.
  std::shared_ptr<QueueCOM> ComQueue() const;
  std::shared_ptr<QueueCOM> NewComQueue();

 private:
  mutable std::mutex FQueueLock;
  std::shared_ptr<QueueCOM> FComQueue = std::make_shared<QueueCOM>();
};

// The baud rate of a speed text of the connection dialog; a text it does not know gives 9600.
uint32_t BaudRateOfText(const std::string& text);

// Request frames.
std::vector<uint8_t> DirectFrame(uint8_t code, const std::vector<uint8_t>& data);
// The 13-byte parameter write of a command (3, 5, 7..12) with the worker's current settings.
class Work_comport;
std::vector<uint8_t> ParamWriteFrame(const Work_comport& w, int32_t command);
// The read frame of parameter step 1..9; empty for any other step.
std::vector<uint8_t> ParamReadFrame(int32_t step);

class Work_comport {
 public:
  // Hands one message to the window's thread; the window calls done() once it has handled it.
  using Poster = std::function<void(int32_t msg, int32_t lParam, std::function<void()> done)>;
  // A failure of the port that ended the worker's loop.
  using FailureFn = std::function<void(const std::string& text)>;

  // Opens the port at the given speed (other settings stay at the port's defaults); SerialError when
  // it cannot be opened, and then no worker exists. Not suspended: the loop runs at once.
  Work_comport(bool CreateSuspended, const std::string& Port, uint32_t Speed, TDirectState& shared,
               Poster poster, FailureFn onFailure = {});
  // Stops the loop (ending any wait), waits for the thread, closes the port.
  ~Work_comport();
  Work_comport(const Work_comport&) = delete;
  Work_comport& operator=(const Work_comport&) = delete;

  void Start();  // runs a worker made suspended
  void CloseComPort();
  bool Running() const { return !FLoopEnded.load(); }

  // Settings of the commands; set by the window before it queues the command that sends them.
  int32_t LimThres() const { return FLimThres; }
  void SetLimThres(int32_t v) { FLimThres = v; }
  int32_t TabIndex() const { return FTabIndex; }
  void SetTabIndex(int32_t v) { FTabIndex = v; }
  int32_t FilterType() const { return FFiltrType; }
  void SetFilterType(int32_t v) { FFiltrType = v; }
  int32_t TargMode() const { return FTargetMode; }
  void SetTargMode(int32_t v) { FTargetMode = v; }
  double MinSignal() const { return FMinSignal; }
  void SetMinSignal(double v) { FMinSignal = v; }
  double MinRange() const { return FMinRange; }
  void SetMinRange(double v) { FMinRange = v; }
  double MaxSignal() const { return FMaxSignal; }
  void SetMaxSignal(double v) { FMaxSignal = v; }
  double MaxRange() const { return FMaxRange; }
  void SetMaxRange(double v) { FMaxRange = v; }
  int32_t SmoothFil() const { return FSmoothFil; }
  void SetSmoothFil(int32_t v) { FSmoothFil = v; }
  bool SingleFilter() const { return FSingleFilter; }
  void SetSingleFilter(bool v) { FSingleFilter = v; }

  // Commands and answer readers; only the worker's own loop calls them.
  void RunCommand(int32_t command);
  void COMSurvey();
  void Param();
  void WriteThreshold();
  void Data();
  void WriteFilterType();
  void TargetMode();
  void WriteMinSignal();
  void WriteMinRange();
  void WriteMaxSignal();
  void WriteMaxRange();
  void SmoothingFilter();
  void SingleFilterCheck();
  void SaveToEEProm();
  void FirstRead();
  void ReadParam();
  void ReadOther();
  void ReadData();

  // Longest silence inside an answer before it is taken as cut off.
  static constexpr int kAnswerGapMs = 500;

 private:
  void Loop();
  void WriteFrame(const std::vector<uint8_t>& frame);
  void WriteParam(int32_t command);
  // Waits ms, ended early by a stop or ComAbort.
  void Pause(int ms);
  // The first byte of an answer, read once without waiting: false when the unit did not answer.
  bool FirstByte(uint8_t& b);
  // The next byte of an answer: false when none comes within kAnswerGapMs, on ComAbort or on a stop.
  bool NextByte(uint8_t& b);
  bool Stopping() const;
  // Sends a message and waits until the window has handled it (or the worker is being stopped).
  void Send(int32_t msg, int32_t lParam);
  void Failed();  // an answer that went wrong: the window hears of it and the next command may run

  TDirectState& FShared;
  Poster FPoster;
  FailureFn FOnFailure;
  kavrin::SerialPort ComPort1;

  std::atomic<int32_t> FLimThres{0};
  std::atomic<int32_t> FTabIndex{0};
  std::atomic<int32_t> FFiltrType{0};
  std::atomic<int32_t> FTargetMode{0};
  std::atomic<double> FMinSignal{0};
  std::atomic<double> FMinRange{0};
  std::atomic<double> FMaxSignal{0};
  std::atomic<double> FMaxRange{0};
  std::atomic<int32_t> FSmoothFil{0};
  std::atomic<bool> FSingleFilter{false};

  std::mutex FWaitLock;
  std::condition_variable FWake;
  bool FStop = false;  // guarded by FWaitLock
  std::atomic<bool> FStopFlag{false};
  std::atomic<bool> FLoopEnded{false};
  std::thread FThread;
};

}  // namespace kavrin::monitor
