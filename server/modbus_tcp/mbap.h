// Modbus TCP framing: the MBAP header (transaction identifier, protocol identifier, length, unit
// identifier) in front of a Modbus PDU (function code and data). Plain bytes in and out; no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavrin::mbtcp {

inline constexpr size_t kMbapHeaderSize = 7;  // transaction, protocol, length (2 bytes each), unit
inline constexpr size_t kMaxPduSize = 253;    // what an RTU frame of 256 bytes can carry
// The length field counts the unit identifier and the PDU: 2 (unit and function) to 254.
inline constexpr uint16_t kMinMbapLength = 2;
inline constexpr uint16_t kMaxMbapLength = 1 + kMaxPduSize;

// Exception codes the frontend answers with itself; a device's own exception codes pass through.
inline constexpr uint8_t kExIllegalFunction = 0x01;
inline constexpr uint8_t kExServerDeviceFailure = 0x04;
inline constexpr uint8_t kExGatewayPathUnavailable = 0x0A;
inline constexpr uint8_t kExGatewayTargetFailed = 0x0B;

enum class TMbapStatus : uint8_t {
  NeedMore,     // the bytes so far are the start of a frame
  Frame,        // one whole frame is at the front
  BadProtocol,  // protocol identifier not 0: not Modbus, the connection is closed
  BadLength,    // length field outside 2..254: the stream cannot be trusted any more
};

struct TMbapFrame {
  uint16_t Transaction = 0;
  uint8_t Unit = 0;
  const uint8_t* Pdu = nullptr;  // function code and data, inside the decoded bytes
  size_t PduSize = 0;
  size_t FrameSize = 0;  // header and PDU: the bytes to drop from the front
};

// Looks at the front of a received byte stream. With Frame, out describes the first frame; the header
// fields are also filled for BadProtocol and BadLength when the header is complete.
TMbapStatus DecodeMbap(const uint8_t* data, size_t size, TMbapFrame& out);

// Appends one frame (header and PDU) to out. pduSize must be 1..kMaxPduSize.
void EncodeMbap(uint16_t transaction, uint8_t unit, const uint8_t* pdu, size_t pduSize,
                std::vector<uint8_t>& out);

// The PDU of an exception answer to function.
inline std::vector<uint8_t> ExceptionPdu(uint8_t function, uint8_t code) {
  return {static_cast<uint8_t>(function | 0x80), code};
}

}  // namespace kavrin::mbtcp
