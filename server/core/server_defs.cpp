#include "server/core/server_defs.h"

namespace kavrin {

namespace {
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
  return IsTransportType(type) ? kTransportNames[type] : "?" + std::to_string(type);
}

std::string MasterTypeName(int32_t type) {
  return IsMasterType(type) ? kMasterNames[type] : "?" + std::to_string(type);
}

}  // namespace kavrin
