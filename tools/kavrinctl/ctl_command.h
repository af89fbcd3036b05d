// What every kavrinctl command shares: its exit statuses, the one way it tells the user about a
// problem, and the frame that turns the command's failures into its exit status.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kavrin::ctl {

constexpr int kExitOk = 0;
constexpr int kExitFailedResult = 1;  // a result that is not OK, a link that cannot be opened, a failure
constexpr int kExitUsage = 2;         // bad usage, or the server cannot be reached

// "kavrinctl: <text>" on stderr. Every message kavrinctl gives its user goes through here.
void Report(const std::string& text);

// Runs one command. parse reads its command line and returns false when help was asked for: help() is
// then printed and the status is 0; a usage error (EUsageError) is reported and the status is 2. run does
// the command and returns its status; an error that escapes it is reported, and the status is 2 when the
// server is gone, else 1.
int RunCommand(const std::function<bool()>& parse, const std::function<std::string()>& help,
               const std::function<int()>& run);

// A command's option at argv[i]: takes it (and its value, advancing i) and returns true; false when the
// word is none of the command's options.
using TOptionReader = std::function<bool(const std::vector<std::string>& argv, size_t& i)>;

// The value of the option at argv[i]: the next word, to which i advances; EUsageError "<option> needs a
// value" at the end of the line.
const std::string& OptionValue(const std::vector<std::string>& argv, size_t& i);

// The form every command's line has: [--server ENDPOINT] COMMAND OPTIONS CALL ARGS..., with --server
// also among the options and "--help" or "-h" anywhere before CALL.
struct TCommandLineForm {
  std::string Command;        // the command word
  std::string HelpHint;       // how to ask for help, for the messages: "kavrinctl --help"
  std::string OtherCommands;  // named when the command word is wrong: "'modbus' or 'usb-list'"; or none
  // A word in the command word's place that is a command of its own: takes the rest of the line and
  // returns true, which ends the reading; false when it is none. May be empty.
  TOptionReader OtherCommand;
  TOptionReader Option;  // the command's own options
};

// What the line holds besides the command's options.
struct TCommandLine {
  std::string Server;  // empty: not given
  std::string Call;    // empty: not given
  std::vector<std::string> Args;
};

// Reads argv (without the program name) in the given form; false when help was asked for. EUsageError
// for a wrong or missing command word, an unknown option or a missing value.
bool ReadCommandLine(const std::vector<std::string>& argv, const TCommandLineForm& form, TCommandLine& out);

// `kavrinctl [--server E] modbus ...` and `kavrinctl usb-list` (main.cpp).
int RunModbusCommand(const std::vector<std::string>& args);
// `kavrinctl [--server E] bitbus ...` (bitbus_main.cpp).
int RunBitbusCommand(const std::vector<std::string>& args);

}  // namespace kavrin::ctl
