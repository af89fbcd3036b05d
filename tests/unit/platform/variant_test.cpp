/*
 * Tests TVariant, a tagged value that holds integers, reals, booleans, text, dates, empty, null or
 * arrays. A parameterized table drives ChangeType through text parsing, rounding, range checks,
 * boolean rules and date text. Each row expects either an exact result of the target type or
 * EVariantError with a fixed message. Further tests cover the type each constructor gives and one-
 * and two-dimensional arrays with their bounds, element types and size limit. Others cover deep
 * equality and independent copies, how CopyToVariantArray turns arrays into variant-element
 * arrays, and the shared rule for which type codes an array may hold.
 */
#include "platform/variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace kavrin {
namespace {

// One conversion row. The name becomes the test name, and a missing expected value means
// ChangeType must throw with exactly the error text.
struct ConversionCase {
  const char* name;
  TVariant input;
  TVarType target;
  std::optional<TVariant> expected;  // nullopt: the conversion must fail
  const char* error = "";            // expected message when it fails
};

class VariantConversion : public ::testing::TestWithParam<ConversionCase> {};

// Success also requires the result's type to be the target, and == compares types as well as
// values.
TEST_P(VariantConversion, ChangeType) {
  const ConversionCase& c = GetParam();
  if (c.expected) {
    TVariant got;
    ASSERT_NO_THROW(got = c.input.ChangeType(c.target));
    EXPECT_EQ(got.Type(), c.target);
    EXPECT_TRUE(got == *c.expected) << "got " << got.ToString() << " expected " << c.expected->ToString();
  } else {
    // The result is ignored: only the exception and its exact message matter. Any other exception
    // type escapes and fails the test.
    try {
      c.input.ChangeType(c.target);
      FAIL() << "conversion should have failed";
    } catch (const EVariantError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// A shared one-element integer array for the array-to-scalar failure row.
const TVariant kArray = TVariant::Array({TVariant(int32_t{1})});

INSTANTIATE_TEST_SUITE_P(
    Table, VariantConversion,
    ::testing::Values(
        // Text to numbers: blanks around, '.' or ',' as decimal separator.
        ConversionCase{"TextInt", TVariant("12"), varInteger, TVariant(int32_t{12})},
        ConversionCase{"TextBlanks", TVariant(" 12 "), varInteger, TVariant(int32_t{12})},
        ConversionCase{"TextNegative", TVariant("-7"), varSmallint, TVariant(int16_t{-7})},
        ConversionCase{"TextDot", TVariant("1.5"), varDouble, TVariant(1.5)},
        ConversionCase{"TextComma", TVariant("1,5"), varDouble, TVariant(1.5)},
        ConversionCase{"TextExponent", TVariant("2.5e2"), varInteger, TVariant(int32_t{250})},
        ConversionCase{"TextHalfToInt", TVariant("2.5"), varInteger, TVariant(int32_t{2})},
        ConversionCase{"TextNotNumber", TVariant("abc"), varInteger, std::nullopt,
                       "Could not convert variant of type (OleStr) into type (Integer)"},
        ConversionCase{"TextEmptyToInt", TVariant(""), varInteger, std::nullopt,
                       "Could not convert variant of type (OleStr) into type (Integer)"},
        ConversionCase{"TextTwoSeparators", TVariant("1.5.2"), varDouble, std::nullopt,
                       "Could not convert variant of type (OleStr) into type (Double)"},
        ConversionCase{"TextInnerBlank", TVariant("1 2"), varInteger, std::nullopt,
                       "Could not convert variant of type (OleStr) into type (Integer)"},
        ConversionCase{"TextByteOverflow", TVariant("256"), varByte, std::nullopt,
                       "Overflow while converting variant of type (OleStr) into type (Byte)"},
        ConversionCase{"TextInt64Exact", TVariant("-9223372036854775808"), varInt64,
                       TVariant(std::numeric_limits<int64_t>::min())},
        ConversionCase{"TextInt64Overflow", TVariant("9223372036854775808"), varInt64, std::nullopt,
                       "Overflow while converting variant of type (OleStr) into type (Int64)"},
        ConversionCase{"TextUInt64Max", TVariant("18446744073709551615"), varUInt64,
                       TVariant(std::numeric_limits<uint64_t>::max())},
        // Reals to integers round half to even.
        ConversionCase{"HalfDown", TVariant(2.5), varInteger, TVariant(int32_t{2})},
        ConversionCase{"HalfUp", TVariant(3.5), varInteger, TVariant(int32_t{4})},
        ConversionCase{"NegativeHalf", TVariant(-2.5), varInteger, TVariant(int32_t{-2})},
        ConversionCase{"BelowHalf", TVariant(-0.4), varByte, TVariant(uint8_t{0})},
        ConversionCase{"RealOverflow", TVariant(3e9), varInteger, std::nullopt,
                       "Overflow while converting variant of type (Double) into type (Integer)"},
        ConversionCase{"NaNOverflow", TVariant(std::nan("")), varInteger, std::nullopt,
                       "Overflow while converting variant of type (Double) into type (Integer)"},
        ConversionCase{"SingleOverflow", TVariant(1e39), varSingle, std::nullopt,
                       "Overflow while converting variant of type (Double) into type (Single)"},
        // Integer ranges.
        ConversionCase{"ByteOverflow", TVariant(int32_t{300}), varByte, std::nullopt,
                       "Overflow while converting variant of type (Integer) into type (Byte)"},
        ConversionCase{"NegativeWord", TVariant(int32_t{-1}), varWord, std::nullopt,
                       "Overflow while converting variant of type (Integer) into type (Word)"},
        ConversionCase{"WordMax", TVariant(int32_t{65535}), varWord, TVariant(uint16_t{65535})},
        ConversionCase{"SmallintOverflow", TVariant(int32_t{40000}), varSmallint, std::nullopt,
                       "Overflow while converting variant of type (Integer) into type (Smallint)"},
        ConversionCase{"LongWordFromInt64", TVariant(int64_t{4294967295}), varLongWord,
                       TVariant(uint32_t{4294967295u})},
        ConversionCase{"UInt64ToInt64", TVariant(std::numeric_limits<uint64_t>::max()), varInt64,
                       std::nullopt, "Overflow while converting variant of type (UInt64) into type (Int64)"},
        ConversionCase{"ShortIntNegative", TVariant(int16_t{-128}), varShortInt, TVariant(int8_t{-128})},
        // Booleans are -1/0 and read back from text.
        ConversionCase{"TrueToInt", TVariant(true), varInteger, TVariant(int32_t{-1})},
        ConversionCase{"FalseToInt", TVariant(false), varInteger, TVariant(int32_t{0})},
        ConversionCase{"TrueToDouble", TVariant(true), varDouble, TVariant(-1.0)},
        ConversionCase{"TrueToText", TVariant(true), varOleStr, TVariant("True")},
        ConversionCase{"TrueToByte", TVariant(true), varByte, std::nullopt,
                       "Overflow while converting variant of type (Boolean) into type (Byte)"},
        ConversionCase{"TextTrue", TVariant("True"), varBoolean, TVariant(true)},
        ConversionCase{"TextFalseLower", TVariant(" false "), varBoolean, TVariant(false)},
        ConversionCase{"TextZero", TVariant("0"), varBoolean, TVariant(false)},
        ConversionCase{"TextTwo", TVariant("2"), varBoolean, TVariant(true)},
        ConversionCase{"TextYes", TVariant("yes"), varBoolean, std::nullopt,
                       "Could not convert variant of type (OleStr) into type (Boolean)"},
        ConversionCase{"IntToBool", TVariant(int32_t{5}), varBoolean, TVariant(true)},
        // Empty is zero, null and arrays do not convert.
        ConversionCase{"EmptyToInt", TVariant(), varInteger, TVariant(int32_t{0})},
        ConversionCase{"EmptyToText", TVariant(), varOleStr, TVariant("")},
        ConversionCase{"EmptyToBool", TVariant(), varBoolean, TVariant(false)},
        ConversionCase{"NullToInt", TVariant::Null(), varInteger, std::nullopt,
                       "Could not convert variant of type (Null) into type (Integer)"},
        ConversionCase{"NullToText", TVariant::Null(), varOleStr, std::nullopt,
                       "Could not convert variant of type (Null) into type (OleStr)"},
        ConversionCase{"ArrayToInt", kArray, varInteger, std::nullopt,
                       "Could not convert variant of type (Array Variant) into type (Integer)"},
        // Text of numbers: shortest round-trip form with '.'.
        ConversionCase{"DoubleText", TVariant(0.1), varOleStr, TVariant("0.1")},
        ConversionCase{"WholeDoubleText", TVariant(2.0), varOleStr, TVariant("2")},
        ConversionCase{"SingleText", TVariant(0.1f), varOleStr, TVariant("0.1")},
        ConversionCase{"NegativeText", TVariant(int8_t{-5}), varOleStr, TVariant("-5")},
        ConversionCase{"UInt64Text", TVariant(std::numeric_limits<uint64_t>::max()), varOleStr,
                       TVariant("18446744073709551615")},
        // Dates.
        ConversionCase{"DateText", TVariant::Date(45000.5), varOleStr, TVariant("15.03.2023 12:00:00")},
        ConversionCase{"DateOnlyText", TVariant::Date(45000), varOleStr, TVariant("15.03.2023")},
        ConversionCase{"TextDate", TVariant("15.03.2023 12:00"), varDate, TVariant::Date(45000.5)},
        ConversionCase{"BadTextDate", TVariant("30.02.2023"), varDate, std::nullopt,
                       "Could not convert variant of type (OleStr) into type (Date)"},
        ConversionCase{"DateToDouble", TVariant::Date(1.25), varDouble, TVariant(1.25)}),
    [](const ::testing::TestParamInfo<ConversionCase>& info) { return std::string(info.param.name); });

// Each C++ argument type maps to one variant type, and 1LL and int64_t both give varInt64. The
// same number stored as different types compares unequal, while a char pointer and a std::string
// with the same bytes compare equal.
TEST(Variant, TypesOfConstructors) {
  EXPECT_EQ(TVariant().Type(), varEmpty);
  EXPECT_EQ(TVariant::Null().Type(), varNull);
  EXPECT_EQ(TVariant(int8_t{1}).Type(), varShortInt);
  EXPECT_EQ(TVariant(uint8_t{1}).Type(), varByte);
  EXPECT_EQ(TVariant(int16_t{1}).Type(), varSmallint);
  EXPECT_EQ(TVariant(uint16_t{1}).Type(), varWord);
  EXPECT_EQ(TVariant(1).Type(), varInteger);
  EXPECT_EQ(TVariant(1u).Type(), varLongWord);
  EXPECT_EQ(TVariant(int64_t{1}).Type(), varInt64);
  EXPECT_EQ(TVariant(1LL).Type(), varInt64);
  EXPECT_EQ(TVariant(uint64_t{1}).Type(), varUInt64);
  EXPECT_EQ(TVariant(1.0f).Type(), varSingle);
  EXPECT_EQ(TVariant(1.0).Type(), varDouble);
  EXPECT_EQ(TVariant(true).Type(), varBoolean);
  EXPECT_EQ(TVariant("x").Type(), varOleStr);
  EXPECT_EQ(TVariant::Date(1).Type(), varDate);
  // Same value of different types are different variants.
  EXPECT_FALSE(TVariant(1) == TVariant(int16_t{1}));
  EXPECT_TRUE(TVariant("абв") == TVariant(std::string("абв")));
}

// Array takes the elements and a low bound, here 1, so indexes run 1 to 3. Elements keep their own
// types and can be replaced through the index operator.
TEST(Variant, OneDimensionalArray) {
  TVariant a = TVariant::Array({TVariant(10), TVariant("x"), TVariant(2.5)}, 1);
  EXPECT_TRUE(a.IsArray());
  EXPECT_EQ(a.Type(), varArray | varVariant);
  EXPECT_EQ(a.ElementType(), varVariant);
  EXPECT_EQ(a.DimCount(), 1);
  EXPECT_EQ(a.LowBound(), 1);
  EXPECT_EQ(a.HighBound(), 3);
  EXPECT_EQ(a.Count(), 3);
  EXPECT_EQ(a[1].ToInt32(), 10);
  EXPECT_EQ(a[2].ToString(), "x");
  a[3] = TVariant(true);
  EXPECT_EQ(a[3].Type(), varBoolean);

  // 0 and 4 lie just outside 1..3, and -1 checks that a negative index is rejected rather than
  // wrapped.
  for (int bad : {0, 4, -1}) {
    try {
      (void)a[bad];
      FAIL() << "index " << bad << " accepted";
    } catch (const EVariantError& e) {
      EXPECT_EQ(std::string(e.what()), "Array index " + std::to_string(bad) + " out of bounds [1..3]");
    }
  }
  // Two-index access on a one-dimensional array, the bounds of a missing second dimension, and
  // indexing or ElementType on a non-array all throw.
  EXPECT_THROW(a.At(1, 1), EVariantError);
  EXPECT_THROW(a.LowBound(2), EVariantError);
  EXPECT_THROW(TVariant(5)[0], EVariantError);
  EXPECT_THROW(TVariant(5).ElementType(), EVariantError);

  // The empty array has count 0 and high bound -1, so every index, 0 included, is out of bounds.
  TVariant empty = TVariant::Array({});
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_EQ(empty.HighBound(), -1);
  EXPECT_THROW(empty[0], EVariantError);
}

TEST(Variant, TypedArrayKeepsItsElementType) {
  // An element type given as the third argument converts every element, at construction and at
  // each Put, into that type: "1" gives 1, 2.5 gives 2 by half to even, and true gives -1.
  TVariant a = TVariant::Array({TVariant("1"), TVariant(2.5), TVariant(true)}, 0, varSmallint);
  EXPECT_EQ(a.Type(), varArray | varSmallint);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i].Type(), varSmallint);
  EXPECT_EQ(a[0].ToInt32(), 1);
  EXPECT_EQ(a[1].ToInt32(), 2);
  EXPECT_EQ(a[2].ToInt32(), -1);
  a.Put(0, TVariant("300"));
  EXPECT_EQ(a[0].Type(), varSmallint);
  EXPECT_EQ(a[0].ToInt32(), 300);
  // "x" cannot become a Smallint, so Put throws. 70000 overflows a Word, so the whole construction
  // throws.
  EXPECT_THROW(a.Put(1, TVariant("x")), EVariantError);
  EXPECT_THROW(TVariant::Array({TVariant(70000)}, 0, varWord), EVariantError);
}

TEST(Variant, TwoDimensionalArray) {
  // Array2 takes a low bound and an element count for each dimension, so (1, 3, 0, 2) gives
  // indexes 1..3 and 0..1. Elements start empty.
  TVariant a = TVariant::Array2(1, 3, 0, 2);
  EXPECT_EQ(a.DimCount(), 2);
  EXPECT_EQ(a.LowBound(1), 1);
  EXPECT_EQ(a.HighBound(1), 3);
  EXPECT_EQ(a.LowBound(2), 0);
  EXPECT_EQ(a.HighBound(2), 1);
  for (int i = 1; i <= 3; ++i)
    for (int j = 0; j <= 1; ++j) {
      EXPECT_TRUE(a.At(i, j).IsEmpty());
      a.At(i, j) = TVariant(i * 10 + j);
    }
  for (int i = 1; i <= 3; ++i)
    for (int j = 0; j <= 1; ++j) EXPECT_EQ(a.At(i, j).ToInt32(), i * 10 + j);
  EXPECT_THROW(a.At(0, 0), EVariantError);
  EXPECT_THROW(a.At(1, 2), EVariantError);
  EXPECT_THROW(a[1], EVariantError);

  // In an array typed varDouble, elements carry that type before anything is stored in them.
  TVariant typed = TVariant::Array2(0, 2, 0, 2, varDouble);
  EXPECT_EQ(typed.At(1, 1).Type(), varDouble);
  // A negative count throws, and so does 65536 by 65536, with that shape in the message.
  EXPECT_THROW(TVariant::Array2(0, -1, 0, 1), EVariantError);
  try {
    TVariant::Array2(0, 65536, 0, 65536);  // a shape a client may send; must not exhaust memory
    FAIL() << "huge array accepted";
  } catch (const EVariantError& e) {
    EXPECT_STREQ(e.what(), "Array of 65536 x 65536 elements is too large");
  }
}

// Copying an array copies its elements, nested arrays included, so changing b leaves a as it was.
// Equality compares elements recursively.
TEST(Variant, ArrayEqualityIsDeep) {
  TVariant a = TVariant::Array({TVariant(1), TVariant::Array({TVariant("x")})});
  TVariant b = a;
  EXPECT_TRUE(a == b);
  b[1][0] = TVariant("y");
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a[1][0].ToString(), "x");  // copies are independent
  // Bounds take part in equality: the same element under low bound 0 and under low bound 1
  // differs.
  EXPECT_FALSE(TVariant::Array({TVariant(1)}, 0) == TVariant::Array({TVariant(1)}, 1));
}

// Values that are not arrays come back with the same type and value, empty and null included.
TEST(CopyToVariantArray, ScalarsKeepTheirType) {
  for (const TVariant& v : {TVariant(), TVariant::Null(), TVariant(uint8_t{7}), TVariant(2.5), TVariant("t"),
                            TVariant(true), TVariant::Date(3)}) {
    TVariant c = CopyToVariantArray(v);
    EXPECT_EQ(c.Type(), v.Type());
    EXPECT_TRUE(c == v);
  }
}

// A typed one-dimensional array becomes an array of variant elements with the same bounds.
TEST(CopyToVariantArray, OneDimensionalBecomesVariantArrayWithSameBounds) {
  TVariant typed = TVariant::Array({TVariant(5), TVariant(6)}, 3, varWord);
  TVariant c = CopyToVariantArray(typed);
  EXPECT_EQ(c.Type(), varArray | varVariant);
  EXPECT_EQ(c.LowBound(), 3);
  EXPECT_EQ(c.HighBound(), 4);
  EXPECT_EQ(c[3].Type(), varWord);  // each element copied with its own type
  EXPECT_EQ(c[4].ToInt32(), 6);
}

// Nested one-dimensional arrays are converted the same way, while an array of more than one
// dimension becomes empty, nested or at the top.
TEST(CopyToVariantArray, NestedArraysAreCopiedByTheSameRule) {
  TVariant inner = TVariant::Array({TVariant(1.5f)}, 0, varSingle);
  TVariant twoD = TVariant::Array2(0, 2, 0, 2);
  TVariant src = TVariant::Array({TVariant(1), inner, twoD});
  TVariant c = CopyToVariantArray(src);
  EXPECT_EQ(c[1].Type(), varArray | varVariant);
  EXPECT_EQ(c[1][0].Type(), varSingle);
  EXPECT_TRUE(c[2].IsEmpty());  // more than one dimension yields empty
  EXPECT_TRUE(CopyToVariantArray(twoD).IsEmpty());
}

// One rule for what an array may hold, shared by the local constructors and the wire decoder: a code
// from a peer wider than 16 bits must not pass as the type of its low bits.
TEST(ArrayElementType, ScalarsAndVariantButNotEmptyNullOrWiderCodes) {
  // IsArrayElementType accepts the listed scalar codes and varVariant. It rejects empty, null,
  // codes 6 and 99, any code with the array flag, and a code with bits above the low 16 even when
  // those low bits name an allowed type.
  const struct {
    uint32_t Type;
    bool Allowed;
  } cases[] = {{varSmallint, true},
               {varInteger, true},
               {varSingle, true},
               {varDouble, true},
               {varDate, true},
               {varOleStr, true},
               {varBoolean, true},
               {varVariant, true},
               {varShortInt, true},
               {varByte, true},
               {varWord, true},
               {varLongWord, true},
               {varInt64, true},
               {varUInt64, true},
               {varEmpty, false},
               {varNull, false},
               {6, false},
               {99, false},
               {varArray, false},
               {varArray | varInteger, false},
               {0x10000 | varInteger, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsArrayElementType(c.Type), c.Allowed) << c.Type;
    // Only codes that fit in 16 bits are passed to Array as a TVarType, and for each rejected one
    // the constructor must throw too.
    if (c.Type <= 0xFFFF && !c.Allowed) {
      EXPECT_THROW(TVariant::Array({}, 0, static_cast<TVarType>(c.Type)), EVariantError) << c.Type;
    }
  }
}

}  // namespace
}  // namespace kavrin
