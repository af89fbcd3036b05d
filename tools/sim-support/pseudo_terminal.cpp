/*
 * Owns a pseudo-terminal pair: Open makes a non-blocking master, opens the client side by its name
 * and sets it raw. Close and the destructor release both descriptors. Moves leave -1 in the
 * source, so its destructor closes nothing.
 */
#include "tools/sim-support/pseudo_terminal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tools/sim-support/command_line.h"

namespace kavrin::simsupport {

void MakeRaw(int fd, const std::string& path, std::optional<speed_t> speed) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) Fail(fmt::format("{}: tcgetattr: {}", path, std::strerror(errno)));
  cfmakeraw(&t);
  // cfmakeraw leaves these bits as they were, so the receiver is turned on and modem lines ignored
  // here.
  t.c_cflag |= CLOCAL | CREAD;
  if (speed) cfsetspeed(&t, *speed);
  if (tcsetattr(fd, TCSANOW, &t) != 0) Fail(fmt::format("{}: tcsetattr: {}", path, std::strerror(errno)));
}

TPseudoTerminal::TPseudoTerminal(TPseudoTerminal&& other) noexcept
    : FMaster(std::exchange(other.FMaster, -1)),
      FSlave(std::exchange(other.FSlave, -1)),
      FPath(std::move(other.FPath)) {}

TPseudoTerminal& TPseudoTerminal::operator=(TPseudoTerminal&& other) noexcept {
  // Without this check a self-move would close the descriptors it is about to take.
  if (this != &other) {
    Close();
    FMaster = std::exchange(other.FMaster, -1);
    FSlave = std::exchange(other.FSlave, -1);
    FPath = std::move(other.FPath);
  }
  return *this;
}

void TPseudoTerminal::Open(std::optional<speed_t> speed) {
  // A second Open first releases the pair opened before.
  Close();
  FMaster = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (FMaster < 0 || grantpt(FMaster) != 0 || unlockpt(FMaster) != 0)
    Fail(fmt::format("cannot create a pseudo-terminal: {}", std::strerror(errno)));
  char name[128];
  if (ptsname_r(FMaster, name, sizeof name) != 0) Fail(fmt::format("ptsname: {}", std::strerror(errno)));
  FPath = name;
  // O_NOCTTY keeps the client side from becoming this process's controlling terminal.
  FSlave = open(FPath.c_str(), O_RDWR | O_NOCTTY);
  if (FSlave < 0) Fail(fmt::format("cannot open {}: {}", FPath, std::strerror(errno)));
  MakeRaw(FSlave, FPath, speed);
}

void TPseudoTerminal::Close() {
  if (FSlave >= 0) close(FSlave);
  if (FMaster >= 0) close(FMaster);
  FSlave = FMaster = -1;
}

}  // namespace kavrin::simsupport
