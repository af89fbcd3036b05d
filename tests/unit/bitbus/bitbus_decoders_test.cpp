// BitBus answer decoding: accepted answers with their values, refusals (trNO) and unusable answers (trER).
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "platform/datetime.h"
#include "server/bitbus/bitbus_frames.h"
#include "server/bitbus/convert_text.h"

namespace kavrin {
namespace {

using TBytesV = std::vector<uint8_t>;

// Data bytes of an answer carrying a text: the text in the instruments' code page, then the closing byte
// that every decoder drops.
TBytesV Text(const std::string& utf8) {
  const std::string dos = WinToDos(utf8);
  TBytesV out(dos.begin(), dos.end());
  // The decoders drop the last data byte whatever it is; 0x00 here only stands where an instrument
  // puts its closing byte.
  out.push_back(0x00);
  return out;
}

// Each of these texts, sent as an answer, must make every text-decoding reader answer trNO (see
// BBDecodeRefusal).
const char* const kRefusals[] = {"Не понимаю такое ...", "Not implemented", "Недопустимо"};

// Midnight of the given day.
double Date(int y, int m, int d) {
  return EncodeDateTime({y, m, d, 0, 0, 0, 0});
}
// A time on 30 December 1899, which encodes as day 0, so the value is only the fraction of a day;
// TimeMidnight expects exactly 0.
double Time(int h, int n, int s) {
  return EncodeDateTime({1899, 12, 30, h, n, s, 0});
}

// ---- integers ----

enum TIntOp { opReadInt, opWriteInt };

// One decoder case. addr holds the command in its high byte and an index in its low byte, so
// 0x4201 is command 0x42 with index 1. value is checked only when res is trOK.
struct TIntCase {
  const char* name;
  TIntOp op;
  int32_t addr;
  TBytesV data;
  TBBRes res;
  int32_t value;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const TIntCase& c, std::ostream* os) {
  *os << c.name;
}

// A string of length '0' characters with '1' at the given positions. Bits({31}, 32) sets only the
// last character, bit 31, which reads back as INT32_MIN.
std::string Bits(std::initializer_list<int> ones, size_t length) {
  std::string s(length, '0');
  for (int k : ones) s[k] = '1';
  return s;
}

// Speed texts need the number right-aligned in five characters, so "9600 Bd" without its leading
// blank is refused; speeds 600..62500 map to codes 0..6. Modes put the trailing digit in bits 4-7:
// "Реж.Б- зима 2" is 1 + (2 << 4) = 33. "1011" sets bits 0, 2 and 3, giving 13. Eight hex digits
// wrap into int32, so FFFFFFFF is -1, and nine digits are refused. Byte-echo writes (such as 0xA0)
// take the first byte even of a refusal text, 0x8D here. For 0xAF, the echoed index must match the
// address's low byte.
const TIntCase kIntCases[] = {
    // Speeds: both languages, every speed code, and a near miss.
    {"Speed600Ru", opReadInt, 0xA2FF, Text("  600 бод"), trOK, 0},
    {"Speed1200En", opReadInt, 0xA2FF, Text(" 1200 Bd"), trOK, 1},
    {"Speed2400Ru", opReadInt, 0xA2FF, Text(" 2400 бод"), trOK, 2},
    {"Speed4800En", opReadInt, 0xA2FF, Text(" 4800 Bd"), trOK, 3},
    {"Speed9600En", opReadInt, 0xA2FF, Text(" 9600 Bd"), trOK, 4},
    {"Speed9600Ru", opReadInt, 0xA2FF, Text(" 9600 бод"), trOK, 4},
    {"Speed19200Ru", opReadInt, 0xA2FF, Text("19200 бод"), trOK, 5},
    {"Speed62500En", opReadInt, 0xA2FF, Text("62500 Bd"), trOK, 6},
    {"SpeedWithoutPadding", opReadInt, 0xA2FF, Text("9600 Bd"), trER, 0},
    {"SpeedUnknown", opReadInt, 0xA2FF, Text(" 3600 Bd"), trER, 0},
    // Sensors.
    {"SensorOutputRu", opReadInt, 0xAAFF, Text("ПР на выходе"), trOK, 0},
    {"SensorInputEn", opReadInt, 0xAAFF, Text("Input sensor"), trOK, 1},
    {"SensorBothRu", opReadInt, 0xAAFF, Text("Оба ПР"), trOK, 2},
    {"SensorBothEn", opReadInt, 0xAAFF, Text("Both sensors"), trOK, 2},
    {"SensorUnknown", opReadInt, 0xAAFF, Text("Оба"), trER, 0},
    // Modes: the digit that ends the text goes to bits 4-7.
    {"ModeBRu", opReadInt, 0xD5FF, Text("Реж.Б- зима 2"), trOK, 1 + (2 << 4)},
    {"ModeAEn", opReadInt, 0xD5FF, Text("Closed 5"), trOK, 3 + (5 << 4)},
    {"ModeARu", opReadInt, 0xD5FF, Text("Реж.А-0"), trOK, 3},
    {"ModeVRu", opReadInt, 0xD5FF, Text("Реж.В-9"), trOK, 2 + (9 << 4)},
    {"ModeSummer", opReadInt, 0xD5FF, Text("Summer1"), trOK, 2 + 16},
    {"ModeFlow1Ru", opReadInt, 0xD5FF, Text("Расх.1 7"), trOK, 4 + (7 << 4)},
    {"ModeFlow2En", opReadInt, 0xD5FF, Text(" Flow2 3"), trOK, 5 + (3 << 4)},
    {"ModeFlowRu", opReadInt, 0xD5FF, Text("Расход 4"), trOK, 6 + (4 << 4)},
    {"ModeFlowEn", opReadInt, 0xD5FF, Text(" Flow 8"), trOK, 6 + (8 << 4)},
    {"ModeNoDigit", opReadInt, 0xD5FF, Text("Реж.Б- зима"), trER, 0},
    {"ModeTextOnlyPrefix", opReadInt, 0xD5FF, Text("Winter"), trER, 0},
    {"ModeUnknown", opReadInt, 0xD5FF, Text("Реж.Г-2"), trER, 0},
    {"ModeShort", opReadInt, 0xD5FF, Text("Реж2"), trER, 0},
    // Bit strings: character k sets bit k.
    {"Bits", opReadInt, 0x38FF, Text("1011"), trOK, 0b1101},
    {"BitsOther", opReadInt, 0x3B01, Text("0001"), trOK, 8},
    {"BitsEmpty", opReadInt, 0x38FF, Text(""), trOK, 0},
    {"Bit31", opReadInt, 0x38FF, Text(Bits({31}, 32)), trOK, INT32_MIN},
    {"BitsPast32Ignored", opReadInt, 0x38FF, Text(Bits({0, 33}, 34)), trOK, 1},
    {"BitsPast32NotChecked", opReadInt, 0x38FF, Text(Bits({0}, 32) + "x"), trOK, 1},
    {"BitsBadChar", opReadInt, 0x38FF, Text("10x1"), trER, 0},
    {"BitsBlank", opReadInt, 0x38FF, Text("1 1"), trER, 0},
    // Hexadecimal.
    {"Hex", opReadInt, 0x40FF, Text("  1F"), trOK, 31},
    {"HexLower", opReadInt, 0x4001, Text("ff"), trOK, 255},
    {"HexEightDigits", opReadInt, 0x40FF, Text("FFFFFFFF"), trOK, -1},
    {"HexNineDigits", opReadInt, 0x40FF, Text("100000000"), trER, 0},
    {"HexBad", opReadInt, 0x40FF, Text("1G"), trER, 0},
    {"HexEmpty", opReadInt, 0x40FF, Text("  "), trER, 0},
    // Floating-point texts rounded half to even.
    {"Round87Down", opReadInt, 0x87FF, Text("12.5"), trOK, 12},
    {"Round97Up", opReadInt, 0x9701, Text("13.5"), trOK, 14},
    {"Round87Negative", opReadInt, 0x87FF, Text("-2.6"), trOK, -3},
    {"Round87TooLarge", opReadInt, 0x87FF, Text("3e10"), trER, 0},
    {"Round87NotNumber", opReadInt, 0x87FF, Text("abc"), trER, 0},
    // 0xA4 answers one byte (and its closing byte).
    {"A4Byte", opReadInt, 0xA4FF, {0xC8, 0x00}, trOK, 200},
    {"A4TooLong", opReadInt, 0xA4FF, {0x07, 0x01, 0x00}, trER, 0},
    {"A4Empty", opReadInt, 0xA4FF, {}, trER, 0},
    // Plain decimal integers.
    {"Decimal", opReadInt, 0x10FF, Text("  -123 "), trOK, -123},
    {"DecimalPlus", opReadInt, 0x1001, Text("+7"), trOK, 7},
    {"DecimalMax", opReadInt, 0x10FF, Text("2147483647"), trOK, INT32_MAX},
    {"DecimalOverflow", opReadInt, 0x10FF, Text("2147483648"), trER, 0},
    {"DecimalTrailing", opReadInt, 0x10FF, Text("12a"), trER, 0},
    {"DecimalFraction", opReadInt, 0x10FF, Text("1.5"), trER, 0},
    {"DecimalTwoSigns", opReadInt, 0x10FF, Text("+-1"), trER, 0},
    {"DecimalEmpty", opReadInt, 0x10FF, Text(""), trER, 0},
    {"DecimalNoData", opReadInt, 0x10FF, {}, trER, 0},
    // Write int: byte echoes without text check, 0xAF echoes its index first, others answer text.
    {"WriteByteEcho87", opWriteInt, 0x8702, {0x55, 0x00}, trOK, 0x55},
    {"WriteByteEchoD8", opWriteInt, 0xD8FF, {0xFE}, trOK, 0xFE},
    {"WriteByteEchoRefusalTextIsAByte", opWriteInt, 0xA0FF, Text("Недопустимо"), trOK, 0x8D},
    {"WriteByteEchoEmpty", opWriteInt, 0xA1FF, {}, trER, 0},
    {"WriteAFEcho", opWriteInt, 0xAF03, {0x03, 0x77, 0x00}, trOK, 0x77},
    {"WriteAFWrongIndex", opWriteInt, 0xAF03, {0x04, 0x77, 0x00}, trER, 0},
    {"WriteAFShort", opWriteInt, 0xAF03, {0x03}, trER, 0},
    {"WriteText", opWriteInt, 0x80FF, Text("42"), trOK, 42},
    {"WriteTextBad", opWriteInt, 0x3102, Text("forty"), trER, 0},
};

class BBDecodeInt : public testing::TestWithParam<TIntCase> {};

TEST_P(BBDecodeInt, VerdictAndValue) {
  const TIntCase& c = GetParam();
  // -777 is a sentinel that no trOK case expects, so a decoder that writes its output on failure
  // is caught.
  int32_t v = -777;
  // Each case decodes its whole data from offset 0; offsets are tested in BBDecodeRange.
  const int len = static_cast<int>(c.data.size());
  const TBBRes r = c.op == opReadInt ? TBBExchange::GetReadInt(c.addr, 0, len, c.data, v)
                                     : TBBExchange::GetWriteInt(c.addr, 0, len, c.data, v);
  // ASSERT, so a wrong verdict does not also report a misleading value.
  ASSERT_EQ(r, c.res);
  EXPECT_EQ(v, c.res == trOK ? c.value : -777);  // the value is left alone unless decoded
}

// Names come straight from the cases, so they must be unique and contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Answers, BBDecodeInt, testing::ValuesIn(kIntCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- floating point, dates and times ----

enum TFloatOp { opReadFloat, opWriteFloat };

// Same layout as TIntCase, with a double value.
struct TFloatCase {
  const char* name;
  TFloatOp op;
  int32_t addr;
  TBytesV data;
  TBBRes res;
  double value;
};

void PrintTo(const TFloatCase& c, std::ostream* os) {
  *os << c.name;
}

// Readers accept blanks around a number and a leading point. They refuse a comma, nan and inf
// texts, out-of-range values and trailing text. Dates are dd.mm.yy with '.' or '/', and yy means
// 20yy, so 89 gives 2089. On read, day and month 00 become 1 January, but a 0x41 write echo
// refuses day 0. The write echo takes the first eight characters, so a trailing time is ignored
// and a seven-character date is refused. Index 3 of command 0x42 is neither a date nor a time.
const TFloatCase kFloatCases[] = {
    {"Plain", opReadFloat, 0x50FF, Text("12.5"), trOK, 12.5},
    {"Exponent", opReadFloat, 0x5001, Text(" -1e3 "), trOK, -1000},
    {"LeadingPoint", opReadFloat, 0x50FF, Text(".25"), trOK, 0.25},
    {"Integer", opReadFloat, 0x50FF, Text("7"), trOK, 7},
    {"CommaIsNoSeparator", opReadFloat, 0x50FF, Text("1,5"), trER, 0},
    {"NaNText", opReadFloat, 0x50FF, Text("nan"), trER, 0},
    {"InfText", opReadFloat, 0x50FF, Text("-inf"), trER, 0},
    {"Overflow", opReadFloat, 0x50FF, Text("1e999"), trER, 0},
    {"Empty", opReadFloat, 0x50FF, Text(""), trER, 0},
    {"Garbage", opReadFloat, 0x50FF, Text("12.5 m"), trER, 0},
    // Date (index 1) and time (index 2) of command 0x42.
    {"Date", opReadFloat, 0x4201, Text("05.03.24"), trOK, Date(2024, 3, 5)},
    {"DateZeroDayMonth", opReadFloat, 0x4201, Text("00.00.24"), trOK, Date(2024, 1, 1)},
    {"DateLeapDay", opReadFloat, 0x4201, Text("29/02/24"), trOK, Date(2024, 2, 29)},
    {"DateInvalidDay", opReadFloat, 0x4201, Text("29.02.23"), trER, 0},
    {"DateMonth13", opReadFloat, 0x4201, Text("01.13.24"), trER, 0},
    {"DateShort", opReadFloat, 0x4201, Text("05.03"), trER, 0},
    {"DateLetters", opReadFloat, 0x4201, Text("ab.cd.ef"), trER, 0},
    {"Time", opReadFloat, 0x4202, Text("14:07:09"), trOK, Time(14, 7, 9)},
    {"TimeMidnight", opReadFloat, 0x4202, Text("00:00:00"), trOK, 0},
    {"TimeHour24", opReadFloat, 0x4202, Text("24:00:00"), trER, 0},
    {"TimeMinute60", opReadFloat, 0x4202, Text("12:60:00"), trER, 0},
    {"OtherIndex", opReadFloat, 0x4203, Text("05.03.24"), trER, 0},
    // Write float: 0x41 echoes the date, strictly.
    {"WriteDate", opWriteFloat, 0x41FF, Text("05.03.24 14:07"), trOK, Date(2024, 3, 5)},
    {"WriteDateExactly8", opWriteFloat, 0x41FF, Text("31.12.89"), trOK, Date(2089, 12, 31)},
    {"WriteDateShort", opWriteFloat, 0x41FF, Text("05.03.2"), trER, 0},
    {"WriteDateZeroDay", opWriteFloat, 0x41FF, Text("00.03.24"), trER, 0},
    {"WriteDateInvalid", opWriteFloat, 0x41FF, Text("31.04.24"), trER, 0},
    {"WritePlain", opWriteFloat, 0xD2FF, Text("12.5"), trOK, 12.5},
    {"WritePlainBad", opWriteFloat, 0x50FF, Text("x"), trER, 0},
};

class BBDecodeFloat : public testing::TestWithParam<TFloatCase> {};

TEST_P(BBDecodeFloat, VerdictAndValue) {
  const TFloatCase& c = GetParam();
  double v = -777;
  const int len = static_cast<int>(c.data.size());
  const TBBRes r = c.op == opReadFloat ? TBBExchange::GetReadFloat(c.addr, 0, len, c.data, v)
                                       : TBBExchange::GetWriteFloat(c.addr, 0, len, c.data, v);
  ASSERT_EQ(r, c.res);
  // A double result is compared within a few ulps. On failure, the sentinel must be untouched
  // exactly.
  if (c.res == trOK)
    EXPECT_DOUBLE_EQ(v, c.value);
  else
    EXPECT_EQ(v, -777);
}

INSTANTIATE_TEST_SUITE_P(Answers, BBDecodeFloat, testing::ValuesIn(kFloatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- refusals ----

// A refusal text answers any request that is decoded as text with trNO.
TEST(BBDecodeRefusal, EveryTextDecoderGivesNO) {
  // Every refusal text is tried against every decoder that reads text, covering each int command
  // family and float index used above.
  for (const char* refusal : kRefusals) {
    const TBytesV data = Text(refusal);
    const int len = static_cast<int>(data.size());
    int32_t i = 0;
    double d = 0;
    std::string s;
    TVariant v;
    // 0xA4 is included: it refuses a three-byte answer as trER, yet a refusal text gives trNO, so
    // a refusal is recognized before that length rule.
    for (int32_t addr : {0x10FF, 0xA2FF, 0xA4FF, 0xD5FF, 0x38FF, 0x40FF, 0x87FF, 0xAAFF})
      EXPECT_EQ(TBBExchange::GetReadInt(addr, 0, len, data, i), trNO) << refusal << " " << std::hex << addr;
    for (int32_t addr : {0x50FF, 0x4201, 0x4202, 0x4203})
      EXPECT_EQ(TBBExchange::GetReadFloat(addr, 0, len, data, d), trNO) << refusal << " " << std::hex << addr;
    EXPECT_EQ(TBBExchange::GetReadStr(0x12FF, 0, len, data, s), trNO) << refusal;
    EXPECT_EQ(TBBExchange::GetWriteStr(0x12FF, 0, len, data, s), trNO) << refusal;
    EXPECT_EQ(TBBExchange::GetReadMem(0x1234, 0, len, data, v), trNO) << refusal;
    EXPECT_EQ(TBBExchange::GetWriteMem(0x1234, 0, len, data, v), trNO) << refusal;
    // 0x80 writes answer text, so a refusal gives trNO; byte-echo writes like 0xA0 read the same
    // text as a byte (see kIntCases).
    EXPECT_EQ(TBBExchange::GetWriteInt(0x80FF, 0, len, data, i), trNO) << refusal;
    EXPECT_EQ(TBBExchange::GetWriteFloat(0x41FF, 0, len, data, d), trNO) << refusal;
    EXPECT_EQ(TBBExchange::GetWriteFloat(0x50FF, 0, len, data, d), trNO) << refusal;
    // 0x1234 accepts any other run text, even an empty one, but still gives trNO for a refusal.
    for (int32_t addr : {0x00FF, 0x4500, 0x5401, 0xC5FF, 0x1234})
      EXPECT_EQ(TBBExchange::GetRun(addr, 0, len, data), trNO) << refusal << " " << std::hex << addr;
    // An exchange has no refusal of its own: the answer is just unusable.
    EXPECT_EQ(TBBExchange::GetExchange(0x45, 0, 0, len, data, v), trER) << refusal;
  }
}

// ---- strings ----

TEST(BBDecodeStr, TextOfTheAnswer) {
  // s starts non-empty, so every check sees a value the decoder wrote.
  std::string s = "old";
  TBytesV data = Text("Уровень 1");
  EXPECT_EQ(TBBExchange::GetReadStr(0x12FF, 0, static_cast<int>(data.size()), data, s), trOK);
  EXPECT_EQ(s, "Уровень 1");
  data = Text("Hello");
  EXPECT_EQ(TBBExchange::GetWriteStr(0x1201, 0, static_cast<int>(data.size()), data, s), trOK);
  EXPECT_EQ(s, "Hello");
  // Only the closing byte: an empty text. Nothing at all: still an empty text.
  EXPECT_EQ(TBBExchange::GetReadStr(0x12FF, 0, 1, data, s), trOK);
  EXPECT_EQ(s, "");
  EXPECT_EQ(TBBExchange::GetReadStr(0x12FF, 0, 0, data, s), trOK);
  EXPECT_EQ(s, "");
  // The last data byte is dropped whatever it is.
  const TBytesV raw = {'a', 'b', 'c'};
  // raw has no 0x00, so the dropped last byte is 'c'.
  EXPECT_EQ(TBBExchange::GetReadStr(0x12FF, 0, 3, raw, s), trOK);
  EXPECT_EQ(s, "ab");
  // A refusal text with something after it is an ordinary text.
  data = Text("Недопустимо!");
  EXPECT_EQ(TBBExchange::GetReadStr(0x12FF, 0, static_cast<int>(data.size()), data, s), trOK);
}

// ---- memory ----

TEST(BBDecodeMem, EchoOfTheAddressThenBytes) {
  // The answer is the address echo 0x12 0x34, three data bytes and the closing byte.
  const TBytesV data = {0x12, 0x34, 1, 2, 3, 0x00};
  for (bool write : {false, true}) {
    // Reads and writes must decode a memory answer the same way, so both run through identical
    // checks.
    const auto get = [&](int32_t addr, int start, int len, const TBytesV& in, TVariant& v) {
      return write ? TBBExchange::GetWriteMem(addr, start, len, in, v)
                   : TBBExchange::GetReadMem(addr, start, len, in, v);
    };
    TVariant v;
    ASSERT_EQ(get(0x1234, 0, 6, data, v), trOK);
    ASSERT_TRUE(v.IsArray());
    EXPECT_EQ(v.ElementType(), varByte);
    // 6 bytes, minus the 2-byte echo and the 1 closing byte, leaves 3.
    ASSERT_EQ(v.Count(), 3);
    EXPECT_EQ(v[0].ToInt32(), 1);
    EXPECT_EQ(v[2].ToInt32(), 3);
    // Far addresses echo their low 16 bits.
    EXPECT_EQ(get(0x11234, 0, 6, data, v), trOK);
    // The echo's low byte differs from the address.
    EXPECT_EQ(get(0x1235, 0, 6, data, v), trER);
    // The echo's high byte differs from the address.
    EXPECT_EQ(get(0x1334, 0, 6, data, v), trER);
    // Echo and closing byte only: no bytes. Less than that: unusable.
    TVariant empty;
    EXPECT_EQ(get(0x1234, 0, 3, data, empty), trOK);
    EXPECT_EQ(empty.Count(), 0);
    // Two bytes are the echo without a closing byte.
    EXPECT_EQ(get(0x1234, 0, 2, data, v), trER);
    EXPECT_EQ(get(0x1234, 0, 0, data, v), trER);
  }
}

// ---- run ----

struct TRunCase {
  // The text is converted by Text before it is decoded.
  int32_t addr;
  const char* text;
  TBBRes res;
};

TEST(BBDecodeRun, ExpectedTexts) {
  // Command 0x00 wants the watchdog-reset text in either language, and a shorter prefix of it is
  // refused. For 0x45 and 0x54, index 0 wants the initializing text, index 1 wants the finished
  // text, and other indices take anything. 0xC5 and 0xC6 accept the channel 1 calibration text but
  // refuse an empty text. 0xC6FF also refuses the channel 2 text. Commands without an expected
  // text accept anything.
  const TRunCase cases[] = {
      {0x00FF, "Сброс Watch Dog", trOK},
      {0x0001, "Reset Watch Dog", trOK},
      {0x00FF, "Сброс", trER},
      {0x4500, "Инициализация...", trOK},
      {0x5400, "Initializing...", trOK},
      {0x4500, "Инициализация закончена", trER},
      {0x4501, "Инициализация закончена", trOK},
      {0x5401, "Initialization finished", trOK},
      {0x4501, "Initializing...", trER},
      {0x45FF, "anything", trOK},
      {0x5402, "anything", trOK},
      {0xC5FF, "Калибровка канала 1...", trOK},
      {0xC603, "Калибровка канала 1...", trOK},
      {0xC6FF, "Калибровка канала 2...", trER},
      {0xC5FF, "", trER},
      {0x1234, "whatever", trOK},
      {0x1234, "", trOK},
  };
  for (const auto& c : cases) {
    const TBytesV data = Text(c.text);
    EXPECT_EQ(TBBExchange::GetRun(c.addr, 0, static_cast<int>(data.size()), data), c.res)
        << std::hex << c.addr << " " << c.text;
  }
}

// ---- exchange ----

TEST(BBDecodeExchange, BytesOfTheAnswer) {
  TVariant v;
  const TBytesV data = {0x12, 0x34, 7, 8, 0x00};
  // Function 0x45 returns every byte, the closing one included, so the count is 5 and v[4] is 0.
  ASSERT_EQ(TBBExchange::GetExchange(0x45, 0, 0, 5, data, v), trOK);
  ASSERT_EQ(v.Count(), 5);
  EXPECT_EQ(v.ElementType(), varByte);
  EXPECT_EQ(v[1].ToInt32(), 0x34);
  EXPECT_EQ(v[4].ToInt32(), 0);
  // Memory reads drop the address echo; the array ends with one 0 element in place of the closing byte.
  for (uint8_t fun : {0x08, 0x18}) {
    const TBytesV mem = {0x12, 0x34, 7, 8, 0xAA};
    ASSERT_EQ(TBBExchange::GetExchange(fun, 0, 0, 5, mem, v), trOK);
    ASSERT_EQ(v.Count(), 3);
    EXPECT_EQ(v[0].ToInt32(), 7);
    EXPECT_EQ(v[1].ToInt32(), 8);
    EXPECT_EQ(v[2].ToInt32(), 0);
  }
  // Two bytes are just the echo: an empty array.
  ASSERT_EQ(TBBExchange::GetExchange(0x08, 0, 0, 2, data, v), trOK);
  EXPECT_EQ(v.Count(), 0);
  // One byte cannot hold the echo.
  EXPECT_EQ(TBBExchange::GetExchange(0x08, 0, 0, 1, data, v), trER);
  // A non-memory function with no data gives an empty array, not trER.
  ASSERT_EQ(TBBExchange::GetExchange(0x45, 0, 0, 0, data, v), trOK);
  EXPECT_EQ(v.Count(), 0);
}

// ---- position of the data in the caller's buffer ----

// The channels decode from offset 2 of their I/O buffer (N and 0x00 before the data); a length that runs
// past the buffer is an unusable answer, never a read outside it.
TEST(BBDecodeRange, StartOffsetAndOverrun) {
  // Mimics a channel's I/O buffer: two bytes, then the 9-byte answer (8 characters and the closing
  // byte).
  TBytesV buf = {9, 0x00};
  const TBytesV text = Text(" 9600 Bd");
  buf.insert(buf.end(), text.begin(), text.end());
  int32_t i = 0;
  // The decoder starts at offset 2 and reads " 9600 Bd", speed code 4.
  ASSERT_EQ(TBBExchange::GetReadInt(0xA2FF, 2, static_cast<int>(text.size()), buf, i), trOK);
  EXPECT_EQ(i, 4);

  const int size = static_cast<int>(buf.size());
  double d = 0;
  std::string s;
  TVariant v;
  // These run past the end by one ({0, size+1} and {2, size-1}), start beyond the buffer, use a
  // negative start or length, or start at INT_MAX, where start plus length would overflow int.
  const std::pair<int, int> bad[] = {{0, size + 1}, {2, size - 1}, {size + 1, 0},
                                     {-1, 3},       {0, -1},       {INT_MAX, 2}};
  for (const auto& [start, len] : bad) {
    SCOPED_TRACE(testing::Message() << start << "+" << len);
    EXPECT_EQ(TBBExchange::GetReadInt(0xA2FF, start, len, buf, i), trER);
    EXPECT_EQ(TBBExchange::GetReadInt(0xA4FF, start, len, buf, i), trER);
    EXPECT_EQ(TBBExchange::GetReadFloat(0x4201, start, len, buf, d), trER);
    EXPECT_EQ(TBBExchange::GetReadStr(0x12FF, start, len, buf, s), trER);
    EXPECT_EQ(TBBExchange::GetReadMem(0x0900, start, len, buf, v), trER);
    EXPECT_EQ(TBBExchange::GetWriteInt(0x87FF, start, len, buf, i), trER);
    EXPECT_EQ(TBBExchange::GetWriteInt(0xAF00, start, len, buf, i), trER);
    EXPECT_EQ(TBBExchange::GetWriteFloat(0x41FF, start, len, buf, d), trER);
    EXPECT_EQ(TBBExchange::GetWriteStr(0x12FF, start, len, buf, s), trER);
    EXPECT_EQ(TBBExchange::GetWriteMem(0x0900, start, len, buf, v), trER);
    EXPECT_EQ(TBBExchange::GetRun(0x00FF, start, len, buf), trER);
    // For GetExchange, the start offset is the third argument.
    EXPECT_EQ(TBBExchange::GetExchange(0x08, 0, start, len, buf, v), trER);
  }
}

// What a builder sends, the matching decoder reads back from an instrument that echoes the text.
TEST(BBRoundTrip, WrittenTextsReadBack) {
  std::array<uint8_t, 1024> io{};
  for (double value : {12.5, -0.001, 1e20, 3.0, 0.1 + 0.2}) {
    // n is the whole frame's length, as written into io.
    const int n = TBBExchange::FormWriteFloatQuery(0x50FF, 0, value, io);
    // 3 bytes before the text (N, command) and after it (0x00, checksum): the text and its closing byte.
    const std::span<const uint8_t> data(io.data() + 2, static_cast<size_t>(n - 3));
    double back = 0;
    ASSERT_EQ(TBBExchange::GetWriteFloat(0x50FF, 0, static_cast<int>(data.size()), data, back), trOK)
        << value;
    // The decoder must read back exactly the value of the text that was sent.
    EXPECT_DOUBLE_EQ(back, std::stod(BBFloatToText(value))) << value;
    // The text must also stay within 1e-14 of the original value, relative to its size, so
    // formatting keeps nearly all of a double's digits.
    EXPECT_NEAR(back, value, std::fabs(value) * 1e-14) << value;
  }
  // ё, Ё and № must survive conversion to the instruments' code page and back.
  const int n = TBBExchange::FormWriteStrQuery(0x30FF, 0, "Сброс ёЁ №5", io);
  const std::span<const uint8_t> data(io.data() + 2, static_cast<size_t>(n - 3));
  std::string s;
  ASSERT_EQ(TBBExchange::GetWriteStr(0x30FF, 0, static_cast<int>(data.size()), data, s), trOK);
  EXPECT_EQ(s, "Сброс ёЁ №5");
}

}  // namespace
}  // namespace kavrin
