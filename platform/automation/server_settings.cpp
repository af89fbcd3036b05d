/*
 * Builds the server's options from the Automation and Remote sections of an INI file. A missing or
 * non-positive limit falls back to its default. When remote access is enabled, the client token is
 * taken from the first line of the token file, after checks on the file's mode and type. Any
 * problem with the token disables remote access only and is handed back as text; the one-argument
 * overload turns that text into an exception.
 */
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

TServerOptions LoadServerOptions(const std::string& iniFileName, std::string& remoteProblem) {
  remoteProblem.clear();
  TIniFile ini(iniFileName);
  TServerOptions o;
  const int limit = ini.ReadInteger(kSection, "EventQueueLimit", 10000);
  // EventQueueLimit=0 or -5 gives 10000.
  o.EventQueueLimit = limit > 0 ? static_cast<size_t>(limit) : 10000;
  const int sessions =
      ini.ReadInteger(kSection, "MaxSessions", static_cast<int>(TServerOptions::kDefaultMaxSessions));
  o.MaxSessions = sessions > 0 ? static_cast<size_t>(sessions) : TServerOptions::kDefaultMaxSessions;
  o.Remote.Enabled = ini.ReadBool(kRemote, "Enabled", false);
  o.Remote.Address = ini.ReadString(kRemote, "Address", "");
  o.Remote.CertFile = ini.ReadString(kRemote, "CertFile", "");
  o.Remote.KeyFile = ini.ReadString(kRemote, "KeyFile", "");
  const std::string tokenFile = ini.ReadString(kRemote, "TokenFile", "");
  if (o.Remote.Enabled) {
    try {
      struct stat st {};
      // stat follows symlinks, so the mode checked is that of the target. Any group or other bit
      // fails, for example 0640. A missing file falls through to the failed open below.
      if (stat(tokenFile.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        throw std::runtime_error(
            fmt::format("The token file {} must be readable by its owner only (chmod 600)", tokenFile));
      if (stat(tokenFile.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw std::runtime_error(fmt::format("The token file {} is not a file", tokenFile));
      std::ifstream t(tokenFile);
      if (tokenFile.empty() || !t)
        throw std::runtime_error(fmt::format("Cannot read the token file {}", tokenFile));
      // Only the first line is the token; it is read up to a bound, not on and on.
      constexpr size_t kMaxToken = 4096;
      char c;
      while (o.Remote.Token.size() <= kMaxToken && t.get(c) && c != '\n') o.Remote.Token += c;
      if (o.Remote.Token.size() > kMaxToken)
        throw std::runtime_error(
            fmt::format("The token file {} does not start with a token line", tokenFile));
      // Removes the carriage return of CRLF files and trailing spaces; leading spaces are kept.
      while (!o.Remote.Token.empty() && (o.Remote.Token.back() == '\r' || o.Remote.Token.back() == ' '))
        o.Remote.Token.pop_back();
    } catch (const std::exception& e) {
      // Everything else of the settings still applies; the remote endpoint stays closed.
      remoteProblem = e.what();
      o.Remote.Enabled = false;
      o.Remote.Token.clear();
    }
  }
  return o;
}

// Throws only for a token problem, since every other setting falls back to its default.
TServerOptions LoadServerOptions(const std::string& iniFileName) {
  std::string problem;
  TServerOptions o = LoadServerOptions(iniFileName, problem);
  if (!problem.empty()) throw std::runtime_error(problem);
  return o;
}

}  // namespace kavrin::automation
