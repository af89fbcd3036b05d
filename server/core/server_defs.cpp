/*
 * Maps transport and master kind numbers to display names and statistics labels. Each function
 * range-checks the value first, so an out-of-range kind gets a fallback string instead of an index
 * past the tables.
 */
#include "server/core/server_defs.h"

#include "server/log/log_keeper.h"

namespace kavrin {

// The log keeper copies whole transport buffers; the log stays below the core, so it keeps its own figure.
static_assert(kLogBufSize == kTransportBufSize, "a logged frame must fit the log keeper's buffer");

namespace {
// Indexed by the TTransportType value, so the order must follow the enum and the labels in
// TransportKindLabel.
const char* const kTransportNames[kTransportTypeCount] = {"RS232", "RS485", "Модемное соединение",
                                                          "TrivialFTP", "USB"};
const char* const kMasterNames[kMasterTypeCount] = {"Modbus", "Bitbus"};
}  // namespace

bool IsTransportType(int32_t value) {
  return value >= 0 && value < kTransportTypeCount;
}
bool IsMasterType(int32_t value) {
  return value >= 0 && value < kMasterTypeCount;
}

std::string TransportTypeName(int32_t type) {
  // For example, type 7 gives "?7" and -1 gives "?-1".
  return IsTransportType(type) ? kTransportNames[type] : "?" + std::to_string(type);
}

std::string MasterTypeName(int32_t type) {
  return IsMasterType(type) ? kMasterNames[type] : "?" + std::to_string(type);
}

std::string TransportKindLabel(int32_t type) {
  static constexpr const char* kLabels[] = {"rs232", "rs485", "modem", "tftp", "usb"};
  // All unknown kinds share the one label "other".
  return IsTransportType(type) ? kLabels[type] : "other";
}

std::string MasterKindLabel(int32_t type) {
  static constexpr const char* kLabels[] = {"modbus", "bitbus"};
  return IsMasterType(type) ? kLabels[type] : "other";
}

}  // namespace kavrin
