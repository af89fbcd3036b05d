// Wire form of variants: every value type and array shape survives the trip; malformed input is refused.
#include "platform/automation/variant_codec.h"

#include <gtest/gtest.h>

#include <limits>

namespace kavrin::automation {
namespace {

// Encodes the variant, serializes the wire message to bytes and parses it back before decoding, so
// a case passes only if the value survives actual protobuf serialization and not just the
// in-memory message. A parse failure is recorded but decoding still runs on whatever was parsed.
TVariant RoundTrip(const TVariant& v) {
  kavrinsrv::Variant wire;
  VariantToWire(v, &wire);
  std::string bytes;
  wire.SerializeToString(&bytes);
  kavrinsrv::Variant back;
  EXPECT_TRUE(back.ParseFromString(bytes));
  return VariantFromWire(back);
}

// Builds a 3×2 array: the first index runs 1..3 and the second runs -1..0. The loops run the first
// index fastest, so [1,-1]=0, [2,-1]=10, [3,-1]=20, [1,0]=30, [2,0]=40 and [3,0]=50, before [2,0]
// is overwritten.
TVariant TwoDim() {
  TVariant a = TVariant::Array2(1, 3, -1, 2, varVariant);
  int n = 0;
  for (int j = -1; j <= 0; ++j)
    for (int i = 1; i <= 3; ++i) a.At(i, j) = TVariant(int32_t{n++ * 10});
  // A string among integers makes the array's elements differ in type, which a variant-element
  // array must keep element by element.
  a.At(2, 0) = TVariant("text");
  return a;
}

struct Case {
  const char* name;
  TVariant value;
};

class VariantRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(VariantRoundTrip, KeepsTypeAndValue) {
  const TVariant& v = GetParam().value;
  TVariant back = RoundTrip(v);
  // The type must come back exactly, not only a value that compares equal.
  EXPECT_EQ(back.Type(), v.Type());
  EXPECT_TRUE(back == v) << GetParam().name;
}

// Scalars are taken near the ends of their ranges. Arrays cover the variant-element case, a typed
// byte array with lower bound 3, nesting, an empty array and two dimensions.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, VariantRoundTrip,
    ::testing::Values(
        Case{"empty", TVariant()}, Case{"null", TVariant::Null()}, Case{"i1", TVariant(int8_t{-5})},
        Case{"ui1", TVariant(uint8_t{250})}, Case{"i2", TVariant(int16_t{-30000})},
        Case{"ui2", TVariant(uint16_t{65000})}, Case{"i4", TVariant(int32_t{-2000000000})},
        Case{"ui4", TVariant(uint32_t{4000000000u})}, Case{"i8", TVariant(int64_t{-9000000000000LL})},
        Case{"ui8", TVariant(uint64_t{18000000000000000000ULL})}, Case{"r4", TVariant(1.5f)},
        Case{"r8", TVariant(-2.25e100)}, Case{"date", TVariant::Date(45000.5)},
        Case{"string", TVariant(std::string("Привет, \"мир\""))}, Case{"bool true", TVariant(true)},
        Case{"bool false", TVariant(false)},
        Case{"variant array", TVariant::Array({TVariant(int32_t{1}), TVariant("a"), TVariant()}, 0)},
        Case{"typed array lb 3", TVariant::Array({TVariant(uint8_t{1}), TVariant(uint8_t{2})}, 3, varByte)},
        Case{"nested",
             TVariant::Array({TVariant(int32_t{7}), TVariant::Array({TVariant(1.0), TVariant(true)}, 0)}, 0)},
        Case{"empty array", TVariant::Array({}, 0)}, Case{"two dimensions", TwoDim()}),
    [](const ::testing::TestParamInfo<Case>& info) {
      // Test names may hold only letters, digits and underscores, so "bool true" becomes
      // "bool_true". The cast keeps isalnum defined for bytes above 127.
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

// In the flattened wire elements, element 1 is [2,-1] (10) and element 3 is [1,0] (30). That holds
// only when the first index varies fastest.
TEST(VariantWire, TwoDimensionalOrderIsFirstIndexFastest) {
  kavrinsrv::Variant wire;
  VariantToWire(TwoDim(), &wire);
  ASSERT_TRUE(wire.has_array());
  ASSERT_EQ(wire.array().bounds_size(), 2);
  EXPECT_EQ(wire.array().bounds(0).lower(), 1);
  EXPECT_EQ(wire.array().bounds(0).count(), 3u);
  EXPECT_EQ(wire.array().bounds(1).lower(), -1);
  EXPECT_EQ(wire.array().elements(1).i4(), 10);  // [2,-1]
  EXPECT_EQ(wire.array().elements(3).i4(), 30);  // [1,0]
}

TEST(VariantWire, MalformedArraysAreRefusedWithText) {
  struct Bad {
    const char* name;
    std::function<void(kavrinsrv::VariantArray*)> make;
    const char* text;
  };
  // Each entry builds one malformed array and names a word that the error text must contain.
  const Bad table[] = {
      {"three dimensions",
       [](kavrinsrv::VariantArray* a) {
         a->set_element_type(12);
         // Three bounds of count 1 with one element: the element count matches, so only the number
         // of dimensions is wrong.
         for (int i = 0; i < 3; ++i) a->add_bounds()->set_count(1);
         a->add_elements();
       },
       "dimensions"},
      {"no dimensions", [](kavrinsrv::VariantArray* a) { a->set_element_type(12); }, "dimensions"},
      {"count mismatch",
       [](kavrinsrv::VariantArray* a) {
         a->set_element_type(12);
         // One bound of count 3 with a single element.
         a->add_bounds()->set_count(3);
         a->add_elements();
       },
       "elements"},
      {"bad element type",
       [](kavrinsrv::VariantArray* a) {
         a->set_element_type(99);
         // Count 0 with no elements, so the element type is the only fault.
         a->add_bounds()->set_count(0);
       },
       "element type"},
      {"indices past the 32-bit range",
       [](kavrinsrv::VariantArray* a) {
         a->set_element_type(12);
         auto* b = a->add_bounds();
         // Lower bound INT32_MAX with count 1: lower plus count is one past INT32_MAX.
         b->set_lower(std::numeric_limits<int32_t>::max());
         b->set_count(1);
         a->add_elements();
       },
       "32-bit"},
      {"huge",
       [](kavrinsrv::VariantArray* a) {
         a->set_element_type(12);
         // 100000 × 100000 = 10^10 elements, with none present; the expected error names the size
         // rather than the element count.
         a->add_bounds()->set_count(100000);
         a->add_bounds()->set_count(100000);
       },
       "too large"},
  };
  for (const auto& b : table) {
    kavrinsrv::Variant wire;
    b.make(wire.mutable_array());
    // Any input that is accepted is a failure. Only EVariantError is caught, so another exception
    // type also fails the test.
    try {
      VariantFromWire(wire);
      ADD_FAILURE() << b.name << ": accepted";
    } catch (const EVariantError& e) {
      EXPECT_NE(std::string(e.what()).find(b.text), std::string::npos) << b.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace kavrin::automation
