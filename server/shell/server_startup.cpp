#include "server/shell/server_startup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "platform/ini.h"
#include "platform/paths.h"

namespace kavrin {

TServerCommandLine ParseServerCommandLine(const std::vector<std::string>& args) {
  TServerCommandLine cl;
  for (const std::string& arg : args) {
    std::string name = arg;
    if (name.rfind("--", 0) == 0)
      name.erase(0, 2);
    else if (!name.empty() && (name[0] == '/' || name[0] == '-'))
      name.erase(0, 1);
    else {
      cl.Warnings.push_back("unexpected argument '" + arg + "' ignored");
      continue;
    }
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (name == "REGSERVER" || name == "REGSERVERPERUSER") {
      cl.Action = TServerAction::RegServer;
      cl.PerUser = name == "REGSERVERPERUSER";
    } else if (name == "UNREGSERVER" || name == "UNREGSERVERPERUSER") {
      cl.Action = TServerAction::UnregServer;
      cl.PerUser = name == "UNREGSERVERPERUSER";
    } else if (name == "AUTOMATION" || name == "EMBEDDING") {
      cl.Embedding = true;
    } else if (name == "HELP" || name == "H" || name == "?") {
      cl.Action = TServerAction::Help;
    } else if (name == "VERSION") {
      cl.Action = TServerAction::Version;
    } else {
      cl.Warnings.push_back("unknown switch '" + arg + "' ignored");
    }
  }
  return cl;
}

std::string ServerHelpText() {
  return R"(KavrinSrv: the exchange server for metering instruments.

Usage: KavrinSrv [switch]
  (no switch)          serve clients until SIGTERM or SIGINT
  /RegServer           register the server (program and endpoint) for on-demand start, then exit
  /UnregServer         remove the registration, then exit
  /RegServerPerUser, /UnregServerPerUser   the same (registration is always per user here)
  -Embedding, -Automation   started for a client: end once the last object is released
  --help, --version

Switches may start with "/", "-" or "--", in any letter case.
Endpoint: $KAVRIN_ENDPOINT (unix:/path), else $XDG_RUNTIME_DIR/kavrinsrv.sock,
else /tmp/kavrinsrv-<uid>/kavrinsrv.sock. Settings and logs: see docs/settings.md.
)";
}

namespace {

bool ReadSwitch(const TIniFile& ini, const char* key, bool def, std::vector<std::string>& warnings) {
  if (!ini.ValueExists("Main", key)) return def;
  // Any number counts (0 false, others true), as the settings reader has it; text is a mistake.
  const std::string text = ini.ReadString("Main", key, "");
  const int sentinel = -0x7FFF1234;
  const int value = ini.ReadInteger("Main", key, sentinel);
  if (value != sentinel) return value != 0;
  warnings.push_back(std::string("[Main] ") + key + "=" + text + " is not a number; using " +
                     (def ? "1" : "0"));
  return def;
}

}  // namespace

TStartupSettings ReadStartupSettings() {
  TStartupSettings s;
  TIniFile ini(GetIniFileName(true));
  if (!ini.Loaded())
    s.Warnings.push_back("the settings file " + ini.FileName() + " could not be read; using defaults");
  s.HighPriority = ReadSwitch(ini, "HighPriority", false, s.Warnings);
  s.TenBitsForAll = ReadSwitch(ini, "TenBitsForAll", true, s.Warnings);
  return s;
}

std::vector<std::string> ReadEndpointSettings(automation::TServerOptions& options) {
  std::vector<std::string> warnings;
  TIniFile ini(GetIniFileName(true));
  if (!ini.ValueExists("Remote", "Enabled") || ini.ReadInteger("Remote", "Enabled", 0) == 0) return warnings;
  automation::TRemoteEndpointOptions remote;
  remote.Enabled = true;
  remote.Address = ini.ReadString("Remote", "Address", "");
  remote.CertFile = ini.ReadString("Remote", "CertFile", "");
  remote.KeyFile = ini.ReadString("Remote", "KeyFile", "");
  const std::string tokenFile = ini.ReadString("Remote", "TokenFile", "");
  auto refuse = [&](const std::string& why) {
    warnings.push_back("remote endpoint stays off: " + why);
    return warnings;
  };
  if (remote.Address.empty()) return refuse("[Remote] Address is empty");
  if (remote.CertFile.empty() || remote.KeyFile.empty())
    return refuse("[Remote] CertFile and KeyFile are required");
  if (tokenFile.empty()) return refuse("[Remote] TokenFile is required");
  struct stat st {};
  if (stat(tokenFile.c_str(), &st) != 0) return refuse("the token file " + tokenFile + " cannot be read");
  if ((st.st_mode & 077) != 0)
    return refuse("the token file " + tokenFile + " must be readable by its owner only");
  std::ifstream in(tokenFile);
  std::getline(in, remote.Token);
  while (!remote.Token.empty() && std::isspace(static_cast<unsigned char>(remote.Token.back())))
    remote.Token.pop_back();
  if (remote.Token.empty()) return refuse("the token file " + tokenFile + " is empty");
  options.Remote = remote;
  return warnings;
}

}  // namespace kavrin
