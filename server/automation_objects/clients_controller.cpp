/*
 * Helpers shared by the automation objects: fetching the running server factory, checking property
 * arrays before they are stored, and serving two interfaces that are addressed by IID. An object's
 * Invoke calls InvokeServerStatistics and InvokeClientsController first. Each returns false when
 * the IID is not its own, so the caller goes on to its default interface. Otherwise it serves the
 * call or throws.
 */
#include "server/automation_objects/clients_controller.h"

#include <fmt/format.h>

#include "platform/automation/type_library.h"
#include "server/core/link_statistics.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"

namespace kavrin {

TServerFactory* RequireServerFactory() {
  TServerFactory* f = ServerFactory();
  if (!f) throw automation::EAutomationError("The server factory is not running");
  return f;
}

TVariant CheckedPropsCopy(const TVariant& AProps, const char* what) {
  using automation::EAutomationError;
  // The checks run in order: a one-dimensional array, lower bound 0, at least one element. Each
  // failure carries kDispETypeMismatch, and the text names what was received, such as "an array of
  // 2 dimensions" for a 2-D array or the type name for a scalar.
  if (!AProps.IsArray() || AProps.DimCount() != 1)
    throw EAutomationError(
        fmt::format("{}: a one-dimensional variant array is expected, got {}", what,
                    AProps.IsArray() ? fmt::format("an array of {} dimensions", AProps.DimCount())
                                     : TVariant::TypeName(AProps.Type())),
        automation::kDispETypeMismatch);
  if (AProps.LowBound() != 0)
    throw EAutomationError(
        fmt::format("{}: the lower bound of the array must be 0, it is {}", what, AProps.LowBound()),
        automation::kDispETypeMismatch);
  if (AProps.Count() < 1)
    throw EAutomationError(fmt::format("{}: the array is empty", what), automation::kDispETypeMismatch);
  // Only an array that passed all three checks is copied and returned for the caller to store.
  return CopyToVariantArray(AProps);
}

bool InvokeClientsController(const std::string& iid, int32_t dispid, automation::TInvokeKind kind,
                             std::vector<TVariant>& args,
                             const std::function<void(uint32_t)>& RegisterProcess,
                             const std::function<void(uint32_t)>& UnregisterProcess) {
  if (iid != automation::kIidIClientsController) return false;
  // The interface has methods only, so any property access on it throws instead of being served.
  if (kind != automation::TInvokeKind::Method)
    automation::ThrowUnknownMember("IClientsController", dispid, kind);
  switch (dispid) {
    // For a local caller, DISPID 1 passes the process ID to the object's RegisterProcess callback;
    // a remote caller's ID is only logged.
    case 1: {
      automation::RequireArgs(args, 1, "RegisterProcess");
      const uint32_t pid = args[0].ToUInt32();
      // A remote client names a process of its own machine: checked here, it would count as dead at
      // once and its objects would be cut off. The end of its session cleans up after it instead.
      if (automation::CallIsRemote()) {
        LogDebug(fmt::format(
            "IClientsController.RegisterProcess({}): процесс удалённого клиента не отслеживается", pid));
        return true;
      }
      RegisterProcess(pid);
      return true;
    }
    // Unregistering is not filtered by remote origin.
    case 2:
      automation::RequireArgs(args, 1, "UnregisterProcess");
      UnregisterProcess(args[0].ToUInt32());
      return true;
    default:
      automation::ThrowUnknownMember("IClientsController", dispid, kind);
  }
}

bool InvokeServerStatistics(const std::string& iid, int32_t dispid, automation::TInvokeKind kind,
                            std::vector<TVariant>& args, TVariant& result) {
  if (iid != automation::kIidIServerStatistics) return false;
  // GetStatistics, DISPID 1 as a method, is the only member; anything else throws.
  if (kind != automation::TInvokeKind::Method || dispid != 1)
    automation::ThrowUnknownMember("IServerStatistics", dispid, kind);
  automation::RequireArgs(args, 2, "GetStatistics");
  const int32_t linkId = args[0].ToInt32();
  const bool table = args[1].ToBool();
  const std::vector<TLinkReport> links = CollectLinkReports(*RequireServerFactory(), linkId);
  // With kNoID an empty report list is accepted as a result; a specific link ID that yields no
  // report fails the call instead.
  if (linkId != kNoID && links.empty())
    throw automation::EAutomationError(fmt::format("GetStatistics: there is no link with ID {}", linkId));
  // The second argument selects the format: true gives StatsToTable, false gives StatsToJsonLines.
  result = TVariant(table ? StatsToTable(links) : StatsToJsonLines(links));
  return true;
}

}  // namespace kavrin
