// Reading a client's property array element by element. Every refusal names the element by its index
// and meaning and says the rule it breaks ("element 3 (read time-out, ms): must be from 0 to
// 2147483647, got -1"), so that a client and a log reader learn what to change.
#pragma once

#include <cstdint>
#include <string>

#include "platform/variant.h"

namespace kavrin {

class TPropsReader {
 public:
  explicit TPropsReader(const TVariant& props) : FProps(props) {}

  // The array reaches element index.
  bool Has(int index) const;
  // The element; EVariantError when the array is too short to hold it.
  const TVariant& At(int index, const char* name) const;
  // Converted elements: a value that does not convert raises EVariantError naming the element.
  int64_t Int(int index, const char* name) const;
  std::string Text(int index, const char* name) const;
  bool Bool(int index, const char* name) const;
  // An integer within [min, max]; std::invalid_argument naming the element and the range otherwise.
  int64_t Int(int index, const char* name, int64_t min, int64_t max) const;
  // Refuses a value already read: std::invalid_argument "element <index> (<name>): <rule>".
  [[noreturn]] static void Refuse(int index, const char* name, const std::string& rule);

 private:
  const TVariant& FProps;
};

}  // namespace kavrin
