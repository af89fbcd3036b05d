/*
 * Registers the two automation classes with the automation server, each with a factory lambda that
 * makes a new shared object per creation request, and adapts the server's log callback to the log
 * keeper.
 */
#include "server/automation_objects/any_classes.h"

#include "platform/automation/type_library.h"
#include "server/automation_objects/any_master.h"
#include "server/automation_objects/any_transport.h"
#include "server/log/log_keeper.h"

namespace kavrin {

void RegisterAnyClasses(automation::TAutomationServer& server) {
  server.RegisterClass({automation::kClsidAnyTransport, automation::kProgIdAnyTransport,
                        [] { return std::make_shared<TAnyTransport>(); }});
  server.RegisterClass({automation::kClsidAnyMaster, automation::kProgIdAnyMaster,
                        [] { return std::make_shared<TAnyMaster>(); }});
}

automation::TAutomationLog AutomationLogToKeeper() {
  // The debug flag picks the channel: true goes to LogDebug, false to LogMessage.
  return [](const std::string& text, bool debug) {
    if (debug)
      LogDebug(text);
    else
      LogMessage(text);
  };
}

}  // namespace kavrin
