/*
 * Builds BitBus request frames and parses the instruments' answers for TBBExchange. Each request
 * is assembled in a TFrame and checked against the frame limit before any byte is written. It is
 * then emitted into the caller's buffer as a length byte N, the content and a checksum. An address
 * carries the command in bits 8-15 and the index in bits 0-7, where index 0xFF means none; several
 * commands have their own layouts, and some writes are sent as reads. Answers are mostly text in
 * the instruments' code page, converted and then parsed per command; every Get method turns an
 * exception into trER.
 */
#include "server/bitbus/bitbus_frames.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <string_view>
#include <vector>

#include "platform/datetime.h"
#include "server/bitbus/convert_text.h"

namespace kavrin {

namespace {

// kBBMaxFrame counts the whole frame, so the content gets two bytes less.
constexpr int kMaxContent = kBBMaxFrame - 2;  // N and the checksum take two bytes

// Address 0x4201 gives command 0x42 and index 0x01.
int Cmd(int32_t addr) {
  return (addr >> 8) & 0xFF;
}
int Idx(int32_t addr) {
  return addr & 0xFF;
}
uint8_t Lo(int64_t v) {
  return static_cast<uint8_t>(v & 0xFF);
}

// The content of one request frame (without N and checksum), built off to the side so that a refused
// request leaves the caller's buffer untouched.
class TFrame {
 public:
  // Refuses a request whose content would be contentLength bytes, before anything is added.
  static void Reserve(int contentLength) {
    // The message names the full frame size, which is the content plus 2.
    if (contentLength > kMaxContent)
      throw EBBFrameError(fmt::format("BitBus request of {} bytes exceeds the {}-byte frame limit",
                                      contentLength + 2, kBBMaxFrame));
  }

  TFrame& Add(uint8_t b) {
    // Reserve is called only when the array is full, and it then throws, so a single byte never
    // writes past FBytes.
    if (FCount >= kMaxContent) Reserve(FCount + 1);
    FBytes[FCount++] = b;
    return *this;
  }
  TFrame& Add(std::span<const uint8_t> bs) {
    // The size is capped at kMaxContent+1 before the int cast, so a huge span still fails the
    // check instead of wrapping. An over-long span throws before any byte is copied.
    Reserve(FCount + static_cast<int>(std::min<size_t>(bs.size(), kMaxContent + 1)));
    for (uint8_t b : bs) FBytes[FCount++] = b;
    return *this;
  }

  // Writes N, the content and the checksum at AStart; returns N.
  int Emit(int AStart, std::span<uint8_t> Arr) const {
    // N counts itself, the content and the checksum: two content bytes give N = 4.
    const int n = FCount + 2;
    // The test is written as n > size - AStart so that AStart + n cannot overflow.
    if (AStart < 0 || static_cast<size_t>(AStart) > Arr.size() ||
        static_cast<size_t>(n) > Arr.size() - AStart)
      throw EBBFrameError(fmt::format("BitBus request of {} bytes at offset {} does not fit a {}-byte buffer",
                                      n, AStart, Arr.size()));
    uint8_t* p = Arr.data() + AStart;
    p[0] = static_cast<uint8_t>(n);
    std::copy(FBytes.begin(), FBytes.begin() + FCount, p + 1);
    // The checksum covers N and the content (n-1 bytes from AStart) and fills the last byte.
    p[n - 1] = TBBExchange::CheckSum(AStart, n - 1, Arr);
    return n;
  }

 private:
  std::array<uint8_t, kMaxContent> FBytes{};
  int FCount = 0;
};

// Read string form, shared by run, read int and read float: command, and the index unless it is 0xFF.
TFrame ReadFrame(int c, int i) {
  TFrame f;
  f.Add(static_cast<uint8_t>(c));
  // 0x4201 gives the bytes 42 01, and 0x42FF gives 42 alone.
  if (i != 0xFF) f.Add(static_cast<uint8_t>(i));
  return f;
}

TFrame WriteStrFrame(int32_t addr, const std::string& text) {
  std::string dos;
  try {
    dos = WinToDos(text);
  } catch (const EConvertTextError& e) {
    // A failed conversion is rethrown as EBBFrameError, the error the Form methods report.
    throw EBBFrameError(fmt::format("BitBus string cannot be sent: {}", e.what()));
  }
  const int i = Idx(addr);
  // The whole length (command, optional index, converted text and terminating 0) is reserved
  // before any Add. For example, a 5-byte text at index 3 needs 8 content bytes.
  TFrame::Reserve(static_cast<int>(dos.size()) + (i == 0xFF ? 2 : 3));
  TFrame f;
  f.Add(static_cast<uint8_t>(Cmd(addr)));
  if (i != 0xFF) f.Add(static_cast<uint8_t>(i));
  f.Add(std::span(reinterpret_cast<const uint8_t*>(dos.data()), dos.size()));
  f.Add(0x00);
  return f;
}

// Memory read and write: the far command when any address bit above bit 15 is set.
TFrame MemFrame(uint8_t nearCmd, int32_t addr) {
  TFrame f;
  // Only the low 16 bits are sent. For example, address 0x00012345 has bit 16 set, so command 0x08
  // becomes 0x18, followed by 23 45.
  const bool far = (static_cast<uint32_t>(addr) & 0xFFFF0000u) != 0;
  f.Add(static_cast<uint8_t>(far ? nearCmd + 0x10 : nearCmd));
  f.Add(Lo(addr >> 8)).Add(Lo(addr));
  return f;
}

std::vector<uint8_t> VariantBytes(const TVariant& value, const char* what) {
  // Only one-dimensional arrays are accepted. Elements run from LowBound to HighBound inclusive,
  // and the first that fails ToInt64 or lies outside 0..255 throws with its index.
  if (!value.IsArray() || value.DimCount() != 1)
    throw EBBFrameError(fmt::format("{} needs a one-dimensional array of bytes, not {}", what,
                                    TVariant::TypeName(value.Type())));
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(value.Count()));
  for (int k = value.LowBound(); k <= value.HighBound(); ++k) {
    int64_t x = 0;
    try {
      x = value[k].ToInt64();
    } catch (const std::exception& e) {
      throw EBBFrameError(fmt::format("{}: element {} is not a byte ({})", what, k, e.what()));
    }
    if (x < 0 || x > 255)
      throw EBBFrameError(fmt::format("{}: element {} is {}, not a byte 0..255", what, k, x));
    out.push_back(static_cast<uint8_t>(x));
  }
  return out;
}

// Round half to even, as the instruments' host always did; false when the result is no 64-bit integer.
bool RoundToInt64(double v, int64_t& out) {
  if (!std::isfinite(v)) return false;
  // In the default rounding mode, nearbyint rounds 2.5 to 2 and 3.5 to 4. The ±9.2e18 bound stays
  // below 2^63, so the cast is in range.
  const double r = std::nearbyint(v);
  if (r < -9.2e18 || r > 9.2e18) return false;
  out = static_cast<int64_t>(r);
  return true;
}

// ---- answer texts ----

std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

bool ParseInt32(std::string_view s, int32_t& v) {
  s = Trim(s);
  // One leading '+' is allowed, but "+-5" and "++5" are refused. from_chars handles a '-' itself,
  // and the whole trimmed text must be consumed, so "12a" and out-of-range values fail.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty() || s.front() == '+') return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseHex32(std::string_view s, int32_t& v) {
  s = Trim(s);
  // Accepts up to eight hex digits, with no sign and no 0x prefix, since from_chars accepts
  // neither: "FFFFFFFF" gives -1.
  if (s.empty() || s.size() > 8) return false;
  uint32_t u = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), u, 16);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  v = static_cast<int32_t>(u);  // eight digits wrap into the sign bit, as the host's hex read does
  return true;
}

bool ParseFloat(std::string_view s, double& v) {
  // The instruments' decimal separator is turned into a point first. The sign is handled by hand
  // because from_chars does not accept a leading '+'.
  const std::string text = SeparatorToPoint(Trim(s), kBBDecimalSeparator);
  std::string_view t = text;
  const bool minus = !t.empty() && t.front() == '-';
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  // Only digits or a point may follow the sign: no second sign, no "inf" or "nan".
  if (t.empty() || !(std::isdigit(static_cast<unsigned char>(t.front())) || t.front() == '.')) return false;
  double d = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(d)) return false;
  v = minus ? -d : d;
  return true;
}

// A field of the instrument's date and time texts: digits only (blanks around allowed).
bool ParseDigits(std::string_view s, int& v) {
  s = Trim(s);
  // At most four digits, with no sign and no inner blanks, so v cannot overflow.
  if (s.empty() || s.size() > 4) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

// Character positions in UTF-8 text (the converted answers are always well formed).
size_t ByteOfChar(std::string_view s, size_t chars) {
  // Each step passes a lead byte and then its continuation bytes (10xxxxxx). A text shorter than
  // chars yields s.size(). For example, "Реж.А-" needs 6 bytes for its first 3 characters.
  size_t pos = 0;
  while (pos < s.size() && chars > 0) {
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    --chars;
  }
  return pos;
}

size_t CharCount(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes, which is the number of characters.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// count characters from character index first (0-based); shorter when the text ends first.
std::string_view CharsAt(std::string_view s, size_t first, size_t count) {
  // For example, CharsAt("12.05.24", 3, 2) gives "05".
  const size_t from = ByteOfChar(s, first);
  const size_t to = from + ByteOfChar(s.substr(from), count);
  return s.substr(from, to - from);
}

std::string_view LastChar(std::string_view s) {
  if (s.empty()) return s;
  size_t pos = s.size() - 1;
  while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return s.substr(pos);
}

bool ValidRange(int AStart, int ALength, std::span<const uint8_t> in) {
  // Comparing against in.size() - AStart keeps AStart + ALength from overflowing.
  return AStart >= 0 && ALength >= 0 && static_cast<size_t>(AStart) <= in.size() &&
         static_cast<size_t>(ALength) <= in.size() - static_cast<size_t>(AStart);
}

// The answer text: all data bytes but the last, converted from the instruments' code page.
bool AnswerText(int AStart, int ALength, std::span<const uint8_t> in, std::string& text) {
  if (!ValidRange(AStart, ALength, in)) return false;
  // The last data byte, the terminator, is dropped, so the bytes "OK\0" with ALength 3 give "OK".
  // An ALength of 0 or 1 gives empty text.
  text = ALength > 1 ? DosToWin(BytesToStr(in, AStart, ALength - 1)) : std::string();
  return true;
}

// The instruments' refusals.
TBBRes CheckText(const std::string& text) {
  // Any other text, including empty text, is trOK here; the per-command parse decides the rest.
  return text == "Не понимаю такое ..." || text == "Not implemented" || text == "Недопустимо" ? trNO : trOK;
}

struct TTextValue {
  const char* text;
  int32_t value;
};

bool LookUp(std::span<const TTextValue> table, std::string_view text, int32_t& value) {
  // An exact match, including leading blanks: "  600 бод" starts with two spaces.
  for (const auto& row : table)
    if (text == row.text) {
      value = row.value;
      return true;
    }
  return false;
}

constexpr TTextValue kSpeeds[] = {
    {"  600 бод", 0}, {"  600 Bd", 0},  {" 1200 бод", 1}, {" 1200 Bd", 1},  {" 2400 бод", 2},
    {" 2400 Bd", 2},  {" 4800 бод", 3}, {" 4800 Bd", 3},  {" 9600 бод", 4}, {" 9600 Bd", 4},
    {"19200 бод", 5}, {"19200 Bd", 5},  {"62500 бод", 6}, {"62500 Bd", 6},
};

constexpr TTextValue kSensors[] = {
    {"ПР на выходе", 0}, {"Output sensor", 0}, {"ПР на входе", 1},
    {"Input sensor", 1}, {"Оба ПР", 2},        {"Both sensors", 2},
};

constexpr TTextValue kModes[] = {
    {"Реж.А-", 3}, {"Closed", 3}, {"Реж.Б-", 1}, {"Winter", 1}, {"Реж.В-", 2}, {"Summer", 2},
    {"Расх.1", 4}, {" Flow1", 4}, {"Расх.2", 5}, {" Flow2", 5}, {"Расход", 6}, {" Flow ", 6},
};

// Gregorian leap rule: 2000 is a leap year and 1900 is not.
bool ValidDate(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "dd?mm?yy": characters 1-2, 4-5 and 7-8 as three numbers.
bool ThreeFields(std::string_view text, int& a, int& b, int& c) {
  return ParseDigits(CharsAt(text, 0, 2), a) && ParseDigits(CharsAt(text, 3, 2), b) &&
         ParseDigits(CharsAt(text, 6, 2), c);
}

// The instrument's date text as a day count; zeroToOne replaces a day or month of 0 by 1.
bool DateFromText(std::string_view text, bool zeroToOne, double& value) {
  int d = 0, m = 0, yy = 0;
  if (!ThreeFields(text, d, m, yy)) return false;
  if (zeroToOne) {
    if (d == 0) d = 1;
    if (m == 0) m = 1;
  }
  // The two-digit year means 2000+yy, so "15.03.24" gives 15 March 2024. With zeroToOne,
  // "00.00.24" gives 1 January 2024.
  if (!ValidDate(2000 + yy, m, d)) return false;
  value = EncodeDateTime(TCivilTime{2000 + yy, m, d, 0, 0, 0, 0});
  return true;
}

bool TimeFromText(std::string_view text, double& value) {
  int h = 0, n = 0, s = 0;
  // Hours must be 0..23 and minutes and seconds 0..59; the date part is the fixed 1899-12-30.
  if (!ThreeFields(text, h, n, s) || h > 23 || n > 59 || s > 59) return false;
  value = EncodeDateTime(TCivilTime{1899, 12, 30, h, n, s, 0});
  return true;
}

TBBRes ByteArray(std::span<const uint8_t> in, size_t from, size_t count, size_t size, TVariant& Value) {
  // The array has size elements with lower bound 0. The first min(count, size) come from in, and
  // the rest stay 0.
  std::vector<TVariant> items(size, TVariant(static_cast<uint8_t>(0)));
  for (size_t k = 0; k < count && k < size; ++k) items[k] = TVariant(in[from + k]);
  Value = TVariant::Array(std::move(items), 0, varByte);
  return trOK;
}

// Memory answers echo the address, then carry the bytes.
TBBRes MemAnswer(int32_t Addr, int AStart, int ALength, std::span<const uint8_t> in, TVariant& Value) {
  std::string text;
  if (!AnswerText(AStart, ALength, in, text)) return trER;
  if (CheckText(text) == trNO) return trNO;
  if (ALength < 3) return trER;
  // The answer starts with the low 16 address bits, high byte first. n leaves out these two bytes
  // and the terminator, so ALength 7 gives 4 data bytes.
  if (in[AStart] != Lo(Addr >> 8) || in[AStart + 1] != Lo(Addr)) return trER;
  const size_t n = static_cast<size_t>(ALength - 3);
  return ByteArray(in, static_cast<size_t>(AStart) + 2, n, n, Value);
}

TBBRes TextAnswer(int AStart, int ALength, std::span<const uint8_t> in, std::string& Value) {
  std::string text;
  if (!AnswerText(AStart, ALength, in, text)) return trER;
  if (CheckText(text) == trNO) return trNO;
  Value = std::move(text);
  return trOK;
}

TBBRes IntAnswer(int AStart, int ALength, std::span<const uint8_t> in, int32_t& Value) {
  std::string text;
  if (!AnswerText(AStart, ALength, in, text)) return trER;
  if (CheckText(text) == trNO) return trNO;
  return ParseInt32(text, Value) ? trOK : trER;
}

TBBRes FloatAnswer(int AStart, int ALength, std::span<const uint8_t> in, double& Value) {
  std::string text;
  if (!AnswerText(AStart, ALength, in, text)) return trER;
  if (CheckText(text) == trNO) return trNO;
  return ParseFloat(text, Value) ? trOK : trER;
}

bool IsOneOf(int c, std::initializer_list<int> codes) {
  return std::find(codes.begin(), codes.end(), c) != codes.end();
}

}  // namespace

// ---- requests ----

int TBBExchange::FormReadStrQuery(int32_t Addr, int AStart, TBytes Arr) {
  return ReadFrame(Cmd(Addr), Idx(Addr)).Emit(AStart, Arr);
}

int TBBExchange::FormRunQuery(int32_t Addr, int AStart, TBytes Arr) {
  return FormReadStrQuery(Addr, AStart, Arr);
}

int TBBExchange::FormReadIntQuery(int32_t Addr, int AStart, TBytes Arr) {
  // Command 0xA4 is always sent with index 0x00, whatever index Addr holds.
  if (Cmd(Addr) == 0xA4) return TFrame().Add(0xA4).Add(0x00).Emit(AStart, Arr);
  return FormReadStrQuery(Addr, AStart, Arr);
}

int TBBExchange::FormReadFloatQuery(int32_t Addr, int AStart, TBytes Arr) {
  if (Cmd(Addr) == 0x42) {
    // The date (index 1) and the time (index 2) are read as two separate parameters.
    if (Idx(Addr) == 1) return FormReadStrQuery(0x4200, AStart, Arr);
    if (Idx(Addr) == 2) return FormReadStrQuery(0x4300, AStart, Arr);
    throw EBBFrameError(fmt::format(
        "BitBus read float 0x{:04X}: command 0x42 takes index 1 (date) or 2 (time)", Addr & 0xFFFF));
  }
  return FormReadStrQuery(Addr, AStart, Arr);
}

int TBBExchange::FormReadMemQuery(int32_t Addr, int AStart, int ACount, TBytes Arr) {
  if (ACount < 0) throw EBBFrameError(fmt::format("BitBus memory read of {} bytes", ACount));
  // The 4 is the command, the two address bytes and the terminator.
  if (ACount > kMaxContent - 4)  // checked apart from the frame size, which could overflow
    throw EBBFrameError(fmt::format("BitBus memory read of {} bytes exceeds the {} bytes a frame can ask for",
                                    ACount, kMaxContent - 4));
  TFrame f = MemFrame(0x08, Addr);
  // Each byte asked for is sent as a blank: ACount 3 at address 0x1234 gives 08 12 34 20 20 20 00.
  for (int k = 0; k < ACount; ++k) f.Add(0x20);
  return f.Add(0x00).Emit(AStart, Arr);
}

int TBBExchange::FormWriteMemQuery(int32_t Addr, int AStart, TConstBytes Value, TBytes Arr) {
  TFrame::Reserve(static_cast<int>(std::min<size_t>(Value.size(), 1 << 20)) + 4);  // names the full length
  return MemFrame(0x09, Addr).Add(Value).Add(0x00).Emit(AStart, Arr);
}

int TBBExchange::FormWriteMemQuery(int32_t Addr, int AStart, const TVariant& Value, TBytes Arr) {
  const std::vector<uint8_t> bytes = VariantBytes(Value, "BitBus memory write");
  return FormWriteMemQuery(Addr, AStart, bytes, Arr);
}

int TBBExchange::FormWriteStrQuery(int32_t Addr, int AStart, const std::string& Value, TBytes Arr) {
  return WriteStrFrame(Addr, Value).Emit(AStart, Arr);
}

int TBBExchange::FormWriteIntQuery(int32_t Addr, int AStart, int32_t Value, TBytes Arr) {
  const int c = Cmd(Addr);
  const uint8_t cb = static_cast<uint8_t>(c);
  const uint8_t i = static_cast<uint8_t>(Idx(Addr));
  if (c == 0x80) {
    // Without an index, one value byte is sent. With an index, the index comes first and then the
    // 16-bit value high byte first, so 0x8002 with value 0x1234 gives 80 02 12 34 00.
    if (i == 0xFF) return TFrame().Add(0x80).Add(Lo(Value)).Add(0x00).Emit(AStart, Arr);
    return TFrame().Add(0x80).Add(i).Add(Lo(Value >> 8)).Add(Lo(Value)).Add(0x00).Emit(AStart, Arr);
  }
  // These commands send the value's low byte before the index; the next group sends the index
  // before it.
  if (IsOneOf(c, {0x87, 0x97, 0xA0, 0xA1, 0xA3, 0xAB, 0xD4, 0xD8}))
    return TFrame().Add(cb).Add(Lo(Value)).Add(i).Add(0x00).Emit(AStart, Arr);
  if (IsOneOf(c, {0xAF, 0x9F, 0xA8}))
    return TFrame().Add(cb).Add(i).Add(Lo(Value)).Add(0x00).Emit(AStart, Arr);
  // A 0x89 write is sent as a read whose index is the value's low byte: value 5 reads 0x8905.
  if (c == 0x89) return FormReadIntQuery((c << 8) | Lo(Value), AStart, Arr);
  // Every other command sends the value as decimal text, so -12 becomes "-12".
  return FormWriteStrQuery(Addr, AStart, std::to_string(Value), Arr);
}

int TBBExchange::FormWriteFloatQuery(int32_t Addr, int AStart, double Value, TBytes Arr) {
  const int c = Cmd(Addr);
  if (c == 0x41) {
    // Day counts of the years 1..9999.
    if (!std::isfinite(Value) || Value < -693593.0 || Value >= 2958466.0)
      throw EBBFrameError(fmt::format("BitBus date-time {} is outside the years 1 to 9999", Value));
    const TCivilTime t = DecodeDateTime(Value);
    const int yy = TwoDigitYear(t.year);
    TFrame f;
    f.Add(0x41);
    // Seconds, minutes, hours, day, month and year are sent as two bytes each, ones digit first:
    // 17 seconds gives 07 01.
    for (int v : {t.second, t.minute, t.hour, t.day, t.month, yy}) f.Add(Lo(v % 10)).Add(Lo(v / 10));
    return f.Add(0x00).Add(0x00).Emit(AStart, Arr);
  }
  // These commands take an index as a float, rounded half to even. Its low byte forms a read, so
  // 3.5 on 0x88 reads 0x8804.
  if (IsOneOf(c, {0x88, 0x89, 0x8A, 0x90, 0x92, 0x98, 0x9F})) {
    int64_t index = 0;
    if (!RoundToInt64(Value, index))
      throw EBBFrameError(fmt::format("BitBus write float 0x{:04X}: {} is no index", Addr & 0xFFFF, Value));
    return FormReadFloatQuery((c << 8) | Lo(index), AStart, Arr);
  }
  // 0x9D ignores Value and sends the index followed by 0xFF.
  if (c == 0x9D) return TFrame().Add(0x9D).Add(Lo(Idx(Addr))).Add(0xFF).Add(0x00).Emit(AStart, Arr);
  // 0xD2 is sent in tenths: 1.5 becomes "15".
  if (c == 0xD2) return FormWriteStrQuery(Addr, AStart, BBFloatToText(Value * 10), Arr);
  return FormWriteStrQuery(Addr, AStart, BBFloatToText(Value), Arr);
}

int TBBExchange::FormExchange(int AStart, TConstBytes Value, TBytes Arr) {
  TFrame::Reserve(static_cast<int>(std::min<size_t>(Value.size(), 1 << 20)));
  // The caller's bytes are the whole content; only N and the checksum are added.
  return TFrame().Add(Value).Emit(AStart, Arr);
}

int TBBExchange::FormExchange(int AStart, const TVariant& Value, TBytes Arr) {
  const std::vector<uint8_t> bytes = VariantBytes(Value, "BitBus exchange");
  return FormExchange(AStart, bytes, Arr);
}

// ---- answers ----

TBBRes TBBExchange::GetReadInt(int32_t Addr, int AStart, int ALength, TConstBytes InValue,
                               int32_t& Value) try {
  const int c = Cmd(Addr);
  std::string text;
  if (!AnswerText(AStart, ALength, InValue, text)) return trER;
  const TBBRes check = CheckText(text);
  // The 0xA4 answer is one raw byte plus the terminator (ALength 2), taken as is. Any other length
  // is trNO for a refusal text and trER otherwise. The refusal check runs first because this
  // answer is not text.
  if (c == 0xA4) {
    if (ALength == 2) {
      Value = InValue[AStart];
      return trOK;
    }
    return check == trNO ? trNO : trER;
  }
  if (check == trNO) return trNO;
  int32_t v = 0;
  switch (c) {
    case 0x38:
    case 0x3B: {
      uint32_t bits = 0;
      // Only the first 32 characters are read, each '0' or '1', with the first character as bit 0:
      // "101" gives 5.
      const std::string_view s = std::string_view(text).substr(0, 32);
      for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '1')
          bits |= 1u << k;
        else if (s[k] != '0')
          return trER;
      }
      v = static_cast<int32_t>(bits);
      break;
    }
    case 0x40:
      if (!ParseHex32(text, v)) return trER;
      break;
    case 0x87:
    case 0x97: {
      double d = 0;
      int64_t r = 0;
      // A float text is rounded half to even and must fit in 32 bits: "2.5" gives 2.
      if (!ParseFloat(text, d) || !RoundToInt64(d, r) || r < INT32_MIN || r > INT32_MAX) return trER;
      v = static_cast<int32_t>(r);
      break;
    }
    case 0xA2:
      if (!LookUp(kSpeeds, text, v)) return trER;
      break;
    case 0xAA:
      if (!LookUp(kSensors, text, v)) return trER;
      break;
    case 0xD5: {
      // Mode in the low bits, the digit that ends the text in bits 4-7.
      if (!LookUp(kModes, CharsAt(text, 0, 6), v)) return trER;
      const std::string_view last = LastChar(text);
      if (last.size() != 1 || last[0] < '0' || last[0] > '9') return trER;
      v += (last[0] - '0') << 4;
      break;
    }
    default:
      if (!ParseInt32(text, v)) return trER;
  }
  Value = v;
  return trOK;
} catch (...) {
  return trER;
}

TBBRes TBBExchange::GetReadFloat(int32_t Addr, int AStart, int ALength, TConstBytes InValue,
                                 double& Value) try {
  // For 0x42, index 1 is read as a date with zeroToOne and index 2 as a time.
  if (Cmd(Addr) != 0x42) return FloatAnswer(AStart, ALength, InValue, Value);
  std::string text;
  if (!AnswerText(AStart, ALength, InValue, text)) return trER;
  if (CheckText(text) == trNO) return trNO;
  double v = 0;
  if (Idx(Addr) == 1) {
    if (!DateFromText(text, true, v)) return trER;
  } else if (Idx(Addr) == 2) {
    if (!TimeFromText(text, v)) return trER;
  } else {
    return trER;
  }
  Value = v;
  return trOK;
} catch (...) {
  return trER;
}

TBBRes TBBExchange::GetReadStr(int32_t, int AStart, int ALength, TConstBytes InValue,
                               std::string& Value) try {
  return TextAnswer(AStart, ALength, InValue, Value);
} catch (...) {
  return trER;
}

TBBRes TBBExchange::GetWriteStr(int32_t, int AStart, int ALength, TConstBytes InValue,
                                std::string& Value) try {
  return TextAnswer(AStart, ALength, InValue, Value);
} catch (...) {
  return trER;
}

TBBRes TBBExchange::GetReadMem(int32_t Addr, int AStart, int ALength, TConstBytes InValue,
                               TVariant& Value) try {
  return MemAnswer(Addr, AStart, ALength, InValue, Value);
} catch (...) {
  return trER;
}

TBBRes TBBExchange::GetWriteMem(int32_t Addr, int AStart, int ALength, TConstBytes InValue,
                                TVariant& Value) try {
  return MemAnswer(Addr, AStart, ALength, InValue, Value);
} catch (...) {
  return trER;
}

TBBRes TBBExchange::GetWriteInt(int32_t Addr, int AStart, int ALength, TConstBytes InValue,
                                int32_t& Value) try {
  const int c = Cmd(Addr);
  // The range is checked first because the byte-echo commands read raw bytes without going through
  // AnswerText.
  if (!ValidRange(AStart, ALength, InValue)) return trER;
  // These commands echo the value as a byte, not as text.
  if (IsOneOf(c, {0x87, 0x97, 0xA0, 0xA1, 0xA3, 0xAB, 0xD4, 0xD8})) {
    if (ALength < 1) return trER;
    Value = InValue[AStart];
    return trOK;
  }
  if (c == 0xAF) {
    // 0xAF echoes the index and then the value byte; a different index is trER.
    if (ALength < 2 || InValue[AStart] != Idx(Addr)) return trER;
    Value = InValue[AStart + 1];
    return trOK;
  }
  return IntAnswer(AStart, ALength, InValue, Value);
} catch (...) {
  return trER;
}

TBBRes TBBExchange::GetWriteFloat(int32_t Addr, int AStart, int ALength, TConstBytes InValue,
                                  double& Value) try {
  if (Cmd(Addr) != 0x41) return FloatAnswer(AStart, ALength, InValue, Value);
  std::string text;
  if (!AnswerText(AStart, ALength, InValue, text)) return trER;
  if (CheckText(text) == trNO) return trNO;
  double v = 0;
  // Only the first eight characters are read, as a date with no zero replacement; a shorter text
  // is trER.
  if (CharCount(text) < 8 || !DateFromText(text, false, v)) return trER;
  Value = v;
  return trOK;
} catch (...) {
  return trER;
}

TBBRes TBBExchange::GetRun(int32_t Addr, int AStart, int ALength, TConstBytes InValue) try {
  std::string text;
  if (!AnswerText(AStart, ALength, InValue, text)) return trER;
  const TBBRes check = CheckText(text);
  // A refusal returns trNO before any command is checked.
  if (check != trOK) return check;
  const int c = Cmd(Addr);
  const int i = Idx(Addr);
  const auto expect = [&](const char* a, const char* b) { return text == a || text == b ? trOK : trER; };
  // Each of these commands expects its Russian or English text. 0xC5 and 0xC6 accept only the
  // Russian one, and other commands accept any text that is not a refusal.
  if (c == 0x00) return expect("Сброс Watch Dog", "Reset Watch Dog");
  if ((c == 0x45 || c == 0x54) && i == 0) return expect("Инициализация...", "Initializing...");
  if ((c == 0x45 || c == 0x54) && i == 1) return expect("Инициализация закончена", "Initialization finished");
  if (c == 0xC5 || c == 0xC6) return text == "Калибровка канала 1..." ? trOK : trER;
  return check;
} catch (...) {
  return trER;
}

TBBRes TBBExchange::GetExchange(uint8_t Fun, int32_t, int AStart, int ALength, TConstBytes InValue,
                                TVariant& Value) try {
  std::string text;
  if (!AnswerText(AStart, ALength, InValue, text)) return trER;
  // Unlike the other answers, a refusal is reported here as trER, not trNO.
  if (CheckText(text) != trOK) return trER;
  if (Fun == 0x08 || Fun == 0x18) {
    // Memory read: the address echo is dropped; the array keeps one trailing 0 element.
    if (ALength < 2) return trER;
    const size_t size = static_cast<size_t>(ALength - 2);
    // ALength 6 gives size 4: three data bytes are copied from AStart+2, and element 3 stays 0.
    return ByteArray(InValue, static_cast<size_t>(AStart) + 2, size > 0 ? size - 1 : 0, size, Value);
  }
  const size_t n = static_cast<size_t>(ALength);
  // Other functions get the whole answer as bytes, terminator included.
  return ByteArray(InValue, static_cast<size_t>(AStart), n, n, Value);
} catch (...) {
  return trER;
}

// ---- checks ----

uint8_t TBBExchange::CheckSum(int AStart, int ALength, TConstBytes Arr) {
  if (!ValidRange(AStart, ALength, Arr))
    throw std::out_of_range(
        fmt::format("BitBus checksum over {}+{} outside a {}-byte array", AStart, ALength, Arr.size()));
  uint8_t x = 0;
  for (int k = 0; k < ALength; ++k) x ^= Arr[AStart + k];
  // XOR of the bytes, then the two's-complement negation: N 03 with content 41 gives 0x42, so the
  // checksum is 0xBE, and 0x42 + 0xBE is 0x100.
  return static_cast<uint8_t>(-x);
}

bool TBBExchange::CheckBBDT(double ADT) {
  static const double kFirst = EncodeDateTime(TCivilTime{1989, 12, 31, 23, 59, 59, 59});
  static const double kLast = EncodeDateTime(TCivilTime{2090, 1, 1, 0, 0, 0, 0});
  // Both bounds are strict, so each of the two encoded moments is itself refused.
  return ADT > kFirst && ADT < kLast;
}

std::string BBFloatToText(double AValue) {
  if (!std::isfinite(AValue)) throw EBBFrameError(fmt::format("BitBus value {} cannot be sent", AValue));
  if (AValue == 0) return "0";
  // 15 significant digits and the decimal exponent of the rounded value; to_chars, unlike printf, is
  // not swayed by a process locale that writes a decimal comma.
  char buf[40];
  // Scientific notation with 14 decimals gives 15 significant digits. The buffer end minus one
  // leaves room for the terminator.
  const auto r =
      std::to_chars(buf, buf + sizeof buf - 1, std::fabs(AValue), std::chars_format::scientific, 14);
  *r.ptr = '\0';
  std::string digits;
  const char* p = buf;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  // atoi reads the exponent after 'e' along with its sign. For example, 1234.5 gives digits
  // "12345" and exponent 3 once zeros are trimmed.
  const int exp = std::atoi(p + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = AValue < 0 ? "-" : "";
  // Exponents -5..14 are written plainly, and others as mantissa and E: 1e20 gives "1E20" and 1e-6
  // gives "1E-6".
  if (exp < -5 || exp >= 15) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exp);
  } else if (exp < 0) {
    // 0.00012 gives exponent -4, so three zeros follow the point: "0.00012".
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    const size_t whole = static_cast<size_t>(exp) + 1;
    // With exponent 2, the digits "1" are padded to "100", while digits "12345" with exponent 3
    // split as "1234.5".
    if (digits.size() <= whole) {
      out += digits + std::string(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  // The point becomes the instruments' decimal separator only at the end.
  return PointToSeparator(out, kBBDecimalSeparator);
}

}  // namespace kavrin
