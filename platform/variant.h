// The automation variant: the value type of every property, method argument and event of the server.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace kavrin {

// Automation type codes; the Modbus data type codes are defined by them, so the values are fixed.
enum TVarType : uint16_t {
  varEmpty = 0,
  varNull = 1,
  varSmallint = 2,
  varInteger = 3,
  varSingle = 4,
  varDouble = 5,
  varDate = 7,
  varOleStr = 8,
  varBoolean = 11,
  varVariant = 12,
  varShortInt = 16,
  varByte = 17,
  varWord = 18,
  varLongWord = 19,
  varInt64 = 20,
  varUInt64 = 21,
  varArray = 0x2000
};

// Conversion and bounds errors; the message is a readable text naming the values involved.
class EVariantError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TVariant {
 public:
  TVariant();  // empty
  static TVariant Null();

  TVariant(int8_t v);
  TVariant(uint8_t v);
  TVariant(int16_t v);
  TVariant(uint16_t v);
  TVariant(int32_t v);
  TVariant(uint32_t v);
  TVariant(int64_t v);
  TVariant(uint64_t v);
  TVariant(float v);
  TVariant(double v);
  TVariant(bool v);
  TVariant(const char* v);
  TVariant(std::string v);
  // 'long' and 'unsigned long' differ from the fixed-width types on some ABIs; map them explicitly.
  template <typename T>
  requires(std::is_same_v<T, long long> && !std::is_same_v<long long, int64_t>) TVariant(T v)
      : TVariant(static_cast<int64_t>(v)) {}
  template <typename T>
  requires(std::is_same_v<T, unsigned long long> && !std::is_same_v<unsigned long long, uint64_t>)
      TVariant(T v)
      : TVariant(static_cast<uint64_t>(v)) {}

  static TVariant Date(double dayCount);
  // One-dimensional array. With a typed element type every item is converted to it (EVariantError if
  // one cannot be); with varVariant the items are kept as they are (nested arrays allowed).
  static TVariant Array(std::vector<TVariant> items, int lowBound = 0, TVarType elemType = varVariant);
  // Two-dimensional array, elements empty (typed arrays: elements hold the zero of their type).
  // At most 2^20 elements.
  static TVariant Array2(int low1, int count1, int low2, int count2, TVarType elemType = varVariant);

  TVarType Type() const;         // arrays: varArray | elemType
  TVarType ElementType() const;  // arrays only (EVariantError otherwise)
  bool IsEmpty() const;
  bool IsNull() const;
  bool IsArray() const;

  int DimCount() const;  // 0 for a non-array value
  int LowBound(int dim = 1) const;
  int HighBound(int dim = 1) const;
  int Count(int dim = 1) const;

  // 1-D element access; an index outside the bounds raises EVariantError. Assigning through the reference
  // stores the value as it is; Put converts it to the element type of a typed array.
  const TVariant& operator[](int index) const;
  TVariant& operator[](int index);
  // 2-D element access.
  const TVariant& At(int i, int j) const;
  TVariant& At(int i, int j);
  // Stores a value into a 1-D array, converting it to the element type of a typed array.
  void Put(int index, const TVariant& value);
  // The elements of an array in storage order (first index fastest for 2-D).
  const std::vector<TVariant>& Items() const;

  // Conversions of the automation runtime: decimal text (blanks around, '.' or ',') converts to numbers,
  // booleans are -1/0, reals round half to even, empty is 0/""/false; null, arrays, text that is no number
  // and values out of range raise EVariantError ("Could not convert ..." / "Overflow while converting ...").
  int32_t ToInt32() const;
  int64_t ToInt64() const;
  uint32_t ToUInt32() const;
  uint64_t ToUInt64() const;
  int16_t ToInt16() const;
  uint16_t ToWord() const;
  int8_t ToShortInt() const;
  uint8_t ToByte() const;
  float ToSingle() const;
  double ToDouble() const;
  // Booleans give "True"/"False"; reals the shortest text that reads back the same, with '.';
  // dates "dd.mm.yyyy hh:nn:ss" (the date alone at midnight, the time alone on day 0).
  std::string ToString() const;
  bool ToBool() const;
  double ToDate() const;

  // The value converted to another scalar type (the runtime's change-type rules); EVariantError on failure.
  TVariant ChangeType(TVarType type) const;

  // Same type and same value (arrays: same shape, element type and elements).
  bool operator==(const TVariant& other) const;
  bool operator!=(const TVariant& other) const { return !(*this == other); }

  // Readable name of a type code, e.g. "Integer", "Array of Variant".
  static std::string TypeName(TVarType type);

 private:
  // A scalar of the given type code: reals are kept as double, UInt64 unsigned, every other number
  // (booleans as -1/0) as int64_t.
  template <typename T>
  TVariant(TVarType type, T value);

  size_t FlatIndex(int i, int j) const;
  size_t FlatIndex(int i) const;

  TVarType FType = varEmpty;
  union {
    int64_t i;
    uint64_t u;
    double d;
  } FNum{};
  std::string FStr;
  std::vector<TVariant> FItems;
  int FDims = 0;
  int FLow[2] = {0, 0};
  int FCount[2] = {0, 0};
};

// How props arguments are stored: a non-array value is copied with its own type; a 1-D array becomes an
// array of variants with the same bounds, its elements copied by the same rule; 2-D arrays give empty.
TVariant CopyToVariantArray(const TVariant& source);

// A type an array may hold: any scalar type but Empty and Null, or Variant (elements of any type).
// Takes the wider code a peer may send.
bool IsArrayElementType(uint32_t type);

}  // namespace kavrin
