// The exchange server program's command line and the settings it applies at start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavrin {

enum class TServerAction {
  Serve,        // run until "Выход" (SIGTERM/SIGINT)
  RegServer,    // write the registration and exit
  UnregServer,  // remove the registration and exit
  Help,
  Version,
  BadUsage,  // an unknown switch or a stray argument: reported, exit status 2, nothing served
};

struct TServerCommandLine {
  TServerAction Action = TServerAction::Serve;
  bool PerUser = false;             // the per-user registration switches
  bool Embedding = false;           // started for a client: end after the last object is released
  std::vector<std::string> Errors;  // unknown switches and arguments, in the user's words
};

// Switches after "/" or "-" (also "--"), any letter case: REGSERVER, UNREGSERVER, REGSERVERPERUSER,
// UNREGSERVERPERUSER, AUTOMATION, EMBEDDING, HELP, VERSION. Anything else makes the line BadUsage: a
// mistyped switch must not leave a server running in the foreground.
TServerCommandLine ParseServerCommandLine(const std::vector<std::string>& args);

std::string ServerHelpText();

// What the server tells its user: "KavrinSrv: <text>" on stderr and, once the log keeper runs, the same
// line in the log. Every such message goes through here, so each is written once.
void Report(const std::string& text);

struct TStartupSettings {
  bool HighPriority = false;
  bool TenBitsForAll = true;
  std::string MetricsAddress;         // [Metrics] Address: where /metrics is served; empty: nowhere
  std::vector<std::string> Warnings;  // values that are not numbers: the default is kept
};

// Reads [Main] HighPriority and [Main] TenBitsForAll from the settings file (the data folder is created
// when missing). A missing file or key gives the defaults.
TStartupSettings ReadStartupSettings();

}  // namespace kavrin
