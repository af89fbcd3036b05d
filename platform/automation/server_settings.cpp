#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

#include "platform/automation/automation_server.h"
#include "platform/ini.h"

namespace kavrin::automation {

namespace {
constexpr char kSection[] = "Automation";
constexpr char kRemote[] = "Remote";
}  // namespace

TServerOptions LoadServerOptions(const std::string& iniFileName) {
  TIniFile ini(iniFileName);
  TServerOptions o;
  const int limit = ini.ReadInteger(kSection, "EventQueueLimit", 10000);
  o.EventQueueLimit = limit > 0 ? static_cast<size_t>(limit) : 10000;
  o.Remote.Enabled = ini.ReadBool(kRemote, "Enabled", false);
  o.Remote.Address = ini.ReadString(kRemote, "Address", "");
  o.Remote.CertFile = ini.ReadString(kRemote, "CertFile", "");
  o.Remote.KeyFile = ini.ReadString(kRemote, "KeyFile", "");
  const std::string tokenFile = ini.ReadString(kRemote, "TokenFile", "");
  if (o.Remote.Enabled) {
    struct stat st {};
    if (stat(tokenFile.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
      throw std::runtime_error(
          fmt::format("The token file {} must be readable by its owner only (chmod 600)", tokenFile));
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
