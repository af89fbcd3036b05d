#include <fmt/format.h>

#include <fstream>
#include <stdexcept>

#include "platform/automation/automation_server.h"
#include "platform/ini.h"

namespace kavrin::automation {

namespace {
constexpr char kSection[] = "Automation";
}

TServerOptions LoadServerOptions(const std::string& iniFileName) {
  TIniFile ini(iniFileName);
  TServerOptions o;
  const int limit = ini.ReadInteger(kSection, "EventQueueLimit", 10000);
  o.EventQueueLimit = limit > 0 ? static_cast<size_t>(limit) : 10000;
  o.Remote.Enabled = ini.ReadBool(kSection, "RemoteEnabled", false);
  o.Remote.Address = ini.ReadString(kSection, "RemoteAddress", "0.0.0.0:47810");
  o.Remote.CertFile = ini.ReadString(kSection, "RemoteCertFile", "");
  o.Remote.KeyFile = ini.ReadString(kSection, "RemoteKeyFile", "");
  const std::string tokenFile = ini.ReadString(kSection, "RemoteTokenFile", "");
  if (o.Remote.Enabled) {
    std::ifstream t(tokenFile);
    if (tokenFile.empty() || !t)
      throw std::runtime_error(fmt::format("Cannot read the token file {}", tokenFile));
    std::getline(t, o.Remote.Token);
    while (!o.Remote.Token.empty() && (o.Remote.Token.back() == '\r' || o.Remote.Token.back() == ' '))
      o.Remote.Token.pop_back();
  }
  return o;
}

}  // namespace kavrin::automation
