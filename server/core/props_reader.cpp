/*
 * Reads a client's property array element by element, so that each failure names the element's
 * index and meaning. At checks the bounds through Has before indexing. Int, Text and Bool fetch
 * through At and convert through Converted, which re-raises a TVariant conversion error with the
 * element prefixed. The ranged Int builds on the plain one, and Refuse raises
 * std::invalid_argument.
 */
#include "server/core/props_reader.h"

#include <fmt/format.h>

#include <stdexcept>

namespace kavrin {

namespace {

std::string Element(int index, const char* name) {
  return fmt::format("element {} ({})", index, name);
}

// A conversion error of the element, with the element named.
template <typename TConvert>
auto Converted(const TVariant& v, int index, const char* name, TConvert convert) {
  try {
    return convert(v);
  } catch (const EVariantError& e) {
    // Index 3 with name "read time-out, ms" gives "element 3 (read time-out, ms): <original
    // message>". The exception stays an EVariantError, so callers see a missing element and an
    // unconvertible one as the same type.
    throw EVariantError(fmt::format("{}: {}", Element(index, name), e.what()));
  }
}

}  // namespace

bool TPropsReader::Has(int index) const {
  // Only a one-dimensional array reaches any index; a non-array value reaches none. The bounds are
  // the array's own LowBound..HighBound, not 0-based.
  return FProps.IsArray() && FProps.DimCount() == 1 && index >= FProps.LowBound() &&
         index <= FProps.HighBound();
}

const TVariant& TPropsReader::At(int index, const char* name) const {
  if (!Has(index)) {
    const int count = FProps.IsArray() && FProps.DimCount() == 1 ? static_cast<int>(FProps.Count()) : 0;
    throw EVariantError(fmt::format("{}: missing: the array has {} element{}", Element(index, name), count,
                                    count == 1 ? "" : "s"));
  }
  return FProps[index];
}

int64_t TPropsReader::Int(int index, const char* name) const {
  return Converted(At(index, name), index, name, [](const TVariant& v) { return v.ToInt64(); });
}

int64_t TPropsReader::Int(int index, const char* name, int64_t min, int64_t max) const {
  const int64_t n = Int(index, name);
  // Both ends are inclusive: with min 0 and max 2147483647, a value of -1 is refused with "must be
  // from 0 to 2147483647, got -1".
  if (n < min || n > max) Refuse(index, name, fmt::format("must be from {} to {}, got {}", min, max, n));
  return n;
}

std::string TPropsReader::Text(int index, const char* name) const {
  return Converted(At(index, name), index, name, [](const TVariant& v) { return v.ToString(); });
}

bool TPropsReader::Bool(int index, const char* name) const {
  return Converted(At(index, name), index, name, [](const TVariant& v) { return v.ToBool(); });
}

void TPropsReader::Refuse(int index, const char* name, const std::string& rule) {
  throw std::invalid_argument(fmt::format("{}: {}", Element(index, name), rule));
}

}  // namespace kavrin
