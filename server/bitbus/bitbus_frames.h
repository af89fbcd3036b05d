// BitBus request frames and answer decoding.
//
// A request frame is N (its length, counting itself and the checksum), the content (command code first)
// and the checksum. A parameter address is command code (high byte) and index (low byte, 0xFF: none); a
// memory address sends its low 16 bits, and a higher bit selects the far command (0x18/0x19).
// Builders write one frame into the caller's I/O buffer at AStart and return N. Decoders read the answer's
// data bytes (InValue from AStart, ALength of them) and never raise: an unusable answer is trER.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/variant.h"

namespace kavrin {

// Verdict of a decoder.
enum TBBRes : uint8_t {
  trOK = 0,  // value decoded
  trER = 1,  // answer unusable: wrong format, wrong echo, conversion error
  trNO = 2   // the instrument refused the request
};

// A request that cannot be built: its frame would not fit the one-byte length or the caller's buffer, the
// operation has no frame (read float of 0x42 with an index other than 1 or 2), or a value cannot be sent
// (a text character without code page 866 equivalent, a byte outside 0..255, a value that is not finite).
// Raised before anything is written to the buffer.
class EBBFrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest frame: N is one byte.
inline constexpr int kBBMaxFrame = 255;

class TBBExchange {
 public:
  using TBytes = std::span<uint8_t>;
  using TConstBytes = std::span<const uint8_t>;

  // Requests. Each returns the frame length N; refusals raise EBBFrameError before anything is sent.
  static int FormReadIntQuery(int32_t Addr, int AStart, TBytes Arr);
  static int FormReadFloatQuery(int32_t Addr, int AStart, TBytes Arr);
  static int FormReadStrQuery(int32_t Addr, int AStart, TBytes Arr);
  static int FormReadMemQuery(int32_t Addr, int AStart, int ACount, TBytes Arr);
  static int FormRunQuery(int32_t Addr, int AStart, TBytes Arr);
  static int FormWriteIntQuery(int32_t Addr, int AStart, int32_t Value, TBytes Arr);
  static int FormWriteFloatQuery(int32_t Addr, int AStart, double Value, TBytes Arr);
  static int FormWriteStrQuery(int32_t Addr, int AStart, const std::string& Value, TBytes Arr);
  // Value: a one-dimensional array whose elements convert to integers 0..255.
  static int FormWriteMemQuery(int32_t Addr, int AStart, const TVariant& Value, TBytes Arr);
  static int FormWriteMemQuery(int32_t Addr, int AStart, TConstBytes Value, TBytes Arr);
  static int FormExchange(int AStart, const TVariant& Value, TBytes Arr);
  static int FormExchange(int AStart, TConstBytes Value, TBytes Arr);

  // Answers. Value is set only with trOK.
  static TBBRes GetReadInt(int32_t Addr, int AStart, int ALength, TConstBytes InValue, int32_t& Value);
  static TBBRes GetReadFloat(int32_t Addr, int AStart, int ALength, TConstBytes InValue, double& Value);
  static TBBRes GetReadStr(int32_t Addr, int AStart, int ALength, TConstBytes InValue, std::string& Value);
  // Value: array of varByte.
  static TBBRes GetReadMem(int32_t Addr, int AStart, int ALength, TConstBytes InValue, TVariant& Value);
  static TBBRes GetWriteInt(int32_t Addr, int AStart, int ALength, TConstBytes InValue, int32_t& Value);
  static TBBRes GetWriteFloat(int32_t Addr, int AStart, int ALength, TConstBytes InValue, double& Value);
  static TBBRes GetWriteStr(int32_t Addr, int AStart, int ALength, TConstBytes InValue, std::string& Value);
  static TBBRes GetWriteMem(int32_t Addr, int AStart, int ALength, TConstBytes InValue, TVariant& Value);
  static TBBRes GetRun(int32_t Addr, int AStart, int ALength, TConstBytes InValue);
  // Fun: the first content byte of the request. Value: array of varByte.
  static TBBRes GetExchange(uint8_t Fun, int32_t Addr, int AStart, int ALength, TConstBytes InValue,
                            TVariant& Value);

  // The XOR of ALength bytes of Arr from AStart, negated modulo 256. A range outside Arr raises
  // std::out_of_range.
  static uint8_t CheckSum(int AStart, int ALength, TConstBytes Arr);

  // True for a day-count date-time the instruments can hold: after 1989-12-31 23:59:59.059 and before
  // 2090-01-01 00:00.
  static bool CheckBBDT(double ADT);
};

// Text of a floating-point value as sent to the instruments: up to 15 significant digits, no trailing
// zeros, "E" exponent outside 0.00001 <= |v| < 1E15, kBBDecimalSeparator as decimal point. Raises
// EBBFrameError for NaN and infinities.
std::string BBFloatToText(double AValue);

}  // namespace kavrin
