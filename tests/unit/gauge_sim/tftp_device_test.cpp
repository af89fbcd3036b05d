/*
 * Tests the simulator's TFTP face, where the file name of a read request carries a Modbus request
 * written in hex after '='. One test checks the name decoding and the parsing of read-request
 * packets. The other passes requests through TftpDeviceReply against a GaugeSimulator fixture. It
 * checks the data-block answer, the misbehaviour each TftpFault selects, and the replies to a
 * foreign address, an empty request, a non-request name and an acknowledgement.
 */
#include "tools/kavrin-gauge-sim/model/tftp_device.h"

#include <gtest/gtest.h>

#include "server/modbus/modbus_codec.h"

namespace kavrin::gaugesim {
namespace {

using Bytes = std::vector<uint8_t>;

// Same layout as the shared helper: the frame is sized up front and the CRC is written high byte
// first into the last two places.
Bytes Rtu(uint8_t addr, const Bytes& pdu) {
  Bytes f(1 + pdu.size() + 2);
  f[0] = addr;
  std::copy(pdu.begin(), pdu.end(), f.begin() + 1);
  const uint16_t crc = Crc16(f.data(), f.size() - 2);
  f[f.size() - 2] = static_cast<uint8_t>(crc >> 8);
  f[f.size() - 1] = static_cast<uint8_t>(crc);
  return f;
}

Bytes ReadRequest(const std::string& file) {
  // A read-request packet: opcode 0 1, the name, a NUL, the mode "octet" and a NUL. Both strings
  // are given explicit lengths because their NULs would otherwise end the literals.
  const std::string packet = std::string("\0\1", 2) + file + std::string("\0octet\0", 7);
  return Bytes(packet.begin(), packet.end());
}

// An '=' followed by two uppercase hex digits per byte, so {1, 4} becomes "=0104".
std::string FileOf(const Bytes& request) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name = "=";
  for (uint8_t b : request) name += {kHex[b >> 4], kHex[b & 15]};
  return name;
}

class TftpDevice : public ::testing::Test {
 protected:
  // The model starts at mono 0 with the default simulator options.
  TftpDevice() : model(Config(), 0), sim(model, SimOptions{}) {}
  static ModelConfig Config() {
    ModelConfig mc;
    mc.ClockStart = 1773144000;
    return mc;
  }
  GaugeModel model;
  GaugeSimulator sim;
};

TEST_F(TftpDevice, FileNamesDecodeToRequests) {
  Bytes bytes;
  EXPECT_TRUE(DecodeRequestFileName("=010300fa", bytes));
  EXPECT_EQ(bytes, (Bytes{1, 3, 0, 0xFA}));
  EXPECT_TRUE(DecodeRequestFileName("=", bytes));
  EXPECT_TRUE(bytes.empty());
  for (const char* bad : {"", "010300", "=0", "=0G", "= 1"})
    EXPECT_FALSE(DecodeRequestFileName(bad, bytes)) << bad;
  std::string file;
  EXPECT_TRUE(ParseTftpReadRequest(ReadRequest("=01").data(), ReadRequest("=01").size(), file));
  EXPECT_EQ(file, "=01");
  // Each packet is refused: an acknowledgement opcode, a name with no mode after it, an
  // unterminated name, and no name at all.
  for (const Bytes& bad : {Bytes{0, 4, 0, 1}, Bytes{0, 1, '=', 0}, Bytes{0, 1, '=', '0', '1'}, Bytes{0, 1}}) {
    EXPECT_FALSE(ParseTftpReadRequest(bad.data(), bad.size(), file));
  }
}

TEST_F(TftpDevice, AnswersAsDataBlockOneOrMisbehavesAsTold) {
  const Bytes read = Rtu(1, {4, 0xC0, 0x3A, 0, 4});
  const Bytes rrq = ReadRequest(FileOf(read));
  double due = 0;
  // The reply is DATA opcode 3 and block 1, followed by the Modbus answer: address 1, function 4
  // and byte count 8 for four registers. due is set no earlier than the request time.
  const Bytes good = TftpDeviceReply(sim, 10, rrq.data(), rrq.size(), TftpFault::None, due);
  ASSERT_GE(good.size(), 4u + 13u);
  EXPECT_EQ(Bytes(good.begin(), good.begin() + 7), (Bytes{0, 3, 0, 1, 1, 4, 8}));
  EXPECT_GE(due, 10);

  struct Case {
    TftpFault fault;
    Bytes head;  // first bytes of the reply; empty: silence
  } cases[] = {{TftpFault::Error, {0, 5}},
               {TftpFault::Block2, {0, 3, 0, 2, 1, 4}},
               {TftpFault::Short, {0, 3, 0}},
               {TftpFault::Silence, {}}};
  for (const Case& c : cases) {
    const Bytes reply = TftpDeviceReply(sim, 20, rrq.data(), rrq.size(), c.fault, due);
    // Each fault's reply must start with its listed bytes. Opcode 5 is an error packet, and an
    // empty head demands an empty reply.
    ASSERT_GE(reply.size(), c.head.size());
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head);
    if (c.head.empty()) {
      EXPECT_TRUE(reply.empty());
    }
  }

  // A request for another address, and a 0-byte request, get an empty block 1; a name that is no
  // request an error packet; an acknowledgement nothing.
  const Bytes other = ReadRequest(FileOf(Rtu(9, {4, 0xC0, 0x3A, 0, 4})));
  EXPECT_EQ(TftpDeviceReply(sim, 30, other.data(), other.size(), TftpFault::None, due), (Bytes{0, 3, 0, 1}));
  const Bytes empty = ReadRequest("=");
  EXPECT_EQ(TftpDeviceReply(sim, 31, empty.data(), empty.size(), TftpFault::None, due), (Bytes{0, 3, 0, 1}));
  const Bytes junk = ReadRequest("readme.txt");
  EXPECT_EQ(TftpDeviceReply(sim, 32, junk.data(), junk.size(), TftpFault::None, due)[1], 5);
  const Bytes ack{0, 4, 0, 1};
  EXPECT_TRUE(TftpDeviceReply(sim, 33, ack.data(), ack.size(), TftpFault::None, due).empty());
}

}  // namespace
}  // namespace kavrin::gaugesim
