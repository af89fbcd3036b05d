/*
 * Plays a BitBus instrument from bytes received on its line. Receive collects bytes until a
 * length-prefixed frame is complete, and TryFrame checks its checksum. Process and Answer then
 * pick a memory, run or parameter reply, and Queue frames it for the line type. Replies wait in
 * FOutbox with a due time that main drains. Poll and NextDeadline expire incomplete frames and a
 * pending two-step initialisation, in step with FLastByte and FInitAt. Control applies fault
 * switches and parameter edits given as text lines.
 */
#include "tools/kavrin-bitbus-sim/model/bitbus_sim.h"

#include <fmt/format.h>

#include <cstdlib>
#include <sstream>

#include "server/bitbus/bitbus_frames.h"
#include "server/bitbus/convert_text.h"

namespace kavrin::bbsim {

namespace {

// Bytes as upper-case hex pairs joined by single spaces, used in log lines.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{}{:02X}", i ? " " : "", p[i]);
  return s;
}

// XOR of count bytes from from, then negated. For 04 10 FF the XOR is 0xEB, which gives a checksum
// of 0x15.
uint8_t Sum(const std::vector<uint8_t>& v, size_t from, size_t count) {
  uint8_t x = 0;
  for (size_t i = 0; i < count; ++i) x ^= v[from + i];
  return static_cast<uint8_t>(-x);
}

}  // namespace

// Preset parameters keyed by command code << 8 | index, with 0xFF standing for no index.
Simulator::Simulator(const Options& options) : FOptions(options) {
  FParams[0x10FF] = {"1234", false};              // integer
  FParams[0x11FF] = {"-5", false};                // integer
  FParams[0x20FF] = {"12.5", false};              // float
  FParams[0x30FF] = {"Уровнемер БитБас", false};  // string
  FParams[0x1203] = {"Канал 3", false};           // string with an index
  FParams[0x31FF] = {"v2.1", true};               // read-only string
  FParams[0x50FF] = {"abc", false};               // an integer the instrument garbled
  FParams[0xA2FF] = {" 9600 бод", true};          // line speed
}

// A written byte overrides the pattern; bank & 1 folds any bank number into 0 or 1.
uint8_t Simulator::Memory(int bank, uint16_t addr) const {
  auto it = FWritten.find(static_cast<uint32_t>(bank & 1) << 16 | addr);
  if (it != FWritten.end()) return it->second;
  // Archive records: a pattern that tells the bank and the address apart.
  return static_cast<uint8_t>((addr * 7 + (bank & 1) * 0x55) & 0xFF);
}

// Text is converted with WinToDos, then closed with a zero byte.
std::vector<uint8_t> Simulator::TextData(const std::string& text) {
  const std::string dos = WinToDos(text);
  std::vector<uint8_t> d(dos.begin(), dos.end());
  d.push_back(0x00);
  return d;
}

std::string Simulator::Refusal() const {
  return FOptions.Language == Lang::Ru ? "Не понимаю такое ..." : "Not implemented";
}

// Every byte refreshes FLastByte, even one that is skipped, so a stream of foreign bytes still
// counts as line activity for Poll.
void Simulator::Receive(double mono, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = data[i];
    FLastByte = mono;
    if (FOptions.LinkType == Link::RS485) {
      if (!FAddressed) {
        // On RS-485 the address byte itself is not stored; the length byte must follow it.
        FAddressed = b == FOptions.Address;  // bytes for other instruments pass by
        continue;
      }
    } else if (FBuf.empty() && b == 0x00) {
      // This also means an RS-232 frame can never start with length 0.
      continue;  // the two leading zeros of an RS-232 request
    }
    FBuf.push_back(b);
    TryFrame(mono);
  }
}

// FBuf[0] is the total frame length, counting itself and the trailing checksum.
void Simulator::TryFrame(double mono) {
  if (FBuf.empty()) return;
  const size_t n = FBuf[0];
  // Lengths under 3 cannot hold a length byte, a command and a checksum, so the buffer is
  // discarded and address matching starts over.
  if (n < 3) {
    Log(fmt::format("ignored: length byte {:02X}", FBuf[0]));
    FBuf.clear();
    FAddressed = false;
    return;
  }
  // A frame stays buffered until all n bytes have come.
  if (FBuf.size() < n) return;
  std::vector<uint8_t> frame(FBuf.begin(), FBuf.begin() + static_cast<std::ptrdiff_t>(n));
  FBuf.clear();
  FAddressed = false;
  // The checksum covers everything before it, the length byte included.
  if (Sum(frame, 0, n - 1) != frame[n - 1]) {
    Log("ignored (checksum): " + Hex(frame.data(), frame.size()));
    return;
  }
  Process(mono, frame);
}

void Simulator::Poll(double mono) {
  // A partial frame, or an address heard without a frame after it, is dropped once FrameTimeout
  // passes with no byte.
  if (!FBuf.empty() || FAddressed) {
    if (mono - FLastByte >= FOptions.FrameTimeout) {
      Log("ignored (incomplete): " + Hex(FBuf.data(), FBuf.size()));
      FBuf.clear();
      FAddressed = false;
    }
  }
  // FInitCmd != 0 marks the first half of an initialisation; the repeat has 5 s to come.
  if (FInitCmd != 0 && mono - FInitAt > 5.0) FInitCmd = 0;  // the repeated run never came
}

// These deadlines mirror the two checks in Poll, so the main loop wakes in time to run them.
double Simulator::NextDeadline() const {
  double d = kNever;
  if (!FBuf.empty() || FAddressed) d = FLastByte + FOptions.FrameTimeout;
  if (FInitCmd != 0) d = std::min(d, FInitAt + 5.0);
  return d;
}

void Simulator::Queue(double mono, const std::vector<uint8_t>& data, double extraDelay, uint8_t address) {
  Outgoing out;
  // The due time adds up the base delay, the per-answer delay and the slow fault.
  out.Due = mono + FOptions.ResponseDelay + extraDelay + FFaults.Slow;
  // Whether to damage the answer is read before the counters go down, so a count of 1 still
  // affects this answer; -1 never counts down.
  const bool bad = FFaults.BadChecksum != 0;
  const bool garbage = FFaults.Garbage != 0;
  if (FFaults.BadChecksum > 0) --FFaults.BadChecksum;
  if (FFaults.Garbage > 0) --FFaults.Garbage;
  if (FOptions.LinkType == Link::RS485) {
    if (garbage) {
      // Five noise bytes go before the frame. A byte equal to the address gets its top bit
      // flipped, so the noise cannot be taken for the start of the answer.
      for (int k = 0; k < 5; ++k) {
        FNoise = FNoise * 1103515245u + 12345u;
        uint8_t g = static_cast<uint8_t>(FNoise >> 16);
        if (g == address) g ^= 0x80;
        out.Bytes.push_back(g);
      }
    }
    std::vector<uint8_t> f;
    // The length counts itself, the 0x00 byte, the data and the checksum: 2 data bytes give 5.
    f.push_back(static_cast<uint8_t>(data.size() + 3));
    f.push_back(0x00);
    f.insert(f.end(), data.begin(), data.end());
    // The checksum is taken over f before it is appended, exactly as TryFrame checks it.
    f.push_back(Sum(f, 0, f.size()));
    if (bad) f.back() ^= 0x5A;
    out.Bytes.push_back(address);
    out.Bytes.insert(out.Bytes.end(), f.begin(), f.end());
  } else if (garbage) {
    // On RS-232 the noise replaces the answer with as many bytes as 0x00 plus the data. Setting
    // bit 0 keeps every byte nonzero.
    for (size_t k = 0; k < data.size() + 1; ++k) {
      FNoise = FNoise * 1103515245u + 12345u;
      out.Bytes.push_back(static_cast<uint8_t>((FNoise >> 16) | 0x01));
    }
  } else {
    // A nonzero lead byte marks an RS-232 answer as bad.
    out.Bytes.push_back(bad ? 0x7E : 0x00);
    out.Bytes.insert(out.Bytes.end(), data.begin(), data.end());
  }
  FOutbox.push_back(std::move(out));
}

void Simulator::Process(double mono, const std::vector<uint8_t>& frame) {
  ++FRequests;
  Log("request: " + Hex(frame.data(), frame.size()));
  if (FFaults.Silent != 0) {
    // -1 keeps the instrument silent for good; a positive count goes down once per request.
    if (FFaults.Silent > 0) --FFaults.Silent;
    Log("silent");
    return;
  }
  // The length byte and the checksum are dropped; n >= 3 guarantees at least the command byte.
  const std::vector<uint8_t> content(frame.begin() + 1, frame.end() - 1);
  bool answer = true;
  std::vector<uint8_t> data = Answer(mono, content, answer);
  // Answer clears answer when it has queued its replies itself.
  if (answer) Queue(mono, data, 0, FOptions.Address);
}

std::vector<uint8_t> Simulator::Answer(double mono, const std::vector<uint8_t>& c, bool& answer) {
  const bool ru = FOptions.Language == Lang::Ru;
  const uint8_t cmd = c[0];
  // Memory: 0x08/0x18 read, 0x09/0x19 write (bank 1 for the far commands).
  if ((cmd == 0x08 || cmd == 0x18) && c.size() >= 4) {
    const int bank = cmd == 0x18;
    const uint16_t a = static_cast<uint16_t>(c[1] << 8 | c[2]);
    const size_t n = c.size() - 4;
    std::vector<uint8_t> d{c[1], c[2]};
    for (size_t k = 0; k < n; ++k) d.push_back(Memory(bank, static_cast<uint16_t>(a + k)));
    d.push_back(0x00);
    return d;
  }
  if ((cmd == 0x09 || cmd == 0x19) && c.size() >= 4) {
    const int bank = cmd == 0x19;
    const uint16_t a = static_cast<uint16_t>(c[1] << 8 | c[2]);
    std::vector<uint8_t> d{c[1], c[2]};
    // Bytes from index 3 up to the last but one are written from the address upward; the last
    // content byte is not stored.
    for (size_t k = 3; k + 1 < c.size(); ++k) {
      FWritten[static_cast<uint32_t>(bank) << 16 | static_cast<uint16_t>(a + k - 3)] = c[k];
      d.push_back(c[k]);
    }
    d.push_back(0x00);
    return d;
  }
  // Run commands.
  if (cmd == 0x00 && c.size() == 1) return TextData(ru ? "Сброс Watch Dog" : "Reset Watch Dog");
  if ((cmd == 0xC5 || cmd == 0xC6) && c.size() == 1) return TextData("Калибровка канала 1...");
  // A first run records itself and answers "Initializing". A repeat of the same command within 5 s
  // queues the same answer now and the final one after InitDelay. The other command of the pair
  // starts over instead.
  if ((cmd == 0x45 || cmd == 0x54) && c.size() == 2 && c[1] == 0x00) {
    const std::string started = ru ? "Инициализация..." : "Initializing...";
    if (FInitCmd == cmd) {
      // The repeated run: its answer now, the final one when the work is done (on RS-485 the unit that
      // finishes a 0x45 initialisation answers as address 0).
      FInitCmd = 0;
      Queue(mono, TextData(started), 0, FOptions.Address);
      const uint8_t finalAddr = FOptions.LinkType == Link::RS485 && cmd == 0x45 ? 0 : FOptions.Address;
      Queue(mono, TextData(ru ? "Инициализация закончена" : "Initialization finished"), FOptions.InitDelay,
            finalAddr);
      // Both replies are already queued, so Process must not queue a third.
      answer = false;
      return {};
    }
    FInitCmd = cmd;
    FInitAt = mono;
    return TextData(started);
  }
  // Parameters: a read is the command alone or with its index; a write ends with 0x00 after the text.
  if (c.size() <= 2) {
    // 10 gives key 0x10FF; 12 03 gives 0x1203.
    const uint16_t key = static_cast<uint16_t>(cmd << 8 | (c.size() == 2 ? c[1] : 0xFF));
    auto it = FParams.find(key);
    return TextData(it == FParams.end() ? Refusal() : it->second.Text);
  }
  if (c.back() == 0x00) {
    auto it = FParams.find(static_cast<uint16_t>(cmd << 8 | c[1]));
    size_t from = 2;
    // With no indexed parameter, or an index byte of 0xFF, the write goes to cmd << 8 | 0xFF and
    // its text starts right after the command byte.
    if (it == FParams.end() || c[1] == 0xFF) {
      it = FParams.find(static_cast<uint16_t>(cmd << 8 | 0xFF));
      from = 1;
    }
    if (it == FParams.end()) return TextData(Refusal());
    if (it->second.ReadOnly) return TextData("Недопустимо");
    const std::string dos(c.begin() + static_cast<std::ptrdiff_t>(from), c.end() - 1);
    // The stored text is converted back from the instrument's encoding, and the answer echoes it.
    it->second.Text = DosToWin(dos);
    return TextData(it->second.Text);
  }
  return TextData(Refusal());
}

std::string Simulator::Control(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  // A missing or unreadable count means 1; the reply shows the value set.
  auto count = [&](int& field) {
    long v = 1;
    if (!(in >> v)) v = 1;
    field = static_cast<int>(v);
    return fmt::format("ok {} {}", cmd, field);
  };
  if (cmd == "silent") return count(FFaults.Silent);
  if (cmd == "bad-checksum") return count(FFaults.BadChecksum);
  if (cmd == "garbage") return count(FFaults.Garbage);
  if (cmd == "slow") {
    double ms = 0;
    // Milliseconds become seconds, as Queue adds them to due times.
    if (!(in >> ms) || ms < 0) return "error slow needs milliseconds";
    FFaults.Slow = ms / 1000.0;
    return fmt::format("ok slow {}", ms);
  }
  if (cmd == "clear") {
    // Resets every fault, slow included.
    FFaults = Faults{};
    return "ok clear";
  }
  if (cmd == "count") return fmt::format("ok count {}", FRequests);
  if (cmd == "param" || cmd == "get") {
    std::string a;
    in >> a;
    char* end = nullptr;
    // Base 0 takes "0x10FF" as well as the decimal "4351"; trailing characters, a negative number
    // or one over 0xFFFF are refused.
    const long addr = std::strtol(a.c_str(), &end, 0);
    if (a.empty() || *end != '\0' || addr < 0 || addr > 0xFFFF) return "error bad parameter address";
    if (cmd == "get") {
      auto it = FParams.find(static_cast<uint16_t>(addr));
      return it == FParams.end() ? "error no such parameter" : "ok " + it->second.Text;
    }
    std::string text;
    std::getline(in, text);
    // Only the one space that separated the address from the text is removed; further spaces
    // belong to the text, as in " 9600 бод".
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    try {
      // The text is converted only to check that it can be; a failure is reported and leaves the
      // parameter unchanged.
      WinToDos(text);
    } catch (const std::exception& e) {
      return std::string("error ") + e.what();
    }
    // A parameter set here is writable, even one that was read-only before.
    FParams[static_cast<uint16_t>(addr)] = {text, false};
    return "ok param";
  }
  return "error unknown command '" + cmd + "'";
}

}  // namespace kavrin::bbsim
