/*
 * Turns TFTP packets into gauge requests and back. ParseTftpReadRequest pulls the file name out of
 * a read request, and DecodeRequestFileName turns its hex digits into the bytes of a Modbus RTU
 * request. TftpDeviceReply feeds those bytes to the simulator and wraps whatever it queued into
 * one data or error packet. The fault setting is applied only after the simulator has handled the
 * request, so a faulty reply still leaves the gauge's state changed. TftpDataPacket and
 * TftpErrorPacket build the two reply kinds, with the block number or error code in network byte
 * order.
 */
#include "tools/kavrin-gauge-sim/model/tftp_device.h"

#include <algorithm>

namespace kavrin::gaugesim {

namespace {

// Gives the value of one hexadecimal digit in either case, and -1 for any other character, which
// makes the caller reject the whole name.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An answer is one data block of at most 512 bytes.
constexpr std::size_t kMaxBlock = 512;

}  // namespace

bool ParseTftpFault(const std::string& text, TftpFault& fault) {
  if (text == "none")
    fault = TftpFault::None;
  else if (text == "error")
    fault = TftpFault::Error;
  else if (text == "block2")
    fault = TftpFault::Block2;
  else if (text == "short")
    fault = TftpFault::Short;
  else if (text == "silence")
    fault = TftpFault::Silence;
  else
    return false;
  return true;
}

bool ParseTftpReadRequest(const uint8_t* p, std::size_t n, std::string& file) {
  // The two-byte opcode must be 0, 1; four bytes are the least that can hold it plus the two
  // terminating zeros.
  if (n < 4 || p[0] != 0 || p[1] != 1) return false;
  const uint8_t* name = p + 2;
  const uint8_t* end = p + n;
  const uint8_t* nameEnd = std::find(name, end, uint8_t{0});
  if (nameEnd == end) return false;
  const uint8_t* mode = nameEnd + 1;
  // The mode only has to be zero-terminated and its text is not checked, so an empty mode (two
  // zeros in a row) passes.
  if (mode >= end || std::find(mode, end, uint8_t{0}) == end) return false;
  file.assign(reinterpret_cast<const char*>(name), static_cast<std::size_t>(nameEnd - name));
  return true;
}

bool DecodeRequestFileName(const std::string& file, std::vector<uint8_t>& bytes) {
  // An odd size means "=" plus whole digit pairs: "=0A1b" has size 5 and gives {0x0A, 0x1B}, while
  // "=" alone gives true and no bytes.
  if (file.empty() || file[0] != '=' || file.size() % 2 != 1) return false;
  bytes.clear();
  for (std::size_t i = 1; i + 1 < file.size(); i += 2) {
    const int hi = Hex(file[i]), lo = Hex(file[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

std::vector<uint8_t> TftpDataPacket(uint16_t block, const std::vector<uint8_t>& data) {
  const std::size_t n = std::min(data.size(), kMaxBlock);
  // The vector starts zero-filled, so p[0] stays 0 and the opcode reads 0, 3, the TFTP data
  // opcode; data past 512 bytes is cut off.
  std::vector<uint8_t> p(4 + n);
  p[1] = 3;
  p[2] = static_cast<uint8_t>(block >> 8);
  p[3] = static_cast<uint8_t>(block);
  std::copy_n(data.begin(), n, p.begin() + 4);
  return p;
}

std::vector<uint8_t> TftpErrorPacket(uint16_t code, const std::string& message) {
  // The extra byte stays zero and terminates the message as TFTP requires; p[0] also stays 0,
  // giving opcode 0, 5.
  std::vector<uint8_t> p(4 + message.size() + 1);
  p[1] = 5;
  p[2] = static_cast<uint8_t>(code >> 8);
  p[3] = static_cast<uint8_t>(code);
  std::copy(message.begin(), message.end(), p.begin() + 4);
  return p;
}

std::vector<uint8_t> TftpDeviceReply(GaugeSimulator& sim, double mono, const uint8_t* p, std::size_t n,
                                     TftpFault fault, double& due) {
  // Without a gauge answer, due stays at the request time, so the reply may go at once.
  due = mono;
  std::string file;
  if (!ParseTftpReadRequest(p, n, file)) return {};  // acknowledgements and strays get nothing
  std::vector<uint8_t> request;
  if (!DecodeRequestFileName(file, request)) return TftpErrorPacket(1, "File not found");
  // The whole request arrives at once: feed it and let the frame end as a silence would end it.
  sim.Outbox().clear();
  sim.Receive(mono, request.data(), request.size());
  const double end = sim.NextDeadline();
  // Time is moved to the pending deadline only when the gauge has queued nothing yet, which ends
  // the frame as silence would; an answer already queued is taken as it is.
  if (end != GaugeSimulator::kNever && sim.Outbox().empty()) sim.Poll(end);
  std::vector<uint8_t> answer;
  for (const Outgoing& o : sim.Outbox()) {
    answer.insert(answer.end(), o.Bytes.begin(), o.Bytes.end());
    // due becomes the latest Due among the queued pieces, so the whole answer waits for the
    // slowest one.
    due = std::max(due, o.Due);
  }
  sim.Outbox().clear();
  switch (fault) {
    case TftpFault::Error:
      return TftpErrorPacket(0, "simulated fault");
    case TftpFault::Block2:
      return TftpDataPacket(2, answer);
    case TftpFault::Short:
      // The data opcode followed by a single block-number byte and no data.
      return {0, 3, 0};
    case TftpFault::Silence:
      return {};
    case TftpFault::None:
      break;
  }
  // An empty answer (a broadcast or a dropped frame) still gives a 4-byte data packet for block 1
  // with no data.
  return TftpDataPacket(1, answer);
}

}  // namespace kavrin::gaugesim
