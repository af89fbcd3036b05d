// Table-driven CRC-16 and the LRC of Modbus ASCII.
#include <array>

#include "server/modbus/modbus_codec.h"

namespace kavrin {
namespace {

// The conventional reflected CRC-16 (polynomial 0xA001) step for one index byte.
constexpr uint16_t CrcStep(unsigned index) {
  uint16_t crc = static_cast<uint16_t>(index);
  for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  return crc;
}

// Two tables, one per CRC byte: the first accumulator (low byte of the conventional CRC, sent first)
// and the second (its high byte).
struct CrcTables {
  std::array<uint8_t, 256> first{};
  std::array<uint8_t, 256> second{};
};

constexpr CrcTables MakeCrcTables() {
  CrcTables t;
  for (unsigned i = 0; i < 256; ++i) {
    const uint16_t v = CrcStep(i);
    t.first[i] = static_cast<uint8_t>(v & 0xFF);
    t.second[i] = static_cast<uint8_t>(v >> 8);
  }
  return t;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

static_assert(kCrcTables.first[1] == 0xC1 && kCrcTables.second[1] == 0xC0);
static_assert(kCrcTables.first[255] == 0x40 && kCrcTables.second[255] == 0x40);

}  // namespace

uint16_t Crc16(const uint8_t* bytes, std::size_t count) {
  uint8_t acc1 = 0xFF;
  uint8_t acc2 = 0xFF;
  for (std::size_t i = 0; i < count; ++i) {
    const uint8_t index = static_cast<uint8_t>(bytes[i] ^ acc1);
    acc1 = static_cast<uint8_t>(acc2 ^ kCrcTables.first[index]);
    acc2 = kCrcTables.second[index];
  }
  return static_cast<uint16_t>(acc1 << 8 | acc2);
}

uint8_t Lrc(const uint8_t* chars, std::size_t count) {
  uint8_t sum = 0;
  for (std::size_t i = 0; i + 1 < count; i += 2) sum = static_cast<uint8_t>(sum + HexDecodeByte(chars, i));
  return static_cast<uint8_t>((sum ^ 0xFF) + 1);
}

}  // namespace kavrin
