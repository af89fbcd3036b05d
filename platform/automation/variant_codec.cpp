/*
 * Converts TVariant values to and from the kavrinsrv::Variant protobuf message. Outbound, each
 * scalar type maps onto one field of the message's oneof. Arrays are written as the element type,
 * then one lower bound and count per dimension, then the elements in the order Items() yields
 * them. Inbound, FromWire and ArrayFromWire call each other while carrying the nesting depth, and
 * they check dimensions, element type, total size and index range before building anything. Every
 * refusal raises EVariantError.
 */
#include "platform/automation/variant_codec.h"

#include <fmt/format.h>

#include <limits>

namespace kavrin::automation {

namespace {

// Nested arrays deeper than this are refused: the wire form comes from outside the process.
constexpr int kMaxNesting = 16;
// No array of the library comes close to this; it keeps a hostile message from allocating without end.
constexpr uint64_t kMaxElements = 1u << 24;

// Any type outside the listed cases is refused rather than sent in another form.
void ScalarToWire(const TVariant& v, kavrinsrv::Variant* out) {
  switch (v.Type()) {
    case varEmpty:
      out->set_empty(true);
      break;
    case varNull:
      out->set_null(true);
      break;
    case varShortInt:
      out->set_i1(v.ToShortInt());
      break;
    case varByte:
      out->set_ui1(v.ToByte());
      break;
    case varSmallint:
      out->set_i2(v.ToInt16());
      break;
    case varWord:
      out->set_ui2(v.ToWord());
      break;
    case varInteger:
      out->set_i4(v.ToInt32());
      break;
    case varLongWord:
      out->set_ui4(v.ToUInt32());
      break;
    case varInt64:
      out->set_i8(v.ToInt64());
      break;
    case varUInt64:
      out->set_ui8(v.ToUInt64());
      break;
    case varSingle:
      out->set_r4(v.ToSingle());
      break;
    case varDouble:
      out->set_r8(v.ToDouble());
      break;
    case varDate:
      out->set_date(v.ToDate());
      break;
    case varOleStr:
      out->set_str(v.ToString());
      break;
    case varBoolean:
      out->set_boolean(v.ToBool());
      break;
    default:
      throw EVariantError(fmt::format("A value of type {} cannot be passed", TVariant::TypeName(v.Type())));
  }
}

// Declared ahead of its definition because ArrayFromWire calls it for each element.
TVariant FromWire(const kavrinsrv::Variant& in, int depth);

TVariant ArrayFromWire(const kavrinsrv::VariantArray& a, int depth) {
  // The outermost array has depth 0, so 17 nested levels pass and an 18th is refused.
  if (depth > kMaxNesting) throw EVariantError("Arrays are nested too deeply");
  const int dims = a.bounds_size();
  if (dims < 1 || dims > 2)
    throw EVariantError(fmt::format("An array of {} dimensions is not supported (1 or 2)", dims));
  if (!IsArrayElementType(a.element_type()))
    throw EVariantError(fmt::format("Invalid array element type: {}", a.element_type()));
  const auto elemType = static_cast<TVarType>(a.element_type());
  uint64_t total = 1;
  for (const auto& b : a.bounds()) {
    // Checking after each factor keeps the product small: 5000 by 5000 gives 25,000,000, above
    // 16,777,216, and is refused. A count of 0 gives an empty array that needs no elements.
    total *= b.count();
    if (total > kMaxElements) throw EVariantError("The array is too large");
  }
  // Every index and the one past the last must be a 32-bit index: loops that run up to the upper
  // bound must not overflow.
  for (const auto& b : a.bounds()) {
    // Lower bound 2147483600 with 100 elements is refused; negative lower bounds pass.
    if (static_cast<int64_t>(b.lower()) + b.count() > std::numeric_limits<int32_t>::max())
      throw EVariantError(fmt::format("The array's bounds ({}, {} elements) pass the 32-bit index range",
                                      b.lower(), b.count()));
  }
  if (total != static_cast<uint64_t>(a.elements_size()))
    throw EVariantError(
        fmt::format("The array holds {} elements, its bounds call for {}", a.elements_size(), total));
  // One dimension hands the decoded items and the element type to TVariant::Array as they are.
  if (dims == 1) {
    std::vector<TVariant> items;
    items.reserve(a.elements_size());
    for (const auto& e : a.elements()) items.push_back(FromWire(e, depth + 1));
    return TVariant::Array(std::move(items), a.bounds(0).lower(), elemType);
  }
  const int l1 = a.bounds(0).lower(), c1 = static_cast<int>(a.bounds(0).count());
  const int l2 = a.bounds(1).lower(), c2 = static_cast<int>(a.bounds(1).count());
  TVariant arr = TVariant::Array2(l1, c1, l2, c2, elemType);
  // The first index runs fastest. In a 2 by 3 array with lower bounds 1 and 1, k = 0 goes to
  // (1,1), k = 1 to (2,1) and k = 2 to (1,2).
  int k = 0;
  for (int j = 0; j < c2; ++j) {
    for (int i = 0; i < c1; ++i) {
      TVariant e = FromWire(a.elements(k++), depth + 1);
      // In a typed array each element is converted, so an i4 in a varDouble array becomes a
      // double. A varVariant array keeps each element's own type.
      arr.At(l1 + i, l2 + j) = elemType == varVariant ? std::move(e) : e.ChangeType(elemType);
    }
  }
  return arr;
}

TVariant FromWire(const kavrinsrv::Variant& in, int depth) {
  using V = kavrinsrv::Variant;
  switch (in.value_case()) {
    // A message with no field set decodes as Empty, the same as an explicit empty.
    case V::VALUE_NOT_SET:
    case V::kEmpty:
      return TVariant();
    case V::kNull:
      return TVariant::Null();
    case V::kI1:
      // Protobuf has no 8-bit or 16-bit fields, so these values travel in wider integers and are
      // narrowed back here.
      return TVariant(static_cast<int8_t>(in.i1()));
    case V::kUi1:
      return TVariant(static_cast<uint8_t>(in.ui1()));
    case V::kI2:
      return TVariant(static_cast<int16_t>(in.i2()));
    case V::kUi2:
      return TVariant(static_cast<uint16_t>(in.ui2()));
    case V::kI4:
      return TVariant(static_cast<int32_t>(in.i4()));
    case V::kUi4:
      return TVariant(static_cast<uint32_t>(in.ui4()));
    case V::kI8:
      return TVariant(static_cast<int64_t>(in.i8()));
    case V::kUi8:
      return TVariant(static_cast<uint64_t>(in.ui8()));
    case V::kR4:
      return TVariant(in.r4());
    case V::kR8:
      return TVariant(in.r8());
    case V::kDate:
      return TVariant::Date(in.date());
    case V::kStr:
      return TVariant(in.str());
    case V::kBoolean:
      return TVariant(in.boolean());
    case V::kArray:
      return ArrayFromWire(in.array(), depth);
  }
  // Reached for a oneof case this switch does not handle.
  throw EVariantError("Unknown value type");
}

}  // namespace

void VariantToWire(const TVariant& value, kavrinsrv::Variant* out) {
  if (!value.IsArray()) {
    ScalarToWire(value, out);
    return;
  }
  auto* a = out->mutable_array();
  a->set_element_type(value.ElementType());
  // Dimensions are numbered from 1, each giving one bound entry; the count is narrowed to the
  // 32-bit wire field.
  for (int d = 1; d <= value.DimCount(); ++d) {
    auto* b = a->add_bounds();
    b->set_lower(value.LowBound(d));
    b->set_count(static_cast<uint32_t>(value.Count(d)));
  }
  const auto& items = value.Items();
  a->mutable_elements()->Reserve(static_cast<int>(items.size()));
  for (const auto& e : items) VariantToWire(e, a->add_elements());
}

TVariant VariantFromWire(const kavrinsrv::Variant& in) {
  // Decoding starts at depth 0, the depth the nesting limit counts from.
  return FromWire(in, 0);
}

}  // namespace kavrin::automation
