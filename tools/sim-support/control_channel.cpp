#include "tools/sim-support/control_channel.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/sim-support/command_line.h"

namespace kavrin::simsupport {

TControlChannel::TControlChannel(const std::string& path) : FPath(path) {
  if (path.empty()) return;
  if (path == "-") {
    FFd = 0;
    return;
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISFIFO(st.st_mode)) Fail(path + " exists and is not a FIFO; left alone");
  } else if (mkfifo(path.c_str(), 0600) != 0) {
    Fail(fmt::format("cannot make FIFO {}: {}", path, std::strerror(errno)));
  } else {
    FMade = true;
  }
  FFd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A writer of our own keeps the FIFO from reporting end of file between the users' writes.
  FKeep = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (FFd < 0 || FKeep < 0) Fail(fmt::format("cannot open FIFO {}: {}", path, std::strerror(errno)));
}

TControlChannel::~TControlChannel() {
  if (FFd > 0) close(FFd);
  if (FKeep >= 0) close(FKeep);
  if (FMade) unlink(FPath.c_str());
}

std::vector<std::string> TControlChannel::ReadLines() {
  std::vector<std::string> lines;
  if (Fd() < 0) return lines;
  char buf[512];
  if (IsStandardInput()) {
    // One read: standard input may block (a terminal or a pipe), and poll said it is readable.
    const ssize_t r = ::read(0, buf, sizeof buf);
    if (r <= 0)
      FEnded = true;
    else
      FBuf.append(buf, static_cast<size_t>(r));
  } else {
    ssize_t r;
    while ((r = ::read(FFd, buf, sizeof buf)) > 0) FBuf.append(buf, static_cast<size_t>(r));
  }
  size_t nl;
  while ((nl = FBuf.find('\n')) != std::string::npos) {
    lines.push_back(FBuf.substr(0, nl));
    FBuf.erase(0, nl + 1);
  }
  if (FBuf.size() > 4096) FBuf.clear();  // no line that long is a command
  return lines;
}

}  // namespace kavrin::simsupport
