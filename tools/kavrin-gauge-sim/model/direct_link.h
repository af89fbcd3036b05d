// The radar unit's own byte protocol, slave side: request frames 68 L L 68 C A code data CS 16
// (C = 0x64, A = 0x01, CS = sum of the L bytes from C), answers laid out where the monitor's direct
// worker reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/kavrin-gauge-sim/model/gauge_model.h"

namespace kavrin::gaugesim {

namespace direct {
inline constexpr uint8_t kStart = 0x68, kEnd = 0x16, kControl = 0x64, kAnswerControl = 0x08, kAddress = 0x01;
inline constexpr uint8_t kSurvey = 0xD0, kSwitch = 0xD1, kReadGroup0 = 0xD2, kWriteGroup0 = 0xD3,
                         kReadGroup1 = 0xD4, kWriteGroup1 = 0xD5, kTargetList = 0xDA, kSignalDump = 0xDD,
                         kSave = 0xDF;
inline constexpr std::size_t kDumpAnswerSize = 4104;
}  // namespace direct

// A request frame with the given code and data (the master's layout); used by tests and tools.
std::vector<uint8_t> DirectRequest(uint8_t code, const std::vector<uint8_t>& data);

class DirectLink {
 public:
  explicit DirectLink(GaugeModel& model) : FModel(model) {}

  // Takes received bytes. Each complete, sound frame gets its answer appended to answers; broken
  // frames and stray bytes are dropped (a note for the log says why).
  void Feed(double mono, const uint8_t* data, std::size_t n, std::vector<std::vector<uint8_t>>& answers,
            std::vector<std::string>& notes);
  // Drops a partial frame after a second of silence.
  void Tick(double mono);
  void Reset() { FBuf.clear(); }
  bool Partial() const { return !FBuf.empty(); }
  double LastByte() const { return FLastByte; }
  bool SwitchedOn() const { return FSwitchOn; }

  // The answer to one sound frame (frame[0..len) holds 68 L L 68 ... CS 16); empty when none is given.
  std::vector<uint8_t> Answer(double mono, const uint8_t* frame, std::size_t len);

 private:
  std::vector<uint8_t> ShortAnswer(std::vector<uint8_t> user) const;
  std::vector<uint8_t> DumpAnswer(double mono);
  std::vector<uint8_t> TargetAnswer(double mono);

  GaugeModel& FModel;
  std::vector<uint8_t> FBuf;
  double FLastByte = 0;
  bool FSwitchOn = false;
};

}  // namespace kavrin::gaugesim
