/*
 * Turns the program's arguments into a TServerCommandLine, holds the help text and the single path
 * for user messages, and reads the start-up switches from the settings file. Parsing looks at
 * every argument before it decides anything, so one bad argument makes the whole line BadUsage
 * whatever the other switches say.
 */
#include "server/shell/server_startup.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/ini.h"
#include "platform/paths.h"
#include "server/log/log_keeper.h"

namespace kavrin {

TServerCommandLine ParseServerCommandLine(const std::vector<std::string>& args) {
  TServerCommandLine cl;
  for (const std::string& arg : args) {
    std::string name = arg;
    // Strips one prefix. "--" is tried before "-", so "--help" becomes "HELP" and not "-HELP". An
    // argument with no prefix, including an empty one, is an error. A bare "-" leaves an empty
    // name and is reported as an unknown switch.
    if (name.rfind("--", 0) == 0)
      name.erase(0, 2);
    else if (!name.empty() && (name[0] == '/' || name[0] == '-'))
      name.erase(0, 1);
    else {
      cl.Errors.push_back("unexpected argument '" + arg + "'");
      continue;
    }
    // Uppercasing goes byte by byte through unsigned char, so "/regserver" and "/RegServer" match
    // alike and no byte is passed to toupper as a negative value.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    // A later switch overwrites Action and PerUser, so "/RegServer /UnregServer" unregisters.
    // Embedding is kept alongside any action.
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
      cl.Errors.push_back("unknown switch '" + arg + "'");
    }
  }
  // This runs after the loop, so errors win over actions seen before or after them: "/RegServer
  // /bogus" registers nothing.
  if (!cl.Errors.empty()) cl.Action = TServerAction::BadUsage;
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

Switches may start with "/", "-" or "--", in any letter case; an unknown switch or any other
argument is refused (exit status 2) and nothing is served.
Endpoint: $KAVRIN_ENDPOINT (unix:/path, or a bare socket path), else $XDG_RUNTIME_DIR/kavrinsrv.sock,
else /tmp/kavrinsrv-<uid>/kavrinsrv.sock. Settings and logs: see docs/settings.md.
)";
}

void Report(const std::string& text) {
  std::fprintf(stderr, "KavrinSrv: %s\n", text.c_str());
  LogMessage("KavrinSrv: " + text);
}

namespace {

// Tells a number from text by reading the key with an odd sentinel as the default, and treats a
// returned sentinel as a value that did not parse. For example, HighPriority=2 gives true, while
// HighPriority=yes keeps the default and adds "[Main] HighPriority=yes is not a number; using 0".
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
  // An unreadable file adds only a warning. The lookups below then find no keys and keep the field
  // defaults.
  TIniFile ini(GetIniFileName(true));
  if (!ini.Loaded())
    s.Warnings.push_back("the settings file " + ini.FileName() + " could not be read; using defaults");
  s.HighPriority = ReadSwitch(ini, "HighPriority", false, s.Warnings);
  s.TenBitsForAll = ReadSwitch(ini, "TenBitsForAll", true, s.Warnings);
  s.MetricsAddress = ini.ReadString("Metrics", "Address", "");
  return s;
}

}  // namespace kavrin
