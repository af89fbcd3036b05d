#include "tools/kavrin-gauge-sim/model/direct_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace kavrin::gaugesim {
namespace {

uint8_t Sum(const uint8_t* p, std::size_t n) {
  unsigned s = 0;
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint8_t>(s);
}

// Bytes the monitor's reader reacts to while it scans a short answer: the end byte and the two
// parameter codes. The pad byte keeps them out of the checksum.
bool Special(uint8_t b) {
  return b == direct::kEnd || b == direct::kReadGroup0 || b == direct::kReadGroup1;
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

uint16_t TenthsOf(double v) {
  // Non-negative values as tenths; negative ones as 65535 minus the magnitude (read back as such).
  const long t = std::lround(v * 10);
  return static_cast<uint16_t>(t >= 0 ? t : 65535 + t);
}

}  // namespace

std::vector<uint8_t> DirectRequest(uint8_t code, const std::vector<uint8_t>& data) {
  const auto l = static_cast<uint8_t>(3 + data.size());
  std::vector<uint8_t> f;
  f.reserve(data.size() + 9);
  for (uint8_t b : {direct::kStart, l, l, direct::kStart, direct::kControl, direct::kAddress, code})
    f.push_back(b);
  for (uint8_t b : data) f.push_back(b);
  f.push_back(Sum(f.data() + 4, l));
  f.push_back(direct::kEnd);
  return f;
}

void DirectLink::Feed(double mono, const uint8_t* data, std::size_t n,
                      std::vector<std::vector<uint8_t>>& answers, std::vector<std::string>& notes) {
  if (n == 0) return;
  FBuf.insert(FBuf.end(), data, data + n);
  FLastByte = mono;
  std::size_t pos = 0, dropped = 0;
  while (pos < FBuf.size()) {
    const std::size_t avail = FBuf.size() - pos;
    const uint8_t* p = FBuf.data() + pos;
    if (p[0] != direct::kStart) {
      ++pos, ++dropped;
      continue;
    }
    if (avail < 4) break;
    const std::size_t l = p[1];
    if (p[2] != p[1] || p[3] != direct::kStart || l < 3) {
      ++pos, ++dropped;
      continue;
    }
    if (avail < l + 6) break;
    if (p[l + 5] != direct::kEnd || Sum(p + 4, l) != p[l + 4]) {
      notes.push_back("direct: bad checksum or end byte, frame dropped");
      ++pos, ++dropped;
      continue;
    }
    std::vector<uint8_t> a = Answer(mono, p, l + 6);
    if (!a.empty()) answers.push_back(std::move(a));
    pos += l + 6;
  }
  if (dropped > 0) notes.push_back(fmt::format("direct: {} stray byte(s) ignored", dropped));
  FBuf.erase(FBuf.begin(), FBuf.begin() + static_cast<std::ptrdiff_t>(pos));
}

void DirectLink::Tick(double mono) {
  if (!FBuf.empty() && mono - FLastByte >= 1.0) FBuf.clear();
}

std::vector<uint8_t> DirectLink::ShortAnswer(std::vector<uint8_t> user) const {
  user.push_back(0);  // pad, chosen below
  for (unsigned pad = 0; pad < 256; ++pad) {
    user.back() = static_cast<uint8_t>(pad);
    if (Special(user.back()) || Special(Sum(user.data(), user.size()))) continue;
    break;
  }
  const auto l = static_cast<uint8_t>(user.size());
  std::vector<uint8_t> f;
  f.reserve(user.size() + 6);
  for (uint8_t b : {direct::kStart, l, l, direct::kStart}) f.push_back(b);
  for (uint8_t b : user) f.push_back(b);
  f.push_back(Sum(user.data(), user.size()));
  f.push_back(direct::kEnd);
  return f;
}

std::vector<uint8_t> DirectLink::Answer(double mono, const uint8_t* frame, std::size_t len) {
  const std::size_t l = frame[1];
  if (len != l + 6 || frame[5] != direct::kAddress) return {};
  const uint8_t code = frame[6];
  const uint8_t* d = frame + 7;
  const std::size_t dn = l - 3;
  switch (code) {
    case direct::kSurvey:
      return ShortAnswer({direct::kAnswerControl, direct::kAddress, code, 0x02, 0x01});
    case direct::kSwitch:
      if (dn >= 2) FSwitchOn = d[1] != 0;
      return ShortAnswer({direct::kAnswerControl, direct::kAddress, code});
    case direct::kReadGroup0:
    case direct::kReadGroup1: {
      if (dn < 2) return {};
      // The code byte is followed at once by the value, high byte first: that is where the reader looks.
      const uint16_t v = FModel.Param(static_cast<uint16_t>(d[0] << 8 | d[1]));
      return ShortAnswer({direct::kAnswerControl, direct::kAddress, code, static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)});
    }
    case direct::kWriteGroup0:
    case direct::kWriteGroup1:
      if (dn < 4) return {};
      FModel.SetParam(static_cast<uint16_t>(d[0] << 8 | d[1]), static_cast<uint16_t>(d[2] << 8 | d[3]));
      return ShortAnswer({direct::kAnswerControl, direct::kAddress, code});
    case direct::kSave:
      return ShortAnswer({direct::kAnswerControl, direct::kAddress, code});
    case direct::kSignalDump:
      return DumpAnswer(mono);
    case direct::kTargetList:
      return TargetAnswer(mono);
    default:
      return {};
  }
}

// 68 10 00 DD 01, 1024 bins of signal (2 bytes) and threshold (2 bytes) in tenths of dB, then a
// 16-bit sum of the bins and 16: 4104 bytes.
std::vector<uint8_t> DirectLink::DumpAnswer(double mono) {
  std::array<double, GaugeModel::kBins> signal{}, threshold{};
  FModel.SignalDump(mono, signal, threshold);
  std::vector<uint8_t> f{direct::kStart, 0x10, 0x00, direct::kSignalDump, direct::kAddress};
  f.reserve(direct::kDumpAnswerSize);
  unsigned sum = 0;
  for (int i = 0; i < GaugeModel::kBins; ++i) {
    const uint16_t s = TenthsOf(signal[static_cast<std::size_t>(i)]);
    const uint16_t t = TenthsOf(threshold[static_cast<std::size_t>(i)]);
    const uint8_t b[4] = {static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s), static_cast<uint8_t>(t >> 8),
                          static_cast<uint8_t>(t)};
    f.insert(f.end(), b, b + 4);
    sum += b[0] + b[1] + b[2] + b[3];
  }
  f.push_back(static_cast<uint8_t>(sum >> 8));
  f.push_back(static_cast<uint8_t>(sum));
  f.push_back(direct::kEnd);
  return f;
}

// 68 len-hi len-lo DA 01, the target count, 14 bytes per target (amplitude in hundredths of dB,
// bin index, distance in micrometres as a signed 32-bit value, 4 reserved bytes), checksum, 16.
std::vector<uint8_t> DirectLink::TargetAnswer(double mono) {
  const std::vector<RadarTarget> targets = FModel.Targets(mono);
  const std::size_t body = 1 + 14 * targets.size() + 2;
  std::vector<uint8_t> f{
      direct::kStart,   static_cast<uint8_t>(body >> 8),     static_cast<uint8_t>(body), direct::kTargetList,
      direct::kAddress, static_cast<uint8_t>(targets.size())};
  for (const auto& t : targets) {
    auto amp = static_cast<uint16_t>(std::clamp(std::lround(t.Amplitude * 100), 0L, 65535L));
    if ((amp & 0xFF) == direct::kEnd) ++amp;  // a low byte of 16 would end the list early
    f.push_back(static_cast<uint8_t>(amp >> 8));
    f.push_back(static_cast<uint8_t>(amp));
    PutU32(f, static_cast<uint32_t>(t.Bin));
    PutU32(f, static_cast<uint32_t>(static_cast<int32_t>(std::lround(t.Distance * 1e6))));
    PutU32(f, 0);
  }
  f.push_back(Sum(f.data() + 5, f.size() - 5));
  f.push_back(direct::kEnd);
  return f;
}

}  // namespace kavrin::gaugesim
