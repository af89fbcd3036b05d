// The character format of one serial exchange (the LineFormat code a master puts into a transport
// task's Props) and the three process-wide parity words the Modbus master ORs into it. Header-only so
// that masters use it without linking the transports.
#pragma once

#include <atomic>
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

// Parity words: none, odd and even. The server's start-up changes them once from [Main] TenBitsForAll.
inline std::atomic<uint16_t> NoParityLineFormat{0};
inline std::atomic<uint16_t> OddParityLineFormat{4};
inline std::atomic<uint16_t> EvenParityLineFormat{8};

inline void SetParityLineFormats(uint16_t noParity, uint16_t oddParity, uint16_t evenParity) {
  NoParityLineFormat.store(noParity);
  OddParityLineFormat.store(oddParity);
  EvenParityLineFormat.store(evenParity);
}

// TenBitsForAll true: a character without parity bit carries two stop bits (64, 4, 8); false: 0, 4, 8.
inline void SetTenBitsForAll(bool tenBitsForAll) {
  SetParityLineFormats(tenBitsForAll ? 64 : 0, 4, 8);
}

}  // namespace kavrin
