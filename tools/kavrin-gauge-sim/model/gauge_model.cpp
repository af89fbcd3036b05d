/*
 * Simulates the gauge's state: a holding bank and an input bank of 65536 registers each, 32 coils,
 * a map of direct-protocol parameters and a mode log, all filled with defaults by the constructor.
 * Measurements are never stored; they are computed from device time (monotonic time plus an
 * offset) with seeded noise, so the same seed and time always give the same values. Holding reads
 * refresh the clock registers and input reads refresh the input bank just before copying out.
 * Writes are checked in full before any register changes, and some of them have side effects.
 * Hourly, daily and periodic archive records are also derived on demand from their period start,
 * while the mode log is a real list that SetMode appends to.
 */
#include "tools/kavrin-gauge-sim/model/gauge_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <numbers>

namespace kavrin::gaugesim {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// Four u32 fields (time, operating time, failure time, flags) and three floats, all big-endian, as
// written by AppendRecord.
constexpr int kArchiveRecordSize = 28;
// A u32 time and a u16 mode; 255 / 6 allows at most 42 mode records per request.
constexpr int kModeRecordSize = 6;
// SetMode drops the oldest entry once the log grows past this.
constexpr size_t kModeLogLimit = 256;

// Periodic archive periods selected by register 104 (5 = 1 min .. 14 = 2 h), seconds.
constexpr int kPeriodicSeconds[] = {60, 120, 300, 360, 600, 900, 1200, 1800, 3600, 7200};

// Indexed by register 2: indices 0..7 rise from 1200 to 115200, and index 8 is 600.
constexpr int kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 600};

// Mixes a 64-bit value into a well-spread one; Noise runs it twice so each key gives a stable
// pseudo-random value.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts the year from March, so a leap day falls at the end of the counted year. Example:
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Expects m in 1..12, because kDays is indexed by m - 1; ArchiveByTime checks the month before
// calling this.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Big-endian, most significant byte first, as in every archive and info answer.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Sends the IEEE-754 bit pattern of f as a big-endian u32.
void PutFloat(std::vector<uint8_t>& out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  PutU32(out, bits);
}

// Rounds toward minus infinity for b > 0. Example: FloorDiv(-1, 86400) is -1, where plain division
// gives 0, so times before 1970 still align to the start of their own day or period.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Horizontal cylinder of radius r and length len filled to h: the default characteristic.
double CylinderVolume(double r, double len, double h) {
  // Clamping keeps acos and sqrt in their domains. Example with r = 10 and len = 30: h = 10 gives
  // 30 * 100 * pi / 2 = 4712.4, and h = 20 gives 9424.8.
  h = std::clamp(h, 0.0, 2 * r);
  return len * (r * r * std::acos((r - h) / r) - (r - h) * std::sqrt(std::max(0.0, 2 * r * h - h * h)));
}

bool InRange(uint16_t a, uint16_t first, uint16_t last) {
  return a >= first && a <= last;
}

}  // namespace

// Returns -1 for an index outside 0..8.
int BaudOfSpeedIndex(int index) {
  return index >= 0 && index < 9 ? kBauds[index] : -1;
}

// Returns -1 when the baud is not in kBauds.
int SpeedIndexOfBaud(int baud) {
  for (int i = 0; i < 9; ++i)
    if (kBauds[i] == baud) return i;
  return -1;
}

GaugeModel::GaugeModel(const ModelConfig& config, double mono)
    : FConfig(config), FHolding(65536, 0), FInput(65536, 0) {
  // A negative ClockStart means the clock starts from the host's local time; any other value is
  // taken as device seconds.
  int64_t start = config.ClockStart;
  if (start < 0) {
    const time_t now = time(nullptr);
    struct tm lt {};
    localtime_r(&now, &lt);
    start = static_cast<int64_t>(now) + lt.tm_gmtoff;  // the gauge keeps local wall time
  }
  FStartMono = mono;
  // Must come first, because FArchiveStart and every later clock read depend on the offset.
  SetDeviceTime(mono, static_cast<double>(start));
  // The archives begin at midnight of the start day minus 40 days, so hourly, daily and periodic
  // records already exist at start-up.
  FArchiveStart = static_cast<double>(FloorDiv(start, 86400) * 86400 - 40LL * 86400);
  // Noise lies in [-1, 1), so each phase lies in [0, 2 pi) and depends only on the seed.
  FPhase1 = (Noise(1) + 1) * std::numbers::pi;
  FPhase2 = (Noise(2) + 1) * std::numbers::pi;
  FPhase3 = (Noise(3) + 1) * std::numbers::pi;

  auto& h = FHolding;
  h[reg::kAddress] = config.Address;
  h[reg::kResponseDelay] = 2;
  // Clamped to 0..8 so the register always holds a valid index for BaudOfSpeedIndex.
  h[reg::kSpeedIndex] = static_cast<uint16_t>(std::clamp(config.SpeedIndex, 0, 8));
  h[reg::kCurOutLink] = 1;
  h[reg::kCurOutRange] = 2;
  h[reg::kCurOutFilter] = 5;
  h[reg::kMode] = 0;
  h[reg::kOut1Type] = 3;  // frequency, active high, linked to the level
  h[reg::kOut1Type + 1] = 1;
  h[reg::kOut1Type + 2] = 0;
  h[reg::kOut2Type] = 2;  // pulses, active high, linked to the distance
  h[reg::kOut2Type + 1] = 1;
  h[reg::kOut2Type + 2] = 1;
  h[reg::kContrast] = 50;
  h[reg::kContrast + 1] = 1;
  h[reg::kMedianFilter] = 5;
  h[reg::kMedianFilter + 1] = 3;
  h[reg::kArchivePeriod] = 10;  // 15 min
  h[reg::kInterbyteDelay] = 2;
  h[reg::kOut1MaxFreqWord] = 1000;
  h[reg::kOut2MaxFreqWord] = 1000;
  h[reg::kOut1PulsePeriod] = 100;
  h[reg::kOut2PulsePeriod] = 100;
  // The u32 serial number is stored high word first across two registers.
  h[reg::kSerialNumber] = static_cast<uint16_t>(config.SerialNumber >> 16);
  h[reg::kSerialNumber + 1] = static_cast<uint16_t>(config.SerialNumber);
  SetHoldingFloat(reg::kCurOutUpper, 20.0f);
  SetHoldingFloat(reg::kCurOutLower, 0.0f);
  SetHoldingFloat(reg::kCalib0mA, 0.0f);
  SetHoldingFloat(reg::kCalib4mA, 4.0f);
  SetHoldingFloat(reg::kCalib5mA, 5.0f);
  SetHoldingFloat(reg::kCalib20mA, 20.0f);
  SetHoldingFloat(reg::kLowerSetpoint, 4.0f);
  SetHoldingFloat(reg::kUpperSetpoint, 15.0f);
  SetHoldingFloat(reg::kOut1Coefficient, 10.0f);
  SetHoldingFloat(reg::kOut2Coefficient, 10.0f);
  SetHoldingFloat(reg::kOut1MaxFreq, 1000.0f);
  SetHoldingFloat(reg::kOut2MaxFreq, 1000.0f);
  SetHoldingFloat(reg::kLevelBasis, 20.0f);
  // The default characteristic has 32 points with levels 0..20 m in steps of 20/31 m, each paired
  // with the volume of a horizontal cylinder of radius 10 m and length 30 m at that level.
  for (int k = 0; k < reg::kCharPoints; ++k) {
    const double hk = 20.0 * k / (reg::kCharPoints - 1);
    SetHoldingFloat(static_cast<uint16_t>(reg::kLevelPoints + 2 * k), static_cast<float>(hk));
    SetHoldingFloat(static_cast<uint16_t>(reg::kVolumePoints + 2 * k),
                    static_cast<float>(CylinderVolume(10.0, 30.0, hk)));
  }
  SetHoldingFloat(reg::kHart, 2.0f);
  SetHoldingFloat(reg::kHart + 2, 12.0f);
  SetHoldingFloat(reg::kHart + 4, 0.0f);
  SetHoldingFloat(reg::kHart + 6, 20.0f);

  FParams[param::kThreshold] = 50;
  FParams[param::kTargetMode] = 1;
  FParams[param::kMinRange] = 5;
  FParams[param::kMaxRange] = 300;
  FParams[param::kMinSignal] = 100;
  FParams[param::kMaxSignal] = 1500;
  FParams[param::kCriterion] = 0;
  FParams[param::kSingleFilter] = 0;
  FParams[param::kSmoothing] = 70;

  // A mode log with some history: power-up in work mode, one service visit.
  const auto a = static_cast<uint32_t>(FArchiveStart);
  // The log times are relative to the archive start: power-up in mode 0 at that moment, mode 1 two
  // days plus one hour later, and back to mode 0 half an hour after that.
  FModeLog = {{a, 0}, {a + 2 * 86400 + 3600, 1}, {a + 2 * 86400 + 5400, 0}};
}

double GaugeModel::Noise(uint64_t key) const {
  // The seed fills the high 32 bits so that different seeds give different sequences for the same
  // key.
  const uint64_t r = SplitMix((static_cast<uint64_t>(FConfig.Seed) << 32) ^ SplitMix(key));
  // r >> 11 keeps 53 bits; dividing by 2^52 gives [0, 2), so the result lies in [-1, 1).
  return static_cast<double>(r >> 11) / static_cast<double>(1ULL << 52) - 1.0;
}

float GaugeModel::HoldingFloat(uint16_t addr) const {
  // The float is split across two registers, high word first; addr + 1 wraps to register 0 after
  // 0xFFFF.
  const uint32_t bits =
      static_cast<uint32_t>(FHolding[addr]) << 16 | FHolding[static_cast<uint16_t>(addr + 1)];
  float f;
  std::memcpy(&f, &bits, 4);
  // A NaN or infinity written by a master reads back as 0, so later arithmetic never sees it.
  return std::isfinite(f) ? f : 0.0f;
}

void GaugeModel::SetHoldingFloat(uint16_t addr, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  FHolding[addr] = static_cast<uint16_t>(bits >> 16);
  FHolding[static_cast<uint16_t>(addr + 1)] = static_cast<uint16_t>(bits);
}

void GaugeModel::SetInputFloat(uint16_t addr, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  FInput[addr] = static_cast<uint16_t>(bits >> 16);
  FInput[static_cast<uint16_t>(addr + 1)] = static_cast<uint16_t>(bits);
}

double GaugeModel::LevelBasis() const {
  // A negative basis is treated as 0, which keeps the clamp range in MeasureAt valid.
  return std::max(0.0f, HoldingFloat(reg::kLevelBasis));
}

// Interpolates linearly over the characteristic table. A level below H1 gives V1, and a level
// above the last rising point gives that point's volume. Example with points (0, 0) and (10,
// 4712): level 5 gives 2356.
double GaugeModel::VolumeOf(double level) const {
  double hPrev = 0, vPrev = 0;
  int n = 0;
  for (int k = 0; k < reg::kCharPoints; ++k) {
    const double hk = HoldingFloat(static_cast<uint16_t>(reg::kLevelPoints + 2 * k));
    const double vk = HoldingFloat(static_cast<uint16_t>(reg::kVolumePoints + 2 * k));
    // When the levels stop rising, the rest of the table is ignored, which also avoids dividing by
    // zero in the interpolation.
    if (n > 0 && hk <= hPrev) break;  // the table ends where the levels stop rising
    if (level <= hk) {
      if (n == 0) return vk;
      return vPrev + (vk - vPrev) * (level - hPrev) / (hk - hPrev);
    }
    hPrev = hk;
    vPrev = vk;
    ++n;
  }
  return vPrev;
}

Measurements GaugeModel::Measure(double mono) const {
  return MeasureAt(DeviceTime(mono));
}

Measurements GaugeModel::MeasureAt(double t) const {
  Measurements m;
  const double basis = LevelBasis();
  // frac stays within 0.15..0.85 and follows a 30-minute swing plus a smaller 173-second ripple.
  // Example: basis 20 and frac 0.5 give level 10 and distance 10.
  const double frac =
      0.5 + 0.3 * std::sin(kTwoPi * t / 1800 + FPhase1) + 0.05 * std::sin(kTwoPi * t / 173 + FPhase2);
  // Float rounding of the two values must not break distance + level = basis.
  m.Level = static_cast<float>(
      std::clamp(basis * frac + 0.003 * Noise(static_cast<uint64_t>(std::floor(t))), 0.0, basis));
  // Distance is computed from the float-rounded level, so distance + level equals the basis
  // exactly.
  m.Distance = static_cast<float>(basis - m.Level);
  m.Volume = VolumeOf(m.Level);
  m.Temperature = 18.0 + 6.0 * std::sin(kTwoPi * t / 86400 + FPhase3) + 0.5 * std::sin(kTwoPi * t / 600);
  // The status is 1 below -40 and 2 above 70. The sine terms keep the temperature between 11.5 and
  // 24.5, so it always reads 0.
  m.TemperatureStatus = m.Temperature < -40 ? 1 : m.Temperature > 70 ? 2 : 0;
  // Parameters are stored in tenths of a metre; the defaults give a window of 0.5..30 m.
  const double minR = Param(param::kMinRange) / 10.0, maxR = Param(param::kMaxRange) / 10.0;
  if (m.Level < HoldingFloat(reg::kLowerSetpoint)) m.Alarms |= kAlarmBelowLower;
  if (m.Level > HoldingFloat(reg::kUpperSetpoint)) m.Alarms |= kAlarmAboveUpper;
  if (m.Distance > maxR) m.Alarms |= kAlarmAboveMaxD;
  // A surface outside the working window counts as no target; above the maximum it also sets the
  // max-distance bit.
  if (m.Distance < minR || m.Distance > maxR) m.Alarms |= kAlarmNoTarget;
  return m;
}

bool GaugeModel::HoldingExists(uint16_t a) const {
  // The existing holding ranges are 0..127, 0x4000..0x401F, 0x8000..0x801F and 0xC000..0xC1FF; any
  // other address answers IllegalAddress.
  return a <= 127 || InRange(a, 0x4000, 0x401F) || InRange(a, 0x8000, 0x801F) || InRange(a, 0xC000, 0xC1FF);
}

bool GaugeModel::HoldingWritable(uint16_t a) const {
  switch (a) {
    case reg::kAddress:
    case reg::kResponseDelay:
    case reg::kSpeedIndex:
    case reg::kCurOutLink:
    case reg::kCurOutRange:
    case reg::kCurOutFilter:
    case reg::kCurOutCalibStart:
    case reg::kCurOutCalibCurrent:
    case reg::kClearArchives:
    case reg::kArchivePeriod:
    case reg::kHartShortAddr:
    case reg::kHartCurrentSignal:
    case reg::kDirectSwitch:
    case reg::kInterbyteDelay:
      return true;
    default:
      break;
  }
  // Ranges and single registers left out are read-only. These include the mode (90) and the
  // frequency mirrors at 0xC0DC..0xC0DF, which lie between the coefficient range and the
  // basis/characteristic range.
  return InRange(a, reg::kOut1Type, reg::kMedianFilter + 1) ||
         InRange(a, reg::kOut1MaxFreqWord, reg::kOut2PulsePeriod) ||
         InRange(a, reg::kClock, reg::kClock + 1) || InRange(a, reg::kSerialNumber, reg::kSerialNumber + 1) ||
         InRange(a, reg::kCurOutUpper, reg::kCurOutUpper + 1) ||
         InRange(a, reg::kCurOutLower, reg::kCurOutLower + 1) ||
         InRange(a, reg::kCalib0mA, reg::kCalib0mA + 1) || InRange(a, reg::kCalib4mA, reg::kCalib4mA + 1) ||
         InRange(a, reg::kCalib5mA, reg::kCalib5mA + 1) || InRange(a, reg::kCalib20mA, reg::kCalib20mA + 1) ||
         InRange(a, reg::kLowerSetpoint, reg::kOut2Coefficient + 1) ||
         InRange(a, reg::kLevelBasis, reg::kVolumePoints + 2 * reg::kCharPoints - 1) ||
         InRange(a, reg::kHart, reg::kHart + 7);
}

bool GaugeModel::InputExists(uint16_t a) const {
  return a <= 63 || InRange(a, 0x4000, 0x401F) || InRange(a, 0xC000, 0xC07F);
}

MbException GaugeModel::CheckValue(uint16_t a, uint16_t v) const {
  // upTo(n) accepts 0..n. Any address not listed in the switch accepts any value, including float
  // halves.
  auto upTo = [v](unsigned max) { return v <= max ? MbException::None : MbException::IllegalValue; };
  switch (a) {
    case reg::kAddress:
      return v >= 1 && v <= 247 ? MbException::None : MbException::IllegalValue;
    case reg::kSpeedIndex:
      return upTo(8);
    case reg::kClearArchives:
    case reg::kDirectSwitch:
    case reg::kContrast + 1:
    case reg::kHartCurrentSignal:
    case reg::kOut1Type + 1:
    case reg::kOut2Type + 1:
      return upTo(1);
    case reg::kArchivePeriod:
      // The archive period is 5..14, matching the ten entries of kPeriodicSeconds.
      return v >= 5 && v <= 14 ? MbException::None : MbException::IllegalValue;
    case reg::kOut1Type:
    case reg::kOut2Type:
      return upTo(3);
    case reg::kOut1Type + 2:
    case reg::kOut2Type + 2:
      return upTo(5);
    case reg::kCurOutLink:
    case reg::kCurOutRange:
      return upTo(2);
    case reg::kResponseDelay:
    case reg::kCurOutCalibStart:
    case reg::kContrast:
    case reg::kMedianFilter:
    case reg::kMedianFilter + 1:
    case reg::kHartShortAddr:
    case reg::kInterbyteDelay:
      return upTo(255);
    default:
      return MbException::None;
  }
}

void GaugeModel::RefreshHolding(double mono) {
  // The clock is truncated to whole seconds and stored as a u32, high word first.
  const auto now = static_cast<uint32_t>(static_cast<int64_t>(std::floor(DeviceTime(mono))));
  FHolding[reg::kClock] = static_cast<uint16_t>(now >> 16);
  FHolding[reg::kClock + 1] = static_cast<uint16_t>(now);
}

void GaugeModel::RefreshInput(double mono) {
  const Measurements m = Measure(mono);
  auto& in = FInput;
  in[reg::kInTemperatureStatus] = m.TemperatureStatus;
  in[reg::kInAlarms] = m.Alarms;
  SetInputFloat(reg::kInTemperature, static_cast<float>(m.Temperature));
  SetInputFloat(reg::kInDistance, static_cast<float>(m.Distance));
  SetInputFloat(reg::kInLevel, static_cast<float>(m.Level));
  SetInputFloat(reg::kInVolume, static_cast<float>(m.Volume));

  // Current output: 0-5, 0-20 or 4-20 mA over [lower, upper] of the linked value.
  const int link = FHolding[reg::kCurOutLink];
  // Link 2 follows the distance, link 0 gives a fixed current (below), and any other link follows
  // the level.
  const double v = link == 2 ? m.Distance : m.Level;
  const double lo = HoldingFloat(reg::kCurOutLower), hi = HoldingFloat(reg::kCurOutUpper);
  // An empty or inverted range (hi <= lo) gives frac 0. The status is 1 above the range and 2
  // below it, and both cases are clamped afterwards.
  double frac = hi > lo ? (v - lo) / (hi - lo) : 0;
  in[reg::kInCurOutStatus] = frac > 1 ? 1 : frac < 0 ? 2 : 0;
  frac = std::clamp(frac, 0.0, 1.0);
  static constexpr double kStart[] = {0, 0, 4}, kSpan[] = {5, 20, 16};
  // Range values above 2 act as range 2, i.e. 4..20 mA.
  const int range = std::min<int>(FHolding[reg::kCurOutRange], 2);
  const double mA = link == 0 ? kStart[range] : kStart[range] + kSpan[range] * frac;
  // The register holds amperes x 1e7. Example: 5 mA gives 50000; anything above 6.5535 mA
  // saturates at 65535.
  in[reg::kInCurrent] = static_cast<uint16_t>(std::min(65535.0, std::round(mA / 1000 * 1e7)));
  // Echo power: stronger when the surface is near.
  in[reg::kInPower] = static_cast<uint16_t>(std::clamp(65535 * std::exp(-m.Distance / 40), 0.0, 65535.0));

  // Universal outputs: frequency (or pulse rate) = coefficient x linked value, capped by the maximum.
  for (int k = 0; k < 2; ++k) {
    const uint16_t base = k == 0 ? reg::kOut1Type : reg::kOut2Type;
    // The third register of each output group picks the linked value: 1 is the distance, any other
    // value is the level.
    const double value = FHolding[base + 2] == 1 ? m.Distance : m.Level;
    const double coef = HoldingFloat(k == 0 ? reg::kOut1Coefficient : reg::kOut2Coefficient);
    const double maxF = FHolding[k == 0 ? reg::kOut1MaxFreqWord : reg::kOut2MaxFreqWord];
    const double f = std::max(0.0, coef * value);
    // Status 1 means the demanded frequency was capped. Only types 2 and 3 produce a frequency;
    // lower types read 0. Example with the defaults: coefficient 10 and level 10 give 100 Hz,
    // under the 1000 cap.
    in[k == 0 ? reg::kInOut1Status : reg::kInOut2Status] = f > maxF ? 1 : 0;
    SetInputFloat(k == 0 ? reg::kInOut1Freq : reg::kInOut2Freq,
                  FHolding[base] >= 2 ? static_cast<float>(std::min(f, maxF)) : 0.0f);
  }
}

MbException GaugeModel::ReadHolding(double mono, uint16_t addr, uint16_t count, std::vector<uint16_t>& out) {
  // The address is widened to 32 bits so that a range running past 0xFFFF is refused instead of
  // wrapping. Every address is checked before anything is refreshed or copied, and count 0 gives
  // an empty result.
  for (uint32_t a = addr; a < static_cast<uint32_t>(addr) + count; ++a)
    if (a > 0xFFFF || !HoldingExists(static_cast<uint16_t>(a))) return MbException::IllegalAddress;
  // Only the clock registers change over time in this bank, so only they are refreshed.
  RefreshHolding(mono);
  out.assign(FHolding.begin() + addr, FHolding.begin() + addr + count);
  return MbException::None;
}

MbException GaugeModel::ReadInput(double mono, uint16_t addr, uint16_t count, std::vector<uint16_t>& out) {
  for (uint32_t a = addr; a < static_cast<uint32_t>(addr) + count; ++a)
    if (a > 0xFFFF || !InputExists(static_cast<uint16_t>(a))) return MbException::IllegalAddress;
  // The whole input bank is recomputed from one Measure call, so every value in a reply comes from
  // the same instant.
  RefreshInput(mono);
  out.assign(FInput.begin() + addr, FInput.begin() + addr + count);
  return MbException::None;
}

MbException GaugeModel::WriteHolding(double mono, uint16_t addr, const uint16_t* values, uint16_t count) {
  // Three passes make the write all-or-nothing: addresses, then values, and registers change only
  // once both checks pass.
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t a = addr + i;
    if (a > 0xFFFF || !HoldingExists(static_cast<uint16_t>(a)) || !HoldingWritable(static_cast<uint16_t>(a)))
      return MbException::IllegalAddress;
  }
  for (uint32_t i = 0; i < count; ++i)
    if (const MbException e = CheckValue(static_cast<uint16_t>(addr + i), values[i]); e != MbException::None)
      return e;
  // After this refresh, a write of just one clock half combines with the current value of the
  // other half when the clock is set below.
  RefreshHolding(mono);  // an unwritten half of the clock keeps its current value
  for (uint32_t i = 0; i < count; ++i) FHolding[addr + i] = values[i];
  const auto touches = [&](uint16_t a) { return a >= addr && a < static_cast<uint32_t>(addr) + count; };
  if (touches(reg::kClock) || touches(reg::kClock + 1)) {
    const uint32_t t = static_cast<uint32_t>(FHolding[reg::kClock]) << 16 | FHolding[reg::kClock + 1];
    // Rewriting the clock moves the offset, so later measurements and archive periods follow the
    // new time at once.
    SetDeviceTime(mono, static_cast<double>(t));
  }
  // The float mirrors are derived from the word registers here; masters cannot write them
  // directly.
  if (touches(reg::kOut1MaxFreqWord)) SetHoldingFloat(reg::kOut1MaxFreq, FHolding[reg::kOut1MaxFreqWord]);
  if (touches(reg::kOut2MaxFreqWord)) SetHoldingFloat(reg::kOut2MaxFreq, FHolding[reg::kOut2MaxFreqWord]);
  // Writing 1 clears the archives and the register reads 0 again; writing 0 is simply stored.
  if (touches(reg::kClearArchives) && FHolding[reg::kClearArchives] == 1) {
    ClearArchives(mono);
    FHolding[reg::kClearArchives] = 0;
  }
  return MbException::None;
}

MbException GaugeModel::ReadCoils(uint16_t addr, uint16_t count, std::vector<bool>& out) const {
  // The widened sum refuses ranges past the 32 coils; count 0 at a valid address gives an empty
  // result.
  if (static_cast<uint32_t>(addr) + count > FCoils.size()) return MbException::IllegalAddress;
  out.assign(FCoils.begin() + addr, FCoils.begin() + addr + count);
  return MbException::None;
}

MbException GaugeModel::ReadDiscreteInputs(double mono, uint16_t addr, uint16_t count,
                                           std::vector<bool>& out) const {
  // Discrete inputs 0..7 are the alarm bits, 8..15 read 0.
  if (static_cast<uint32_t>(addr) + count > 16) return MbException::IllegalAddress;
  const uint8_t alarms = Measure(mono).Alarms;
  out.clear();
  for (uint32_t a = addr; a < static_cast<uint32_t>(addr) + count; ++a)
    out.push_back(a < 8 && ((alarms >> a) & 1));
  return MbException::None;
}

MbException GaugeModel::WriteCoils(uint16_t addr, const std::vector<bool>& values) {
  if (static_cast<uint32_t>(addr) + values.size() > FCoils.size()) return MbException::IllegalAddress;
  std::copy(values.begin(), values.end(), FCoils.begin() + addr);
  return MbException::None;
}

int GaugeModel::ArchivePeriodSeconds(int archive) const {
  if (archive == 0) return 3600;
  if (archive == 1) return 86400;
  // A corrupt register value is clamped into the table. Example: the default 10 maps to index 5,
  // which is 900 s.
  const int v = std::clamp<int>(FHolding[reg::kArchivePeriod], 5, 14);
  return kPeriodicSeconds[v - 5];
}

void GaugeModel::ClearArchives(double mono) {
  // The mode log is emptied outright, while records of periods ending after this moment remain
  // (see RecordExists).
  FArchiveStart = DeviceTime(mono);
  FModeLog.clear();
}

void GaugeModel::SetMode(double mono, uint16_t mode) {
  // Setting the current mode again is ignored, so the log holds only real changes.
  if (FHolding[reg::kMode] == mode) return;
  FHolding[reg::kMode] = mode;
  // The log time is the device time truncated to seconds.
  FModeLog.push_back({static_cast<uint32_t>(static_cast<int64_t>(DeviceTime(mono))), mode});
  if (FModeLog.size() > kModeLogLimit) FModeLog.erase(FModeLog.begin());
}

bool GaugeModel::RecordExists(double mono, int archive, int64_t start) const {
  // A clearing keeps the period it happened in: its record comes when that period ends.
  const int p = ArchivePeriodSeconds(archive);
  // A period [start, start + p) has a record once it has ended, provided it ended after the
  // archive start. Example: hourly, archive start 10:20; the 10:00 record appears once the clock
  // passes 11:00.
  return start >= 0 && static_cast<double>(start + p) > FArchiveStart &&
         static_cast<double>(start + p) <= DeviceTime(mono);
}

ArchiveRecord GaugeModel::MakeRecord(int archive, int64_t start) const {
  const int p = ArchivePeriodSeconds(archive);
  ArchiveRecord r;
  r.Time = static_cast<uint32_t>(start);
  r.OperatingTime = static_cast<uint32_t>(p);
  constexpr int kSamples = 60;
  double mn = 1e300, mx = -1e300, sum = 0;
  // Sixty samples at the midpoints of equal slices of the period give the minimum, maximum and
  // average level.
  for (int k = 0; k < kSamples; ++k) {
    const Measurements m = MeasureAt(static_cast<double>(start) + (k + 0.5) * p / kSamples);
    mn = std::min(mn, m.Level);
    mx = std::max(mx, m.Level);
    sum += m.Level;
    // Masked to the low six bits of the alarm byte, so the flags stay within the alarm bits.
    r.Flags |= m.Alarms & 0x3F;
  }
  // Now and then a short loss of the echo.
  const double n = Noise(static_cast<uint64_t>(start) * 4 + static_cast<uint64_t>(archive) + 100);
  if (n > 0.8) {
    // Noise lies above 0.8 in about one in ten periods. The failure lasts up to 0.05 of the
    // period, e.g. at most 180 s for an hourly record.
    r.FailureTime = static_cast<uint32_t>((n - 0.8) * 5 * p / 20);
    r.Flags |= kAlarmNoTarget;
  }
  r.MinLevel = static_cast<float>(mn);
  r.MaxLevel = static_cast<float>(mx);
  r.AvgLevel = static_cast<float>(sum / kSamples);
  return r;
}

void GaugeModel::AppendRecord(int archive, const ArchiveRecord& r, std::vector<uint8_t>& data) const {
  (void)archive;
  PutU32(data, r.Time);
  PutU32(data, r.OperatingTime);
  PutU32(data, r.FailureTime);
  PutU32(data, r.Flags);
  PutFloat(data, r.MinLevel);
  PutFloat(data, r.MaxLevel);
  PutFloat(data, r.AvgLevel);
}

static void AppendMode(const ModeRecord& r, std::vector<uint8_t>& data) {
  PutU32(data, r.Time);
  // The mode goes out as a big-endian u16 after the u32 time: 6 bytes in all.
  data.push_back(static_cast<uint8_t>(r.Mode >> 8));
  data.push_back(static_cast<uint8_t>(r.Mode));
}

// A mode-log slot never written reads as erased memory: a time after any clock and no valid mode,
// which the monitor shows as "-" (a time of 0 would show as a change to work mode in 1970).
static void AppendEmptyMode(std::vector<uint8_t>& data) {
  data.insert(data.end(), kModeRecordSize, 0xFF);
}

MbException GaugeModel::ArchiveByTime(double mono, int archive, int count, int year2, int month, int day,
                                      int hour, int minute, int second, std::vector<uint8_t>& data) const {
  if (archive < 0 || archive > 3) return MbException::IllegalAddress;
  const int size = archive == 3 ? kModeRecordSize : kArchiveRecordSize;
  // One answer holds at most 255 bytes: 9 records of 28 bytes, or 42 mode records of 6.
  if (count < 1 || count * size > 255) return MbException::IllegalValue;
  const int year = 2000 + year2;
  if (year2 > 99 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return MbException::IllegalValue;
  // This builds the same timezone-free device seconds as the clock registers.
  const int64_t t = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                    hour * 3600 + minute * 60 + second;
  data.clear();
  if (archive == 3) {
    // Mode-log reads start at the first change at or after t; slots past the end are filled with
    // erased entries, so the reply always has count records.
    auto it =
        std::find_if(FModeLog.begin(), FModeLog.end(), [t](const ModeRecord& r) { return r.Time >= t; });
    for (int k = 0; k < count; ++k) {
      if (it != FModeLog.end())
        AppendMode(*it++, data);
      else
        AppendEmptyMode(data);
    }
    return MbException::None;
  }
  const int p = ArchivePeriodSeconds(archive);
  // Aligned to multiples of p since 1970. Example: hourly at 10:35 starts at 10:00; a 2-hour
  // period starts at the even hour.
  const int64_t first = FloorDiv(t, p) * p;
  for (int k = 0; k < count; ++k) {
    const int64_t s = first + static_cast<int64_t>(k) * p;
    // A period without a record still takes 28 bytes, all zero, so the positions in the reply stay
    // fixed.
    AppendRecord(archive, RecordExists(mono, archive, s) ? MakeRecord(archive, s) : ArchiveRecord{}, data);
  }
  return MbException::None;
}

MbException GaugeModel::ArchiveByIndex(double mono, int archive, int count, int index,
                                       std::vector<uint8_t>& data) const {
  if (archive < 0 || archive > 3) return MbException::IllegalAddress;
  const int size = archive == 3 ? kModeRecordSize : kArchiveRecordSize;
  if (count < 1 || count * size > 255) return MbException::IllegalValue;
  data.clear();
  for (int k = 0; k < count; ++k) {
    const int64_t i = static_cast<int64_t>(index) + k;
    if (archive == 3) {
      // For the mode log the index counts entries of the log directly.
      if (i < static_cast<int64_t>(FModeLog.size()))
        AppendMode(FModeLog[static_cast<size_t>(i)], data);
      else
        AppendEmptyMode(data);
      continue;
    }
    // Index 0 is the oldest record kept.
    const int p = ArchivePeriodSeconds(archive);
    // Index 0 is the period that contains the archive start. For a clearing made mid-period, that
    // period's record still exists because it ends after the start.
    const int64_t first = FloorDiv(static_cast<int64_t>(std::floor(FArchiveStart)), p) * p;
    const int64_t s = first + i * p;
    AppendRecord(archive, RecordExists(mono, archive, s) ? MakeRecord(archive, s) : ArchiveRecord{}, data);
  }
  return MbException::None;
}

std::vector<ArchiveRecord> GaugeModel::ArchiveRecords(double mono, int archive) const {
  std::vector<ArchiveRecord> out;
  if (archive < 0 || archive > 2) return out;
  const int p = ArchivePeriodSeconds(archive);
  const int64_t first = FloorDiv(static_cast<int64_t>(std::floor(FArchiveStart)), p) * p;
  // Records are collected from the oldest period up to the first one that has not ended yet. The
  // mode log (3) and unknown archives give an empty list.
  for (int64_t s = first; RecordExists(mono, archive, s); s += p) out.push_back(MakeRecord(archive, s));
  return out;
}

void GaugeModel::DeviceInfo(double mono, std::vector<uint8_t>& out) const {
  out.push_back(0x02);  // device kind: radar level gauge
  out.push_back(0x02);  // firmware major version
  out.push_back(static_cast<uint8_t>(Mode()));
  // After three single bytes come four big-endian u32s: the serial number, device time, whole
  // seconds since construction, and the alarm byte.
  PutU32(out, static_cast<uint32_t>(FHolding[reg::kSerialNumber]) << 16 | FHolding[reg::kSerialNumber + 1]);
  PutU32(out, static_cast<uint32_t>(static_cast<int64_t>(DeviceTime(mono))));
  // Clamped at 0 for a monotonic time earlier than construction.
  PutU32(out, static_cast<uint32_t>(std::max(0.0, mono - FStartMono)));
  PutU32(out, Measure(mono).Alarms);
}

uint16_t GaugeModel::Param(uint16_t key) const {
  const auto it = FParams.find(key);
  // A parameter never set reads 0.
  return it == FParams.end() ? 0 : it->second;
}

double GaugeModel::ThresholdDb() const {
  const uint16_t raw = Param(param::kThreshold);
  // Negative values use ones' complement. Example: 0xFFEC gives -(0xFFFF - 0xFFEC) / 10 = -1.9 dB,
  // and the default 50 gives 5.0 dB.
  return raw >= 0x8000 ? -(0xFFFF - raw) / 10.0 : raw / 10.0;
}

void GaugeModel::SignalDump(double mono, std::array<double, kBins>& signal,
                            std::array<double, kBins>& threshold) {
  const Measurements m = Measure(mono);
  // The echo bin is the distance over 0.04 m, and its amplitude falls off with the log of the
  // distance. Example: 10 m gives bin 250 at 75 dB.
  const double echoBin = m.Distance / kBinWidth;
  const double echoAmp = 95 - 20 * std::log10(std::max(m.Distance, 0.5));
  // A fixed obstacle sits at 3.2 m, i.e. bin 80, 15 dB above the floor.
  const double obstacleBin = 3.2 / kBinWidth;
  const double thr = ThresholdDb();
  // The counter feeds the noise key, so each dump shows new noise while the echo shape stays put.
  const uint64_t dump = ++FDumpCounter;
  for (int i = 0; i < kBins; ++i) {
    // The noise floor falls from 40 dB at bin 0 toward 25 dB at far bins.
    const double floorDb = 25 + 15 * std::exp(-i / 150.0);
    double s = floorDb + 3 * Noise((dump << 12) + static_cast<uint64_t>(i) + 1000);
    const double de = (i - echoBin) / 2.5, dob = (i - obstacleBin) / 2.0;
    // The echo and the obstacle are Gaussian bumps (widths 2.5 and 2 bins) laid over the noisy
    // floor by taking the maximum.
    s = std::max(s, floorDb + (echoAmp - floorDb) * std::exp(-de * de / 2));
    s = std::max(s, floorDb + 15 * std::exp(-dob * dob / 2));
    signal[static_cast<size_t>(i)] = std::clamp(s, 0.0, 153.5);
    // The threshold follows the floor 6 dB above it, shifted by the threshold parameter, and is
    // clamped to -25.5..153.5.
    threshold[static_cast<size_t>(i)] = std::clamp(floorDb + 6 + thr, -25.5, 153.5);
  }
}

std::vector<RadarTarget> GaugeModel::Targets(double mono) const {
  const Measurements m = Measure(mono);
  std::vector<RadarTarget> all;
  const double echoAmp = 95 - 20 * std::log10(std::max(m.Distance, 0.5));
  // Amplitude noise is keyed by tenths of a second of monotonic time, so it changes every 0.1 s.
  all.push_back({m.Distance, echoAmp + 0.5 * Noise(static_cast<uint64_t>(mono * 10) + 7), 0});
  all.push_back({3.2, 40.0 + 0.5 * Noise(static_cast<uint64_t>(mono * 10) + 8), 0});
  // The double-bounce echo is kept only if it falls inside the 1024 * 0.04 = 40.96 m of the dump.
  if (2 * m.Distance < kBins * kBinWidth) all.push_back({2 * m.Distance, echoAmp - 12, 0});
  const double minR = Param(param::kMinRange) / 10.0, maxR = Param(param::kMaxRange) / 10.0;
  // Window bounds come in tenths: the defaults accept 0.5..30 m and 10..150 dB.
  const double minS = Param(param::kMinSignal) / 10.0, maxS = Param(param::kMaxSignal) / 10.0;
  std::vector<RadarTarget> in;
  for (auto t : all) {
    if (t.Distance < minR || t.Distance > maxR || t.Amplitude < minS || t.Amplitude > maxS) continue;
    t.Bin = static_cast<int>(std::lround(t.Distance / kBinWidth));
    in.push_back(t);
  }
  std::sort(in.begin(), in.end(),
            [](const RadarTarget& a, const RadarTarget& b) { return a.Distance < b.Distance; });
  // Multi-target mode, or fewer than two targets, returns the in-window targets nearest first.
  if (Param(param::kTargetMode) != 0 || in.size() < 2) return in;
  // Single-target mode: one target chosen by the detection criterion.
  switch (Param(param::kCriterion)) {
    case 1: {  // mean distance
      RadarTarget t{};
      for (const auto& x : in) {
        t.Distance += x.Distance / static_cast<double>(in.size());
        t.Amplitude += x.Amplitude / static_cast<double>(in.size());
      }
      t.Bin = static_cast<int>(std::lround(t.Distance / kBinWidth));
      return {t};
    }
    case 2:
      // For an even count this takes the farther of the two middle targets.
      return {in[in.size() / 2]};
    case 3:
      return {in.front()};
    case 4:
      return {in.back()};
    default:
      // Picks the strongest target; on a tie, the nearest of the tied targets wins, since
      // max_element keeps the first maximum.
      return {*std::max_element(in.begin(), in.end(), [](const RadarTarget& a, const RadarTarget& b) {
        return a.Amplitude < b.Amplitude;
      })};
  }
}

}  // namespace kavrin::gaugesim
