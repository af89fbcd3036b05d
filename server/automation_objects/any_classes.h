// Class objects of the server core for the automation server, and its log output.
#pragma once

#include "platform/automation/automation_server.h"

namespace kavrin {

// Registers AnyTransport and AnyMaster (by CLSID and ProgID).
void RegisterAnyClasses(automation::TAutomationServer& server);

// Routes the runtime's lines to the log keeper (LogMessage / LogDebug).
automation::TAutomationLog AutomationLogToKeeper();

}  // namespace kavrin
