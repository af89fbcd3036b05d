// Request frames, value encoding and the sizing of requests read from task property arrays.
#include <gtest/gtest.h>

#include <cmath>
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

// A request as the master makes it: master settings first, then the task property array.
TModbusTaskData Request(const TVariant& props, uint8_t masterAddr = 1, TModbusMode mode = mmRTU,
                        bool adjust = false, bool optimal = true) {
  TModbusTaskData t;
  // AdjustToWord and OptimalUseFunction are set before AssignRequest because it sizes the request
  // from them: in the Sizing cases three one-byte values give DataSize 1 normally and 2 with
  // AdjustToWord.
  t.AdjustToWord = adjust;
  t.OptimalUseFunction = optimal;
  // AssignRequest writes the array's second element into qid (77 in FieldsOfTheArrays); the frame
  // tests ignore it.
  int32_t qid = 0;
  AssignRequest(t, qid, props);
  // Exchange requests keep the device address from their own array, so the Exchange_own_address
  // case frames address 9 although masterAddr is 5; every other call type takes the master's
  // address.
  if (t.CallType != mbExchange) t.DevAddr = masterAddr;
  t.Mode = mode;
  return t;
}

Bytes Build(const TModbusTaskData& t) {
  // BuildRequest returns the frame length and throws TModbusRangeError when a frame would not fit,
  // as RangeErrorPast600Bytes checks; only the first n bytes belong to the frame.
  uint8_t buf[kModbusBufSize];
  const int n = BuildRequest(t, buf);
  return Bytes(buf, buf + n);
}

using test::WithCrc;

std::string Text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST(BuildRequest, KnownRtuAndAsciiFrames) {
  // Property array for a holding-register read: call type 2, query id 1, period 0, register
  // address 0, element type, element count 1, the same order FieldsOfTheArrays reads back.
  const TVariant props = Arr({2, 1, 0, 0, dtSignedWord, 1});
  EXPECT_EQ(Build(Request(props)), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
  // The LRC is the negated 8-bit sum of the binary bytes: 01+03+00+00+00+01 = 05, and 0x100 - 0x05
  // = 0xFB.
  EXPECT_EQ(Text(Build(Request(props, 1, mmASCII))), ":010300000001FB\r\n");
}

struct FrameCase {
  const char* name;
  TVariant props;
  bool adjust;
  // With optimal set, single writes use functions 5 and 6 where they fit; without it the same
  // writes use 15 and 16, as the WriteWord and WriteCoil cases show.
  bool optimal;
  Bytes body;  // address, function and data; the checksum is added by the test
};

// Lets gtest print a failing case by its name instead of dumping the TVariant contents.
void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.name;
}

// Each case is built twice, as an RTU frame checked against body plus CRC and as an ASCII frame
// rebuilt from the same body.
class RequestFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(RequestFrames, RtuBodyAndCrc) {
  const auto& c = GetParam();
  // Master address 0x05 is the first byte of each expected body except the exchange case, which
  // carries its own.
  const TModbusTaskData t = Request(c.props, 0x05, mmRTU, c.adjust, c.optimal);
  ASSERT_FALSE(t.WrongType);
  EXPECT_EQ(Build(t), WithCrc(c.body));
}

// The same body in ASCII: ":" + hex + LRC + CR LF.
TEST_P(RequestFrames, AsciiBodyAndLrc) {
  const auto& c = GetParam();
  const TModbusTaskData t = Request(c.props, 0x05, mmASCII, c.adjust, c.optimal);
  // The expected text is derived from the binary body: each byte as two upper-case hex digits,
  // high nibble first, with the LRC taken over the bytes rather than the characters.
  std::string hex;
  uint8_t sum = 0;
  for (uint8_t b : c.body) {
    const uint16_t h = HexEncodeByte(b);
    hex += static_cast<char>(h >> 8);
    hex += static_cast<char>(h & 0xFF);
    sum = static_cast<uint8_t>(sum + b);
  }
  // Negating the promoted sum and keeping the low byte gives the two's complement; for
  // ReadHold_4_words the bytes sum to 0x70 and the LRC is 0x90.
  const uint16_t lrc = HexEncodeByte(static_cast<uint8_t>(-sum));
  EXPECT_EQ(Text(Build(t)), ":" + hex + static_cast<char>(lrc >> 8) + static_cast<char>(lrc & 0xFF) + "\r\n");
}

// Fixed archive time for the ReadTimeArch2 case; the frame carries it as seconds, minutes, hour,
// day, month and two-digit year (7, 45, 13, 9, 3, 24), the order the ReadTimeArch case also
// produces from its separate fields.
const double kArchTime = EncodeDateTime(TCivilTime{2024, 3, 9, 13, 45, 7, 0});

// Worked sizes: three one-byte values fill 3 bytes, rounded up to 2 registers, or 3 registers when
// AdjustToWord gives each its own word; the 4 + 4 + 2 byte record read twice is 20 bytes, 0x0A
// registers; two floats are 4 registers. Coils pack from the lowest bit, so
// true,false,true,true,false,false,true,true gives 1+4+8+64+128 = 0xCD and the last two coils
// 0x01. Write3Bytes_padded adds a zero byte to fill its second register, and the exchange sends
// 0x1FF as the single byte 0xFF.
INSTANTIATE_TEST_SUITE_P(
    EveryCallType, RequestFrames,
    ::testing::Values(
        FrameCase{"Exchange_own_address",
                  Arr({0, 7, 9, 0x42, 0, Arr({1, 0x1FF, 3})}),
                  false,
                  true,
                  {0x09, 0x42, 0x01, 0xFF, 0x03}},
        FrameCase{"DevName", Arr({1, 7}), false, true, {0x05, 0x11}},
        FrameCase{"ReadHold_4_words",
                  Arr({2, 77, 0, 100, dtSignedWord, 4}),
                  false,
                  true,
                  {0x05, 0x03, 0x00, 0x64, 0x00, 0x04}},
        FrameCase{"ReadInput_2_floats",
                  Arr({4, 7, 0, 0x1234, dtSingle, 2}),
                  false,
                  true,
                  {0x05, 0x04, 0x12, 0x34, 0x00, 0x04}},
        FrameCase{"ReadHold_3_bytes_odd",
                  Arr({2, 7, 0, 1, dtUnsignedByte, 3}),
                  false,
                  true,
                  {0x05, 0x03, 0x00, 0x01, 0x00, 0x02}},
        FrameCase{"ReadHold_3_bytes_adjusted",
                  Arr({2, 7, 0, 1, dtUnsignedByte, 3}),
                  true,
                  true,
                  {0x05, 0x03, 0x00, 0x01, 0x00, 0x03}},
        FrameCase{"ReadHold_record",
                  Arr({2, 7, 0, 0, Arr({dtUnsignedDoubleWord, dtSingle, dtSignedWord}), 2}),
                  false,
                  true,
                  {0x05, 0x03, 0x00, 0x00, 0x00, 0x0A}},
        FrameCase{"WriteWord_optimal_fn6",
                  Arr({3, 7, 0, 0x10, TVariant(uint16_t{0xBEEF})}),
                  false,
                  true,
                  {0x05, 0x06, 0x00, 0x10, 0xBE, 0xEF}},
        FrameCase{"WriteWord_plain_fn16",
                  Arr({3, 7, 0, 0x10, TVariant(uint16_t{0xBEEF})}),
                  false,
                  false,
                  {0x05, 0x10, 0x00, 0x10, 0x00, 0x01, 0x02, 0xBE, 0xEF}},
        FrameCase{"WriteInt32_fn16",
                  Arr({3, 7, 0, 0x10, TVariant(int32_t{-2})}),
                  false,
                  true,
                  {0x05, 0x10, 0x00, 0x10, 0x00, 0x02, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}},
        FrameCase{"WriteFloat_fn16",
                  Arr({3, 7, 0, 2, TVariant(1.0f)}),
                  false,
                  true,
                  {0x05, 0x10, 0x00, 0x02, 0x00, 0x02, 0x04, 0x3F, 0x80, 0x00, 0x00}},
        FrameCase{"WriteSignedByte_adjusted_fn6",
                  Arr({3, 7, 0, 2, TVariant(int8_t{-1})}),
                  true,
                  true,
                  {0x05, 0x06, 0x00, 0x02, 0x00, 0xFF}},
        FrameCase{"Write3Bytes_padded",
                  Arr({3, 7, 0, 2, Arr({1, 2, 3}, varByte)}),
                  false,
                  true,
                  {0x05, 0x10, 0x00, 0x02, 0x00, 0x02, 0x04, 0x01, 0x02, 0x03, 0x00}},
        FrameCase{"WriteMixedArray",
                  Arr({3, 7, 0, 2, Arr({TVariant(int16_t{-2}), TVariant(uint32_t{0x01020304})})}),
                  false,
                  true,
                  {0x05, 0x10, 0x00, 0x02, 0x00, 0x03, 0x06, 0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04}},
        FrameCase{
            "ReadCoils_10", Arr({5, 7, 0, 0x13, 10}), false, true, {0x05, 0x01, 0x00, 0x13, 0x00, 0x0A}},
        FrameCase{"ReadInputCoils_2040",
                  Arr({7, 7, 0, 0, 2040}),
                  false,
                  true,
                  {0x05, 0x02, 0x00, 0x00, 0x07, 0xF8}},
        FrameCase{"WriteCoil_on_fn5",
                  Arr({6, 7, 0, 0xAC, true}),
                  false,
                  true,
                  {0x05, 0x05, 0x00, 0xAC, 0xFF, 0x00}},
        FrameCase{"WriteCoil_off_fn5",
                  Arr({6, 7, 0, 0xAC, false}),
                  false,
                  true,
                  {0x05, 0x05, 0x00, 0xAC, 0x00, 0x00}},
        FrameCase{"WriteCoil_one_fn15",
                  Arr({6, 7, 0, 0xAC, true}),
                  false,
                  false,
                  {0x05, 0x0F, 0x00, 0xAC, 0x00, 0x01, 0x01, 0x01}},
        FrameCase{"WriteCoils_10_fn15",
                  Arr({6, 7, 0, 0x13, Arr({true, false, true, true, false, false, true, true, true, false})}),
                  false,
                  true,
                  {0x05, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}},
        FrameCase{"ReadTimeArch",
                  Arr({8, 7, 3, 2, 24, 3, 9, 13, 45, 7, dtUnsignedDoubleWord}),
                  false,
                  true,
                  {0x05, 0x41, 0x00, 0x03, 0x00, 0x02, 0x01, 7, 45, 13, 9, 3, 24}},
        FrameCase{"ReadIndexArch",
                  Arr({9, 7, 1, 5, 0x0102, dtSingle}),
                  false,
                  true,
                  {0x05, 0x41, 0x00, 0x01, 0x00, 0x05, 0x00, 0x01, 0x02}},
        FrameCase{"ReadStatus", Arr({10, 7, 0}), false, true, {0x05, 0x07}},
        FrameCase{
            "Diagnostics", Arr({11, 7, 0, 0, 0xA537}), false, true, {0x05, 0x08, 0x00, 0x00, 0xA5, 0x37}},
        FrameCase{"ReadTimeArch2_two_digit_year",
                  Arr({12, 7, 2, 1, TVariant::Date(kArchTime), Arr({dtUnsignedDoubleWord, dtSingle}), 1, 0}),
                  false,
                  true,
                  {0x05, 0x41, 0x00, 0x02, 0x00, 0x01, 0x01, 7, 45, 13, 9, 3, 24}},
        FrameCase{"GetDevInfo", Arr({15, 7}), false, true, {0x05, 0x46}},
        FrameCase{"SetDevMode_uint32",
                  Arr({16, 7, 0, 0x21, TVariant(uint32_t{0x0A0B0C0D})}),
                  false,
                  true,
                  {0x05, 0x47, 0x21, 0x0A, 0x0B, 0x0C, 0x0D}},
        FrameCase{"SetDevMode_int32",
                  Arr({16, 7, 0, 0x22, TVariant(int32_t{300})}),
                  false,
                  true,
                  {0x05, 0x47, 0x22, 0x00, 0x00, 0x01, 0x2C}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildRequest, RangeErrorPast600Bytes) {
  // 1 address + 1 function + 596 data + 2 CRC = 600 bytes fit; one more data byte does not.
  std::vector<TVariant> data(596, TVariant(uint8_t{0xAA}));
  // Call type 0 is a raw exchange with device address 1, function 0x42 and one data byte per array
  // element, so the data length alone sets the frame size.
  TModbusTaskData t = Request(Arr({0, 1, 1, 0x42, 0, Arr(data)}));
  EXPECT_EQ(Build(t).size(), 600u);
  data.push_back(TVariant(uint8_t{0xAA}));
  // 597 data bytes make a 601-byte frame; Request still returns, so the limit is hit inside
  // BuildRequest, not AssignRequest.
  t = Request(Arr({0, 1, 1, 0x42, 0, Arr(data)}));
  uint8_t buf[kModbusBufSize];
  EXPECT_THROW(BuildRequest(t, buf), TModbusRangeError);
  // ASCII doubles the data: 299 data bytes give 1 + 2 * 301 + 2 + 2 = 607 characters.
  std::vector<TVariant> small(299, TVariant(uint8_t{1}));
  t = Request(Arr({0, 1, 1, 0x42, 0, Arr(small)}), 1, mmASCII);
  EXPECT_THROW(BuildRequest(t, buf), TModbusRangeError);
}

// Shared by the EncodeValue and EncodeCoils tables; the coil table leaves adjust false because
// EncodeCoils takes a function number instead.
struct EncodeCase {
  const char* name;
  TVariant value;
  bool adjust;
  Bytes bytes;
};

TEST(EncodeValue, ByVariantType) {
  TVariant table = TVariant::Array2(0, 2, 0, 2);
  table.At(0, 0) = TVariant(int16_t{1});
  table.At(0, 1) = TVariant(int16_t{2});
  table.At(1, 0) = TVariant(int16_t{3});
  table.At(1, 1) = TVariant(int16_t{4});
  // Values go out big-endian: int16 -2 is FF FE and float -2.5 its IEEE single C0 20 00 00; a
  // one-byte value is a single byte unless adjust prefixes 00 to fill a word, and strings and
  // doubles write nothing.
  const EncodeCase cases[] = {
      {"i16", TVariant(int16_t{-2}), false, {0xFF, 0xFE}},
      {"u16", TVariant(uint16_t{0x1234}), false, {0x12, 0x34}},
      {"i32", TVariant(int32_t{0x01020304}), false, {0x01, 0x02, 0x03, 0x04}},
      {"u32 max", TVariant(uint32_t{0xFFFFFFFF}), false, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"float", TVariant(-2.5f), false, {0xC0, 0x20, 0x00, 0x00}},
      {"float inf unchecked", TVariant(INFINITY), false, {0x7F, 0x80, 0x00, 0x00}},
      {"i8 -1 adjusted", TVariant(int8_t{-1}), true, {0x00, 0xFF}},
      {"i8 -1", TVariant(int8_t{-1}), false, {0xFF}},
      {"u8 adjusted", TVariant(uint8_t{0x7E}), true, {0x00, 0x7E}},
      {"string gives nothing", TVariant("12"), false, {}},
      {"double gives nothing", TVariant(1.5), false, {}},
      {"2-D row by row", table, false, {0, 1, 0, 2, 0, 3, 0, 4}},
  };
  for (const auto& c : cases) {
    uint8_t buf[kModbusBufSize];
    int pos = 0;
    // The fourth argument selects ASCII output as in PutByte; false writes raw bytes, and pos
    // advances by the count written, which is all the check reads back.
    EncodeValue(c.value, c.adjust, buf, false, pos);
    EXPECT_EQ(Bytes(buf, buf + pos), c.bytes) << c.name;
  }
}

// Function 15 packs coils eight per byte from the lowest bit, zero-filling a partial last byte, so
// 9 coils take 2 bytes and integers 1, 0, 1 give 0x05. Function 5 writes FF 00 or 00 00, and an
// array contributes only its first element, hence four bytes from the two calls.
TEST(EncodeCoils, PackingAndSingleCoil) {
  const EncodeCase cases[] = {
      {"15 array lsb first",
       Arr({true, false, false, false, false, false, false, false, true}),
       false,
       {0x01, 0x01}},
      {"15 exactly 8", Arr({false, false, false, false, false, false, false, true}), false, {0x80}},
      {"15 scalar", TVariant(true), false, {0x01}},
      {"15 ints convert", Arr({1, 0, 1}, varInteger), false, {0x05}},
  };
  for (const auto& c : cases) {
    uint8_t buf[kModbusBufSize];
    int pos = 0;
    EncodeCoils(c.value, 15, buf, false, pos);
    EXPECT_EQ(Bytes(buf, buf + pos), c.bytes) << c.name;
  }
  uint8_t buf[kModbusBufSize];
  int pos = 0;
  EncodeCoils(Arr({true, false}), 5, buf, false, pos);
  EncodeCoils(TVariant(false), 5, buf, false, pos);
  EXPECT_EQ(Bytes(buf, buf + pos), (Bytes{0xFF, 0x00, 0x00, 0x00}));
}

// TypeDescriptionSize gives the byte size of a type code, given as a number or numeric text,
// summing record fields (4 + 1 + 2 = 7) and returning -1 if the code or any field is refused;
// RegisterWriteSize sizes a value to write and CoilWriteCount counts coils, both returning -1 for
// values they refuse.
TEST(ValueSize, ThreeForms) {
  struct Case {
    const char* name;
    int size;
    int expected;
  } cases[] = {
      {"desc word", TypeDescriptionSize(TVariant(dtSignedWord), false), 2},
      {"desc text code", TypeDescriptionSize(TVariant("19"), false), 4},
      {"desc byte", TypeDescriptionSize(TVariant(dtUnsignedByte), false), 1},
      {"desc byte adjusted", TypeDescriptionSize(TVariant(dtSignedByte), true), 2},
      {"desc record", TypeDescriptionSize(Arr({dtSingle, dtUnsignedByte, dtSignedWord}), false), 7},
      {"desc dtOneByte", TypeDescriptionSize(TVariant(dtOneByte), false), -1},
      {"desc dtThreeByte", TypeDescriptionSize(TVariant(dtThreeByte), false), -1},
      {"desc outside codes", TypeDescriptionSize(TVariant(258), false), -1},
      {"desc boolean code", TypeDescriptionSize(TVariant(11), false), -1},
      {"desc not a number", TypeDescriptionSize(TVariant("abc"), false), -1},
      {"desc record with bad field", TypeDescriptionSize(Arr({dtSingle, 20}), false), -1},
      {"desc 2-D", TypeDescriptionSize(TVariant::Array2(0, 1, 0, 1), false), -1},
      {"write i32", RegisterWriteSize(TVariant(int32_t{1}), false), 4},
      {"write array", RegisterWriteSize(Arr({TVariant(int16_t{1}), TVariant(1.0f)}), false), 6},
      {"write u8 adjusted", RegisterWriteSize(TVariant(uint8_t{1}), true), 2},
      {"write boolean refused", RegisterWriteSize(TVariant(true), false), -1},
      {"write double refused", RegisterWriteSize(TVariant(1.0), false), -1},
      {"write 2-D refused", RegisterWriteSize(TVariant::Array2(0, 1, 0, 1, varSmallint), false), -1},
      {"coils bool", CoilWriteCount(TVariant(true)), 1},
      {"coils array", CoilWriteCount(Arr({true, false, 1})), 3},
      {"coils string refused", CoilWriteCount(TVariant("x")), -1},
      {"coils 2-D refused", CoilWriteCount(TVariant::Array2(0, 1, 0, 1, varBoolean)), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.size, c.expected) << c.name;
}

struct SizingCase {
  const char* name;
  TVariant props;
  bool adjust;
  bool wrong;
  // Defaults of 0 let refused cases omit the counts, which the test never reads for them.
  int dataCount = 0, dataSize = 0, dataReminder = 0, funNum = 0;
};

void PrintTo(const SizingCase& c, std::ostream* os) {
  *os << c.name;
}

class Sizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(Sizing, CountsAndRefusals) {
  const auto& c = GetParam();
  // OptimalUseFunction is on for every case here, so FunNum is the optimal choice, for example 16
  // for an odd three-byte write.
  const TModbusTaskData t = Request(c.props, 1, mmRTU, c.adjust, true);
  EXPECT_EQ(t.WrongType, c.wrong);
  if (c.wrong) return;
  EXPECT_EQ(t.DataCount, c.dataCount);
  EXPECT_EQ(t.DataSize, c.dataSize);
  EXPECT_EQ(t.DataReminder, c.dataReminder);
  EXPECT_EQ(t.FunNum, c.funNum);
}

// For word reads DataSize is per element: 127 words (254 bytes) pass and 128 are refused, and
// three one-byte values leave DataReminder 1, or 0 once adjusted to words. For coils DataSize is
// the byte count and DataReminder the count mod 8: 9 coils give 2 and 1, 17 give 3 and 1. A
// three-byte write counts as one value of size 3.
INSTANTIATE_TEST_SUITE_P(
    Requests, Sizing,
    ::testing::Values(
        SizingCase{"Words127", Arr({2, 1, 0, 0, dtSignedWord, 127}), false, false, 127, 2, 0, 3},
        SizingCase{"Words128", Arr({2, 1, 0, 0, dtSignedWord, 128}), false, true},
        SizingCase{"Bytes3", Arr({2, 1, 0, 0, dtUnsignedByte, 3}), false, false, 3, 1, 1, 3},
        SizingCase{"Bytes3Adjusted", Arr({4, 1, 0, 0, dtUnsignedByte, 3}), true, false, 3, 2, 0, 4},
        SizingCase{"ZeroCount", Arr({2, 1, 0, 0, dtSignedWord, 0}), false, true},
        SizingCase{"NegativeCount", Arr({2, 1, 0, 0, dtSignedWord, -3}), false, true},
        SizingCase{"OneByteType", Arr({2, 1, 0, 0, dtOneByte, 1}), false, true},
        SizingCase{"Coils2032", Arr({5, 1, 0, 0, 2032}), false, false, 2032, 254, 0, 1},
        SizingCase{"Coils2033", Arr({5, 1, 0, 0, 2033}), false, true},
        SizingCase{"Coils2039", Arr({7, 1, 0, 0, 2039}), false, true},
        SizingCase{"Coils2040", Arr({7, 1, 0, 0, 2040}), false, false, 2040, 255, 0, 2},
        SizingCase{"Coils0", Arr({5, 1, 0, 0, 0}), false, true},
        SizingCase{"Coils9", Arr({5, 1, 0, 0, 9}), false, false, 9, 2, 1, 1},
        SizingCase{"WriteTwoDim", Arr({3, 1, 0, 0, TVariant::Array2(0, 1, 0, 1, varSmallint)}), false, true},
        SizingCase{"WriteBoolRegister", Arr({3, 1, 0, 0, true}), false, true},
        SizingCase{"WriteBytesOdd", Arr({3, 1, 0, 0, Arr({1, 2, 3}, varByte)}), false, false, 1, 3, 1, 16},
        SizingCase{"WriteTooMany", Arr({3, 1, 0, 0, Arr(std::vector<TVariant>(128, TVariant(int16_t{0})))}),
                   false, true},
        SizingCase{"WriteCoilsEmpty", Arr({6, 1, 0, 0, Arr({})}), false, true},
        SizingCase{"WriteCoils17", Arr({6, 1, 0, 0, Arr(std::vector<TVariant>(17, TVariant(true)))}), false,
                   false, 17, 3, 1, 15},
        SizingCase{"ArchRecord", Arr({9, 1, 0, 10, 0, Arr({dtUnsignedDoubleWord, dtSingle})}), false, false,
                   10, 8, 0, 65},
        SizingCase{"ArchTooWide", Arr({9, 1, 0, 1, 0, Arr(std::vector<TVariant>(64, TVariant(dtSingle)))}),
                   false, true},
        SizingCase{"Custom", Arr({13, 1, 0}), false, true},
        SizingCase{"UnknownKind", Arr({14, 1}), false, true},
        SizingCase{"MissingElement", Arr({2, 1, 0, 0, dtSignedWord}), false, true},
        SizingCase{"BadConversion", Arr({2, 1, "soon", 0, dtSignedWord, 1}), false, true},
        SizingCase{"NotAnArray", TVariant(2), false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AssignRequest, FieldsOfTheArrays) {
  int32_t qid = 0;
  TModbusTaskData t;
  AssignRequest(t, qid,
                Arr({2, 77, TVariant(int64_t{0x1'0000'03E8}), TVariant(int64_t{0x1'0000'0064}), 2, 4}));
  // The high word of 0x1'0000'03E8 is dropped, leaving 0x3E8 = 1000, and the register address
  // drops to 0x64 = 100 the same way.
  EXPECT_EQ(qid, 77);
  EXPECT_EQ(t.Period, 1000u);  // read as 64-bit, kept in 32 bits
  EXPECT_EQ(t.RegAddr, 100u);
  // Call type 12 takes a date value and splits it into fields, storing the year as two digits
  // (2024 gives 24); the seventh and eighth elements become ArchType 4 and ArchTimeFieldIndex -1.
  AssignRequest(t, qid, Arr({12, 5, 2, 1, TVariant::Date(kArchTime), dtUnsignedDoubleWord, 4, -1}));
  ASSERT_FALSE(t.WrongType);
  EXPECT_EQ(qid, 5);
  EXPECT_EQ(t.ArchYear, 24);
  EXPECT_EQ(t.ArchMonth, 3);
  EXPECT_EQ(t.ArchSek, 7);
  EXPECT_EQ(t.ArchType, 4);
  EXPECT_EQ(t.ArchTimeFieldIndex, -1);
  EXPECT_EQ(t.DataCount, 1);
  // A year in the first decade gives the single value 7, and the 31st at 23:59:58 keeps day 31 and
  // second 58 through the date conversion.
  AssignRequest(
      t, qid,
      Arr({12, 6, 2, 1, TVariant::Date(EncodeDateTime(TCivilTime{2007, 12, 31, 23, 59, 58, 0})), 19, 1, 0}));
  EXPECT_EQ(t.ArchYear, 7);
  EXPECT_EQ(t.ArchDay, 31);
  EXPECT_EQ(t.ArchSek, 58);
  // Call type 11 reads its period from the third element, so Period becomes 250, while 0x10001
  // loses its bit above 16 and gives subfunction 1.
  AssignRequest(t, qid, Arr({11, 9, 250, 0x10001, 0xA537}));
  EXPECT_EQ(t.DiagSubFunc, 1);  // kept in 16 bits
  EXPECT_EQ(t.Period, 250u);
}

TEST(LineFormatOf, DataBitsAndParityWords) {
  TModbusTaskData t;
  const TParityWords standard;
  const TParityWords tenBits{64, 4, 8};
  struct Case {
    TModbusMode mode;
    TModbusParity parity;
    const TParityWords& words;
    uint16_t expected;
  } cases[] = {
      {mmRTU, mpNone, standard, 3},   {mmRTU, mpOdd, standard, 7},     {mmRTU, mpEven, standard, 11},
      {mmASCII, mpNone, standard, 2}, {mmASCII, mpEven, standard, 10}, {mmRTU, mpNone, tenBits, 67},
  };
  // Under the default words RTU without parity gives 3 and ASCII 2, odd parity adds 4 and even
  // adds 8 (3+4 = 7, 3+8 = 11, 2+8 = 10); the custom words lift RTU without parity from 3 to 67.
  for (const auto& c : cases) {
    t.Mode = c.mode;
    t.Parity = c.parity;
    EXPECT_EQ(LineFormatOf(t, c.words), c.expected) << int(c.mode) << " " << int(c.parity);
  }
}

TEST(MakeExchangeResult, ElementTypes) {
  // The result has six elements: the first four arguments come back as byte, integer, byte and
  // byte, the value unchanged, and the status last.
  const TVariant r = MakeExchangeResult(2, 77, 5, 3, TVariant(int16_t{1}), mbcOK);
  ASSERT_EQ(r.Count(), 6);
  EXPECT_EQ(r[0].Type(), varByte);
  EXPECT_EQ(r[1].Type(), varInteger);
  EXPECT_EQ(r[2].Type(), varByte);
  EXPECT_EQ(r[3].Type(), varByte);
  EXPECT_EQ(r[4], TVariant(int16_t{1}));
  EXPECT_EQ(r[5].Type(), varInteger);
  // The status element's type depends on the code: mbcWrongType and mbcNoTransport give a byte,
  // while mbcOK and mbcNoAnswer give an integer.
  EXPECT_EQ(MakeExchangeResult(2, 1, 5, 3, TVariant(), mbcWrongType)[5].Type(), varByte);
  EXPECT_EQ(MakeExchangeResult(2, 1, 5, 3, TVariant::Null(), mbcNoTransport)[5].Type(), varByte);
  EXPECT_EQ(MakeExchangeResult(2, 1, 5, 3, TVariant(), mbcNoAnswer)[5].Type(), varInteger);
}

}  // namespace
}  // namespace kavrin
