/*
 * Sets up the server's singletons for a transport test program in a fixed order: point
 * KAVRIN_APPDATA at this process's folder, write settings, create the log keeper, then the
 * factory, then register kinds.
 */
#include "tests/support/server_environment.h"

#include <stdlib.h>

#include "platform/ini.h"
#include "platform/paths.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "tests/support/temp_folder.h"

namespace kavrin::test {

void TServerEnvironment::SetUp() {
  ::setenv("KAVRIN_APPDATA", ProcessDataFolder().c_str(), 1);
  TIniFile ini(GetIniFileName(true));
  ini.WriteBool("LogKeeper", "NoDebugMessages", false);
  ini.WriteBool("LogKeeper", "KeepLog", true);
  ASSERT_TRUE(ini.UpdateFile());
  TLogKeeperOptions options;
  options.logDir = ServerLogFolder().string();
  CreateLogKeeper(options);
  CreateServerFactory();
  if (FRegisterKinds) FRegisterKinds();
}

void TServerEnvironment::TearDown() {
  // Frees in reverse order of creation: the factory goes before the log keeper.
  FreeServerFactory();
  FreeLogKeeper();
}

std::filesystem::path ServerLogFolder() {
  return ProcessDataFolder() / "logs";
}

std::string ServerLogText() {
  // Waits at most five seconds so lines already handed over reach the files; with no log keeper it
  // just reads what is there.
  if (LogKeeper()) LogKeeper()->WaitIdle(5000);
  return ReadFolderText(ServerLogFolder());
}

}  // namespace kavrin::test
