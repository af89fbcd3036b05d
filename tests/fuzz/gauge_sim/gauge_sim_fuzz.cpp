// Arbitrary bytes into the simulator's frame parsers (RTU, ASCII, direct protocol), cut into chunks
// with gaps taken from the input: nothing may crash, and every RTU answer must be a sound frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "server/modbus/modbus_codec.h"
#include "tools/kavrin-gauge-sim/model/direct_link.h"
#include "tools/kavrin-gauge-sim/model/gauge_sim.h"

using namespace kavrin;
using namespace kavrin::gaugesim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  // Filling the register tables is most of a model's construction: build it once per run and give each
  // input a fresh state (writes of one input must not reach the next). Assigned into one model kept for
  // the run rather than copied into a new one: the tables' buffers are reused, where a new copy took
  // fresh pages for them each time (under AddressSanitizer a mapping of its own per table, which made
  // the test's rounds take minutes on a loaded machine).
  static const GaugeModel kFresh = [] {
    ModelConfig mc;
    mc.ClockStart = 1773144000;
    return GaugeModel(mc, 0);
  }();
  static GaugeModel model = kFresh;
  model = kFresh;
  SimOptions so;
  so.Mode = (selector & 1) ? FrameMode::Ascii : FrameMode::Rtu;
  GaugeSimulator sim(model, so);
  double now = 0;
  if (selector & 2) {
    // Switch to the direct protocol first, with a sound write of 1 to register 109.
    std::vector<uint8_t> f{1, 6, 0, 109, 0, 1};
    const uint16_t crc = Crc16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    if (so.Mode == FrameMode::Rtu) sim.Receive(now, f.data(), f.size());
    if (so.Mode == FrameMode::Rtu && !sim.DirectMode()) std::abort();
    sim.Outbox().clear();
  }
  size_t pos = 1;
  while (pos < size) {
    // Chunk header: length (1..64) and the gap before it in milliseconds.
    const size_t len = 1 + data[pos] % 64;
    const double gap = (pos + 1 < size ? data[pos + 1] : 0) / 1000.0 * 4;
    pos += 2;
    if (pos >= size) break;
    const size_t n = len < size - pos ? len : size - pos;
    now += gap;
    sim.Poll(now);
    if (selector & 4) {
      // The chunk as a sound frame, so the function handlers see arbitrary requests.
      std::vector<uint8_t> f;
      if (sim.DirectMode()) {
        f = DirectRequest(data[pos], std::vector<uint8_t>(data + pos + 1, data + pos + n));
      } else {
        f.assign(data + pos, data + pos + n);
        f.insert(f.begin(), static_cast<uint8_t>(selector & 8 ? 0 : 1));
        const uint16_t crc = Crc16(f.data(), f.size());
        f.push_back(static_cast<uint8_t>(crc >> 8));
        f.push_back(static_cast<uint8_t>(crc));
      }
      if (so.Mode == FrameMode::Rtu || sim.DirectMode()) sim.Receive(now, f.data(), f.size());
    } else {
      sim.Receive(now, data + pos, n);
    }
    pos += n;
    for (const Outgoing& o : sim.Outbox()) {
      if (!sim.DirectMode() && so.Mode == FrameMode::Rtu && !o.Bytes.empty()) {
        const auto& b = o.Bytes;
        if (b.size() < 4 ||
            Crc16(b.data(), b.size() - 2) != static_cast<uint16_t>(b[b.size() - 2] << 8 | b.back()))
          std::abort();
      }
    }
    sim.Outbox().clear();
  }
  sim.Poll(now + 120);
  return 0;
}
