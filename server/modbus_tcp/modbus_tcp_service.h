// The Modbus TCP frontend as the server runs it: the [ModbusTcp] settings, the frontend on the factory's
// links, and the process-wide instance the server window lists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/modbus_tcp/factory_links.h"
#include "server/modbus_tcp/modbus_tcp_frontend.h"

namespace kavrin {
class TIniFile;
}

namespace kavrin::mbtcp {

inline constexpr const char* kSection = "ModbusTcp";

struct TModbusTcpSettings {
  bool Enabled = false;
  TFrontendSettings Frontend;
  std::vector<TLinkSpec> Links;  // the distinct links of the unit lines (Frontend.Units[i].Link)
  uint32_t LinkIdleMs = 30000;
  std::vector<std::string> Problems;  // lines that were refused or values that were replaced, for the log
};

// Reads [ModbusTcp]: Enabled, Address, MaxConnections, IdleTimeout, LinkIdleTimeout and the UnitN lines
// (N 0..255), each in kavrinctl's link and master options. A bad unit line is left out and reported.
TModbusTcpSettings ReadModbusTcpSettings(const TIniFile& ini);

class TModbusTcpService {
 public:
  TModbusTcpService(TServerFactory& factory, TModbusTcpSettings settings);
  ~TModbusTcpService();  // stops the frontend, then lets go of the links
  bool Start(std::string& error);
  std::string BoundAddress() const { return FFrontend->BoundAddress(); }
  std::vector<TConnectionInfo> Connections() { return FFrontend->Connections(); }
  std::vector<TLinkInfo> Links() { return FLinks->Links(); }
  const std::vector<TUnitRoute>& Units() const { return FFrontend->Settings().Units; }

 private:
  std::unique_ptr<TFactoryLinks> FLinks;
  std::unique_ptr<TModbusTcpFrontend> FFrontend;
};

// The server's instance: started from the settings file when [ModbusTcp] Enabled=1 (problems logged),
// null otherwise. Start and stop run on the server's main thread, as does the window that reads it.
void StartModbusTcp(const std::string& iniFile);
void StopModbusTcp();
TModbusTcpService* ModbusTcp();

}  // namespace kavrin::mbtcp
