// The gauge as a device on UDP: TFTP read requests whose file name is "=" and the hexadecimal bytes of
// a Modbus RTU request, answered with the Modbus answer as data block 1. Packet work only; the program
// owns the sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/kavrin-gauge-sim/model/gauge_sim.h"

namespace kavrin::gaugesim {

// How the device misbehaves, for tests of the client's error paths.
enum class TftpFault {
  None,
  Error,    // a TFTP error packet instead of the data
  Block2,   // the answer as data block 2
  Short,    // a reply of 3 bytes
  Silence,  // no reply at all
};

// "error", "block2", "short", "silence" (and "none"); false for anything else.
bool ParseTftpFault(const std::string& text, TftpFault& fault);

// A read request (opcode 1, file name, 0, mode, 0): true and the file name when it is one.
bool ParseTftpReadRequest(const uint8_t* p, std::size_t n, std::string& file);

// "=" followed by pairs of hexadecimal digits (either case): true and the bytes.
bool DecodeRequestFileName(const std::string& file, std::vector<uint8_t>& bytes);

std::vector<uint8_t> TftpDataPacket(uint16_t block, const std::vector<uint8_t>& data);
std::vector<uint8_t> TftpErrorPacket(uint16_t code, const std::string& message);

// The reply datagram to a request packet from the client, after the gauge has answered; empty when the
// device stays silent. due is the monotonic time the gauge's response delay lets the reply go.
// The gauge's RTU answer (or nothing, for a broadcast or a frame it drops) is the data of block 1.
std::vector<uint8_t> TftpDeviceReply(GaugeSimulator& sim, double mono, const uint8_t* p, std::size_t n,
                                     TftpFault fault, double& due);

}  // namespace kavrin::gaugesim
