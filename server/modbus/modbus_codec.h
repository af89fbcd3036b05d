// Modbus frame codec: RTU (bytes + CRC-16) and ASCII (":" + hex characters + LRC + CR LF).
// The byte-level helpers (Crc16, Lrc, the hex pair and PutByte) keep no state and need no worker, so
// simulators and tools reuse them on their own; the request-level part works on one TModbusTaskData.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "platform/variant.h"
#include "server/core/line_format.h"
#include "server/core/server_defs.h"
#include "server/modbus/modbus_types.h"

namespace kavrin {

// Size of a transport task's frame buffer; a request frame, checksum and terminator included, must fit.
inline constexpr int kModbusBufSize = kTransportBufSize;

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

// --- Frames of the master's requests (everything below works on one request and the bytes of a frame) ---

// ValueSize masks of the three forms the master uses.
inline constexpr uint32_t kTypeMask = 0x17;  // type descriptions and register-write values
inline constexpr uint32_t kCoilMask = 0x0B;  // coil-write values

// Byte size of a value or of a type description; -1 when unusable. byVarType measures a value by its
// variant type, otherwise the content is a data type code. Only the served data type codes are measured
// (a code whose masked form differs from itself is unusable); coil writes count one coil per boolean or
// integer element. Two-dimensional arrays and nested arrays are unusable.
int ValueSize(const TVariant& v, bool adjustToWord, bool byVarType, int maxDims, uint32_t mask);

// The three forms: bytes per record of a type description, bytes of a register-write value, coils of a
// coil-write value.
inline int TypeDescriptionSize(const TVariant& dataType, bool adjustToWord) {
  return ValueSize(dataType, adjustToWord, false, 1, kTypeMask);
}
inline int RegisterWriteSize(const TVariant& value, bool adjustToWord) {
  return ValueSize(value, adjustToWord, true, 2, kTypeMask);
}
inline int CoilWriteCount(const TVariant& value) {
  return ValueSize(value, false, true, 1, kCoilMask);
}

// Appends the bytes of a write value by its variant type (arrays element by element, 2-D row by row).
void EncodeValue(const TVariant& value, bool adjustToWord, uint8_t* buf, bool ascii, int& pos);

// Appends the data bytes of a coil write for function 5 (FF 00 / 00 00) or 15 (packed bits, LSB first).
void EncodeCoils(const TVariant& value, uint8_t function, uint8_t* buf, bool ascii, int& pos);

// Writes the whole request frame of the task into buf (kModbusBufSize bytes) and returns its length.
// Throws TModbusRangeError when it does not fit, EVariantError when a value cannot be converted.
int BuildRequest(const TModbusTaskData& task, uint8_t* buf);

// LineFormat of the task's exchange: 8 data bits (RTU) or 7 (ASCII), ORed with the parity word.
uint16_t LineFormatOf(const TModbusTaskData& task, const TParityWords& words);

// Reads one field of a type code at pos (bytes holds n valid bytes) and advances pos. A field that
// would run past n gives mbcNotEnoughData; an unknown code gives no value and code 0.
int32_t DecodeValue(const uint8_t* bytes, int n, int& pos, bool adjustToWord, int32_t typeCode,
                    TVariant& value);

// Interprets an answer of n bytes (address first, checksum stripped) for the task.
int32_t DecodeAnswer(const uint8_t* bytes, int n, const TModbusTaskData& task, TVariant& value);

// Checks the frame received for the task (bufsize bytes of buf) and decodes it. tempBuf (kModbusBufSize
// bytes) receives the bytes of an ASCII answer. A request that awaited no answer is mbcOK at once.
int32_t CheckAnswer(const uint8_t* buf, int bufsize, bool waitForAnswer, const TModbusTaskData& task,
                    uint8_t* tempBuf, TVariant& value);

// The archive time check of a one-record time-archive read: the record's time field (seconds since
// 1970) against the requested time, both truncated by ArchType. True when they match or no check applies.
bool ArchTimeMatches(const TModbusTaskData& task, const TVariant& record);

// Day count truncated to the precision of an archive type (0 hour, 1 day, 2 month, 3 second, 4 minute,
// 5 year, other second); milliseconds are always cleared.
double TruncateArchTime(double dayCount, uint8_t archType);

}  // namespace kavrin
