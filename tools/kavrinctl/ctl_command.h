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

// `kavrinctl [--server E] modbus ...` and `kavrinctl usb-list` (main.cpp).
int RunModbusCommand(const std::vector<std::string>& args);
// `kavrinctl [--server E] bitbus ...` (bitbus_main.cpp).
int RunBitbusCommand(const std::vector<std::string>& args);

}  // namespace kavrin::ctl
