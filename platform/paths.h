// Where the server keeps its settings file and logs.
#pragma once

#include <string>

namespace kavrin {

// Common application-data base: $KAVRIN_APPDATA, else $XDG_DATA_HOME, else ~/.local/share; empty when
// none can be determined.
std::string GetSpecialFolderPath();
std::string GetServerDataDir();           // base + "/Kavrin/KavrinSrv21"
std::string GetIniFileName(bool create);  // data dir + "/KavrinSrv.ini"; create -> the data dir is made first
std::string GetLogDir();                  // data dir + "/Logs"

// mkdir -p; true when the folder exists afterwards.
bool ForceDirectories(const std::string& path);

}  // namespace kavrin
