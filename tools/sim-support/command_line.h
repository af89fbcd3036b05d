// Command-line handling of the simulator programs: options walked one by one, numbers checked against
// their range, and errors that end the program with status 2 and a message naming the program.
#pragma once

#include <string>

namespace kavrin::simsupport {

// The name error messages start with ("kavrin-gauge-sim: ..."). Set once in main, before any thread.
void SetProgramName(const char* name);
const char* ProgramName();

// "<program>: message" on standard error.
void PrintError(const std::string& message);
// PrintError, then exit status 2: a bad command line, or a line or file the program cannot set up.
[[noreturn]] void Fail(const std::string& message);

// The number text holds (base as strtol's: 0 also takes 0x and 0 prefixes); fails naming option when
// the text is not a number or lies outside min..max.
long ParseLong(const std::string& option, const char* text, long min, long max, int base = 10);
double ParseDouble(const std::string& option, const char* text, double min, double max);

// Whether a program answers --version; one that does not treats it as an unknown option.
enum class TVersionOption { Offered, NotOffered };

// Walks argv one option at a time, answering --help (and -h) with the help text and --version with
// "<program> <version>" itself, both ending the program with status 0:
//   TArgCursor args(argc, argv, kHelp);
//   while (args.Next())
//     if (args.Option() == "--speed") speed = args.LongValue(1, 4000000); else args.FailUnknown();
class TArgCursor {
 public:
  TArgCursor(int argc, char** argv, const char* help, TVersionOption version = TVersionOption::Offered)
      : FArgc(argc), FArgv(argv), FHelp(help), FVersion(version) {}

  // Moves to the next option; false after the last.
  bool Next();
  const std::string& Option() const { return FOption; }
  // The value that follows the option; fails with "<option> needs a value" at the end of the line.
  const char* Value();
  long LongValue(long min, long max, int base = 10) { return ParseLong(FOption, Value(), min, max, base); }
  double DoubleValue(double min, double max) { return ParseDouble(FOption, Value(), min, max); }
  [[noreturn]] void FailUnknown() const;

 private:
  int FArgc;
  char** FArgv;
  const char* FHelp;
  TVersionOption FVersion;
  int FIndex = 0;
  std::string FOption;
};

}  // namespace kavrin::simsupport
