// The MBAP framing and the answers the frontend gives for each outcome of a link request.
#include "server/modbus_tcp/mbap.h"

#include <gtest/gtest.h>

#include <vector>

#include "server/modbus_tcp/link_requests.h"

namespace kavrin::mbtcp {
namespace {

using Bytes = std::vector<uint8_t>;

// Only the front of the stream is decoded. The frame size is 6 plus the length field, so length 6
// gives 12 and length 2 gives 8. A length below 2 (no function code) or above 254 is rejected as
// soon as the 7-byte header is present. Protocol bytes 2–3 must be zero.
TEST(Mbap, DecodesTheFrontOfAStream) {
  struct Case {
    const char* name;
    Bytes bytes;
    TMbapStatus status;
    size_t frameSize;
  };
  const Case cases[] = {
      {"empty", {}, TMbapStatus::NeedMore, 0},
      {"header part", {0x12, 0x34, 0, 0, 0}, TMbapStatus::NeedMore, 0},
      {"header only", {0x12, 0x34, 0, 0, 0, 6, 1}, TMbapStatus::NeedMore, 0},
      {"one short", {0x12, 0x34, 0, 0, 0, 6, 1, 3, 0, 0, 0}, TMbapStatus::NeedMore, 0},
      {"whole", {0x12, 0x34, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2}, TMbapStatus::Frame, 12},
      {"whole and more", {0x12, 0x34, 0, 0, 0, 6, 1, 3, 0, 0, 0, 2, 0xAA}, TMbapStatus::Frame, 12},
      {"function only", {0, 1, 0, 0, 0, 2, 9, 7}, TMbapStatus::Frame, 8},
      {"protocol 1", {0, 1, 0, 1, 0, 6, 1, 3}, TMbapStatus::BadProtocol, 0},
      {"protocol 0x100", {0, 1, 1, 0, 0, 6, 1, 3}, TMbapStatus::BadProtocol, 0},
      {"length 0", {0, 1, 0, 0, 0, 0, 1}, TMbapStatus::BadLength, 0},
      {"length 1 (unit, no function)", {0, 1, 0, 0, 0, 1, 1}, TMbapStatus::BadLength, 0},
      {"length 255", {0, 1, 0, 0, 0, 255, 1}, TMbapStatus::BadLength, 0},
      {"length 0xFFFF", {0, 1, 0, 0, 0xFF, 0xFF, 1}, TMbapStatus::BadLength, 0},
  };
  for (const Case& c : cases) {
    TMbapFrame f;
    const TMbapStatus st = DecodeMbap(c.bytes.data(), c.bytes.size(), f);
    EXPECT_EQ(st, c.status) << c.name;
    // Pdu points into the input buffer itself. Transaction is bytes 0–1 in big-endian order, and
    // Unit is byte 6.
    if (st == TMbapStatus::Frame) {
      EXPECT_EQ(f.FrameSize, c.frameSize) << c.name;
      EXPECT_EQ(f.PduSize, c.frameSize - kMbapHeaderSize) << c.name;
      EXPECT_EQ(f.Pdu, c.bytes.data() + kMbapHeaderSize) << c.name;
      EXPECT_EQ(f.Unit, c.bytes[6]) << c.name;
      EXPECT_EQ(f.Transaction, c.bytes[0] << 8 | c.bytes[1]) << c.name;
    }
  }
}

// The largest PDU, kMaxPduSize bytes, gives a length field of 254 (the unit plus the PDU) and
// decodes back to the same bytes.
TEST(Mbap, LongestPduFitsAndEncodesBack) {
  Bytes pdu(kMaxPduSize, 0x5A);
  pdu[0] = 16;
  Bytes frame;
  EncodeMbap(0xBEEF, 247, pdu.data(), pdu.size(), frame);
  ASSERT_EQ(frame.size(), kMbapHeaderSize + kMaxPduSize);
  EXPECT_EQ(frame[4] << 8 | frame[5], 254);
  TMbapFrame f;
  ASSERT_EQ(DecodeMbap(frame.data(), frame.size(), f), TMbapStatus::Frame);
  EXPECT_EQ(f.Transaction, 0xBEEF);
  EXPECT_EQ(f.Unit, 247);
  EXPECT_EQ(Bytes(f.Pdu, f.Pdu + f.PduSize), pdu);
}

// With request function 4: an Answer passes the device PDU through unchanged. An Exception gives
// 0x84 plus the device's code, whatever that code is. NoAnswer always gives 0x0B, regardless of
// its code, and so does an Answer with an empty PDU. LinkFailed gives 0x0A and Refused gives 0x04.
TEST(AnswerPdu, EachOutcomeGetsItsAnswer) {
  const Bytes request = {4, 0xC0, 0x3A, 0, 2};
  struct Case {
    const char* name;
    TLinkResult result;
    Bytes answer;
  };
  const Case cases[] = {
      {"answer", {TLinkResult::Answer, 0, {4, 2, 0x12, 0x34}}, {4, 2, 0x12, 0x34}},
      {"device exception", {TLinkResult::Exception, 2, {}}, {0x84, 2}},
      {"device's own gateway code", {TLinkResult::Exception, 0x0B, {}}, {0x84, 0x0B}},
      {"device's unusual code", {TLinkResult::Exception, 0x2A, {}}, {0x84, 0x2A}},
      {"no answer", {TLinkResult::NoAnswer, 1, {}}, {0x84, 0x0B}},
      {"checksum fault after retries", {TLinkResult::NoAnswer, 2, {}}, {0x84, 0x0B}},
      {"link failed", {TLinkResult::LinkFailed, 18, {}}, {0x84, 0x0A}},
      {"refused", {TLinkResult::Refused, 15, {}}, {0x84, 0x04}},
      {"empty answer", {TLinkResult::Answer, 0, {}}, {0x84, 0x0B}},
  };
  for (const Case& c : cases) EXPECT_EQ(AnswerPdu(request, c.result), c.answer) << c.name;
}

}  // namespace
}  // namespace kavrin::mbtcp
