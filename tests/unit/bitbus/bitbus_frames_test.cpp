// BitBus request frames: every kind of request, byte for byte, and the requests that must be refused.
#include "server/bitbus/bitbus_frames.h"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "tests/support/temp_folder.h"

namespace kavrin {
namespace {

using TBuf = std::array<uint8_t, 1024>;
using TBuild = std::function<int(int start, std::span<uint8_t> arr)>;
using TBytesV = std::vector<uint8_t>;

// Wraps the bytes as a one-dimensional TVariant array of varByte elements with lower bound 0, the
// variant form that FormWriteMemQuery and FormExchange take alongside plain byte vectors.
TVariant ByteArray(const TBytesV& bytes) {
  std::vector<TVariant> items;
  for (uint8_t b : bytes) items.emplace_back(b);
  return TVariant::Array(items, 0, varByte);
}

// Every expected value here and in kFrames is the two's-complement negation of the XOR of the
// covered bytes: 3 ^ 0x45 = 0x46, and 0x100 - 0x46 = 0xBA. An empty range gives 0.
TEST(BBCheckSum, ExamplesAndRange) {
  const TBytesV frame = {3, 0x45};
  EXPECT_EQ(TBBExchange::CheckSum(0, 2, frame), 0xBA);
  const TBytesV shifted = {0xFF, 0xFF, 4, 0x12, 0x03};
  // The range is given as start and count: bytes 2..4 are 4, 0x12 and 0x03. Their XOR is 0x15, and
  // 0x100 - 0x15 = 0xEB.
  EXPECT_EQ(TBBExchange::CheckSum(2, 3, shifted), 0xEB);
  EXPECT_EQ(TBBExchange::CheckSum(0, 0, shifted), 0x00);
  // A range past the end (start 3 plus count 3 is more than 5 bytes) or a negative start throws
  // std::out_of_range rather than reading outside the vector.
  EXPECT_THROW(TBBExchange::CheckSum(3, 3, shifted), std::out_of_range);
  EXPECT_THROW(TBBExchange::CheckSum(-1, 2, shifted), std::out_of_range);
}

// One expected request. build writes the frame at the given start offset and returns its length.
// The first expected byte always equals that length, so N counts itself and the checksum.
struct TFrameCase {
  const char* name;
  TBuild build;
  TBytesV expected;  // N first, checksum last
};

// Lets gtest print only the case name for a failing parameter; the std::function member cannot be
// printed usefully.
void PrintTo(const TFrameCase& c, std::ostream* os) {
  *os << c.name;
}

// Expected frames are written out in full; the checksums were computed apart from this code.
const TFrameCase kFrames[] = {
    {"ReadStrNoIndex",
     [](int s, auto a) { return TBBExchange::FormReadStrQuery(0x12FF, s, a); },
     {3, 0x12, 0xEF}},
    {"ReadStrIndex",
     [](int s, auto a) { return TBBExchange::FormReadStrQuery(0x1203, s, a); },
     {4, 0x12, 0x03, 0xEB}},
    {"RunWatchDog", [](int s, auto a) { return TBBExchange::FormRunQuery(0x00FF, s, a); }, {3, 0x00, 0xFD}},
    {"RunInit", [](int s, auto a) { return TBBExchange::FormRunQuery(0x4500, s, a); }, {4, 0x45, 0x00, 0xBF}},
    {"ReadIntA4",
     [](int s, auto a) { return TBBExchange::FormReadIntQuery(0xA4FF, s, a); },
     {4, 0xA4, 0x00, 0x60}},
    {"ReadIntA4AnyIndex",
     [](int s, auto a) { return TBBExchange::FormReadIntQuery(0xA407, s, a); },
     {4, 0xA4, 0x00, 0x60}},
    {"ReadIntPlain",
     [](int s, auto a) { return TBBExchange::FormReadIntQuery(0x3805, s, a); },
     {4, 0x38, 0x05, 0xC7}},
    {"ReadIntNoIndex",
     [](int s, auto a) { return TBBExchange::FormReadIntQuery(0xA2FF, s, a); },
     {3, 0xA2, 0x5F}},
    {"ReadFloatDate",
     [](int s, auto a) { return TBBExchange::FormReadFloatQuery(0x4201, s, a); },
     {4, 0x42, 0x00, 0xBA}},
    {"ReadFloatTime",
     [](int s, auto a) { return TBBExchange::FormReadFloatQuery(0x4202, s, a); },
     {4, 0x43, 0x00, 0xB9}},
    {"ReadFloatPlain",
     [](int s, auto a) { return TBBExchange::FormReadFloatQuery(0x50FF, s, a); },
     {3, 0x50, 0xAD}},
    {"ReadMemNear",
     [](int s, auto a) { return TBBExchange::FormReadMemQuery(0x1234, s, 3, a); },
     {9, 0x08, 0x12, 0x34, 0x20, 0x20, 0x20, 0x00, 0xF9}},
    {"ReadMemFar",
     [](int s, auto a) { return TBBExchange::FormReadMemQuery(0x12345, s, 2, a); },
     {8, 0x18, 0x23, 0x45, 0x20, 0x20, 0x00, 0x8A}},
    {"ReadMemNegativeAddressIsFar",
     [](int s, auto a) { return TBBExchange::FormReadMemQuery(-1, s, 0, a); },
     {6, 0x18, 0xFF, 0xFF, 0x00, 0xE2}},
    {"WriteMemNear",
     [](int s, auto a) {
       // The element values 1 and 2 appear in the frame after the address bytes 0x01 0x00.
       return TBBExchange::FormWriteMemQuery(0x0100, s, ByteArray({1, 2}), a);
     },
     {8, 0x09, 0x01, 0x00, 0x01, 0x02, 0x00, 0xFD}},
    {"WriteMemFar",
     [](int s, auto a) { return TBBExchange::FormWriteMemQuery(0x10100, s, ByteArray({0xAA}), a); },
     {7, 0x19, 0x01, 0x00, 0xAA, 0x00, 0x4B}},
    {"WriteStrNoIndex",
     [](int s, auto a) { return TBBExchange::FormWriteStrQuery(0x30FF, s, "AB", a); },
     {6, 0x30, 'A', 'B', 0x00, 0xCB}},
    {"WriteStrIndex",
     [](int s, auto a) { return TBBExchange::FormWriteStrQuery(0x3001, s, "AB", a); },
     {7, 0x30, 0x01, 'A', 'B', 0x00, 0xCB}},
    {"WriteStrCyrillicOneBytePerChar",
     [](int s, auto a) { return TBBExchange::FormWriteStrQuery(0x30FF, s, "Да", a); },
     {6, 0x30, 0x84, 0xA0, 0x00, 0xEE}},
    {"WriteStrEmpty",
     [](int s, auto a) { return TBBExchange::FormWriteStrQuery(0x30FF, s, "", a); },
     {4, 0x30, 0x00, 0xCC}},
    {"WriteInt80NoIndex",
     [](int s, auto a) { return TBBExchange::FormWriteIntQuery(0x80FF, s, 0x1234, a); },
     {5, 0x80, 0x34, 0x00, 0x4F}},
    {"WriteInt80Index",
     [](int s, auto a) { return TBBExchange::FormWriteIntQuery(0x8002, s, 0x1234, a); },
     {7, 0x80, 0x02, 0x12, 0x34, 0x00, 0x5D}},
    {"WriteInt87",
     [](int s, auto a) { return TBBExchange::FormWriteIntQuery(0x8703, s, 0x155, a); },
     {6, 0x87, 0x55, 0x03, 0x00, 0x29}},
    {"WriteIntD8",
     [](int s, auto a) { return TBBExchange::FormWriteIntQuery(0xD8FF, s, 7, a); },
     {6, 0xD8, 0x07, 0xFF, 0x00, 0xDA}},
    {"WriteIntAF",
     [](int s, auto a) { return TBBExchange::FormWriteIntQuery(0xAF03, s, 0x55, a); },
     {6, 0xAF, 0x03, 0x55, 0x00, 0x01}},
    {"WriteInt9F",
     [](int s, auto a) { return TBBExchange::FormWriteIntQuery(0x9F03, s, 0x55, a); },
     {6, 0x9F, 0x03, 0x55, 0x00, 0x31}},
    {"WriteIntA8",
     [](int s, auto a) { return TBBExchange::FormWriteIntQuery(0xA803, s, 0x55, a); },
     {6, 0xA8, 0x03, 0x55, 0x00, 0x08}},
    {"WriteInt89IsReadWithValueAsIndex",
     [](int s, auto a) { return TBBExchange::FormWriteIntQuery(0x89FF, s, 0x105, a); },
     {4, 0x89, 0x05, 0x78}},
    {"WriteInt89ValueFFHasNoIndex",
     [](int s, auto a) { return TBBExchange::FormWriteIntQuery(0x8901, s, 0xFF, a); },
     {3, 0x89, 0x76}},
    {"WriteIntOtherAsDecimalText",
     [](int s, auto a) { return TBBExchange::FormWriteIntQuery(0x3102, s, -42, a); },
     {8, 0x31, 0x02, '-', '4', '2', 0x00, 0xF0}},
    {"WriteFloatDateTime41",
     [](int s, auto a) {
       // The date-time goes out as decimal digits, low digit first, for seconds (9,0), minutes
       // (7,0), hours (4,1), day (5,0), month (3,0) and two-digit year (4,2). Two zero bytes and
       // the checksum follow, giving N = 17.
       return TBBExchange::FormWriteFloatQuery(0x41FF, s, EncodeDateTime({2024, 3, 5, 14, 7, 9, 0}), a);
     },
     {17, 0x41, 9, 0, 7, 0, 4, 1, 5, 0, 3, 0, 4, 2, 0x00, 0x00, 0xA5}},
    {"WriteFloat88RoundsHalfToEven",
     [](int s, auto a) { return TBBExchange::FormWriteFloatQuery(0x8800, s, 2.5, a); },
     {4, 0x88, 0x02, 0x72}},
    {"WriteFloat9FRoundsUp",
     [](int s, auto a) { return TBBExchange::FormWriteFloatQuery(0x9F00, s, 3.5, a); },
     {4, 0x9F, 0x04, 0x61}},
    {"WriteFloat90IndexBits7to0",
     [](int s, auto a) { return TBBExchange::FormWriteFloatQuery(0x9000, s, 0x1FF, a); },
     {3, 0x90, 0x6D}},
    {"WriteFloat9DSendsNoValue",
     [](int s, auto a) { return TBBExchange::FormWriteFloatQuery(0x9D07, s, 123.0, a); },
     {6, 0x9D, 0x07, 0xFF, 0x00, 0x9D}},
    {"WriteFloatD2TimesTen",
     [](int s, auto a) { return TBBExchange::FormWriteFloatQuery(0xD2FF, s, 1.25, a); },
     {8, 0xD2, '1', '2', '.', '5', 0x00, 0x3E}},
    {"WriteFloatOtherAsText",
     [](int s, auto a) { return TBBExchange::FormWriteFloatQuery(0x5002, s, -0.5, a); },
     {9, 0x50, 0x02, '-', '0', '.', '5', 0x00, 0xA3}},
    {"Exchange",
     [](int s, auto a) {
       // An exchange frame is N, the caller's bytes unchanged, then the checksum: 2 + 2 = 4 bytes
       // here.
       return TBBExchange::FormExchange(s, ByteArray({0x45, 0x00}), a);
     },
     {4, 0x45, 0x00, 0xBF}},
    {"ExchangeOfPlainBytes",
     [](int s, auto a) {
       // The plain-vector overload must give the same layout as the variant one.
       return TBBExchange::FormExchange(s, std::vector<uint8_t>{0x08, 0x00, 0x10}, a);
     },
     {5, 0x08, 0x00, 0x10, 0xE3}},
};

// Parameterised over kFrames; each instance runs one request at several offsets.
class BBFrame : public testing::TestWithParam<TFrameCase> {};

// Built at the offsets the channels use; the bytes around the frame stay as they were.
TEST_P(BBFrame, BytesAtEveryOffset) {
  const TFrameCase& c = GetParam();
  // Offsets 0, 1 and 2 show that N, the body and the checksum are placed relative to start and not
  // at fixed positions.
  for (int start : {0, 1, 2}) {
    TBuf buf;
    // 0xEE is a sentinel. Any byte the builder writes outside the frame shows up as a changed
    // sentinel.
    buf.fill(0xEE);
    const int n = c.build(start, buf);
    // ASSERT stops this case here, because the slice on the next line would be wrong with a
    // different length.
    ASSERT_EQ(n, static_cast<int>(c.expected.size())) << "start " << start;
    EXPECT_EQ(TBytesV(buf.begin() + start, buf.begin() + start + n), c.expected) << "start " << start;
    // Bytes before start must keep the sentinel.
    for (int k = 0; k < start; ++k) EXPECT_EQ(buf[k], 0xEE);
    // The byte just after the frame must keep the sentinel as well, so nothing is written past the
    // returned length.
    EXPECT_EQ(buf[start + n], 0xEE);
    // Whatever the table says, a frame's checksum is consistent with its bytes.
    EXPECT_EQ(TBBExchange::CheckSum(start, n - 1, buf), buf[start + n - 1]);
  }
}

// Test names come from the case names. gtest needs them unique and made of letters, digits and
// underscores, so every name in kFrames must follow that rule.
INSTANTIATE_TEST_SUITE_P(Requests, BBFrame, testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

// The write int commands that echo the value as a byte share one layout.
TEST(BBFrameWriteInt, ByteValueCommands) {
  // With index 0x02 and value 0x1234, each of these commands sends the value's low byte 0x34, then
  // the index, then 0. The checksum is left out of the comparison because it differs per command.
  for (int c : {0x87, 0x97, 0xA0, 0xA1, 0xA3, 0xAB, 0xD4, 0xD8}) {
    TBuf buf{};
    ASSERT_EQ(TBBExchange::FormWriteIntQuery((c << 8) | 0x02, 0, 0x1234, buf), 6);
    EXPECT_EQ(TBytesV(buf.begin(), buf.begin() + 5), (TBytesV{6, static_cast<uint8_t>(c), 0x34, 0x02, 0x00}))
        << std::hex << c;
  }
  // For these commands the rounded value 6 takes the index position, and the index 0x33 in the low
  // byte is never sent. The frame is only N, the command, the value and the checksum.
  for (int c : {0x88, 0x89, 0x8A, 0x90, 0x92, 0x98, 0x9F}) {
    TBuf buf{};
    ASSERT_EQ(TBBExchange::FormWriteFloatQuery((c << 8) | 0x33, 0, 6.0, buf), 4);
    EXPECT_EQ(TBytesV(buf.begin(), buf.begin() + 3), (TBytesV{4, static_cast<uint8_t>(c), 6}))
        << std::hex << c;
  }
}

// The longest frames carry N = 255; one byte more is refused.
TEST(BBFrameLimit, LongestAcceptedOneMoreRefused) {
  // Frame lengths: read mem is 6 + count, write mem is 6 + data length, write str is 4 + length
  // without an index or 5 + length with one, and exchange is 2 + length. Each pair below hits 255
  // and then 256.
  TBuf buf{};
  EXPECT_EQ(TBBExchange::FormReadMemQuery(0x10, 0, 249, buf), 255);
  EXPECT_EQ(buf[0], 255);
  EXPECT_THROW(TBBExchange::FormReadMemQuery(0x10, 0, 250, buf), EBBFrameError);
  EXPECT_EQ(TBBExchange::FormWriteMemQuery(0x10, 0, std::vector<uint8_t>(249, 1), buf), 255);
  EXPECT_THROW(TBBExchange::FormWriteMemQuery(0x10, 0, std::vector<uint8_t>(250, 1), buf), EBBFrameError);
  EXPECT_EQ(TBBExchange::FormWriteStrQuery(0x30FF, 0, std::string(251, 'x'), buf), 255);
  EXPECT_THROW(TBBExchange::FormWriteStrQuery(0x30FF, 0, std::string(252, 'x'), buf), EBBFrameError);
  EXPECT_EQ(TBBExchange::FormWriteStrQuery(0x3001, 0, std::string(250, 'x'), buf), 255);
  EXPECT_THROW(TBBExchange::FormWriteStrQuery(0x3001, 0, std::string(251, 'x'), buf), EBBFrameError);
  // Cyrillic is one byte per character on the line, so 251 of them still fit.
  std::string cyr;
  // Each "Ж" is two UTF-8 bytes, so the source string is 502 bytes. The limit is checked on
  // converted characters, which come to 251 line bytes, 4 + 251 = 255.
  for (int k = 0; k < 251; ++k) cyr += "Ж";
  EXPECT_EQ(TBBExchange::FormWriteStrQuery(0x30FF, 0, cyr, buf), 255);
  EXPECT_EQ(TBBExchange::FormExchange(0, std::vector<uint8_t>(253, 7), buf), 255);
  EXPECT_THROW(TBBExchange::FormExchange(0, std::vector<uint8_t>(254, 7), buf), EBBFrameError);
}

// A request that must be refused. Only the builder is kept, because nothing may be written.
struct TRefusal {
  const char* name;
  TBuild build;
};

// Prints only the name, as for TFrameCase.
void PrintTo(const TRefusal& c, std::ostream* os) {
  *os << c.name;
}

// The refusals cover: a 0x42 read whose index is neither 1 nor 2, a bad memory count, text outside
// code page 866 or malformed UTF-8, array elements that are not bytes, and values that are not
// arrays or have two dimensions. They also cover non-finite floats, dates outside the accepted
// range, and a value too large for an index byte.
const TRefusal kRefusals[] = {
    {"ReadFloat42Index0", [](int s, auto a) { return TBBExchange::FormReadFloatQuery(0x4200, s, a); }},
    {"ReadFloat42Index3", [](int s, auto a) { return TBBExchange::FormReadFloatQuery(0x4203, s, a); }},
    {"ReadFloat42NoIndex", [](int s, auto a) { return TBBExchange::FormReadFloatQuery(0x42FF, s, a); }},
    {"ReadMemNegativeCount", [](int s, auto a) { return TBBExchange::FormReadMemQuery(0x10, s, -1, a); }},
    {"ReadMemTooLong", [](int s, auto a) { return TBBExchange::FormReadMemQuery(0x10, s, 1000, a); }},
    {"ReadMemLargestCount", [](int s, auto a) { return TBBExchange::FormReadMemQuery(0x10, s, INT_MAX, a); }},
    {"WriteStrNotIn866", [](int s, auto a) { return TBBExchange::FormWriteStrQuery(0x30FF, s, "5 €", a); }},
    {"WriteStrBadUtf8", [](int s, auto a) { return TBBExchange::FormWriteStrQuery(0x30FF, s, "a\xFF", a); }},
    {"WriteMemElementAboveByte",
     [](int s, auto a) {
       // 256 is one past the byte range, so the array is refused even though its first element is
       // valid.
       return TBBExchange::FormWriteMemQuery(0x10, s, TVariant::Array({TVariant(1), TVariant(256)}), a);
     }},
    {"WriteMemNegativeElement",
     [](int s, auto a) {
       return TBBExchange::FormWriteMemQuery(0x10, s, TVariant::Array({TVariant(-1)}), a);
     }},
    {"WriteMemTextElement",
     [](int s, auto a) {
       return TBBExchange::FormWriteMemQuery(0x10, s, TVariant::Array({TVariant("x")}), a);
     }},
    {"WriteMemNotArray",
     [](int s, auto a) { return TBBExchange::FormWriteMemQuery(0x10, s, TVariant(5), a); }},
    {"ExchangeNotArray", [](int s, auto a) { return TBBExchange::FormExchange(s, TVariant("45"), a); }},
    {"ExchangeTwoDimensions",
     [](int s, auto a) { return TBBExchange::FormExchange(s, TVariant::Array2(0, 2, 0, 2, varByte), a); }},
    {"WriteFloatNaN", [](int s, auto a) { return TBBExchange::FormWriteFloatQuery(0x50FF, s, NAN, a); }},
    {"WriteFloatInfinity",
     [](int s, auto a) { return TBBExchange::FormWriteFloatQuery(0xD2FF, s, INFINITY, a); }},
    {"WriteFloatDateNaN", [](int s, auto a) { return TBBExchange::FormWriteFloatQuery(0x41FF, s, NAN, a); }},
    {"WriteFloatDateYear10000",
     [](int s, auto a) { return TBBExchange::FormWriteFloatQuery(0x41FF, s, 3.0e6, a); }},
    {"WriteFloatIndexHuge",
     [](int s, auto a) { return TBBExchange::FormWriteFloatQuery(0x8800, s, 1e300, a); }},
};

// Parameterised over kRefusals.
class BBFrameRefused : public testing::TestWithParam<TRefusal> {};

// A refused request raises a clear error and leaves the buffer untouched.
TEST_P(BBFrameRefused, RaisesAndWritesNothing) {
  TBuf buf;
  buf.fill(0xEE);
  try {
    // Start 2 leaves bytes 0 and 1 before the frame position. The sentinel check below covers them
    // too.
    GetParam().build(2, buf);
    ADD_FAILURE() << "no error";
  } catch (const EBBFrameError& e) {
    // The length check requires a non-trivial message, not an empty what().
    EXPECT_GT(std::string(e.what()).size(), 10u);
  }
  // The whole buffer is checked, so a builder that writes part of a frame before it detects the
  // error fails here.
  for (uint8_t b : buf) ASSERT_EQ(b, 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Requests, BBFrameRefused, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BBFrameBuffer, FrameMustFitTheCallersBuffer) {
  // The frame must fit the caller's span, not just the 255-byte limit.
  std::array<uint8_t, 8> small{};
  // The 4-byte frame at start 4 fills bytes 4..7 exactly.
  EXPECT_EQ(TBBExchange::FormReadStrQuery(0x1203, 4, small), 4);
  // At start 5 the frame would end at index 8, one past the 8-byte buffer.
  EXPECT_THROW(TBBExchange::FormReadStrQuery(0x1203, 5, small), EBBFrameError);
  EXPECT_THROW(TBBExchange::FormReadStrQuery(0x1203, -1, small), EBBFrameError);
  // A negative start and a start far beyond the buffer are both refused rather than written.
  EXPECT_THROW(TBBExchange::FormReadStrQuery(0x1203, 1 << 30, small), EBBFrameError);
}

// Texts use at most 15 significant digits, so 0.1 + 0.2 prints as 0.3 and 1/3 as fifteen threes.
// Integral values have no fractional part. An exponent form with "E" is used for 1e15 and 1.5e-6
// but not for 0.00001 or 123456789012345.
const std::pair<double, const char*> kFloatTexts[] = {
    {0.0, "0"},
    {1.0, "1"},
    {100.0, "100"},
    {-2.5, "-2.5"},
    {12.5, "12.5"},
    {0.1, "0.1"},
    {0.1 + 0.2, "0.3"},
    {1.0 / 3, "0.333333333333333"},
    {2.0 / 3, "0.666666666666667"},
    {123456789012345.0, "123456789012345"},
    {1e15, "1E15"},
    {-1.5e20, "-1.5E20"},
    {0.00001, "0.00001"},
    {0.0000015, "1.5E-6"},
    {9.9999999999999999, "10"},
};

TEST(BBFloatText, AsSentToInstruments) {
  for (const auto& [v, text] : kFloatTexts) EXPECT_EQ(BBFloatToText(v), text) << v;
  // NaN and both infinities have no text and are refused with EBBFrameError.
  EXPECT_THROW(BBFloatToText(NAN), EBBFrameError);
  EXPECT_THROW(BBFloatToText(-INFINITY), EBBFrameError);
}

// A process whose locale writes numbers with a decimal comma (a GUI program takes the user's locale)
// still sends the same texts. The locale is compiled into a temporary folder: the machine may have none.
TEST(BBFloatText, SameTextsUnderADecimalCommaLocale) {
  const test::TTempFolder folder("bb-locale");
  const std::string dir = folder.Str();
  // localedef builds ru_RU, whose decimal point is a comma, into the temporary folder. A failure
  // only leads to the skip below.
  const std::string make = "localedef -i ru_RU -f UTF-8 '" + dir + "/ru_RU.UTF-8' >/dev/null 2>&1";
  const bool made = std::system(make.c_str()) == 0;
  const char* oldPath = std::getenv("LOCPATH");
  const std::string savedPath = oldPath ? oldPath : "";
  // LOCPATH makes setlocale look for the locale in the folder just built.
  setenv("LOCPATH", dir.c_str(), 1);
  const bool set = made && std::setlocale(LC_NUMERIC, "ru_RU.UTF-8") != nullptr;
  // The comparison runs only if the locale really uses a comma, so it cannot pass vacuously under
  // a dot locale.
  const bool comma = set && std::localeconv()->decimal_point[0] == ',';
  if (comma) {
    for (const auto& [v, text] : kFloatTexts) EXPECT_EQ(BBFloatToText(v), text) << v;
  }
  // Restoring LC_NUMERIC and LOCPATH comes before GTEST_SKIP, because the skip returns from the
  // test body and later tests would otherwise run under the comma locale.
  std::setlocale(LC_NUMERIC, "C");
  if (oldPath)
    setenv("LOCPATH", savedPath.c_str(), 1);
  else
    unsetenv("LOCPATH");
  if (!comma) GTEST_SKIP() << "no decimal-comma locale could be made";
}

TEST(BBCheckDateTime, Bounds) {
  // Shorthand for building an encoded date-time from its seven parts, milliseconds last.
  const auto dt = [](int y, int mo, int d, int h, int mi, int s, int ms) {
    return EncodeDateTime({y, mo, d, h, mi, s, ms});
  };
  // The lower bound lies between the last two instants of 1989 shown here: 59.059 s is refused and
  // 59.060 s is accepted.
  EXPECT_FALSE(TBBExchange::CheckBBDT(dt(1989, 12, 31, 23, 59, 59, 59)));
  EXPECT_TRUE(TBBExchange::CheckBBDT(dt(1989, 12, 31, 23, 59, 59, 60)));
  EXPECT_TRUE(TBBExchange::CheckBBDT(dt(2024, 3, 5, 14, 7, 9, 0)));
  EXPECT_TRUE(TBBExchange::CheckBBDT(dt(2089, 12, 31, 23, 59, 59, 999)));
  // The range ends before 2090-01-01; the last millisecond of 2089 is still accepted.
  EXPECT_FALSE(TBBExchange::CheckBBDT(dt(2090, 1, 1, 0, 0, 0, 0)));
  // 0.0 and NaN are both refused; 0.0 lies before the range.
  EXPECT_FALSE(TBBExchange::CheckBBDT(0.0));
  EXPECT_FALSE(TBBExchange::CheckBBDT(NAN));
}

}  // namespace
}  // namespace kavrin
