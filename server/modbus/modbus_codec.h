// Modbus frame codec: RTU (bytes + CRC-16) and ASCII (":" + hex characters + LRC + CR LF).
// Byte-level helpers here are free of any other project header, so simulators and tools can reuse them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace kavrin {

// Size of a transport task's frame buffer; a request frame, checksum and terminator included, must fit.
inline constexpr int kModbusBufSize = 600;

// Raised when a frame would not fit in the transport task's buffer.
class TModbusRangeError : public std::out_of_range {
 public:
  TModbusRangeError() : std::out_of_range("Range check error: Modbus frame exceeds 600 bytes") {}
};

// CRC-16 of the Modbus standard over count bytes. The high byte of the result is the byte sent first
// (01 03 00 00 00 01 gives 0x840A and the frame ends with 84 0A).
uint16_t Crc16(const uint8_t* bytes, std::size_t count);

// Longitudinal redundancy check over count hexadecimal characters (pairs, each decoded with HexDecodeByte):
// the two's complement of the 8-bit sum of the decoded bytes. A trailing odd character is ignored.
uint8_t Lrc(const uint8_t* chars, std::size_t count);

// The two upper-case hexadecimal characters of b; the high nibble's character in the high byte.
inline constexpr uint16_t HexEncodeByte(uint8_t b) {
  const auto nib = [](unsigned v) -> unsigned { return v < 10 ? v + 48 : v + 55; };
  return static_cast<uint16_t>((nib(b >> 4) << 8) | nib(b & 0x0F));
}

// The byte whose high nibble is chars[pos] and low nibble chars[pos + 1]. Only "0"-"9" and "A"-"F" decode
// right; the low nibble is not masked, so a lower-case letter there yields a wrong byte (and then a bad LRC).
inline constexpr uint8_t HexDecodeByte(const uint8_t* chars, std::size_t pos) {
  const auto val = [](uint8_t c) -> uint8_t { return static_cast<uint8_t>(c > '9' ? c - 55 : c - 48); };
  return static_cast<uint8_t>(val(chars[pos]) * 16 + val(chars[pos + 1]));
}

// Appends one byte at pos: the byte itself in RTU mode (pos + 1), its two hexadecimal characters in ASCII
// mode (pos + 2). Throws TModbusRangeError when a byte would land at kModbusBufSize or beyond.
inline void PutByte(uint8_t* buf, bool ascii, uint8_t b, int& pos) {
  if (pos < 0 || pos + (ascii ? 2 : 1) > kModbusBufSize) throw TModbusRangeError();
  if (ascii) {
    const uint16_t hex = HexEncodeByte(b);
    buf[pos] = static_cast<uint8_t>(hex >> 8);
    buf[pos + 1] = static_cast<uint8_t>(hex & 0xFF);
    pos += 2;
  } else {
    buf[pos++] = b;
  }
}

// Appends one raw byte (the ASCII ":" and CR LF, the RTU CRC bytes) with the same range check.
inline void PutRawByte(uint8_t* buf, uint8_t b, int& pos) {
  if (pos < 0 || pos >= kModbusBufSize) throw TModbusRangeError();
  buf[pos++] = b;
}

}  // namespace kavrin
