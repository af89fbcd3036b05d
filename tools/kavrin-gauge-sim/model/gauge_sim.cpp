/*
 * Turns a byte stream, stamped with arrival times, into Modbus requests and queues framed answers.
 * Receive routes each chunk by state: in direct mode it goes to the direct link; in ASCII mode
 * ReceiveAscii collects ':'…CR LF frames; in RTU mode bytes gather in FBuf. An RTU frame ends
 * either when TryCompleteRtu sees a complete fixed-length request with a good CRC, or when a
 * silence of Gap closes it through EndRtuFrame. Every accepted frame, with its checksum stripped,
 * reaches Process, which filters by address, lets the slave answer and re-frames the reply in the
 * current mode. The reply goes to the outbox with a due time and any speed change. Poll must run
 * once NextDeadline has passed, since it alone closes RTU frames after a trailing silence, drops
 * stale ASCII frames and ends idle direct mode.
 */
#include "tools/kavrin-gauge-sim/model/gauge_sim.h"

#include <fmt/format.h>

#include <algorithm>

#include "server/modbus/modbus_codec.h"

namespace kavrin::gaugesim {
namespace {

// An RTU buffer that reaches this many bytes is cleared before the next byte is stored.
constexpr std::size_t kMaxRtuFrame = 256;
// An ASCII frame that grows past this many characters without CR LF is dropped, so FBuf can
// briefly hold one character more; the constructor reserves for that.
constexpr std::size_t kMaxAsciiFrame = 513;
constexpr double kAsciiStale = 1.0;  // a partial ASCII frame is dropped after this much silence

// Needs at least address, function and two CRC bytes. The CRC is compared high byte first,
// matching the order in which Process appends it.
bool RtuCrcOk(const uint8_t* p, std::size_t n) {
  if (n < 4) return false;
  return Crc16(p, n - 2) == static_cast<uint16_t>(p[n - 2] << 8 | p[n - 1]);
}

// A result of -1 marks a non-hex character, which EndAsciiFrame treats as malformed.
int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// At 9600 baud: 3.5 × 11 / 9600 ≈ 4.01 ms; at 19200: ≈ 2.005 ms. Above 19200 or for a non-positive
// rate, the fixed 1.75 ms applies.
double RtuGapSeconds(int baud) {
  if (baud <= 0 || baud > 19200) return 0.00175;
  return 3.5 * 11.0 / baud;
}

GaugeSimulator::GaugeSimulator(GaugeModel& model, const SimOptions& options)
    : FModel(model), FSlave(model), FDirectLink(model), FOptions(options) {
  FBuf.reserve(kMaxAsciiFrame + 1);
}

// Shows at most the first 64 bytes in hex and then the total length. Does nothing when no log
// function is set.
void GaugeSimulator::LogFrame(const char* what, const uint8_t* p, std::size_t n) const {
  if (!FLog) return;
  std::string line = what;
  const std::size_t shown = std::min<std::size_t>(n, 64);
  for (std::size_t i = 0; i < shown; ++i) line += fmt::format(" {:02X}", p[i]);
  if (shown < n) line += fmt::format(" ... ({} bytes)", n);
  FLog(line);
}

void GaugeSimulator::Receive(double mono, const uint8_t* data, std::size_t n) {
  if (n == 0) return;
  // Direct answers are queued due at once with no speed change. FLastDirect moves only when an
  // answer is produced, so the idle timeout counts from the last answered frame.
  if (FDirect) {
    std::vector<std::vector<uint8_t>> answers;
    std::vector<std::string> notes;
    LogFrame("RX direct", data, n);
    FDirectLink.Feed(mono, data, n, answers, notes);
    for (const auto& note : notes) Log(note);
    for (auto& a : answers) {
      LogFrame("TX direct", a.data(), a.size());
      FOutbox.push_back({std::move(a), mono, 0});
      FLastDirect = mono;
    }
    return;
  }
  if (FOptions.Mode == FrameMode::Ascii) {
    ReceiveAscii(mono, data, n);
    return;
  }
  // Every byte of a chunk shares one time stamp, so a silence is detected only between chunks. The
  // pending frame is closed before the new bytes join it.
  if (!FBuf.empty() && mono - FLastByte >= FOptions.Gap) EndRtuFrame(mono);
  FLastByte = mono;
  for (std::size_t i = 0; i < n; ++i) {
    if (FBuf.size() >= kMaxRtuFrame) {
      // No request is this long: the line carries noise. Keep dropping until a silence.
      LogFrame("ignored (too long)", FBuf.data(), FBuf.size());
      FBuf.clear();
    }
    FBuf.push_back(data[i]);
    // Checked after each byte, so a fixed-length request is answered without waiting for the gap.
    // The bytes that follow in the chunk start a new frame.
    TryCompleteRtu(mono);
    if (FDirect) {
      // That request switched the gauge over: the rest of the chunk is the direct protocol's.
      Receive(mono, data + i + 1, n - i - 1);
      return;
    }
  }
}

// A frame whose length its function fixes is answered as soon as it is complete and sound; anything
// else waits for the silence that ends it.
void GaugeSimulator::TryCompleteRtu(double mono) {
  if (FBuf.size() < 2) return;
  // The length is asked of the bytes after the address. A result of 0 means more bytes are needed
  // to tell, and a negative result means the function has no fixed length.
  const int pdu = ModbusSlave::ExpectedPduLength(FBuf.data() + 1, FBuf.size() - 1);
  if (pdu <= 0) return;
  // Read holding registers, for example, has a PDU of 5, so the frame is 1 + 5 + 2 = 8 bytes.
  const std::size_t len = 1 + static_cast<std::size_t>(pdu) + 2;
  // At the right length but with a bad CRC, the frame stays and keeps growing. Only the gap or the
  // size limit then ends it, and it is logged as a bad CRC.
  if (FBuf.size() != len || !RtuCrcOk(FBuf.data(), len)) return;
  LogFrame("RX", FBuf.data(), len);
  std::vector<uint8_t> frame(FBuf.begin(), FBuf.begin() + static_cast<std::ptrdiff_t>(len - 2));
  FBuf.clear();
  Process(mono, frame.data(), frame.size());
}

void GaugeSimulator::EndRtuFrame(double mono) {
  if (FBuf.empty()) return;
  // Fewer than 4 bytes are reported as too short, anything else as a bad CRC.
  if (!RtuCrcOk(FBuf.data(), FBuf.size())) {
    LogFrame(FBuf.size() < 4 ? "ignored (too short)" : "ignored (bad CRC)", FBuf.data(), FBuf.size());
    FBuf.clear();
    return;
  }
  LogFrame("RX", FBuf.data(), FBuf.size());
  std::vector<uint8_t> frame(FBuf.begin(), FBuf.end() - 2);
  FBuf.clear();
  Process(mono, frame.data(), frame.size());
}

void GaugeSimulator::ReceiveAscii(double mono, const uint8_t* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t c = data[i];
    // All characters of a chunk share mono, so only the first character of a chunk can find the
    // partial frame stale.
    if (FInAsciiFrame && mono - FLastByte >= kAsciiStale) {
      LogFrame("ignored (incomplete)", FBuf.data(), FBuf.size());
      FBuf.clear();
      FInAsciiFrame = false;
    }
    FLastByte = mono;
    // A ':' always starts a new frame, discarding and logging any unfinished one.
    if (c == ':') {
      if (FInAsciiFrame && !FBuf.empty()) LogFrame("ignored (incomplete)", FBuf.data(), FBuf.size());
      FBuf.clear();
      FBuf.push_back(c);
      FInAsciiFrame = true;
      continue;
    }
    if (!FInAsciiFrame) continue;  // noise between frames
    FBuf.push_back(c);
    // Only CR immediately followed by LF ends a frame; a lone LF is stored as data.
    if (c == '\n' && FBuf.size() >= 2 && FBuf[FBuf.size() - 2] == '\r') {
      EndAsciiFrame(mono);
      if (FDirect) {
        Receive(mono, data + i + 1, n - i - 1);
        return;
      }
    } else if (FBuf.size() > kMaxAsciiFrame) {
      LogFrame("ignored (too long)", FBuf.data(), FBuf.size());
      FBuf.clear();
      FInAsciiFrame = false;
    }
  }
}

void GaugeSimulator::EndAsciiFrame(double mono) {
  FInAsciiFrame = false;
  // ':' hex... LRC CR LF
  const std::size_t chars = FBuf.size() - 3;
  const uint8_t* hex = FBuf.data() + 1;
  // At least 6 hex characters, for address, function and LRC, in whole pairs.
  bool ok = chars >= 6 && chars % 2 == 0;
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; ok && i < chars; i += 2) {
    const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0)
      ok = false;
    else
      bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (!ok) {
    LogFrame("ignored (malformed ASCII)", FBuf.data(), FBuf.size());
    FBuf.clear();
    return;
  }
  // The byte sum including the LRC must wrap to zero. For 01 03 FC: 0x01 + 0x03 + 0xFC = 0x100,
  // which is 0 as a byte.
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  if (sum != 0) {
    LogFrame("ignored (bad LRC)", FBuf.data(), FBuf.size());
    FBuf.clear();
    return;
  }
  LogFrame("RX", FBuf.data(), FBuf.size());
  FBuf.clear();
  bytes.pop_back();  // the LRC
  Process(mono, bytes.data(), bytes.size());
}

void GaugeSimulator::Process(double mono, const uint8_t* frame, std::size_t n) {
  // Needs at least address and function code.
  if (n < 2) return;
  const uint8_t addr = frame[0];
  const bool broadcast = addr == 0;
  // Broadcast address 0 is processed for its effects, but the slave returns no answer for it.
  if (!broadcast && addr != FModel.Address()) {
    Log(fmt::format("not for this gauge (address {}), ignored", addr));
    return;
  }
  // Captured before handling, so a request that changes the line speed can be detected after it.
  const int speedBefore = FModel.SpeedIndex();
  const std::vector<uint8_t> pdu = FSlave.HandlePdu(mono, frame + 1, n - 1, broadcast);
  Outgoing out;
  // ResponseDelayMs is in milliseconds; a delay of 20 makes the reply due 0.02 s after the
  // request.
  out.Due = mono + FModel.ResponseDelayMs() / 1000.0;
  if (!pdu.empty()) {
    std::vector<uint8_t> raw{addr};  // the answer carries the address the request was sent to
    raw.insert(raw.end(), pdu.begin(), pdu.end());
    if (FOptions.Mode == FrameMode::Rtu) {
      const uint16_t crc = Crc16(raw.data(), raw.size());
      raw.push_back(static_cast<uint8_t>(crc >> 8));
      raw.push_back(static_cast<uint8_t>(crc));
      out.Bytes = std::move(raw);
    } else {
      uint8_t sum = 0;
      out.Bytes.push_back(':');
      for (uint8_t b : raw) {
        sum = static_cast<uint8_t>(sum + b);
        const uint16_t h = HexEncodeByte(b);
        out.Bytes.push_back(static_cast<uint8_t>(h >> 8));
        out.Bytes.push_back(static_cast<uint8_t>(h));
      }
      // The LRC is the two's complement of the byte sum: for 01 03 the sum is 04 and the LRC is
      // FC.
      const uint16_t h = HexEncodeByte(static_cast<uint8_t>(-sum));
      out.Bytes.push_back(static_cast<uint8_t>(h >> 8));
      out.Bytes.push_back(static_cast<uint8_t>(h));
      out.Bytes.push_back('\r');
      out.Bytes.push_back('\n');
    }
    LogFrame("TX", out.Bytes.data(), out.Bytes.size());
  }
  if (FModel.SpeedIndex() != speedBefore) {
    out.BaudAfter = BaudOfSpeedIndex(FModel.SpeedIndex());
    Log(fmt::format("line speed becomes {} after this answer", out.BaudAfter));
  }
  // A pending direct switch overrides any Modbus speed change with DirectBaud, and marks the line
  // as direct.
  const bool toDirect = FModel.TakeDirectSwitch();
  if (toDirect) {
    out.BaudAfter = FOptions.DirectBaud;
    out.DirectLine = true;
  }
  // Queued only when there are bytes or a speed change. A broadcast that changes nothing therefore
  // leaves the outbox untouched.
  if (!out.Bytes.empty() || out.BaudAfter != 0) FOutbox.push_back(std::move(out));
  // Entered after queuing, so the answer to the switching request still goes out in Modbus
  // framing.
  if (toDirect) EnterDirect(mono);
}

// Discards any partial Modbus frame and sets model mode 2, the setup mode in the slave's
// numbering.
void GaugeSimulator::EnterDirect(double mono) {
  FDirect = true;
  FLastDirect = mono;
  FBuf.clear();
  FInAsciiFrame = false;
  FDirectLink.Reset();
  FModel.SetMode(mono, 2);
  Log(FOptions.DirectIdle > 0
          ? fmt::format(
                "switched to the radar unit's direct protocol; back to Modbus after {} s without a frame",
                FOptions.DirectIdle)
          : std::string("switched to the radar unit's direct protocol"));
}

void GaugeSimulator::LeaveDirect(double mono) {
  FDirect = false;
  FDirectLink.Reset();
  FBuf.clear();
  FModel.SetMode(mono, 0);
  // An empty entry that carries only the Modbus speed, with DirectLine false, so the line returns
  // to the Modbus format. The model goes back to mode 0 (work).
  FOutbox.push_back({{}, mono, BaudOfSpeedIndex(FModel.SpeedIndex()), false});
  Log("direct protocol idle: back to Modbus");
}

void GaugeSimulator::Poll(double mono) {
  if (FDirect) {
    FDirectLink.Tick(mono);
    // A DirectIdle of 0 keeps direct mode until something else ends it.
    if (FOptions.DirectIdle > 0 && mono - FLastDirect >= FOptions.DirectIdle) LeaveDirect(mono);
    return;
  }
  if (FOptions.Mode == FrameMode::Rtu) {
    if (!FBuf.empty() && mono - FLastByte >= FOptions.Gap) EndRtuFrame(mono);
  } else if (FInAsciiFrame && mono - FLastByte >= kAsciiStale) {
    LogFrame("ignored (incomplete)", FBuf.data(), FBuf.size());
    FBuf.clear();
    FInAsciiFrame = false;
  }
}

// Earliest time at which Poll or the sender has work, or kNever when nothing is pending. Only the
// front outbox entry is considered.
double GaugeSimulator::NextDeadline() const {
  double d = kNever;
  if (!FOutbox.empty()) d = FOutbox.front().Due;
  if (FDirect) {
    if (FOptions.DirectIdle > 0) d = std::min(d, FLastDirect + FOptions.DirectIdle);
    // A partial direct frame adds a deadline one second after its last byte, for the Tick in Poll.
    if (FDirectLink.Partial()) d = std::min(d, FDirectLink.LastByte() + 1.0);
  } else if (FOptions.Mode == FrameMode::Rtu) {
    if (!FBuf.empty()) d = std::min(d, FLastByte + FOptions.Gap);
  } else if (FInAsciiFrame) {
    d = std::min(d, FLastByte + kAsciiStale);
  }
  return d;
}

}  // namespace kavrin::gaugesim
