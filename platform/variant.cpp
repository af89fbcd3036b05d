#include "platform/variant.h"

#include <fmt/format.h>

#include <cerrno>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/datetime.h"

namespace kavrin {

namespace {

// Upper limit on the element count of Array2: 2^20 = 1,048,576, so a 1024 x 1024 table is the
// largest square shape accepted.
constexpr int64_t kMaxArray2Elements = int64_t{1} << 20;

// The integer codes whose value sits in FNum.i; varUInt64 lives in FNum.u and varBoolean is
// checked separately by the callers.
bool IsIntType(TVarType t) {
  switch (t) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
      return true;
    default:
      return false;
  }
}

// Includes Empty and Null but never varVariant or a code with the array bit; IsArrayElementType
// and ToUInt64 rely on that.
bool IsScalarType(TVarType t) {
  switch (t) {
    case varEmpty:
    case varNull:
    case varSmallint:
    case varInteger:
    case varSingle:
    case varDouble:
    case varDate:
    case varOleStr:
    case varBoolean:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varUInt64:
      return true;
    default:
      return false;
  }
}

// The message starts with "Could not convert", unlike OverflowError, and NarrowFrom relies on that
// difference.
[[noreturn]] void CastError(TVarType from, TVarType to) {
  throw EVariantError("Could not convert variant of type (" + TVariant::TypeName(from) + ") into type (" +
                      TVariant::TypeName(to) + ")");
}

// NarrowFrom recognises this error only by its leading "Overflow", so the wording must keep that
// prefix.
[[noreturn]] void OverflowError(TVarType from, TVarType to) {
  throw EVariantError("Overflow while converting variant of type (" + TVariant::TypeName(from) +
                      ") into type (" + TVariant::TypeName(to) + ")");
}

// Only space, tab, CR and LF count as blanks; text made only of blanks comes back empty.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// ASCII-only case folding, and both strings must end together, so "tru" against "true" is false.
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// Decimal text as a number: surrounding blanks allowed, '.' or ',' as the decimal separator, an exponent.
bool ParseNumber(const std::string& text, double& out) {
  std::string s = Trim(text);
  if (s.empty()) return false;
  // A ',' is rewritten to '.' before strtod sees it; more than one separator in total fails, so
  // "1,234.5" is rejected rather than read with grouping.
  size_t seps = 0;
  for (char& c : s) {
    if (c == ',') {
      c = '.';
      ++seps;
    } else if (c == '.') {
      ++seps;
    } else if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E')) {
      return false;  // no hex, no "inf"/"nan", no inner blanks
    }
  }
  if (seps > 1) return false;
  errno = 0;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  // Overflow such as "1e400" fails here; an underflow to a tiny finite value is still accepted.
  if (errno == ERANGE && std::isinf(out)) return false;
  return std::isfinite(out);
}

// Integer text exactly (so 64-bit values keep every digit); false when it is not plain integer text.
bool ParseInteger(const std::string& text, bool& negative, uint64_t& magnitude) {
  std::string s = Trim(text);
  size_t pos = 0;
  negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
  // A lone sign or empty text is not integer text.
  if (pos >= s.size()) return false;
  uint64_t v = 0;
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying: "18446744073709551615" passes (v = 1844674407370955161, d = 5),
    // "...616" fails; callers then fall back to ParseNumber.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  magnitude = v;
  return true;
}

// Round half to even, as the runtime does when a real becomes an integer.
double BankersRound(double v) {
  // The caller's rounding mode is saved and restored around nearbyint; with round-to-nearest, 2.5
  // gives 2, 3.5 gives 4 and -2.5 gives -2.
  const int old = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double r = std::nearbyint(v);
  std::fesetround(old);
  return r;
}

std::string FormatDateValue(double d) {
  const TCivilTime t = DecodeDateTime(d);
  // The integer part of the day count decides the date: day 0 with a time prints the time alone,
  // and a value of exactly 0 prints the date alone.
  const bool hasDate = std::trunc(d) != 0;
  const bool hasTime = t.hour || t.minute || t.second || t.millisecond;
  std::string out;
  if (hasDate || !hasTime) out = fmt::format("{:02}.{:02}.{:04}", t.day, t.month, t.year);
  if (hasTime) {
    if (!out.empty()) out += ' ';
    // The hour has no padding ("9:05:00"); milliseconds make hasTime true but are not printed.
    out += fmt::format("{}:{:02}:{:02}", t.hour, t.minute, t.second);
  }
  return out;
}

// "dd.mm.yyyy", "dd.mm.yyyy hh:nn[:ss]", "hh:nn[:ss]".
bool ParseDateValue(const std::string& text, double& out) {
  // Formats are tried longest first, each must consume the whole text through %n, and the comma
  // expressions reset fields that a failed attempt may have filled.
  const std::string s = Trim(text);
  int d = 0, m = 0, y = 0, hh = 0, nn = 0, ss = 0;
  int n = 0;
  if (std::sscanf(s.c_str(), "%2d.%2d.%4d %2d:%2d:%2d%n", &d, &m, &y, &hh, &nn, &ss, &n) == 6 &&
      static_cast<size_t>(n) == s.size()) {
  } else if (ss = 0, n = 0,
             std::sscanf(s.c_str(), "%2d.%2d.%4d %2d:%2d%n", &d, &m, &y, &hh, &nn, &n) == 5 &&
                 static_cast<size_t>(n) == s.size()) {
  } else if (hh = nn = 0, n = 0,
             std::sscanf(s.c_str(), "%2d.%2d.%4d%n", &d, &m, &y, &n) == 3 &&
                 static_cast<size_t>(n) == s.size()) {
  } else if (y = 1899, m = 12, d = 30, ss = 0, n = 0,
             std::sscanf(s.c_str(), "%2d:%2d:%2d%n", &hh, &nn, &ss, &n) == 3 &&
                 static_cast<size_t>(n) == s.size()) {
  } else if (ss = 0, n = 0,
             std::sscanf(s.c_str(), "%2d:%2d%n", &hh, &nn, &n) == 2 && static_cast<size_t>(n) == s.size()) {
  } else {
    return false;
  }
  // %d accepts a sign, so "-1:05" scans; negative time fields are refused here, and date ranges
  // are left to TryEncodeDateTime.
  if (hh < 0 || nn < 0 || ss < 0) return false;
  return TryEncodeDateTime(TCivilTime{y, m, d, hh, nn, ss, 0}, out);
}

template <typename T>
T CheckedFromInt64(int64_t v, TVarType from, TVarType to) {
  // The upper bound is compared as unsigned only for positive values, so for uint32_t a negative
  // value fails the minimum test and 70000 fails int16_t's maximum of 32767.
  if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
    OverflowError(from, to);
  return static_cast<T>(v);
}

}  // namespace

std::string TVariant::TypeName(TVarType type) {
  if (type & varArray) return "Array " + TypeName(static_cast<TVarType>(type & ~varArray));
  switch (type) {
    case varEmpty:
      return "Empty";
    case varNull:
      return "Null";
    case varSmallint:
      return "Smallint";
    case varInteger:
      return "Integer";
    case varSingle:
      return "Single";
    case varDouble:
      return "Double";
    case varDate:
      return "Date";
    case varOleStr:
      return "OleStr";
    case varBoolean:
      return "Boolean";
    case varVariant:
      return "Variant";
    case varShortInt:
      return "ShortInt";
    case varByte:
      return "Byte";
    case varWord:
      return "Word";
    case varLongWord:
      return "LongWord";
    case varInt64:
      return "Int64";
    case varUInt64:
      return "UInt64";
    default:
      // Unknown codes, including odd combinations, are named by their number.
      return fmt::format("Unknown ({})", static_cast<unsigned>(type));
  }
}

TVariant::TVariant() = default;

TVariant TVariant::Null() {
  TVariant v;
  v.FType = varNull;
  return v;
}

template <typename T>
TVariant::TVariant(TVarType type, T value) : FType(type) {
  if constexpr (std::is_floating_point_v<T>)
    FNum.d = value;
  else if constexpr (std::is_same_v<T, uint64_t>)
    FNum.u = value;
  else if constexpr (std::is_same_v<T, bool>)
    FNum.i = value ? -1 : 0;
  else
    FNum.i = value;
}

TVariant::TVariant(int8_t v) : TVariant(varShortInt, v) {}
TVariant::TVariant(uint8_t v) : TVariant(varByte, v) {}
TVariant::TVariant(int16_t v) : TVariant(varSmallint, v) {}
TVariant::TVariant(uint16_t v) : TVariant(varWord, v) {}
TVariant::TVariant(int32_t v) : TVariant(varInteger, v) {}
TVariant::TVariant(uint32_t v) : TVariant(varLongWord, v) {}
TVariant::TVariant(int64_t v) : TVariant(varInt64, v) {}
TVariant::TVariant(uint64_t v) : TVariant(varUInt64, v) {}
TVariant::TVariant(float v) : TVariant(varSingle, v) {}
TVariant::TVariant(double v) : TVariant(varDouble, v) {}
TVariant::TVariant(bool v) : TVariant(varBoolean, v) {}
// A null pointer gives an empty string that is still typed OleStr.
TVariant::TVariant(const char* v) : FType(varOleStr), FStr(v ? v : "") {}
TVariant::TVariant(std::string v) : FType(varOleStr), FStr(std::move(v)) {}

TVariant TVariant::Date(double dayCount) {
  TVariant v;
  v.FType = varDate;
  v.FNum.d = dayCount;
  return v;
}

TVariant TVariant::Array(std::vector<TVariant> items, int lowBound, TVarType elemType) {
  if (!IsArrayElementType(elemType))
    throw EVariantError("Invalid array element type (" + TypeName(elemType) + ")");
  // The high bound lowBound + count - 1 is computed in 64 bits; lowBound INT_MAX with two items
  // fails, and an empty list is accepted with any lowBound.
  if (items.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      static_cast<int64_t>(lowBound) + static_cast<int64_t>(items.size()) - 1 >
          std::numeric_limits<int>::max())
    throw EVariantError("Array bounds out of range");
  TVariant v;
  v.FType = static_cast<TVarType>(varArray | elemType);
  v.FDims = 1;
  v.FLow[0] = lowBound;
  v.FCount[0] = static_cast<int>(items.size());
  // Items are converted before anything is stored, so a failed conversion throws and no half-built
  // array is returned.
  if (elemType != varVariant)
    for (auto& item : items) item = item.ChangeType(elemType);
  v.FItems = std::move(items);
  return v;
}

TVariant TVariant::Array2(int low1, int count1, int low2, int count2, TVarType elemType) {
  if (!IsArrayElementType(elemType))
    throw EVariantError("Invalid array element type (" + TypeName(elemType) + ")");
  // Negative counts and high bounds past INT_MAX are refused before the size check multiplies the
  // counts in 64 bits.
  if (count1 < 0 || count2 < 0 || static_cast<int64_t>(low1) + count1 - 1 > std::numeric_limits<int>::max() ||
      static_cast<int64_t>(low2) + count2 - 1 > std::numeric_limits<int>::max())
    throw EVariantError("Array bounds out of range");
  // Shapes come from clients; a result table is never near this, a hostile shape would exhaust memory.
  if (static_cast<int64_t>(count1) * count2 > kMaxArray2Elements)
    throw EVariantError(fmt::format("Array of {} x {} elements is too large", count1, count2));
  TVariant v;
  v.FType = static_cast<TVarType>(varArray | elemType);
  v.FDims = 2;
  v.FLow[0] = low1;
  v.FCount[0] = count1;
  v.FLow[1] = low2;
  v.FCount[1] = count2;
  // The typed zero comes from converting Integer 0: OleStr elements hold "0", Boolean elements
  // False, Date elements day 0.
  const TVariant zero = elemType == varVariant ? TVariant() : TVariant(int32_t{0}).ChangeType(elemType);
  v.FItems.assign(static_cast<size_t>(count1) * static_cast<size_t>(count2), zero);
  return v;
}

TVarType TVariant::Type() const {
  return FType;
}

TVarType TVariant::ElementType() const {
  if (!IsArray()) throw EVariantError("Variant is not an array");
  // Masking off the array bit leaves the element code.
  return static_cast<TVarType>(FType & ~varArray);
}

bool TVariant::IsEmpty() const {
  return FType == varEmpty;
}
bool TVariant::IsNull() const {
  return FType == varNull;
}
bool TVariant::IsArray() const {
  return (FType & varArray) != 0;
}
int TVariant::DimCount() const {
  return FDims;
}

int TVariant::LowBound(int dim) const {
  // A non-array has FDims 0, so every dim throws for it.
  if (dim < 1 || dim > FDims) throw EVariantError(fmt::format("Array dimension {} out of range", dim));
  return FLow[dim - 1];
}

int TVariant::HighBound(int dim) const {
  // LowBound validates dim before FCount is indexed; an empty dimension gives a high bound of low
  // - 1.
  return LowBound(dim) + FCount[dim - 1] - 1;
}

int TVariant::Count(int dim) const {
  // Called only for its range check.
  LowBound(dim);
  return FCount[dim - 1];
}

size_t TVariant::FlatIndex(int i) const {
  if (FDims != 1) throw EVariantError(IsArray() ? "Array is not one-dimensional" : "Variant is not an array");
  // The offset is taken in 64 bits so that i - low cannot overflow int, e.g. low -5 with i
  // INT_MAX.
  const int64_t k = static_cast<int64_t>(i) - FLow[0];
  if (k < 0 || k >= FCount[0])
    throw EVariantError(fmt::format("Array index {} out of bounds [{}..{}]", i, FLow[0],
                                    static_cast<int64_t>(FLow[0]) + FCount[0] - 1));
  return static_cast<size_t>(k);
}

size_t TVariant::FlatIndex(int i, int j) const {
  if (FDims != 2) throw EVariantError(IsArray() ? "Array is not two-dimensional" : "Variant is not an array");
  const int64_t a = static_cast<int64_t>(i) - FLow[0];
  const int64_t b = static_cast<int64_t>(j) - FLow[1];
  if (a < 0 || a >= FCount[0] || b < 0 || b >= FCount[1])
    throw EVariantError(fmt::format("Array index [{}, {}] out of bounds [{}..{}, {}..{}]", i, j, FLow[0],
                                    static_cast<int64_t>(FLow[0]) + FCount[0] - 1, FLow[1],
                                    static_cast<int64_t>(FLow[1]) + FCount[1] - 1));
  // First index fastest: with bounds [1..3, 0..1], At(2, 1) gives a = 1, b = 1 and slot 1 + 1 * 3
  // = 4.
  return static_cast<size_t>(a + b * FCount[0]);
}

const TVariant& TVariant::operator[](int index) const {
  // FlatIndex throws before FItems is touched, so a bad index never reads outside the vector.
  return FItems[FlatIndex(index)];
}
TVariant& TVariant::operator[](int index) {
  return FItems[FlatIndex(index)];
}
const TVariant& TVariant::At(int i, int j) const {
  return FItems[FlatIndex(i, j)];
}
TVariant& TVariant::At(int i, int j) {
  return FItems[FlatIndex(i, j)];
}

void TVariant::Put(int index, const TVariant& value) {
  const size_t k = FlatIndex(index);
  // FlatIndex has already confirmed a 1-D array, so ElementType cannot throw here.
  const TVarType elem = ElementType();
  // The conversion runs before the assignment, so a failed one leaves the old element in place.
  FItems[k] = elem == varVariant ? value : value.ChangeType(elem);
}

const std::vector<TVariant>& TVariant::Items() const {
  return FItems;
}

// ----- conversions
// ------------------------------------------------------------------------------------------------

int64_t TVariant::ToInt64() const {
  switch (FType) {
    case varEmpty:
      return 0;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
    case varInt64:
    case varBoolean:
      // Booleans come out as -1 or 0.
      return FNum.i;
    case varUInt64:
      if (FNum.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) OverflowError(FType, varInt64);
      return static_cast<int64_t>(FNum.u);
    case varSingle:
    case varDouble:
    case varDate: {
      // Rounding comes before the range test: 2^63 itself overflows, while -2^63 is kept.
      const double r = BankersRound(FNum.d);
      // 2^63 is the first double past the range.
      if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) OverflowError(FType, varInt64);
      return static_cast<int64_t>(r);
    }
    case varOleStr: {
      bool neg;
      uint64_t mag;
      if (ParseInteger(FStr, neg, mag)) {
        if (neg ? mag > uint64_t{1} << 63 : mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          OverflowError(FType, varInt64);
        // 0 - mag wraps in unsigned arithmetic, so a magnitude of 2^63 becomes INT64_MIN.
        return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
      }
      // Real text such as "2.5" or "1e3", and integer text too long for 64 bits, take the real
      // path: "2.5" rounds to 2.
      double d;
      if (!ParseNumber(FStr, d)) CastError(FType, varInt64);
      return TVariant(d).ToInt64();
    }
    default:
      CastError(FType, varInt64);
  }
}

uint64_t TVariant::ToUInt64() const {
  switch (FType) {
    case varUInt64:
      return FNum.u;
    case varSingle:
    case varDouble:
    case varDate: {
      const double r = BankersRound(FNum.d);
      // -0.4 rounds to -0.0, which passes r >= 0 and gives 0; 2^64 itself is out of range.
      if (!(r >= 0 && r < 18446744073709551616.0)) OverflowError(FType, varUInt64);
      return static_cast<uint64_t>(r);
    }
    case varOleStr: {
      bool neg;
      uint64_t mag;
      if (ParseInteger(FStr, neg, mag)) {
        // "-0" is accepted as 0.
        if (neg && mag != 0) OverflowError(FType, varUInt64);
        return mag;
      }
      double d;
      if (!ParseNumber(FStr, d)) CastError(FType, varUInt64);
      return TVariant(d).ToUInt64();
    }
    default: {
      // Booleans reach this branch, so True gives -1 and overflows; Empty gives 0.
      if (FType == varNull || IsArray() || !IsScalarType(FType)) CastError(FType, varUInt64);
      const int64_t v = ToInt64();
      if (v < 0) OverflowError(FType, varUInt64);
      return static_cast<uint64_t>(v);
    }
  }
}

namespace {
template <typename T>
T NarrowFrom(const TVariant& v, TVarType to) {
  // UInt64 is compared unsigned, so values above 2^63 are judged against T rather than failing in
  // ToInt64 first.
  if (v.Type() == varUInt64) {
    const uint64_t u = v.ToUInt64();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) OverflowError(v.Type(), to);
    return static_cast<T>(u);
  }
  int64_t i;
  try {
    i = v.ToInt64();
  } catch (const EVariantError& e) {
    // Re-raise with the type the caller asked for.
    if (std::string(e.what()).rfind("Overflow", 0) == 0) OverflowError(v.Type(), to);
    CastError(v.Type(), to);
  }
  return CheckedFromInt64<T>(i, v.Type(), to);
}
}  // namespace

int32_t TVariant::ToInt32() const {
  return NarrowFrom<int32_t>(*this, varInteger);
}
uint32_t TVariant::ToUInt32() const {
  return NarrowFrom<uint32_t>(*this, varLongWord);
}
int16_t TVariant::ToInt16() const {
  return NarrowFrom<int16_t>(*this, varSmallint);
}
uint16_t TVariant::ToWord() const {
  return NarrowFrom<uint16_t>(*this, varWord);
}
int8_t TVariant::ToShortInt() const {
  return NarrowFrom<int8_t>(*this, varShortInt);
}
uint8_t TVariant::ToByte() const {
  return NarrowFrom<uint8_t>(*this, varByte);
}

double TVariant::ToDouble() const {
  switch (FType) {
    case varEmpty:
      return 0;
    case varSingle:
    case varDouble:
    case varDate:
      return FNum.d;
    case varUInt64:
      // Values above 2^53 may lose low digits.
      return static_cast<double>(FNum.u);
    case varOleStr: {
      double d;
      if (!ParseNumber(FStr, d)) CastError(FType, varDouble);
      return d;
    }
    default:
      // Booleans give -1.0 or 0.0.
      if (IsIntType(FType) || FType == varBoolean) return static_cast<double>(FNum.i);
      CastError(FType, varDouble);
  }
}

float TVariant::ToSingle() const {
  double d;
  try {
    d = ToDouble();
  } catch (const EVariantError&) {
    CastError(FType, varSingle);
  }
  // Infinities and NaN pass through unchanged; only finite values beyond float's range overflow.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) OverflowError(FType, varSingle);
  return static_cast<float>(d);
}

double TVariant::ToDate() const {
  if (FType == varOleStr) {
    double d;
    // Text is read only in the date and time forms; numeric text such as "45000" fails.
    if (ParseDateValue(FStr, d)) return d;
    CastError(FType, varDate);
  }
  try {
    return ToDouble();
  } catch (const EVariantError&) {
    CastError(FType, varDate);
  }
}

std::string TVariant::ToString() const {
  switch (FType) {
    case varEmpty:
      return {};
    case varOleStr:
      return FStr;
    case varBoolean:
      return FNum.i ? "True" : "False";
    case varSingle:
      // Printed as float, so 0.1f reads "0.1" rather than the long digits of its double widening.
      return fmt::format("{}", static_cast<float>(FNum.d));
    case varDouble:
      return fmt::format("{}", FNum.d);
    case varDate:
      return FormatDateValue(FNum.d);
    case varUInt64:
      return std::to_string(FNum.u);
    default:
      // Null and arrays reach the cast error here.
      if (IsIntType(FType)) return std::to_string(FNum.i);
      CastError(FType, varOleStr);
  }
}

bool TVariant::ToBool() const {
  switch (FType) {
    case varEmpty:
      return false;
    case varSingle:
    case varDouble:
    case varDate:
      return FNum.d != 0;
    case varUInt64:
      return FNum.u != 0;
    case varOleStr: {
      const std::string s = Trim(FStr);
      // "true"/"false" in any case, otherwise numeric text: "0,0" gives false.
      if (EqualsNoCase(s, "true")) return true;
      if (EqualsNoCase(s, "false")) return false;
      double d;
      if (ParseNumber(s, d)) return d != 0;
      CastError(FType, varBoolean);
    }
    default:
      if (IsIntType(FType) || FType == varBoolean) return FNum.i != 0;
      CastError(FType, varBoolean);
  }
}

TVariant TVariant::ChangeType(TVarType type) const {
  // Arrays never take this shortcut: they can become only Variant, Empty or Null, every other
  // target throws.
  if (type == FType && !IsArray()) return *this;
  switch (type) {
    case varVariant:
      return *this;
    case varEmpty:
      return TVariant();
    case varNull:
      return Null();
    case varSmallint:
      return TVariant(ToInt16());
    case varInteger:
      return TVariant(ToInt32());
    case varSingle:
      return TVariant(ToSingle());
    case varDouble:
      return TVariant(ToDouble());
    case varDate:
      return Date(ToDate());
    case varOleStr:
      return TVariant(ToString());
    case varBoolean:
      return TVariant(ToBool());
    case varShortInt:
      return TVariant(ToShortInt());
    case varByte:
      return TVariant(ToByte());
    case varWord:
      return TVariant(ToWord());
    case varLongWord:
      return TVariant(ToUInt32());
    case varInt64:
      return TVariant(ToInt64());
    case varUInt64:
      return TVariant(ToUInt64());
    default:
      CastError(FType, type);
  }
}

bool TVariant::operator==(const TVariant& other) const {
  // Same type is required, so Integer 1 differs from Int64 1.
  if (FType != other.FType) return false;
  if (IsArray()) {
    if (FDims != other.FDims) return false;
    for (int k = 0; k < FDims; ++k)
      if (FLow[k] != other.FLow[k] || FCount[k] != other.FCount[k]) return false;
    return FItems == other.FItems;
  }
  switch (FType) {
    case varEmpty:
    case varNull:
      return true;
    case varOleStr:
      return FStr == other.FStr;
    case varSingle:
    case varDouble:
    case varDate:
      // NaN never equals itself, and 0.0 equals -0.0.
      return FNum.d == other.FNum.d;
    default:
      // Integers and booleans compare through FNum.i; UInt64 shares those bits.
      return FNum.i == other.FNum.i;
  }
}

bool IsArrayElementType(uint32_t type) {
  if (type == varVariant) return true;
  // The range test comes before the 16-bit cast, so a wide code such as 0x10003 is not truncated
  // into Integer.
  return type <= 0xFFFF && type != varEmpty && type != varNull && IsScalarType(static_cast<TVarType>(type));
}

TVariant CopyToVariantArray(const TVariant& source) {
  if (!source.IsArray()) return source;
  if (source.DimCount() != 1) return TVariant();
  std::vector<TVariant> items;
  items.reserve(static_cast<size_t>(source.Count()));
  // Elements are copied recursively, so a typed 1-D array becomes an array of variants whose items
  // keep their scalar types.
  for (const TVariant& item : source.Items()) items.push_back(CopyToVariantArray(item));
  return TVariant::Array(std::move(items), source.LowBound(), varVariant);
}

}  // namespace kavrin
