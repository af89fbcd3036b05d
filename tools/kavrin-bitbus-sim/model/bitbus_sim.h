// A simulated BitBus instrument, byte side only: cuts the received stream into request frames, answers
// them from its parameters and memory, and queues the answers with the time they are due. No I/O and no
// threads: the program (or a test) feeds bytes with their monotonic arrival time, calls Poll when
// NextDeadline has passed and sends what lands in the outbox.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavrin::bbsim {

enum class Link { RS232, RS485 };
enum class Lang { Ru, En };

struct Param {
  std::string Text;  // the value as the instrument shows it (UTF-8)
  bool ReadOnly = false;
};

struct Options {
  Link LinkType = Link::RS232;
  uint8_t Address = 1;           // bus address on RS-422/485
  Lang Language = Lang::Ru;      // refusal and run texts
  double ResponseDelay = 0.005;  // seconds from the end of a request to the answer
  double InitDelay = 1.0;        // seconds from the repeated initialisation run to its final answer
  double FrameTimeout = 0.5;     // silence that drops an incomplete request
};

// Faults for the answers to come. A count of -1 keeps the fault on; 0 switches it off.
struct Faults {
  int BadChecksum = 0;  // answers with a wrong checksum (RS-232: a wrong leading byte)
  int Silent = 0;       // requests left unanswered
  int Garbage = 0;      // answers after a burst of stray bytes (RS-232: stray bytes instead of the answer)
  double Slow = 0;      // seconds added before every answer's first byte
};

struct Outgoing {
  std::vector<uint8_t> Bytes;
  double Due = 0;
};

class Simulator {
 public:
  using LogFn = std::function<void(const std::string&)>;
  static constexpr double kNever = std::numeric_limits<double>::infinity();

  explicit Simulator(const Options& options);

  void Receive(double mono, const uint8_t* data, size_t n);
  void Poll(double mono);
  double NextDeadline() const;
  std::deque<Outgoing>& Outbox() { return FOutbox; }
  void SetLog(LogFn log) { FLog = std::move(log); }

  // One control line ("silent 2", "bad-checksum -1", "garbage 1", "slow 2500", "clear", "param ADDR TEXT",
  // "get ADDR", "count"); returns the reply line, starting with "ok" or "error".
  std::string Control(const std::string& line);

  Faults& FaultSwitches() { return FFaults; }
  std::map<uint16_t, Param>& Params() { return FParams; }
  // A byte of memory: written ones, else the start pattern (7 * A + 0x55 * B) mod 256.
  uint8_t Memory(int bank, uint16_t addr) const;
  int Requests() const { return FRequests; }

  // Answer data of a text (code page 866 bytes and the closing 0x00).
  static std::vector<uint8_t> TextData(const std::string& text);

 private:
  void TryFrame(double mono);
  void Process(double mono, const std::vector<uint8_t>& frame);
  std::vector<uint8_t> Answer(double mono, const std::vector<uint8_t>& content, bool& answer);
  void Queue(double mono, const std::vector<uint8_t>& data, double extraDelay, uint8_t address);
  std::string Refusal() const;
  void Log(const std::string& line) const {
    if (FLog) FLog(line);
  }

  Options FOptions;
  Faults FFaults;
  LogFn FLog;
  std::map<uint16_t, Param> FParams;
  std::unordered_map<uint32_t, uint8_t> FWritten;  // bank << 16 | address
  std::vector<uint8_t> FBuf;                       // bytes of the request being received
  bool FAddressed = false;                         // RS-485: the bus address has been seen
  double FLastByte = 0;
  uint8_t FInitCmd = 0;  // 0x45 or 0x54 while an initialisation waits for its repeated run
  double FInitAt = 0;
  uint32_t FNoise = 12345;
  int FRequests = 0;
  std::deque<Outgoing> FOutbox;
};

}  // namespace kavrin::bbsim
