#include "tools/kavrinctl/ctl_command.h"

#include <cstdio>
#include <exception>

#include "platform/automation/automation_error.h"
#include "tools/kavrinctl/ctl_request.h"

namespace kavrin::ctl {

void Report(const std::string& text) {
  std::fprintf(stderr, "kavrinctl: %s\n", text.c_str());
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
