// Arbitrary answers to every BitBus decoder: a verdict, never a crash or a read outside the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "server/bitbus/bitbus_frames.h"

using namespace kavrin;

namespace {

// Command codes with a decoding of their own, and a plain one.
constexpr uint8_t kCommands[] = {0x00, 0x08, 0x09, 0x10, 0x18, 0x19, 0x38, 0x3B, 0x40, 0x41,
                                 0x42, 0x45, 0x54, 0x80, 0x87, 0x97, 0xA0, 0xA1, 0xA2, 0xA3,
                                 0xA4, 0xAA, 0xAB, 0xAF, 0xC5, 0xC6, 0xD4, 0xD5, 0xD8};

void Check(TBBRes r) {
  if (r != trOK && r != trER && r != trNO) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Header: command selector, index, start offset, length adjustment; the rest is the answer.
  const uint8_t cmd = kCommands[data[0] % sizeof kCommands];
  const int32_t addr = (cmd << 8) | data[1];
  std::span<const uint8_t> in(data + 4, size - 4);
  const int start = static_cast<int>(data[2] % 8);
  // Mostly lengths that fit, sometimes ones that overrun or are negative.
  int length = static_cast<int>(in.size()) - start;
  if (data[3] & 0x80) length += static_cast<int8_t>(data[3] << 1) / 2;

  int32_t i = 0;
  double d = 0;
  std::string s;
  TVariant v;
  Check(TBBExchange::GetReadInt(addr, start, length, in, i));
  Check(TBBExchange::GetReadFloat(addr, start, length, in, d));
  Check(TBBExchange::GetReadStr(addr, start, length, in, s));
  Check(TBBExchange::GetReadMem(addr, start, length, in, v));
  Check(TBBExchange::GetWriteInt(addr, start, length, in, i));
  Check(TBBExchange::GetWriteFloat(addr, start, length, in, d));
  Check(TBBExchange::GetWriteStr(addr, start, length, in, s));
  Check(TBBExchange::GetWriteMem(addr, start, length, in, v));
  Check(TBBExchange::GetRun(addr, start, length, in));
  Check(TBBExchange::GetExchange(cmd, addr, start, length, in, v));
  // A decoded memory or exchange answer never holds more bytes than the answer carried.
  if (v.IsArray() && v.Count() > static_cast<int>(in.size())) std::abort();
  return 0;
}
