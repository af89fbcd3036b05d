// Arbitrary datagrams as replies to a TFTP read, and as requests to the simulated gauge's TFTP side:
// nothing may crash, an accepted reply is a data packet of block 1 whose data is returned whole, and
// the gauge answers with at most one packet of at most 516 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "server/transports/tftp_client.h"
#include "tools/kavrin-gauge-sim/model/tftp_device.h"

using namespace kavrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  try {
    ParseTftpReply(data, size, out);
    if (size < 4 || data[0] != 0 || data[1] != 3 || data[2] != 0 || data[3] != 1) std::abort();
    if (out.size() != size - 4) std::abort();
  } catch (const ETFTPError&) {
    if (!out.empty()) std::abort();
  }

  // One gauge for every input: building its model is far slower than a request.
  static gaugesim::GaugeModel model(
      [] {
        gaugesim::ModelConfig mc;
        mc.ClockStart = 1773144000;
        return mc;
      }(),
      0);
  static gaugesim::GaugeSimulator sim(model, gaugesim::SimOptions{});
  static double now = 1.0;
  now += 0.01;
  double due = 0;
  const auto fault = static_cast<gaugesim::TftpFault>(size % 5);
  const std::vector<uint8_t> reply = gaugesim::TftpDeviceReply(sim, now, data, size, fault, due);
  if (reply.size() > kTftpMaxPacket) std::abort();
  return 0;
}
