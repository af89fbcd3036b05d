/*
 * Sets up the simulators' command lines: a program-wide name that prefixes every error, number
 * parsers that end the program through Fail on bad text, and a cursor over argv that answers
 * --help and --version before the caller sees them.
 */
#include "tools/sim-support/command_line.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kavrin::simsupport {

namespace {
const char* gProgramName = "simulator";
}

void SetProgramName(const char* name) {
  gProgramName = name;
}

const char* ProgramName() {
  return gProgramName;
}

void PrintError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", gProgramName, message.c_str());
}

void Fail(const std::string& message) {
  PrintError(message);
  std::exit(2);
}

long ParseLong(const std::string& option, const char* text, long min, long max, int base) {
  char* end = nullptr;
  // strtol sets errno only on a range error, so it is cleared first; a leftover value would reject
  // a good number.
  errno = 0;
  const long v = std::strtol(text, &end, base);
  // end == text refuses empty or non-numeric text and *end refuses trailing text, so "12x" fails
  // even though strtol reads 12.
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
    Fail(fmt::format("{} expects a whole number from {} to {}, got \"{}\"", option, min, max, text));
  return v;
}

double ParseDouble(const std::string& option, const char* text, double min, double max) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  // The negated test also refuses NaN, which compares false with both bounds.
  if (errno != 0 || end == text || *end != '\0' || !(v >= min && v <= max))
    Fail(fmt::format("{} expects a number from {} to {}, got \"{}\"", option, min, max, text));
  return v;
}

bool TArgCursor::Next() {
  // FIndex starts at 0, so the first call reads argv[1] and skips the program name.
  if (++FIndex >= FArgc) return false;
  FOption = FArgv[FIndex];
  if (FOption == "--help" || FOption == "-h") {
    std::fputs(FHelp, stdout);
    std::exit(0);
  }
  if (FOption == "--version" && FVersion == TVersionOption::Offered) {
    std::printf("%s %s\n", gProgramName, KAVRIN_VERSION);
    std::exit(0);
  }
  return true;
}

const char* TArgCursor::Value() {
  if (FIndex + 1 >= FArgc) Fail(FOption + " needs a value");
  return FArgv[++FIndex];
}

void TArgCursor::FailUnknown() const {
  Fail(fmt::format("unknown option \"{}\" (see --help)", FOption));
}

}  // namespace kavrin::simsupport
