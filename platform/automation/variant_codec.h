// Conversion between the automation variant and its wire form in the type library.
#pragma once

#include "platform/variant.h"
#include "proto/kavrinsrv.pb.h"

namespace kavrin::automation {

// Writes value into out (arrays of one or two dimensions, nested arrays included).
void VariantToWire(const TVariant& value, kavrinsrv::Variant* out);

// Reads a wire value. A malformed value (more than two dimensions, element count not matching the
// bounds, an element type that is not an automation type) raises EVariantError with a readable text.
TVariant VariantFromWire(const kavrinsrv::Variant& in);

}  // namespace kavrin::automation
