// Bytes of frames, written the way the tests read them.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrin::test {

// "68 03 03 68 64 01 D0 35 16" as bytes: two hex digits a byte, separated by white space.
std::vector<uint8_t> Hex(const char* text);

// The frame with its Modbus RTU checksum appended (high byte first, as the line carries it).
std::vector<uint8_t> WithCrc(std::vector<uint8_t> frame);

}  // namespace kavrin::test
