// Where a Modbus answer ends: every function's answer and exception answers are recognised exactly at
// their last byte, never before and never with anything after; damaged or unknown answers never are.
#include "server/modbus/modbus_framing.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "server/modbus/modbus_codec.h"

namespace kavrin {
namespace {

using Bytes = std::vector<uint8_t>;

// Appends the CRC of every byte so far, high byte first, so each test builds its RTU frames the
// same way.
Bytes WithCrc(Bytes frame) {
  const uint16_t crc = Crc16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc & 0xFF));
  return frame;
}

// Builds the ASCII form: ':' and then two hex characters per byte, taken from the upper and lower
// halves of HexEncodeByte's result. The LRC is computed over those characters after the colon, not
// over the raw bytes, and is followed by CR LF. For example, {0x01, 0x03} becomes 1 + 4 + 2 + 2 =
// 9 bytes.
Bytes Ascii(const Bytes& frame) {
  Bytes out{':'};
  for (uint8_t b : frame) {
    const uint16_t hex = HexEncodeByte(b);
    out.push_back(static_cast<uint8_t>(hex >> 8));
    out.push_back(static_cast<uint8_t>(hex & 0xFF));
  }
  const uint16_t lrc = HexEncodeByte(Lrc(out.data() + 1, out.size() - 1));
  out.push_back(static_cast<uint8_t>(lrc >> 8));
  out.push_back(static_cast<uint8_t>(lrc & 0xFF));
  out.push_back('\r');
  out.push_back('\n');
  return out;
}

// A transport task holding the request frame (address 1) as the master builds it.
struct Request {
  // Prefixes address 1, encodes the frame for the chosen mode and copies it into the task's
  // buffer. The framing checks read the request back from there; in RTU, Buf[1] holds the
  // function.
  explicit Request(const Bytes& pdu, bool ascii) {
    Bytes frame{0x01};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    const Bytes wire = ascii ? Ascii(frame) : WithCrc(frame);
    std::copy(wire.begin(), wire.end(), task.Buf);
    task.Bufsize = static_cast<int32_t>(wire.size());
  }
  TBaseTransportTask task;
};

// Neither byte list holds the address or the check bytes. Each test adds them so that every case
// serves both modes.
struct FramingCase {
  const char* name;
  Bytes request;  // function and data
  Bytes answer;   // function and data
};

// Gives the case's name instead of a byte dump, both in failure output and in the parameterised
// test's description.
void PrintTo(const FramingCase& c, std::ostream* os) {
  *os << c.name;
}

// Builds a function byte, a count byte and that many data bytes. For example, Counted(3, 20) is 22
// bytes, which makes a 25-byte RTU answer once the address and CRC are added.
Bytes Counted(uint8_t function, int count) {
  Bytes b{function, static_cast<uint8_t>(count)};
  for (int i = 0; i < count; ++i) b.push_back(static_cast<uint8_t>(i * 7 + 3));
  return b;
}

// Builds answers without a count byte, for functions whose answer length is fixed, such as 19 data
// bytes for function 70.
Bytes Fixed(uint8_t function, int dataBytes) {
  Bytes b{function};
  for (int i = 0; i < dataBytes; ++i) b.push_back(static_cast<uint8_t>(0xA0 + i));
  return b;
}

// Every case is expected whole at its own last byte. This includes an exception (function | 0x80
// plus one code byte) and a function-6 answer to a function-3 request.
const FramingCase kCases[] = {
    {"read coils", {1, 0, 0, 0, 10}, Counted(1, 2)},
    {"read discrete inputs", {2, 0, 0, 0, 9}, Counted(2, 2)},
    {"read holding registers", {3, 0, 0, 0, 10}, Counted(3, 20)},
    {"read input registers, 125", {4, 0, 0, 0, 125}, Counted(4, 250)},
    {"count byte of zero", {3, 0, 0, 0, 0}, Counted(3, 0)},
    {"write single coil", {5, 0, 1, 0xFF, 0}, {5, 0, 1, 0xFF, 0}},
    {"write single register", {6, 0, 1, 0x12, 0x34}, {6, 0, 1, 0x12, 0x34}},
    {"read exception status", {7}, {7, 0x5A}},
    {"diagnostics echo", {8, 0, 0, 0x12, 0x34}, {8, 0, 0, 0x12, 0x34}},
    {"write multiple coils", {15, 0, 0, 0, 10, 2, 0xFF, 0x03}, {15, 0, 0, 0, 10}},
    {"write multiple registers", {16, 0, 0, 0, 1, 2, 0, 7}, {16, 0, 0, 0, 1}},
    {"device name", {17}, Counted(17, 12)},
    {"archive by index", {65, 0, 1, 0, 2, 0, 0, 5}, Counted(65, 16)},
    {"device information", {70}, Fixed(70, 19)},
    {"device mode", {71, 1, 0, 0, 0, 1}, Fixed(71, 19)},
    {"exception to a read", {3, 0, 0, 0, 10}, {0x83, 0x02}},
    {"exception to the gauge's function", {70}, {0xC6, 0x01}},
    {"exception to an unknown function", {0x2B, 0x0E}, {0xAB, 0x01}},
    {"answer of another function", {3, 0, 0, 0, 1}, {6, 0, 1, 0, 2}},
};

class RtuFraming : public ::testing::TestWithParam<FramingCase> {};

// Every shorter prefix must be refused and the full frame accepted. RtuAnswerLength must give the
// length from only the request's function, the request size and the first three answer bytes.
TEST_P(RtuFraming, WholeAtTheLastByteOnly) {
  const FramingCase& c = GetParam();
  Request req(c.request, false);
  Bytes answer{0x01};
  answer.insert(answer.end(), c.answer.begin(), c.answer.end());
  answer = WithCrc(answer);
  const int n = static_cast<int>(answer.size());
  for (int k = 0; k < n; ++k) EXPECT_FALSE(RtuAnswerComplete(req.task, answer.data(), k)) << k << " bytes";
  EXPECT_TRUE(RtuAnswerComplete(req.task, answer.data(), n));
  EXPECT_EQ(RtuAnswerLength(req.task.Buf[1], req.task.Bufsize, answer.data(), 3), n);

  // A single trailing byte makes the frame too long, so completeness means exactly n bytes.
  Bytes longer = answer;
  longer.push_back(0x00);
  EXPECT_FALSE(RtuAnswerComplete(req.task, longer.data(), n + 1)) << "a byte more";
  // Damages the function byte, the last byte before the CRC and the final CRC byte. For the
  // zero-count case, n is 5, so these are bytes 1, 2 and 4.
  for (int at : {1, n - 3, n - 1}) {
    Bytes damaged = answer;
    damaged[static_cast<size_t>(at)] ^= 0x10;
    EXPECT_FALSE(RtuAnswerComplete(req.task, damaged.data(), n)) << "byte " << at << " damaged";
  }
}

class AsciiFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(AsciiFraming, WholeAtTheLineEndOnly) {
  const FramingCase& c = GetParam();
  Request req(c.request, true);
  Bytes frame{0x01};
  frame.insert(frame.end(), c.answer.begin(), c.answer.end());
  const Bytes answer = Ascii(frame);
  const int n = static_cast<int>(answer.size());
  for (int k = 0; k < n; ++k) EXPECT_FALSE(AsciiAnswerComplete(req.task, answer.data(), k)) << k << " bytes";
  EXPECT_TRUE(AsciiAnswerComplete(req.task, answer.data(), n));

  Bytes longer = answer;
  longer.push_back(':');
  EXPECT_FALSE(AsciiAnswerComplete(req.task, longer.data(), n + 1)) << "a byte more";
  Bytes damaged = answer;
  // Index 3 is the first hex character of the function byte, so for function 0x03 the '0' becomes
  // '1'.
  damaged[3] = damaged[3] == '0' ? '1' : '0';  // the LRC no longer fits
  EXPECT_FALSE(AsciiAnswerComplete(req.task, damaged.data(), n));
}

INSTANTIATE_TEST_SUITE_P(Functions, RtuFraming, ::testing::ValuesIn(kCases));
INSTANTIATE_TEST_SUITE_P(Functions, AsciiFraming, ::testing::ValuesIn(kCases));

// Answers whose length the function does not give are never taken as whole in RTU: they end at the
// byte gap, as every answer did before.
TEST(RtuFramingUnknown, FunctionsWithoutALengthWaitForTheGap) {
  struct Case {
    const char* name;
    Bytes request, answer;
  } cases[] = {
      {"unknown function",
       {0x2B, 0x0E, 0x01, 0x00},
       {0x2B, 0x0E, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 'K'}},
      {"FIFO queue", {24, 0, 4}, {24, 0, 4, 0, 1, 0, 9}},
      {"diagnostics answer to another request", {3, 0, 0, 0, 1}, {8, 0, 0, 0x12, 0x34}},
  };
  // A length of -1 means the answer's length cannot be told from the function. Even the whole
  // frame (k equal to its size) must then not count as complete.
  for (const auto& c : cases) {
    Request req(c.request, false);
    Bytes answer{0x01};
    answer.insert(answer.end(), c.answer.begin(), c.answer.end());
    answer = WithCrc(answer);
    EXPECT_EQ(
        RtuAnswerLength(req.task.Buf[1], req.task.Bufsize, answer.data(), static_cast<int>(answer.size())),
        -1)
        << c.name;
    for (size_t k = 0; k <= answer.size(); ++k)
      EXPECT_FALSE(RtuAnswerComplete(req.task, answer.data(), static_cast<int>(k))) << c.name << ", " << k;
  }
}

// ASCII frames carry their own end: an answer of a function without a length is whole at CR LF with a
// right LRC, while a frame with anything but upper-case hexadecimal inside never is.
TEST(AsciiFramingShapes, LineEndLrcAndCharacters) {
  // Function 0x2B has no known answer length, yet the ASCII answer is still whole, because CR LF
  // and a matching LRC end it.
  Request req({0x2B, 0x0E}, true);
  const Bytes unknown = Ascii({0x01, 0x2B, 0x0E, 0x01, 0x01});
  EXPECT_TRUE(AsciiAnswerComplete(req.task, unknown.data(), static_cast<int>(unknown.size())));

  Request read({3, 0, 0, 0, 1}, true);
  Bytes good = Ascii({0x01, 0x03, 0x02, 0xAB, 0xCD});
  ASSERT_TRUE(AsciiAnswerComplete(read.task, good.data(), static_cast<int>(good.size())));
  // Adding 32 turns 'A' to 'F' into 'a' to 'f'. The colon and CR LF lie outside that range and
  // stay as they are.
  Bytes lower = good;
  for (auto& ch : lower)
    if (ch >= 'A' && ch <= 'F') ch = static_cast<uint8_t>(ch + 32);
  EXPECT_FALSE(AsciiAnswerComplete(read.task, lower.data(), static_cast<int>(lower.size())));
  // The LRC matches here, so only the count byte, against the number of bytes present, can reject
  // this frame.
  const Bytes shortCount = Ascii({0x01, 0x03, 0x04, 0xAB, 0xCD});  // announces 4 data bytes, has 2
  EXPECT_FALSE(AsciiAnswerComplete(read.task, shortCount.data(), static_cast<int>(shortCount.size())));
  Bytes noColon = good;
  noColon[0] = '0';
  EXPECT_FALSE(AsciiAnswerComplete(read.task, noColon.data(), static_cast<int>(noColon.size())));
  Bytes twoFrames = Ascii({0x01, 0x03});  // a stray start inside the frame
  // Inserts the good frame, without its CR LF, just before the short frame's CR LF. The line then
  // ends with the good frame's own LRC, so only the inner ':' can reject it.
  twoFrames.insert(twoFrames.end() - 2, good.begin(), good.end() - 2);
  EXPECT_FALSE(AsciiAnswerComplete(read.task, twoFrames.data(), static_cast<int>(twoFrames.size())));
}

}  // namespace
}  // namespace kavrin
