// Bytes as the settings file and the registration file: every reader of the two (start-up switches,
// automation and remote settings, log keeper options, registration) must take them without crashing,
// without hanging and without touching anything outside the data folder.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "platform/automation/automation_server.h"
#include "platform/automation/endpoint.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "server/shell/server_startup.h"

using namespace kavrin;

namespace {

const std::string& DataFolder() {
  static const std::string dir = [] {
    const char* base = getenv("KAVRIN_APPDATA");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/settings-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    setenv("KAVRIN_APPDATA", tmpl.c_str(), 1);
    ForceDirectories(GetServerDataDir());
    return tmpl;
  }();
  return dir;
}

void WriteFile(const std::string& name, const uint8_t* data, size_t size) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DataFolder();
  // The first byte splits the input between the two files.
  const size_t cut = size == 0 ? 0 : 1 + (size - 1) * data[0] / 255;
  const uint8_t* rest = size == 0 ? data : data + 1;
  const size_t iniSize = cut == 0 ? 0 : cut - 1;
  WriteFile(GetIniFileName(true), rest, iniSize);
  WriteFile(automation::RegistrationFileName(), rest + iniSize, size == 0 ? 0 : size - 1 - iniSize);

  const TStartupSettings startup = ReadStartupSettings();
  (void)startup;
  std::string problem;
  const automation::TServerOptions options = automation::LoadServerOptions(GetIniFileName(true), problem);
  (void)options;
  {
    TIniFile ini(GetIniFileName(true));
    (void)ini.ReadBool("LogKeeper", "KeepLog", true);
    (void)ini.ReadBool("LogKeeper", "NoDebugMessages", true);
    (void)ini.ReadInteger("Com", "ByteTimeoutMultiplier", 5);
    (void)ini.ReadBool("Main", "EthernetRs", false);
    for (const std::string& key : ini.ReadSection("Main")) (void)ini.ReadString("Main", key, "");
  }
  automation::TRegistration reg;
  (void)automation::ReadRegistration(reg);
  return 0;
}
