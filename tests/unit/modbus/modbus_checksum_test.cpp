#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "server/modbus/modbus_codec.h"

namespace kavrin {
namespace {

struct CrcCase {
  std::vector<uint8_t> bytes;
  uint16_t crc;
};

void PrintTo(const CrcCase& c, std::ostream* os) {
  *os << c.bytes.size() << " bytes";
}

class Crc16Test : public ::testing::TestWithParam<CrcCase> {};

TEST_P(Crc16Test, MatchesKnownFrames) {
  const auto& c = GetParam();
  EXPECT_EQ(Crc16(c.bytes.data(), c.bytes.size()), c.crc);
}

// Known good request and answer frames; the high byte of the value is the first CRC byte on the wire.
INSTANTIATE_TEST_SUITE_P(Frames, Crc16Test,
                         ::testing::Values(CrcCase{{0x01, 0x03, 0x00, 0x00, 0x00, 0x01}, 0x840A},
                                           CrcCase{{0x01, 0x83, 0x02}, 0xC0F1},
                                           CrcCase{{0x11, 0x03, 0x00, 0x6B, 0x00, 0x03}, 0x7687},
                                           CrcCase{{}, 0xFFFF}, CrcCase{{0x01}, 0x7E80}));

// The table-driven form must agree with the bitwise definition for every byte value and run length.
TEST(Crc16, AgreesWithBitwiseDefinition) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<uint8_t>(i * 37 + 11));
  for (std::size_t len = 0; len <= data.size(); len += 7) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < len; ++i) {
      crc ^= data[i];
      for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    const uint16_t wire = static_cast<uint16_t>((crc & 0xFF) << 8 | crc >> 8);
    EXPECT_EQ(Crc16(data.data(), len), wire) << "length " << len;
  }
}

TEST(Lrc, OverHexCharacters) {
  const std::string req = "010300000001";
  EXPECT_EQ(Lrc(reinterpret_cast<const uint8_t*>(req.data()), req.size()), 0xFB);
  const std::string zero = "";
  EXPECT_EQ(Lrc(reinterpret_cast<const uint8_t*>(zero.data()), 0), 0x00);
  const std::string wrap = "FF02";  // 0xFF + 0x02 wraps to 0x01
  EXPECT_EQ(Lrc(reinterpret_cast<const uint8_t*>(wrap.data()), wrap.size()), 0xFF);
}

TEST(Hex, EncodeUpperCaseHighNibbleFirst) {
  EXPECT_EQ(HexEncodeByte(0x00), ('0' << 8) | '0');
  EXPECT_EQ(HexEncodeByte(0xFB), ('F' << 8) | 'B');
  EXPECT_EQ(HexEncodeByte(0x9A), ('9' << 8) | 'A');
}

TEST(Hex, DecodeKeepsLowerCaseQuirk) {
  struct Case {
    const char* text;
    uint8_t byte;
  } cases[] = {
      {"00", 0x00}, {"FB", 0xFB}, {"9A", 0x9A}, {"a0", 0xA0},  // lower case decodes right in front
      {"0a", 0x2A},                                            // but not behind: 'a' - 55 = 42
      {"1f", 0x3F},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HexDecodeByte(reinterpret_cast<const uint8_t*>(c.text), 0), c.byte) << c.text;
}

TEST(PutByte, RangeErrorAtBufferEnd) {
  uint8_t buf[kModbusBufSize];
  int pos = kModbusBufSize - 1;
  PutByte(buf, false, 0x12, pos);
  EXPECT_EQ(pos, kModbusBufSize);
  EXPECT_THROW(PutByte(buf, false, 0x12, pos), TModbusRangeError);
  pos = kModbusBufSize - 1;
  EXPECT_THROW(PutByte(buf, true, 0x12, pos), TModbusRangeError);  // the second character would not fit
  pos = kModbusBufSize - 2;
  PutByte(buf, true, 0x3C, pos);
  EXPECT_EQ(buf[kModbusBufSize - 2], '3');
  EXPECT_EQ(buf[kModbusBufSize - 1], 'C');
}

}  // namespace
}  // namespace kavrin
