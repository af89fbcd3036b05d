// Text as a JSON string literal, for the programs' JSON output.
#pragma once

#include <string>

namespace kavrin {

// text in double quotes with ", \ and control characters escaped; other bytes (UTF-8) as they are.
std::string JsonQuoted(const std::string& text);

}  // namespace kavrin
