// Arbitrary answers for every call type and data type description: CheckAnswer must give a result code
// and never read or write outside the buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/datetime.h"
#include "server/modbus/modbus_codec.h"
#include "server/modbus/modbus_request.h"
#include "tests/support/property_arrays.h"

namespace {

using kavrin::TVariant;
using kavrin::test::Arr;

// Type descriptions: every served code, refused codes and records.
TVariant TypeDescription(uint8_t selector) {
  // Selectors 0 to 10 pick these codes in order; larger ones fall to a record chosen by selector %
  // 4, e.g. 11 gives {18} and 12 gives {19, 4}.
  static const int32_t codes[] = {2, 3, 4, 16, 17, 18, 19, 20, 21, 11, 0};
  if (selector < 11) return TVariant(codes[selector]);
  switch (selector % 4) {
    case 0:
      return Arr({19, 4});
    case 1:
      return Arr({16, 2, 17, 3});
    case 2:
      return Arr({4, 4, 4});
    default:
      return Arr({18});
  }
}

TVariant TaskProps(uint8_t callType, uint8_t typeSel, uint8_t count, uint8_t extra) {
  const TVariant type = TypeDescription(typeSel);
  const int n = count % 40;
  // Remainders 13 and 14 both reach the default, which builds call type 13: callType 30 gives 30 %
  // 17 = 13.
  switch (callType % 17) {
    case 0:
      return Arr({0, 1, 1, extra, 0, Arr({1, 2})});
    case 1:
      return Arr({1, 1});
    case 2:
    case 4:
      return Arr({callType % 17, 1, 0, 0, type, n});
    case 3:
      return Arr({3, 1, 0, 0, TVariant(static_cast<int32_t>(extra) << 20)});
    case 5:
    case 7:
      return Arr({callType % 17, 1, 0, 0, count});
    case 6:
      // Between 1 and 20 booleans: n % 20 + 1, with n itself at most 39.
      return Arr({6, 1, 0, 0, Arr(std::vector<TVariant>(n % 20 + 1, TVariant(true)))});
    case 8:
      return Arr({8, 1, 0, n % 3, 24, 1, 2, 3, 4, 5, type});
    case 9:
      return Arr({9, 1, 0, n % 3, 7, type});
    case 10:
      return Arr({10, 1, 0});
    case 11:
      return Arr({11, 1, 0, 0, extra});
    case 12:
      return Arr({12, 1, 0, n % 3, TVariant::Date(45000.5 + extra), type, extra % 7,
                  static_cast<int>(extra % 4) - 1});
    case 15:
      return Arr({15, 1});
    case 16:
      return Arr({16, 1, 0, extra, TVariant(static_cast<uint32_t>(extra))});
    default:
      return Arr({13, 1});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavrin;
  // Five header bytes: flags, call type, type selector, count and extra value.
  if (size < 5) return 0;
  const uint8_t flags = data[0];
  TModbusTaskData task;
  // Flag bits: 1 and 2 set task options, 4 selects ASCII, 8 fixes the checksum, 16 and 32 force
  // address and function, 64 is CheckAnswer's third argument.
  task.AdjustToWord = flags & 1;
  task.OptimalUseFunction = flags & 2;
  int32_t qid = 0;
  AssignRequest(task, qid, TaskProps(data[1], data[2], data[3], data[4]));
  if (task.CallType != mbExchange) task.DevAddr = 1;
  task.Mode = (flags & 4) ? mmASCII : mmRTU;
  data += 5;
  size -= 5;
  // A description that AssignRequest refused is not decoded at all.
  if (task.WrongType) return 0;

  uint8_t request[kModbusBufSize];
  // Some fuzzed descriptions are out of range; that refusal is expected and swallowed so that the
  // answer checks still run.
  try {
    BuildRequest(task, request);
  } catch (const TModbusRangeError&) {
  }

  uint8_t buf[kModbusBufSize];
  uint8_t temp[kModbusBufSize];
  // Input beyond the buffer size is dropped.
  int n = static_cast<int>(size < sizeof buf ? size : sizeof buf);
  std::memcpy(buf, data, static_cast<size_t>(n));
  // Often make the checksum right, so that the decoding behind it is reached.
  if (flags & 8) {
    if (task.Mode == mmRTU && n >= 4) {
      // The CRC covers all but the last two bytes and is stored high byte first: with n = 4 it
      // covers buf[0..1] and goes into buf[2] and buf[3].
      const uint16_t crc = Crc16(buf, static_cast<size_t>(n - 2));
      buf[n - 2] = static_cast<uint8_t>(crc >> 8);
      buf[n - 1] = static_cast<uint8_t>(crc & 0xFF);
      if (flags & 16) buf[0] = task.DevAddr;
      if (flags & 32) buf[1] = task.FunNum;
    } else if (task.Mode == mmASCII && n >= 9) {
      // The frame is made odd in length: a colon, an even number of hex characters, then CR LF.
      // With 10 bytes, n becomes 9, the LRC covers buf[1..4], lands in buf[5..6], and CR LF in
      // buf[7..8].
      if (n % 2 == 0) --n;
      buf[0] = ':';
      buf[n - 2] = '\r';
      buf[n - 1] = '\n';
      const uint16_t lrc = HexEncodeByte(Lrc(buf + 1, static_cast<size_t>(n - 5)));
      buf[n - 4] = static_cast<uint8_t>(lrc >> 8);
      buf[n - 3] = static_cast<uint8_t>(lrc & 0xFF);
    }
  }
  TVariant value;
  const int32_t code = CheckAnswer(buf, n, (flags & 64) == 0, task, temp, value);
  // Any result code outside mbcOK to mbcArchDateInvalid stops the run, as does a failed check that
  // still left a value.
  if (code < mbcOK || code > mbcArchDateInvalid) __builtin_trap();
  if (code != mbcOK && !value.IsEmpty()) __builtin_trap();
  // The decoder alone, on the raw bytes, with any length up to the buffer.
  DecodeAnswer(buf, n, task, value);
  return 0;
}
