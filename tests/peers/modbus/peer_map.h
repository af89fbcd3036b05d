// The contents both independent slaves (libmodbus and pymodbus) start with, so that tests know what to
// expect: 1000 entries in each table; input registers and discrete inputs follow fixed patterns, holding
// registers and coils start at zero.
#pragma once

#include <cstdint>

namespace kavrin::peers {

constexpr int kMapSize = 1000;

constexpr uint16_t InputRegister(int address) {
  return static_cast<uint16_t>(address * 0x0123 + 0x4000);
}
constexpr bool DiscreteInput(int address) {
  return address % 3 == 0;
}

}  // namespace kavrin::peers
