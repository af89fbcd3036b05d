/*
 * Shared command-line frame of kavrinctl's commands. ReadCommandLine walks argv once under a
 * command's form, handing words to its other-command and option readers, and stops at the first
 * plain word, which becomes the call with the rest of the line as its arguments. RunCommand runs
 * the parse, help and run callbacks and turns each exception into an exit status.
 */
#include "tools/kavrinctl/ctl_command.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>

#include "platform/automation/automation_error.h"
#include "tools/kavrinctl/ctl_request.h"

namespace kavrin::ctl {

void Report(const std::string& text) {
  std::fprintf(stderr, "kavrinctl: %s\n", text.c_str());
}

const std::string& OptionValue(const std::vector<std::string>& argv, size_t& i) {
  if (i + 1 >= argv.size()) throw EUsageError(fmt::format("{} needs a value", argv[i]));
  return argv[++i];
}

bool ReadCommandLine(const std::vector<std::string>& argv, const TCommandLineForm& form, TCommandLine& out) {
  bool sawCommand = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // Checked before anything else on each word, so help wins over errors in later words, up to
    // the call word; from there every word is an argument.
    if (a == "--help" || a == "-h") return false;
    if (a == "--server") {
      out.Server = OptionValue(argv, i);
    } else if (!sawCommand) {
      if (a == form.Command) {
        sawCommand = true;
      } else if (form.OtherCommand && form.OtherCommand(argv, i)) {
        return true;
      } else {
        const std::string expected =
            form.OtherCommands.empty() ? "" : " (expected " + form.OtherCommands + ")";
        throw EUsageError(fmt::format("unknown command '{}'{}", a, expected));
      }
    } else if (form.Option(argv, i)) {
      // taken
    } else if (a.rfind("--", 0) == 0) {
      throw EUsageError(fmt::format("unknown option '{}'", a));
    } else {
      // E.g. "modbus --addr 3 read-coils 0 8": --addr took "3", so Call is "read-coils" and Args
      // is {"0","8"}.
      out.Call = a;
      out.Args.assign(argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      return true;
    }
  }
  if (!sawCommand) throw EUsageError(fmt::format("missing command (try: {})", form.HelpHint));
  return true;
}

int RunCommand(const std::function<bool()>& parse, const std::function<std::string()>& help,
               const std::function<int()>& run) {
  try {
    if (!parse()) {
      std::fputs(help().c_str(), stdout);
      return kExitOk;
    }
  } catch (const EUsageError& e) {
    Report(e.what());
    return kExitUsage;
  }
  try {
    return run();
  } catch (const automation::EAutomationError& e) {
    Report(e.what());
    const bool serverGone =
        e.HResult() == automation::kRpcEServerUnavailable || e.HResult() == automation::kRpcEDisconnected;
    return serverGone ? kExitUsage : kExitFailedResult;
  } catch (const std::exception& e) {
    Report(e.what());
    return kExitFailedResult;
  }
}

}  // namespace kavrin::ctl
