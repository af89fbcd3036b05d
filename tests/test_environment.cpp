// Linked into every test program: a test binary started by hand (not through ctest, which sets these)
// still keeps its settings and logs in a private temporary folder, never in the user's data folder.
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

struct TPrivateDataFolder {
  TPrivateDataFolder() {
    if (getenv("KAVRIN_APPDATA") != nullptr) return;
    std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/kavrin-test-XXXXXX";
    if (mkdtemp(dir.data()) != nullptr) setenv("KAVRIN_APPDATA", dir.c_str(), 1);
  }
} privateDataFolder;

}  // namespace
