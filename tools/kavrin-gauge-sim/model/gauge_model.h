// The simulated radar level gauge: its Modbus register banks, the measurements that drift slowly with
// time, the archives and the mode log, and the radar unit's own parameters of the direct protocol.
// Single-threaded: the simulator's loop owns it. Every call that depends on time takes the monotonic
// time in seconds, so tests drive the gauge with a clock of their own.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kavrin::gaugesim {

// Register addresses of the gauge (holding and input banks are separate address spaces).
namespace reg {
// Holding registers. Byte-sized settings occupy one register each, value in the low byte.
inline constexpr uint16_t kAddress = 0;        // Modbus address 1..247
inline constexpr uint16_t kResponseDelay = 1;  // ms before an answer
inline constexpr uint16_t kSpeedIndex = 2;     // 0 = 1200 .. 7 = 115200, 8 = 600
inline constexpr uint16_t kCurOutLink = 55;
inline constexpr uint16_t kCurOutRange = 57;
inline constexpr uint16_t kCurOutFilter = 59;
inline constexpr uint16_t kCurOutCalibStart = 61;
inline constexpr uint16_t kCurOutCalibCurrent = 63;
inline constexpr uint16_t kMode = 90;      // 0 work, 1 service, 2 setup (read-only)
inline constexpr uint16_t kOut1Type = 93;  // type, active level, link
inline constexpr uint16_t kOut2Type = 96;
inline constexpr uint16_t kContrast = 99;        // contrast, contrast range
inline constexpr uint16_t kMedianFilter = 101;   // median filter, arithmetic mean
inline constexpr uint16_t kClearArchives = 103;  // write 1
inline constexpr uint16_t kArchivePeriod = 104;  // 5..14
inline constexpr uint16_t kHartShortAddr = 105;
inline constexpr uint16_t kHartCurrentSignal = 106;
inline constexpr uint16_t kDirectSwitch = 109;  // write 1: radar unit's direct protocol
inline constexpr uint16_t kInterbyteDelay = 0x4000;
inline constexpr uint16_t kOut1MaxFreqWord = 0x400B;
inline constexpr uint16_t kOut2MaxFreqWord = 0x400C;
inline constexpr uint16_t kOut1PulsePeriod = 0x400D;
inline constexpr uint16_t kOut2PulsePeriod = 0x400E;
inline constexpr uint16_t kClock = 0x8000;         // u32 seconds since 1970-01-01 00:00
inline constexpr uint16_t kSerialNumber = 0x800A;  // u32
inline constexpr uint16_t kCurOutUpper = 0xC026;   // singles from here on
inline constexpr uint16_t kCurOutLower = 0xC02A;
inline constexpr uint16_t kCalib0mA = 0xC02E;
inline constexpr uint16_t kCalib4mA = 0xC032;
inline constexpr uint16_t kCalib5mA = 0xC036;
inline constexpr uint16_t kCalib20mA = 0xC03A;
inline constexpr uint16_t kLowerSetpoint = 0xC0D4;
inline constexpr uint16_t kUpperSetpoint = 0xC0D6;
inline constexpr uint16_t kOut1Coefficient = 0xC0D8;
inline constexpr uint16_t kOut2Coefficient = 0xC0DA;
inline constexpr uint16_t kOut1MaxFreq = 0xC0DC;  // read-only mirror of 0x400B
inline constexpr uint16_t kOut2MaxFreq = 0xC0DE;  // read-only mirror of 0x400C
inline constexpr uint16_t kLevelBasis = 0xC0E0;
inline constexpr uint16_t kLevelPoints = 0xC0E2;   // H1..H32
inline constexpr uint16_t kVolumePoints = 0xC122;  // V1..V32
inline constexpr uint16_t kHart = 0xC16A;          // settle time, fixed current, Hlow, Hup
inline constexpr int kCharPoints = 32;

// Input registers.
inline constexpr uint16_t kInCurOutStatus = 21;
inline constexpr uint16_t kInTemperatureStatus = 39;  // 0 normal, 1 low, 2 high
inline constexpr uint16_t kInAlarms = 40;             // alarm bits
inline constexpr uint16_t kInOut1Status = 42;
inline constexpr uint16_t kInOut2Status = 43;
inline constexpr uint16_t kInCurrent = 0x4007;  // current output, A x 10 000 000 (clamped)
inline constexpr uint16_t kInPower = 0x400C;    // signal power, dB x 1 000 000 (clamped)
inline constexpr uint16_t kInOut1Freq = 0xC034;
inline constexpr uint16_t kInOut2Freq = 0xC036;
inline constexpr uint16_t kInTemperature = 0xC038;
inline constexpr uint16_t kInDistance = 0xC03A;
inline constexpr uint16_t kInLevel = 0xC03C;
inline constexpr uint16_t kInVolume = 0xC03E;
}  // namespace reg

// Alarm bits of input register 40.
inline constexpr uint8_t kAlarmNoLink = 0x01;
inline constexpr uint8_t kAlarmNoTarget = 0x04;
inline constexpr uint8_t kAlarmBelowLower = 0x08;
inline constexpr uint8_t kAlarmAboveUpper = 0x10;
inline constexpr uint8_t kAlarmAboveMaxD = 0x20;

// Radar unit parameters of the direct protocol: key = group << 8 | number; raw 16-bit values.
namespace param {
inline constexpr uint16_t kThreshold = 0x000B;     // dB x 10, negative as 0xFFFF - |v|
inline constexpr uint16_t kTargetMode = 0x0010;    // 1 multi-target, 0 single-target
inline constexpr uint16_t kMinRange = 0x0108;      // m x 10
inline constexpr uint16_t kMaxRange = 0x0109;      // m x 10
inline constexpr uint16_t kMinSignal = 0x010A;     // dB x 10
inline constexpr uint16_t kMaxSignal = 0x010B;     // dB x 10
inline constexpr uint16_t kCriterion = 0x0115;     // 0..4
inline constexpr uint16_t kSingleFilter = 0x0116;  // 2 on, 0 off
inline constexpr uint16_t kSmoothing = 0x0118;     // 100 - the window's setting
}  // namespace param

// Modbus exception codes the gauge answers with.
enum class MbException : uint8_t { None = 0, IllegalFunction = 1, IllegalAddress = 2, IllegalValue = 3 };

struct Measurements {
  double Level = 0, Distance = 0, Volume = 0, Temperature = 0;
  uint8_t Alarms = 0;
  uint8_t TemperatureStatus = 0;
};

struct ArchiveRecord {
  uint32_t Time = 0, OperatingTime = 0, FailureTime = 0, Flags = 0;
  float MinLevel = 0, MaxLevel = 0, AvgLevel = 0;
};

struct ModeRecord {
  uint32_t Time = 0;
  uint16_t Mode = 0;
};

struct RadarTarget {
  double Distance = 0;   // m
  double Amplitude = 0;  // dB
  int Bin = 0;
};

struct ModelConfig {
  uint32_t Seed = 1;
  uint8_t Address = 1;
  int SpeedIndex = 3;       // 9600
  int64_t ClockStart = -1;  // device seconds at construction; -1: the host's local wall clock
  std::string DeviceName = "ZODA RLG-2 sim " KAVRIN_VERSION;
  uint32_t SerialNumber = 210001;
};

// Speed index of register 2 to baud and back (-1 / 0 when unknown).
int BaudOfSpeedIndex(int index);
int SpeedIndexOfBaud(int baud);

class GaugeModel {
 public:
  static constexpr int kBins = 1024;
  static constexpr double kBinWidth = 0.04;  // m per distance bin of the signal dump

  explicit GaugeModel(const ModelConfig& config = {}, double mono = 0);

  // Device clock, seconds since 1970-01-01 00:00 (the gauge's own wall time, no zone).
  double DeviceTime(double mono) const { return mono + FClockOffset; }
  void SetDeviceTime(double mono, double deviceSeconds) { FClockOffset = deviceSeconds - mono; }

  Measurements Measure(double mono) const;
  Measurements MeasureAt(double deviceSeconds) const;
  double LevelBasis() const;
  double VolumeOf(double level) const;

  // Register banks. Reads fill out with count registers; a failure is the exception to answer.
  MbException ReadHolding(double mono, uint16_t addr, uint16_t count, std::vector<uint16_t>& out);
  MbException ReadInput(double mono, uint16_t addr, uint16_t count, std::vector<uint16_t>& out);
  // All-or-nothing write of values starting at addr.
  MbException WriteHolding(double mono, uint16_t addr, const uint16_t* values, uint16_t count);

  MbException ReadCoils(uint16_t addr, uint16_t count, std::vector<bool>& out) const;
  MbException ReadDiscreteInputs(double mono, uint16_t addr, uint16_t count, std::vector<bool>& out) const;
  MbException WriteCoils(uint16_t addr, const std::vector<bool>& values);

  // Archives 0 hourly, 1 daily, 2 periodic (register 104), 3 mode log.
  // A time with no record gives an all-zero record. IllegalValue for a date that does not exist.
  MbException ArchiveByTime(double mono, int archive, int count, int year2, int month, int day, int hour,
                            int minute, int second, std::vector<uint8_t>& data) const;
  MbException ArchiveByIndex(double mono, int archive, int count, int index,
                             std::vector<uint8_t>& data) const;
  std::vector<ArchiveRecord> ArchiveRecords(double mono, int archive) const;  // oldest first
  const std::vector<ModeRecord>& ModeLog() const { return FModeLog; }
  void ClearArchives(double mono);
  int ArchivePeriodSeconds(int archive) const;

  // Device mode (register 90); each change is logged.
  uint16_t Mode() const { return FHolding[reg::kMode]; }
  void SetMode(double mono, uint16_t mode);

  const std::string& DeviceName() const { return FConfig.DeviceName; }
  uint8_t Address() const { return static_cast<uint8_t>(FHolding[reg::kAddress]); }
  int SpeedIndex() const { return FHolding[reg::kSpeedIndex]; }
  uint16_t ResponseDelayMs() const { return FHolding[reg::kResponseDelay]; }
  // 21-byte answer body of functions 70/71 after address and function: 3 bytes, then 4 x int32.
  void DeviceInfo(double mono, std::vector<uint8_t>& out) const;
  double StartMono() const { return FStartMono; }

  // Direct protocol parameters: raw values kept as written.
  uint16_t Param(uint16_t key) const;
  void SetParam(uint16_t key, uint16_t raw) { FParams[key] = raw; }
  double ThresholdDb() const;  // the threshold parameter decoded (ones' complement when negative)
  // The signal dump: 1024 bins of signal and threshold in dB; advances the noise sequence.
  void SignalDump(double mono, std::array<double, kBins>& signal, std::array<double, kBins>& threshold);
  // Targets inside the working window, filtered by the target mode and the detection criterion.
  std::vector<RadarTarget> Targets(double mono) const;

  // True once after register 109 was written with 1 (the register reads 0 again).
  bool TakeDirectSwitch() {
    if (FHolding[reg::kDirectSwitch] != 1) return false;
    FHolding[reg::kDirectSwitch] = 0;
    return true;
  }

  // Registers for tests and the fuzz target.
  uint16_t Holding(uint16_t addr) const { return FHolding[addr]; }

 private:
  void RefreshHolding(double mono);
  void RefreshInput(double mono);
  float HoldingFloat(uint16_t addr) const;
  void SetHoldingFloat(uint16_t addr, float v);
  void SetInputFloat(uint16_t addr, float v);
  bool HoldingExists(uint16_t addr) const;
  bool HoldingWritable(uint16_t addr) const;
  bool InputExists(uint16_t addr) const;
  MbException CheckValue(uint16_t addr, uint16_t value) const;
  double Noise(uint64_t key) const;  // deterministic in [-1, 1) from the seed and key
  ArchiveRecord MakeRecord(int archive, int64_t start) const;
  bool RecordExists(double mono, int archive, int64_t start) const;
  void AppendRecord(int archive, const ArchiveRecord& r, std::vector<uint8_t>& data) const;

  ModelConfig FConfig;
  double FClockOffset = 0;
  double FStartMono = 0;
  double FArchiveStart = 0;  // device seconds: no record begins before this
  std::vector<uint16_t> FHolding;
  std::vector<uint16_t> FInput;
  std::array<bool, 32> FCoils{};
  std::vector<ModeRecord> FModeLog;
  std::map<uint16_t, uint16_t> FParams;
  uint64_t FDumpCounter = 0;
  double FPhase1 = 0, FPhase2 = 0, FPhase3 = 0;
};

}  // namespace kavrin::gaugesim
