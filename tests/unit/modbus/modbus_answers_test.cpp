// Answer checks and decoding: checksums, acceptance rules per call type, values and the archive time check.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "server/modbus/modbus_codec.h"
#include "server/modbus/modbus_request.h"
#include "tests/support/frames.h"
#include "tests/support/property_arrays.h"

namespace kavrin {
namespace {

using Bytes = std::vector<uint8_t>;

using test::Arr;

// Builds a task from a property array through AssignRequest. For every call type except
// mbExchange, the device address is then forced to 1 so that test frames starting with 0x01 match.
// mbExchange keeps the address its props give. OptimalUseFunction is always set, and qid is not
// read after the call.
TModbusTaskData Request(const TVariant& props, bool adjust = false, TModbusMode mode = mmRTU) {
  TModbusTaskData t;
  t.AdjustToWord = adjust;
  t.OptimalUseFunction = true;
  int32_t qid = 0;
  AssignRequest(t, qid, props);
  if (t.CallType != mbExchange) t.DevAddr = 1;
  t.Mode = mode;
  return t;
}

using test::WithCrc;

// Frame layout: a colon, then two hex characters per body byte (the high byte of HexEncodeByte's
// result first), then the LRC, then CR LF. The LRC is the two's complement of the 8-bit byte sum.
// For example, 01 83 02 sums to 0x86, whose negation is 0x7A, giving ":0183027A\r\n" as used in
// the ASCII table below.
Bytes AsciiFrame(const Bytes& body) {
  Bytes f{':'};
  uint8_t sum = 0;
  for (uint8_t b : body) {
    const uint16_t h = HexEncodeByte(b);
    f.push_back(static_cast<uint8_t>(h >> 8));
    f.push_back(static_cast<uint8_t>(h & 0xFF));
    sum = static_cast<uint8_t>(sum + b);
  }
  const uint16_t lrc = HexEncodeByte(static_cast<uint8_t>(-sum));
  f.push_back(static_cast<uint8_t>(lrc >> 8));
  f.push_back(static_cast<uint8_t>(lrc & 0xFF));
  f.push_back('\r');
  f.push_back('\n');
  return f;
}

struct Outcome {
  int32_t code;
  TVariant value;
};

// The frame is copied into a zero-filled buffer, so bytes past the frame read as zero. An empty
// frame is passed with length 0 and nothing is copied. The temp buffer is scratch space handed to
// CheckAnswer. A wait of false is used by the broadcast test.
Outcome Check(const Bytes& frame, const TModbusTaskData& t, bool wait = true) {
  uint8_t buf[kModbusBufSize] = {};
  uint8_t temp[kModbusBufSize];
  if (!frame.empty()) std::memcpy(buf, frame.data(), frame.size());
  Outcome o;
  o.code = CheckAnswer(buf, static_cast<int>(frame.size()), wait, t, temp, o.value);
  return o;
}

struct AnswerCase {
  const char* name;
  TVariant props;
  bool adjust;
  Bytes body;  // answer without checksum
  int32_t code;
  // The expected value is compared with operator== to the decoded value, so failures must leave
  // the out value empty.
  TVariant value;  // expected; empty for every failure
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

// The instantiation's last argument uses each case's name as the test-name suffix, and PrintTo
// prints that same name when a case fails.
class Answers : public ::testing::TestWithParam<AnswerCase> {};

// Each case runs twice with the same body: in RTU mode WithCrc appends a CRC, and in ASCII mode
// AsciiFrame wraps it with an LRC. Both runs must give the same code and value, which shows
// decoding does not depend on the framing.
TEST_P(Answers, RtuAndAscii) {
  const auto& c = GetParam();
  for (TModbusMode mode : {mmRTU, mmASCII}) {
    const TModbusTaskData t = Request(c.props, c.adjust, mode);
    // A rejected property array would make every later expectation meaningless, so the test stops
    // here instead.
    ASSERT_FALSE(t.WrongType);
    const Outcome o = Check(mode == mmRTU ? WithCrc(c.body) : AsciiFrame(c.body), t);
    EXPECT_EQ(o.code, c.code) << (mode == mmRTU ? "RTU" : "ASCII");
    EXPECT_EQ(o.value, c.value) << (mode == mmRTU ? "RTU" : "ASCII") << " got " << o.value.ToString();
  }
}

// Used by the TenCoils case. Coil bytes are read least significant bit first: 0xCD (11001101)
// gives true, false, true, true, false, false, true, true, then 0x02 gives false and true, and the
// remaining bits are ignored past ten.
TVariant Bools(std::vector<bool> v) {
  std::vector<TVariant> items(v.begin(), v.end());
  return Arr(items, varBoolean);
}

// Expected value for the Record2x2 case. Each record holds an unsigned 32-bit field then a float.
// Bytes 00 00 00 01 give 1 and 3F 80 00 00 give 1.0f; FF FF FF FF gives 0xFFFFFFFF and C0 00 00 00
// gives -2.0f.
TVariant Record2x2() {
  TVariant r = TVariant::Array2(0, 2, 0, 2);
  r.At(0, 0) = TVariant(uint32_t{1});
  r.At(0, 1) = TVariant(1.0f);
  r.At(1, 0) = TVariant(uint32_t{0xFFFFFFFF});
  r.At(1, 1) = TVariant(-2.0f);
  return r;
}

// These two property arrays differ only in their last element. With kWord the register answers
// decode to a single value, and with kWords they decode to a two-element array.
const TVariant kWords = Arr({2, 1, 0, 0, dtSignedWord, 2});
const TVariant kWord = Arr({2, 1, 0, 0, dtSignedWord, 1});

// The byte count must match the data exactly: a count short of the requested items, or data beyond
// the count, gives mbcNotEnoughData. Without adjustment, three bytes occupy two registers, so
// count 4 is accepted and 3 is rejected. With AdjustToWord each byte takes a whole word, so count
// 6 is needed and 4 is rejected. 0x8000 read as a signed word gives -32768. An answer byte above
// 0x7F in a device name becomes two UTF-8 bytes, for example 0xB0 becomes C2 B0. An exception code
// outside 1..8 gives mbcUnknownError.
INSTANTIATE_TEST_SUITE_P(
    Rules, Answers,
    ::testing::Values(
        // Address, function and exception tests come first.
        AnswerCase{"WrongAddress", kWord, false, {0x02, 0x03, 0x02, 0x00, 0x01}, mbcWrongAddr, {}},
        AnswerCase{"WrongFunction", kWord, false, {0x01, 0x04, 0x02, 0x00, 0x01}, mbcWrongFunNumber, {}},
        AnswerCase{"OtherFunctionsException", kWord, false, {0x01, 0x84, 0x02}, mbcWrongFunNumber, {}},
        AnswerCase{"Exception1", kWord, false, {0x01, 0x83, 0x01}, mbcIFN, {}},
        AnswerCase{"Exception2", kWord, false, {0x01, 0x83, 0x02}, mbcIDA, {}},
        AnswerCase{"Exception3", kWord, false, {0x01, 0x83, 0x03}, mbcIDV, {}},
        AnswerCase{"Exception4", kWord, false, {0x01, 0x83, 0x04}, mbcSDF, {}},
        AnswerCase{"Exception5", kWord, false, {0x01, 0x83, 0x05}, mbcACK, {}},
        AnswerCase{"Exception6", kWord, false, {0x01, 0x83, 0x06}, mbcSDB, {}},
        AnswerCase{"Exception7", kWord, false, {0x01, 0x83, 0x07}, mbcNACK, {}},
        AnswerCase{"Exception8", kWord, false, {0x01, 0x83, 0x08}, mbcMPE, {}},
        AnswerCase{"Exception9", kWord, false, {0x01, 0x83, 0x09}, mbcUnknownError, {}},
        AnswerCase{"Exception0", kWord, false, {0x01, 0x83, 0x00}, mbcUnknownError, {}},
        // Registers.
        AnswerCase{"OneWord", kWord, false, {0x01, 0x03, 0x02, 0xFF, 0xFE}, mbcOK, TVariant(int16_t{-2})},
        AnswerCase{"TwoWords",
                   kWords,
                   false,
                   {0x01, 0x03, 0x04, 0x00, 0x01, 0x80, 0x00},
                   mbcOK,
                   Arr({TVariant(int16_t{1}), TVariant(int16_t{-32768})}, varSmallint)},
        AnswerCase{"CountTooSmall", kWords, false, {0x01, 0x03, 0x02, 0x00, 0x01}, mbcNotEnoughData, {}},
        AnswerCase{
            "LengthBeyondCount", kWord, false, {0x01, 0x03, 0x02, 0x00, 0x01, 0x00}, mbcNotEnoughData, {}},
        AnswerCase{"ThreeBytesCount4",
                   Arr({2, 1, 0, 0, dtUnsignedByte, 3}),
                   false,
                   {0x01, 0x03, 0x04, 1, 2, 3, 0},
                   mbcOK,
                   Arr({1, 2, 3}, varByte)},
        AnswerCase{"ThreeBytesCount3",
                   Arr({2, 1, 0, 0, dtUnsignedByte, 3}),
                   false,
                   {0x01, 0x03, 0x03, 1, 2, 3},
                   mbcNotEnoughData,
                   {}},
        AnswerCase{"ThreeBytesAdjustedCount6",
                   Arr({2, 1, 0, 0, dtSignedByte, 3}),
                   true,
                   {0x01, 0x03, 0x06, 0, 1, 0, 0xFF, 0, 3},
                   mbcOK,
                   Arr({TVariant(int8_t{1}), TVariant(int8_t{-1}), TVariant(int8_t{3})}, varShortInt)},
        AnswerCase{"ThreeBytesAdjustedCount4",
                   Arr({2, 1, 0, 0, dtSignedByte, 3}),
                   true,
                   {0x01, 0x03, 0x04, 0, 1, 0, 0xFF},
                   mbcNotEnoughData,
                   {}},
        AnswerCase{"Unsigned32",
                   Arr({4, 1, 0, 0, dtUnsignedDoubleWord, 1}),
                   false,
                   {0x01, 0x04, 0x04, 0xDE, 0xAD, 0xBE, 0xEF},
                   mbcOK,
                   TVariant(uint32_t{0xDEADBEEF})},
        AnswerCase{"Signed32",
                   Arr({4, 1, 0, 0, dtSignedDoubleWord, 1}),
                   false,
                   {0x01, 0x04, 0x04, 0xFF, 0xFF, 0xFF, 0xFE},
                   mbcOK,
                   TVariant(int32_t{-2})},
        AnswerCase{"UnsignedWord",
                   Arr({4, 1, 0, 0, dtUnsignedWord, 1}),
                   false,
                   {0x01, 0x04, 0x02, 0xFF, 0xFE},
                   mbcOK,
                   TVariant(uint16_t{0xFFFE})},
        AnswerCase{"FloatOne",
                   Arr({4, 1, 0, 0, dtSingle, 1}),
                   false,
                   {0x01, 0x04, 0x04, 0x3F, 0x80, 0x00, 0x00},
                   mbcOK,
                   TVariant(1.0f)},
        AnswerCase{"FloatInfinity",
                   Arr({4, 1, 0, 0, dtSingle, 1}),
                   false,
                   {0x01, 0x04, 0x04, 0x7F, 0x80, 0x00, 0x00},
                   mbcWrongFloat,
                   {}},
        AnswerCase{"FloatNaN",
                   Arr({4, 1, 0, 0, dtSingle, 1}),
                   false,
                   {0x01, 0x04, 0x04, 0x7F, 0xC0, 0x00, 0x00},
                   mbcWrongFloat,
                   {}},
        AnswerCase{"FloatNegInfinityInArray",
                   Arr({4, 1, 0, 0, dtSingle, 2}),
                   false,
                   {0x01, 0x04, 0x08, 0x3F, 0x80, 0, 0, 0xFF, 0x80, 0, 0},
                   mbcWrongFloat,
                   {}},
        AnswerCase{"Record2x2",
                   Arr({2, 1, 0, 0, Arr({dtUnsignedDoubleWord, dtSingle}), 2}),
                   false,
                   {0x01, 0x03, 0x10, 0, 0, 0, 1, 0x3F, 0x80, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0, 0, 0, 0},
                   mbcOK,
                   Record2x2()},
        AnswerCase{"OneRecord",
                   Arr({2, 1, 0, 0, Arr({dtUnsignedWord, dtUnsignedByte}), 1}),
                   false,
                   {0x01, 0x03, 0x04, 0x12, 0x34, 0x56, 0x00},
                   mbcOK,
                   Arr({TVariant(uint16_t{0x1234}), TVariant(uint8_t{0x56})})},
        // Coils.
        AnswerCase{"OneCoil", Arr({5, 1, 0, 0, 1}), false, {0x01, 0x01, 0x01, 0x03}, mbcOK, TVariant(true)},
        AnswerCase{"TenCoils",
                   Arr({7, 1, 0, 0, 10}),
                   false,
                   {0x01, 0x02, 0x02, 0xCD, 0x02},
                   mbcOK,
                   Bools({true, false, true, true, false, false, true, true, false, true})},
        AnswerCase{
            "CoilCountWrong", Arr({5, 1, 0, 0, 10}), false, {0x01, 0x01, 0x01, 0xCD}, mbcNotEnoughData, {}},
        // Writes: the echo is six bytes, its contents not compared.
        AnswerCase{"WriteEcho",
                   Arr({3, 1, 0, 5, TVariant(uint16_t{7})}),
                   false,
                   {0x01, 0x06, 0x00, 0x05, 0x12, 0x34},
                   mbcOK,
                   {}},
        AnswerCase{"WriteShortEcho",
                   Arr({6, 1, 0, 5, true}),
                   false,
                   {0x01, 0x05, 0x00, 0x05, 0xFF},
                   mbcNotEnoughData,
                   {}},
        // Instrument functions.
        AnswerCase{"DevName",
                   Arr({1, 1}),
                   false,
                   {0x01, 0x11, 0x04, 'L', 'G', 0xB0, 0x31},
                   mbcOK,
                   TVariant(std::string("LG\xC2\xB0"
                                        "1"))},
        AnswerCase{"DevNameCountMismatch",
                   Arr({1, 1}),
                   false,
                   {0x01, 0x11, 0x05, 'L', 'G', '1'},
                   mbcNotEnoughData,
                   {}},
        AnswerCase{"DevNameNoCount", Arr({1, 1}), false, {0x01, 0x11}, mbcNotEnoughData, {}},
        AnswerCase{"Status", Arr({10, 1, 0}), false, {0x01, 0x07, 0x6D}, mbcOK, TVariant(uint8_t{0x6D})},
        AnswerCase{"StatusLong", Arr({10, 1, 0}), false, {0x01, 0x07, 0x6D, 0}, mbcNotEnoughData, {}},
        AnswerCase{"Diagnostics",
                   Arr({11, 1, 0, 0, 0xA537}),
                   false,
                   {0x01, 0x08, 0x00, 0x00, 0xA5, 0x37},
                   mbcOK,
                   Arr({TVariant(uint16_t{0}), TVariant(uint16_t{0xA537})}, varWord)},
        AnswerCase{
            "DevInfo",
            Arr({15, 1}),
            false,
            {0x01, 0x46, 1, 2, 3, 0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0},
            mbcOK,
            Arr({TVariant(uint8_t{1}), TVariant(uint8_t{2}), TVariant(uint8_t{3}), TVariant(int32_t{4}),
                 TVariant(int32_t{-1}), TVariant(int32_t{0x7FFFFFFF}), TVariant(int32_t{INT32_MIN})})},
        AnswerCase{"SetDevModeShort",
                   Arr({16, 1, 0, 1, TVariant(int32_t{0})}),
                   false,
                   {0x01, 0x47, 1, 2, 3},
                   mbcNotEnoughData,
                   {}},
        AnswerCase{"ExchangeRaw",
                   Arr({0, 1, 1, 0x42, 0, Arr({1})}),
                   false,
                   {0x01, 0x42, 9, 8, 7},
                   mbcOK,
                   Arr({9, 8, 7}, varByte)},
        AnswerCase{"ExchangeOnlyHeader",
                   Arr({0, 1, 1, 0x42, 0, Arr({1})}),
                   false,
                   {0x01, 0x42},
                   mbcOK,
                   Arr({}, varByte)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckAnswer, RtuFrameChecks) {
  const TModbusTaskData t = Request(kWord);
  // Frames under four bytes, including an empty one, count as no answer rather than as a short or
  // corrupt frame.
  EXPECT_EQ(Check({}, t).code, mbcNoAnswer);
  EXPECT_EQ(Check({0x01, 0x03, 0x02}, t).code, mbcNoAnswer);
  // The CRC is appended low byte first: C0 F1 passes, while C0 F0 and the swapped F1 C0 both fail
  // the check.
  EXPECT_EQ(Check({0x01, 0x83, 0x02, 0xC0, 0xF1}, t).code, mbcIDA);
  EXPECT_EQ(Check({0x01, 0x83, 0x02, 0xC0, 0xF0}, t).code, mbcCheckSumError);
  EXPECT_EQ(Check({0x01, 0x83, 0x02, 0xF1, 0xC0}, t).code, mbcCheckSumError);  // CRC bytes swapped
  Bytes good = WithCrc({0x01, 0x03, 0x02, 0x00, 0x05});
  // One data bit is flipped after the CRC was computed, so the CRC no longer matches. A checksum
  // error must leave the value empty even though the payload could otherwise be decoded.
  good[3] ^= 0x10;
  const Outcome o = Check(good, t);
  EXPECT_EQ(o.code, mbcCheckSumError);
  EXPECT_TRUE(o.value.IsEmpty());
  // Four bytes with a good CRC: an mbExchange answer with no data.
  const Outcome raw = Check(WithCrc({0x01, 0x42}), Request(Arr({0, 1, 1, 0x42, 0, Arr({})})));
  EXPECT_EQ(raw.code, mbcOK);
  EXPECT_EQ(raw.value, Arr({}, varByte));
}

TEST(CheckAnswer, AsciiFrameChecks) {
  const TModbusTaskData t = Request(kWord, false, mmASCII);
  const auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    const char* name;
    Bytes frame;
    int32_t code;
  } cases[] = {
      {"nothing", {}, mbcNoAnswer},
      {"short", bytes(":0103\r\n"), mbcNotEnoughData},
      {"even length", bytes(":0183027A0\r\n"), mbcNotEnoughData},
      {"no colon", bytes(";0183027A\r\n"), mbcNotEnoughData},
      {"no CR LF", bytes(":0183027A\n\r"), mbcNotEnoughData},
      {"exception", bytes(":0183027A\r\n"), mbcIDA},
      {"bad LRC", bytes(":0183027B\r\n"), mbcCheckSumError},
      {"good", AsciiFrame({0x01, 0x03, 0x02, 0x00, 0x2A}), mbcOK},
      // Lower-case letters in the low nibble decode to other bytes, so the LRC does not match.
      {"lower case", bytes(":010302002aD0\r\n"), mbcCheckSumError},
      {"upper case twin", bytes(":010302002AD0\r\n"), mbcOK},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.frame, t).code, c.code) << c.name;
  const Outcome o = Check(AsciiFrame({0x01, 0x03, 0x02, 0x00, 0x2A}), t);
  // The data word 00 2A decodes as a signed word to 42.
  EXPECT_EQ(o.value, TVariant(int16_t{42}));
}

TEST(CheckAnswer, BroadcastIsDoneWithoutAnswer) {
  // This request differs from the ExchangeRaw props only in its third element, 0 instead of 1.
  // With wait false and no bytes, the call succeeds and returns no value.
  TModbusTaskData t = Request(Arr({0, 1, 0, 0x42, 0, Arr({1})}));
  const Outcome o = Check({}, t, false);
  EXPECT_EQ(o.code, mbcOK);
  EXPECT_TRUE(o.value.IsEmpty());
}

TEST(DecodeValue, FieldsAndPositions) {
  const uint8_t inf[] = {0x7F, 0x80, 0x00, 0x00, 0x3F, 0x80, 0x00, 0x00};
  int pos = 0;
  TVariant v;
  // A rejected float leaves both the position and the out value untouched. Decoding the good float
  // at position 4 advances the position by four.
  EXPECT_EQ(DecodeValue(inf, 8, pos, false, dtSingle, v), mbcWrongFloat);
  EXPECT_EQ(pos, 0);  // not advanced
  EXPECT_TRUE(v.IsEmpty());
  pos = 4;
  EXPECT_EQ(DecodeValue(inf, 8, pos, false, dtSingle, v), mbcOK);
  EXPECT_EQ(v, TVariant(1.0f));
  EXPECT_EQ(pos, 8);

  const uint8_t word[] = {0x00, 0xFF};
  pos = 0;
  // With adjustment on, a signed byte occupies a whole word and is read from its low byte: 00 FF
  // gives -1 and the position moves by 2. Without adjustment, an unsigned byte reads one byte
  // (0x00) and moves the position by 1.
  EXPECT_EQ(DecodeValue(word, 2, pos, true, dtSignedByte, v), mbcOK);
  EXPECT_EQ(v, TVariant(int8_t{-1}));
  EXPECT_EQ(pos, 2);
  pos = 0;
  EXPECT_EQ(DecodeValue(word, 2, pos, false, dtUnsignedByte, v), mbcOK);
  EXPECT_EQ(v, TVariant(uint8_t{0}));
  EXPECT_EQ(pos, 1);

  pos = 1;
  v = TVariant();
  // The position also stays at 1, so a following field would read the same bytes.
  EXPECT_EQ(DecodeValue(word, 2, pos, false, 99, v), mbcOK);  // unknown code: nothing
  EXPECT_TRUE(v.IsEmpty());
  EXPECT_EQ(pos, 1);
  // From position 1 only one of the two bytes remains, too few for a word.
  EXPECT_EQ(DecodeValue(word, 2, pos, false, dtSignedWord, v), mbcNotEnoughData);  // would run past the data
}

// Archive records with the time at field 0 (seconds since 1970) for a one-record mbReadTimeArch2 read.
struct ArchCase {
  const char* name;
  // Going by the cases below: 0 compares hours, 1 days, 2 months, 3 seconds, 4 minutes and 5
  // years. Type 9 rejects a one-second difference.
  int archType;
  // The index of the record field holding the time. A negative index, or one past the record's two
  // fields, skips the check.
  int fieldIndex;
  // Only a one-record read is checked; the case with two records passes with any time.
  int count;
  TCivilTime recordTime;
  int32_t code;
};

void PrintTo(const ArchCase& c, std::ostream* os) {
  *os << c.name;
}

class ArchiveTime : public ::testing::TestWithParam<ArchCase> {};

// The requested time is 13:45:07 on 9 March 2024. For example, the record time 13:00:59 passes the
// hour check and 14:45:07 fails it, so only the part of the time down to the type's unit is
// compared.
TEST_P(ArchiveTime, TruncatedComparison) {
  const auto& c = GetParam();
  const double asked = EncodeDateTime(TCivilTime{2024, 3, 9, 13, 45, 7, 0});
  const TModbusTaskData t = Request(Arr({12, 1, 0, c.count, TVariant::Date(asked),
                                         Arr({dtUnsignedDoubleWord, dtSingle}), c.archType, c.fieldIndex}));
  ASSERT_FALSE(t.WrongType);
  // The record time is written as 32-bit Unix seconds, most significant byte first, followed by
  // the float 1.0. The byte count is 8 per record.
  const uint32_t secs = static_cast<uint32_t>(DateTimeToUnix(EncodeDateTime(c.recordTime)));
  Bytes body{0x01, 0x41, static_cast<uint8_t>(8 * c.count)};
  for (int r = 0; r < c.count; ++r) {
    for (int s = 24; s >= 0; s -= 8) body.push_back(static_cast<uint8_t>(secs >> s));
    for (uint8_t b : {0x3F, 0x80, 0x00, 0x00}) body.push_back(b);
  }
  const Outcome o = Check(WithCrc(body), t);
  EXPECT_EQ(o.code, c.code);
  // A value is present exactly when the code is mbcOK; every rejection leaves it empty.
  EXPECT_EQ(o.value.IsEmpty(), c.code != mbcOK);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ArchiveTime,
    ::testing::Values(ArchCase{"HourSameHour", 0, 0, 1, {2024, 3, 9, 13, 0, 59, 0}, mbcOK},
                      ArchCase{"HourOtherHour", 0, 0, 1, {2024, 3, 9, 14, 45, 7, 0}, mbcArchDateInvalid},
                      ArchCase{"DaySameDay", 1, 0, 1, {2024, 3, 9, 0, 0, 0, 0}, mbcOK},
                      ArchCase{"DayLateSameDay", 1, 0, 1, {2024, 3, 9, 23, 59, 59, 0}, mbcOK},
                      ArchCase{"DayBefore", 1, 0, 1, {2024, 3, 8, 23, 59, 59, 0}, mbcArchDateInvalid},
                      ArchCase{"MonthFirst", 2, 0, 1, {2024, 3, 1, 0, 0, 0, 0}, mbcOK},
                      ArchCase{"MonthOther", 2, 0, 1, {2024, 4, 9, 13, 45, 7, 0}, mbcArchDateInvalid},
                      ArchCase{"SecondExact", 3, 0, 1, {2024, 3, 9, 13, 45, 7, 0}, mbcOK},
                      ArchCase{"SecondOff", 3, 0, 1, {2024, 3, 9, 13, 45, 8, 0}, mbcArchDateInvalid},
                      ArchCase{"MinuteSame", 4, 0, 1, {2024, 3, 9, 13, 45, 59, 0}, mbcOK},
                      ArchCase{"MinuteOther", 4, 0, 1, {2024, 3, 9, 13, 46, 7, 0}, mbcArchDateInvalid},
                      ArchCase{"YearSame", 5, 0, 1, {2024, 12, 31, 0, 0, 0, 0}, mbcOK},
                      ArchCase{"YearOther", 5, 0, 1, {2023, 3, 9, 13, 45, 7, 0}, mbcArchDateInvalid},
                      ArchCase{"OtherTypeSecond", 9, 0, 1, {2024, 3, 9, 13, 45, 8, 0}, mbcArchDateInvalid},
                      ArchCase{"NoCheckIndexNegative", 1, -1, 1, {2020, 1, 1, 0, 0, 0, 0}, mbcOK},
                      ArchCase{"NoCheckIndexBeyond", 1, 2, 1, {2020, 1, 1, 0, 0, 0, 0}, mbcOK},
                      ArchCase{"NoCheckTwoRecords", 1, 0, 2, {2020, 1, 1, 0, 0, 0, 0}, mbcOK}),
    [](const auto& info) { return std::string(info.param.name); });

// A mismatch replaces a decoding error that came after the time field.
TEST(ArchiveTimeCheck, MismatchOverridesLaterDecodingError) {
  const double asked = EncodeDateTime(TCivilTime{2024, 3, 9, 0, 0, 0, 0});
  const TModbusTaskData t =
      Request(Arr({12, 1, 0, 1, TVariant::Date(asked), Arr({dtUnsignedDoubleWord, dtSingle}), 1, 0}));
  // Archive type 1 compares days. dayBefore therefore fails the time check, while sameDay passes
  // it and reaches the NaN in the second field.
  const uint32_t dayBefore = static_cast<uint32_t>(DateTimeToUnix(asked - 1));
  const uint32_t sameDay = static_cast<uint32_t>(DateTimeToUnix(asked + 0.5));
  const auto frame = [](uint32_t secs) {
    Bytes b{0x01, 0x41, 8};
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(secs >> s));
    for (uint8_t x : {0x7F, 0xC0, 0x00, 0x00}) b.push_back(x);  // NaN
    return WithCrc(b);
  };
  // Although the time field is decoded before the NaN, the time mismatch is what is reported. Once
  // the time matches, the float error surfaces instead.
  EXPECT_EQ(Check(frame(dayBefore), t).code, mbcArchDateInvalid);
  EXPECT_EQ(Check(frame(sameDay), t).code, mbcWrongFloat);
}

}  // namespace
}  // namespace kavrin
