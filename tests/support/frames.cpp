/*
 * Turns hex text into bytes and appends a Modbus RTU checksum, so tests can write frames as they
 * read them.
 */
#include "tests/support/frames.h"

#include <cstdio>

#include "server/modbus/modbus_codec.h"

namespace kavrin::test {

std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  unsigned v;
  int n;
  // Each pass skips white space, takes at most two hex digits and moves on by the count %n
  // reports; the first non-hex character ends it, so "AB C" gives {0xAB, 0x0C}.
  while (std::sscanf(text, " %2x%n", &v, &n) == 1) {
    out.push_back(static_cast<uint8_t>(v));
    text += n;
  }
  return out;
}

std::vector<uint8_t> WithCrc(std::vector<uint8_t> frame) {
  const uint16_t crc = Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  return frame;
}

}  // namespace kavrin::test
