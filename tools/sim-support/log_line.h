// The simulators' --log output.
#pragma once

#include <string>

namespace kavrin::simsupport {

// "HH:MM:SS.mmm line" (local wall time) on standard error.
void LogLine(const std::string& line);

}  // namespace kavrin::simsupport
