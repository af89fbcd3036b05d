/*
 * Finds the per-user data folder from environment variables or the password database, and builds
 * the server's data, settings and log paths under it.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kavrin {

std::string GetSpecialFolderPath() {
  if (const char* v = std::getenv("KAVRIN_APPDATA"); v && *v) return v;
  if (const char* v = std::getenv("XDG_DATA_HOME"); v && *v) return v;
  std::string home;
  if (const char* v = std::getenv("HOME"); v && *v) {
    home = v;
  } else {
    passwd pw{};
    passwd* found = nullptr;
    char buf[4096];
    // With HOME unset or empty, the user's password-database entry supplies the home folder; a
    // failed lookup leaves home empty.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) return {};
  return home + "/.local/share";
}

std::string GetServerDataDir() {
  return GetSpecialFolderPath() + "/Kavrin/KavrinSrv21";
}

std::string GetIniFileName(bool create) {
  const std::string dir = GetServerDataDir();
  if (create) ForceDirectories(dir);
  return dir + "/KavrinSrv.ini";
}

std::string GetLogDir() {
  return GetServerDataDir() + "/Logs";
}

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // The error-code overload keeps create_directories from throwing. Success is judged by whether a
  // folder is there afterwards, so a folder that already existed also gives true.
  std::filesystem::create_directories(path, ec);
  return std::filesystem::is_directory(path, ec);
}

}  // namespace kavrin
