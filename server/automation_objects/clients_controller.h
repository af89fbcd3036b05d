// IClientsController: lets a client name its process so that its objects are cleaned up when it dies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/automation/automation_object.h"
#include "platform/variant.h"

namespace kavrin {

class TServerFactory;

// The running server factory, which every automation object needs; an automation error when there is none.
TServerFactory* RequireServerFactory();

// Property arrays of this library are one-dimensional variant arrays with lower bound 0; anything else
// fails the call with a readable text. Returns the stored copy (CopyToVariantArray).
TVariant CheckedPropsCopy(const TVariant& AProps, const char* what);

// Serves the call when it names IClientsController by its IID; true when served. A call without an IID
// belongs to the default interface, whose DISPIDs overlap these. Both objects that use this offer
// IClientsController (their Interfaces()), so a client can ask before it calls.
bool InvokeClientsController(const std::string& iid, int32_t dispid, automation::TInvokeKind kind,
                             std::vector<TVariant>& args,
                             const std::function<void(uint32_t)>& RegisterProcess,
                             const std::function<void(uint32_t)>& UnregisterProcess);

// Serves the call when it names IServerStatistics by its IID; true when served.
bool InvokeServerStatistics(const std::string& iid, int32_t dispid, automation::TInvokeKind kind,
                            std::vector<TVariant>& args, TVariant& result);

}  // namespace kavrin
