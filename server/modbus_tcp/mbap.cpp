/*
 * Reads and writes MBAP headers, with each two-byte field in big-endian order.
 */
#include "server/modbus_tcp/mbap.h"

namespace kavrin::mbtcp {

// The length field counts the unit byte, so a frame spans 6 + length bytes. For example, length 6
// means a 12-byte frame with a 5-byte PDU. The header fields are filled before the checks.
// NeedMore is returned until all of the frame's bytes are present.
TMbapStatus DecodeMbap(const uint8_t* data, size_t size, TMbapFrame& out) {
  if (size < kMbapHeaderSize) return TMbapStatus::NeedMore;
  out.Transaction = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const uint16_t protocol = static_cast<uint16_t>(data[2] << 8 | data[3]);
  const uint16_t length = static_cast<uint16_t>(data[4] << 8 | data[5]);
  out.Unit = data[6];
  out.Pdu = nullptr;
  out.PduSize = 0;
  out.FrameSize = 0;
  if (protocol != 0) return TMbapStatus::BadProtocol;
  if (length < kMinMbapLength || length > kMaxMbapLength) return TMbapStatus::BadLength;
  const size_t frameSize = kMbapHeaderSize - 1 + length;
  if (size < frameSize) return TMbapStatus::NeedMore;
  out.Pdu = data + kMbapHeaderSize;
  out.PduSize = length - 1u;
  out.FrameSize = frameSize;
  return TMbapStatus::Frame;
}

void EncodeMbap(uint16_t transaction, uint8_t unit, const uint8_t* pdu, size_t pduSize,
                std::vector<uint8_t>& out) {
  // The protocol identifier is always written as 0, and the length includes the unit byte, so a
  // 5-byte PDU is written with length 6.
  const size_t length = pduSize + 1;
  out.push_back(static_cast<uint8_t>(transaction >> 8));
  out.push_back(static_cast<uint8_t>(transaction & 0xFF));
  out.push_back(0);
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(length >> 8));
  out.push_back(static_cast<uint8_t>(length & 0xFF));
  out.push_back(unit);
  out.insert(out.end(), pdu, pdu + pduSize);
}

}  // namespace kavrin::mbtcp
