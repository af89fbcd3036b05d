/*
 * Opens a pseudo-terminal pair and does timed reads and writes on its master side, optionally
 * setting the slave raw, the master non-blocking, or keeping the slave open. Both descriptors are
 * atomics that Close and CloseSlave swap to -1, so each descriptor is closed at most once even
 * when two threads close it.
 */
#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace kavrin::test {

TPtyPair::TPtyPair(const TOptions& options) {
  int master = -1, slave = -1;
  char name[256];
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  FPath = name;
  if (options.Raw) {
    termios tio{};
    // Raw mode is set through the slave, so it must happen before the slave is closed below.
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
  }
  if (options.NonBlockingMaster) fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  // By default the slave is closed here and only its path is kept, for the program under test to
  // open.
  if (!options.KeepSlaveOpen) {
    ::close(slave);
    slave = -1;
  }
  FMaster = master;
  FSlave = slave;
}

std::string TPtyPair::Read(size_t n, int timeoutMs, const std::atomic<bool>* stop) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Ends at n bytes, at the stop flag, or at the deadline; polling in 20 ms slices means a stop is
  // noticed within about that time.
  while (out.size() < n && !(stop && *stop) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{FMaster.load(), POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[1024];
    // Never reads past what is still wanted: with n = 5 and 3 bytes held, at most 2 are read.
    const ssize_t r = ::read(p.fd, buf, std::min(sizeof buf, n - out.size()));
    if (r > 0) out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string TPtyPair::ReadUntilQuiet(int quietMs, const std::atomic<bool>* stop) {
  std::string out;
  while (!(stop && *stop)) {
    pollfd p{FMaster.load(), POLLIN, 0};
    // The only end is a poll of quietMs with nothing to read, a failed read, or the stop flag;
    // there is no overall deadline, so steady traffic keeps it reading.
    if (::poll(&p, 1, quietMs) <= 0) break;
    char buf[1024];
    const ssize_t r = ::read(p.fd, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

bool TPtyPair::Write(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  // EAGAIN and EINTR are retried for up to 10 s, waiting 20 ms for room each time; a write of zero
  // bytes, any other error or the deadline gives false.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t done = 0;
  while (done < size) {
    const int fd = FMaster.load();
    const ssize_t w = ::write(fd, bytes + done, size - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && (errno == EAGAIN || errno == EINTR) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
      continue;
    }
    return false;
  }
  return true;
}

void TPtyPair::CloseSlave() {
  // Swapping in -1 makes a second call find nothing to close.
  const int fd = FSlave.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void TPtyPair::Close() {
  // The master closes before the slave; Read and ReadUntilQuiet load the descriptor on each pass,
  // so they see -1 after this.
  const int fd = FMaster.exchange(-1);
  if (fd >= 0) ::close(fd);
  CloseSlave();
}

}  // namespace kavrin::test
