// Helpers of the simulator tests: a scripted Modbus master and the direct worker's reading rules,
// driven against GaugeSimulator with a clock of the test's own.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "server/modbus/modbus_codec.h"
#include "tools/kavrin-gauge-sim/model/gauge_sim.h"

namespace kavrin::gaugesim::test {

using Bytes = std::vector<uint8_t>;

// Builds an RTU frame from the address followed by the PDU, then appends the CRC of both with the
// high byte first. Pdu below checks answers in the same byte order through U16At.
inline Bytes Rtu(uint8_t addr, const Bytes& pdu) {
  Bytes f{addr};
  f.insert(f.end(), pdu.begin(), pdu.end());
  const uint16_t crc = Crc16(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc >> 8));
  f.push_back(static_cast<uint8_t>(crc));
  return f;
}

// Builds an ASCII frame: a ':', then each byte of the address and PDU as two hex characters, then
// a check byte, then CR LF. HexEncodeByte returns the two characters packed in one word, with the
// first character in the upper byte.
inline Bytes Ascii(uint8_t addr, const Bytes& pdu) {
  Bytes raw{addr};
  raw.insert(raw.end(), pdu.begin(), pdu.end());
  uint8_t sum = 0;
  Bytes f{':'};
  for (uint8_t b : raw) {
    sum = static_cast<uint8_t>(sum + b);
    const uint16_t h = HexEncodeByte(b);
    f.push_back(static_cast<uint8_t>(h >> 8));
    f.push_back(static_cast<uint8_t>(h));
  }
  // The check byte is the negated byte sum, so the sum of all bytes plus the check byte is zero
  // modulo 256. For the bytes 1 and 3 the sum is 4 and the check byte is 252 (0xFC).
  const uint16_t h = HexEncodeByte(static_cast<uint8_t>(-sum));
  f.push_back(static_cast<uint8_t>(h >> 8));
  f.push_back(static_cast<uint8_t>(h));
  f.push_back('\r');
  f.push_back('\n');
  return f;
}

// Big-endian register word: 0x1234 becomes {0x12, 0x34}.
inline Bytes Word(uint16_t v) {
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Reads four bytes at pos as a big-endian IEEE float. Nothing checks bounds, so pos + 3 must lie
// inside b.
inline float FloatAt(const Bytes& b, std::size_t pos) {
  const uint32_t bits = static_cast<uint32_t>(b[pos]) << 24 | static_cast<uint32_t>(b[pos + 1]) << 16 |
                        static_cast<uint32_t>(b[pos + 2]) << 8 | b[pos + 3];
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

inline uint32_t U32At(const Bytes& b, std::size_t pos) {
  return static_cast<uint32_t>(b[pos]) << 24 | static_cast<uint32_t>(b[pos + 1]) << 16 |
         static_cast<uint32_t>(b[pos + 2]) << 8 | b[pos + 3];
}

inline uint16_t U16At(const Bytes& b, std::size_t pos) {
  return static_cast<uint16_t>(b[pos] << 8 | b[pos + 1]);
}

// A gauge with a fixed clock: device time 2026-03-10 12:00:00 at mono 1000.
struct SimRig {
  static constexpr int64_t kClock = 1773144000;  // 2026-03-10 12:00:00
  // Sim takes Model by reference in its initializer. The member order below (Model before Sim)
  // ensures Model is built first. The model's mono start of 1000.0 matches the starting value of
  // Now.
  explicit SimRig(FrameMode mode = FrameMode::Rtu, uint32_t seed = 7, double directIdle = 60)
      : Model(MakeConfig(seed), 1000.0), Sim(Model, MakeOptions(mode, directIdle)) {}

  static ModelConfig MakeConfig(uint32_t seed) {
    ModelConfig c;
    c.Seed = seed;
    c.ClockStart = kClock;
    return c;
  }
  static SimOptions MakeOptions(FrameMode mode, double idle) {
    SimOptions o;
    o.Mode = mode;
    o.DirectIdle = idle;
    return o;
  }

  // Sends bytes at Now, lets a silence pass, and returns everything the gauge sent.
  Bytes Send(const Bytes& frame) {
    // Each Send advances Now by 0.05 after the bytes go in, so Poll sees the silence that ends a
    // frame. The outbox is drained and cleared, so the next Send returns only its own answer.
    Sim.Receive(Now, frame.data(), frame.size());
    Now += 0.05;
    Sim.Poll(Now);
    Bytes out;
    for (auto& o : Sim.Outbox()) out.insert(out.end(), o.Bytes.begin(), o.Bytes.end());
    Sim.Outbox().clear();
    return out;
  }

  // One RTU exchange; returns the answer PDU (function onward) after checking address and CRC,
  // or empty when the gauge kept silent.
  Bytes Pdu(const Bytes& pdu, uint8_t addr = 1) {
    const Bytes a = Send(Rtu(addr, pdu));
    if (a.empty()) return {};
    // An answer needs at least the address, the function and two CRC bytes. A wrong address or CRC
    // sets Broken and returns empty, so tests tell a malformed answer from silence only through
    // Broken.
    if (a.size() < 4 || a[0] != addr || Crc16(a.data(), a.size() - 2) != U16At(a, a.size() - 2)) {
      Broken = true;
      return {};
    }
    return Bytes(a.begin() + 1, a.end() - 2);
  }

  Bytes ReadInput(uint16_t addr, uint16_t count) { return Pdu(Cat({{4}, Word(addr), Word(count)})); }
  Bytes ReadHolding(uint16_t addr, uint16_t count) { return Pdu(Cat({{3}, Word(addr), Word(count)})); }
  // Function 16 request: the register count is twice the number of floats and the byte count is
  // four per float. For two floats that gives count 4 and byte count 8. Each float's bits are sent
  // high byte first.
  Bytes WriteFloats(uint16_t addr, const std::vector<float>& values) {
    Bytes data;
    for (float f : values) {
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      data.push_back(static_cast<uint8_t>(bits >> 24));
      data.push_back(static_cast<uint8_t>(bits >> 16));
      data.push_back(static_cast<uint8_t>(bits >> 8));
      data.push_back(static_cast<uint8_t>(bits));
    }
    return Pdu(Cat({{16},
                    Word(addr),
                    Word(static_cast<uint16_t>(values.size() * 2)),
                    {static_cast<uint8_t>(data.size())},
                    data}));
  }

  GaugeModel Model;
  GaugeSimulator Sim;
  double Now = 1000.0;
  // Set by Pdu on a malformed answer. Nothing here clears it.
  bool Broken = false;
};

// The monitor's direct worker reading rules, applied to the bytes of one answer. Each reader returns
// how many bytes it consumed; a sound answer is consumed exactly.
struct ParamRead {
  std::optional<uint16_t> Value;
  int NextStep = 0;
  std::size_t Consumed = 0;
};

// Scans the answer byte by byte. 0x16 ends it and is counted as consumed. 0xD2 at steps 1–2, or
// 0xD4 at steps 3–9, is followed by a big-endian word that becomes Value and advances NextStep.
// Other bytes are skipped. Example: step 1 and {D2,00,05,16} give Value 5, NextStep 2 and Consumed
// 4. A marker with fewer than two bytes after it stops the scan just past the marker.
inline ParamRead ReadParamAnswer(const Bytes& a, int step) {
  ParamRead r;
  r.NextStep = step;
  std::size_t i = 0;
  while (i < a.size()) {
    const uint8_t b = a[i++];
    if (b == 0x16) break;
    if ((b == 0xD2 && (r.NextStep == 1 || r.NextStep == 2)) ||
        (b == 0xD4 && r.NextStep >= 3 && r.NextStep <= 9)) {
      if (i + 2 > a.size()) break;
      r.Value = U16At(a, i);
      i += 2;
      ++r.NextStep;
    }
  }
  r.Consumed = i;
  return r;
}

// Consumes up to and including the first 0x16, or the whole answer if there is none.
inline std::size_t ReadUntilEnd(const Bytes& a) {
  std::size_t i = 0;
  while (i < a.size())
    if (a[i++] == 0x16) break;
  return i;
}

struct DataRead {
  uint8_t Code = 0;
  std::vector<double> Signal, Threshold;
  int DetectCount = 0;
  int TargetCount = 0;
  std::vector<std::pair<double, double>> Targets;  // distance, amplitude
  std::size_t Consumed = 0;
};

// Skips a five-byte header and takes the answer code from byte 3. An answer under five bytes
// returns an empty result with Consumed 0.
inline DataRead ReadDataAnswer(const Bytes& a, int limThres) {
  DataRead r;
  std::size_t i = 0;
  auto next = [&]() -> int { return i < a.size() ? a[i++] : -1; };
  if (a.size() < 5) return r;
  i = 5;
  r.Code = a[3];
  if (r.Code == 0xDD) {
    // Each of the 1024 bins holds a signal word and a threshold word, both in tenths. A signal
    // high byte above 5 reads as 0.
    for (int bin = 0; bin < 1024; ++bin) {
      int b0 = next(), b1 = next(), b2 = next(), b3 = next();
      // Running out of bytes returns before Consumed is set, so a truncated answer reports 0
      // consumed.
      if (b3 < 0) return r;
      if (b0 > 5) b0 = 0;
      const double s = (b0 * 256 + b1) / 10.0;
      double t;
      if (limThres < 0) {
        // With limThres negative, a threshold high byte of 0xFF is a negative value and never
        // counts as a detection. For example, FF F6 gives (65526 − 65535) / 10 = −0.9.
        if (b2 == 0xFF) {
          t = (b2 * 256 + b3 - 65535) / 10.0;
        } else {
          t = (b2 * 256 + b3) / 10.0;
          if (t < s) ++r.DetectCount;
        }
      } else {
        if (b2 > 5) b2 = 0;
        t = (b2 * 256 + b3) / 10.0;
        if (t < s) ++r.DetectCount;
      }
      r.Signal.push_back(s);
      r.Threshold.push_back(t);
    }
    // Steps past the three bytes that follow the bins. Consumed is clamped to the answer size at
    // the end.
    i += 3;
  } else if (r.Code == 0xDA) {
    r.TargetCount = next();
    int p0 = next(), p1 = next();
    while (p1 >= 0 && p1 != 0x16) {
      const double amp = (p0 * 256 + p1) / 100.0;
      i += 4;
      // A truncated entry returns with Consumed still 0.
      if (i + 4 > a.size()) return r;
      const auto d = static_cast<int32_t>(U32At(a, i));
      i += 4 + 4;
      r.Targets.push_back({d / 1e6, amp});
      p0 = next();
      p1 = next();
    }
  }
  r.Consumed = std::min(i, a.size());
  return r;
}

}  // namespace kavrin::gaugesim::test
