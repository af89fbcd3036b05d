#include "tools/sim-support/line_link.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/sim-support/command_line.h"

namespace kavrin::simsupport {

TLineLink::~TLineLink() {
  if (FMade) unlink(FLink.c_str());
}

void TLineLink::PointTo(const std::string& target) {
  if (FLink.empty()) return;
  struct stat st {};
  if (lstat(FLink.c_str(), &st) == 0 && !S_ISLNK(st.st_mode))
    Fail(FLink + " exists and is not a symbolic link; left alone");
  // Built beside it and renamed over it; a leftover of an earlier run is taken away, anything else
  // under that name stays and makes symlink() fail.
  const std::string fresh = FLink + ".new";
  if (lstat(fresh.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(fresh.c_str());
  if (symlink(target.c_str(), fresh.c_str()) != 0)
    Fail(fmt::format("cannot make link {}: {}", FLink, std::strerror(errno)));
  if (rename(fresh.c_str(), FLink.c_str()) != 0) {
    const int err = errno;
    unlink(fresh.c_str());
    Fail(fmt::format("cannot make link {}: {}", FLink, std::strerror(err)));
  }
  FMade = true;
}

}  // namespace kavrin::simsupport
