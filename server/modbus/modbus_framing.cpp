#include "server/modbus/modbus_framing.h"

#include "server/modbus/modbus_codec.h"
#include "server/modbus/modbus_types.h"

namespace kavrin {
namespace {

constexpr int kRtuCrcSize = 2;
constexpr int kAsciiOverhead = 5;  // ":", the two LRC characters, CR and LF
constexpr int kMinAsciiAnswer = 9;

// Function of a request frame as the master built it (RTU bytes, or ":" and hexadecimal characters).
uint8_t RequestFunction(const TBaseTransportTask& task, bool ascii) {
  if (ascii) return task.Bufsize >= 5 ? HexDecodeByte(task.Buf, 3) : 0;
  return task.Bufsize >= 2 ? task.Buf[1] : 0;
}

bool IsHexDigit(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

int RtuAnswerLength(uint8_t requestFunction, int requestSize, const uint8_t* answer, int size) {
  if (size < 2) return 0;
  const uint8_t function = answer[1];
  if (function & kMbFcExceptionFlag) return 3 + kRtuCrcSize;  // address, function, exception code
  switch (function) {
    case kMbFcReadCoils:
    case kMbFcReadDiscreteInputs:
    case kMbFcReadHoldingRegisters:
    case kMbFcReadInputRegisters:
    case 12:  // communication event log
    case kMbFcReportDeviceName:
    case 20:  // file records read
    case 21:  // file records written (the echo)
    case 23:  // registers read and written
    case kMbFcReadArchive:
      if (size < 3) return 0;
      return 3 + answer[2] + kRtuCrcSize;  // address, function, byte count, the counted bytes
    case kMbFcWriteSingleCoil:
    case kMbFcWriteSingleRegister:
    case 11:  // communication event counter
    case kMbFcWriteMultipleCoils:
    case kMbFcWriteMultipleRegisters:
      return 6 + kRtuCrcSize;
    case 22:  // mask write (the echo)
      return 8 + kRtuCrcSize;
    case kMbFcReadExceptionStatus:
      return 3 + kRtuCrcSize;
    case kMbFcDeviceInfo:
    case kMbFcDeviceMode:
      return 21 + kRtuCrcSize;  // three bytes and four 32-bit numbers of the gauge
    case kMbFcDiagnostics:
      // The sub-functions the master sends echo the request; other requests' answers are not known.
      return requestFunction == kMbFcDiagnostics ? requestSize : -1;
    default:
      return -1;
  }
}

bool RtuAnswerComplete(const TBaseTransportTask& task, const uint8_t* answer, int size) {
  const int length = RtuAnswerLength(RequestFunction(task, false), task.Bufsize, answer, size);
  if (length < 4 || size != length) return false;
  const uint16_t crc = Crc16(answer, static_cast<std::size_t>(size - kRtuCrcSize));
  return crc == (static_cast<uint16_t>(answer[size - 2]) << 8 | answer[size - 1]);
}

bool AsciiAnswerComplete(const TBaseTransportTask& task, const uint8_t* answer, int size) {
  if (size < kMinAsciiAnswer || size % 2 == 0) return false;
  if (answer[0] != ':' || answer[size - 2] != '\r' || answer[size - 1] != '\n') return false;
  // Only hexadecimal characters between ":" and CR LF: a stray ":" or line end means two frames or
  // noise, which the byte gap and the codec sort out.
  for (int i = 1; i < size - 2; ++i)
    if (!IsHexDigit(answer[i])) return false;
  if (Lrc(answer + 1, static_cast<std::size_t>(size - kAsciiOverhead)) != HexDecodeByte(answer, size - 4))
    return false;
  // The decoded frame must have the length its function announces, as an RTU frame would (CRC aside).
  uint8_t bytes[3];
  const int decoded = (size - kAsciiOverhead) / 2;
  const int head = decoded < 3 ? decoded : 3;
  for (int i = 0; i < head; ++i) bytes[i] = HexDecodeByte(answer, 1 + 2 * static_cast<std::size_t>(i));
  const int requestBytes = (task.Bufsize - kAsciiOverhead) / 2 + kRtuCrcSize;  // as if it were RTU
  const int length = RtuAnswerLength(RequestFunction(task, true), requestBytes, bytes, head);
  return length < 0 || length - kRtuCrcSize == decoded;
}

}  // namespace kavrin
