// The simulator's byte side: cuts the received stream into Modbus RTU or ASCII frames (or direct
// protocol frames while the radar unit is switched to direct mode), hands them to the gauge and queues
// the answers. No I/O and no threads here: the program (or a test) feeds bytes with the monotonic time
// they arrived at, calls Poll when NextDeadline has passed, and sends what lands in the outbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tools/kavrin-gauge-sim/model/direct_link.h"
#include "tools/kavrin-gauge-sim/model/gauge_model.h"
#include "tools/kavrin-gauge-sim/model/modbus_slave.h"

namespace kavrin::gaugesim {

enum class FrameMode { Rtu, Ascii };

struct SimOptions {
  FrameMode Mode = FrameMode::Rtu;
  double Gap = 0.005;       // RTU: silence that ends a frame, seconds
  double DirectIdle = 0;    // seconds without a direct frame before the gauge returns to Modbus; 0 never
  int DirectBaud = 115200;  // line speed of the direct protocol (serial devices only)
};

// Silence that ends an RTU frame at a baud rate: 3.5 character times of 11 bits, 1.75 ms above 19200.
double RtuGapSeconds(int baud);

struct Outgoing {
  std::vector<uint8_t> Bytes;
  double Due = 0;     // monotonic seconds; the response delay of the gauge
  int BaudAfter = 0;  // when not 0, the line speed to switch to once these bytes are sent
  // With BaudAfter: true when the line then carries the direct protocol, which the monitor's worker
  // runs at its port's defaults (8 data bits, no parity, 1 stop bit); false: the Modbus line format.
  bool DirectLine = false;
};

class GaugeSimulator {
 public:
  using LogFn = std::function<void(const std::string&)>;
  static constexpr double kNever = std::numeric_limits<double>::infinity();

  GaugeSimulator(GaugeModel& model, const SimOptions& options);

  void Receive(double mono, const uint8_t* data, std::size_t n);
  void Poll(double mono);
  double NextDeadline() const;
  std::deque<Outgoing>& Outbox() { return FOutbox; }
  bool DirectMode() const { return FDirect; }
  // Puts the gauge into the direct protocol at once, as a write of 1 to register 109 does after its
  // answer (setup mode, logged). The caller switches a serial device's line itself.
  void StartDirect(double mono) {
    if (!FDirect) EnterDirect(mono);
  }
  // Lines for the log: frames received and sent, frames ignored and why, mode changes.
  void SetLog(LogFn log) { FLog = std::move(log); }
  GaugeModel& Model() { return FModel; }

 private:
  void EndRtuFrame(double mono);
  void TryCompleteRtu(double mono);
  void ReceiveAscii(double mono, const uint8_t* data, std::size_t n);
  void EndAsciiFrame(double mono);
  void Process(double mono, const uint8_t* frame, std::size_t n);  // address + PDU, checksum removed
  void EnterDirect(double mono);
  void LeaveDirect(double mono);
  void Log(const std::string& line) const {
    if (FLog) FLog(line);
  }
  void LogFrame(const char* what, const uint8_t* p, std::size_t n) const;

  GaugeModel& FModel;
  ModbusSlave FSlave;
  DirectLink FDirectLink;
  SimOptions FOptions;
  LogFn FLog;
  std::vector<uint8_t> FBuf;  // RTU bytes or ASCII characters of the frame being received
  bool FInAsciiFrame = false;
  double FLastByte = 0;
  bool FDirect = false;
  double FLastDirect = 0;
  std::deque<Outgoing> FOutbox;
};

}  // namespace kavrin::gaugesim
