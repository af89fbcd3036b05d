// The character format of one serial exchange: the LineFormat code a master puts into a transport
// task's Props and a serial transport applies to its port. The three process-wide parity words the
// Modbus master ORs into it are set once at start-up and read through ParityLineFormats().
#pragma once

#include <cstdint>

namespace kavrin {

// Bits 0-1 data bits (0 = 5 ... 3 = 8), bits 2-4 parity (0 none, 1 odd, 2 even, 3 mark, 4 space),
// bits 5-6 stop bits (0 one, 1 one and a half, 2 two). Higher bits are ignored.
constexpr int LineFormatDataBits(uint32_t format) {
  return static_cast<int>(format & 3) + 5;
}
constexpr uint32_t LineFormatParity(uint32_t format) {
  return (format >> 2) & 7;
}
constexpr uint32_t LineFormatStopBits(uint32_t format) {
  return (format >> 5) & 3;
}
constexpr uint32_t MakeLineFormat(int dataBits, uint32_t parity, uint32_t stopBits) {
  return (static_cast<uint32_t>(dataBits - 5) & 3) | ((parity & 7) << 2) | ((stopBits & 3) << 5);
}

// The character-format words for parity none, odd and even (LineFormat codes).
struct TParityWords {
  uint16_t none = 0;
  uint16_t odd = 4;
  uint16_t even = 8;
};

// The process-wide parity words; the server's start-up changes them once from [Main] TenBitsForAll.
TParityWords ParityLineFormats();
void SetParityLineFormats(uint16_t noParity, uint16_t oddParity, uint16_t evenParity);

// TenBitsForAll true: a character without parity bit carries two stop bits (64, 4, 8); false: 0, 4, 8.
void SetTenBitsForAll(bool tenBitsForAll);

}  // namespace kavrin
