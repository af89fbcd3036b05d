/*
 * Relays bytes between the master sides of two raw pseudo-terminal pairs on one thread, counting
 * the bytes written from A to B. The destructor writes to a pipe that the relay polls with both
 * masters, then joins the thread before the pairs close.
 */
#include "tests/support/pty_cable.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace kavrin::test {
namespace {

// Gives false when the read ends or fails or the write fails; the counter grows only by bytes that
// were written on.
bool Copy(int from, TPtyPair& to, std::atomic<size_t>& counter) {
  char buf[1024];
  const ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0 || !to.Write(buf, static_cast<size_t>(n))) return false;
  counter.fetch_add(static_cast<size_t>(n));
  return true;
}

}  // namespace

TPtyCable::TPtyCable() {
  if (::pipe(FStopPipe) != 0) throw std::runtime_error("pipe failed");
  FThread = std::thread([this] { Relay(); });
}

TPtyCable::~TPtyCable() {
  const char stop = 1;
  (void)!::write(FStopPipe[1], &stop, 1);
  if (FThread.joinable()) FThread.join();
  for (int fd : FStopPipe) ::close(fd);
}

void TPtyCable::Relay() {
  // The B-to-A count is kept only so Copy has a counter; nothing reads it.
  std::atomic<size_t> bToA{0};
  for (;;) {
    pollfd fds[3] = {{FA.Master(), POLLIN, 0}, {FB.Master(), POLLIN, 0}, {FStopPipe[0], POLLIN, 0}};
    // A failed poll, such as one cut short by a signal, is simply tried again; the 1000 ms timeout
    // only lets the loop go round.
    if (::poll(fds, 3, 1000) < 0) continue;
    // Stop is checked before any copy, so bytes pending on that last wake are left unread.
    if (fds[2].revents) return;
    if (fds[0].revents & POLLIN) Copy(FA.Master(), FB, FAtoB);
    if (fds[1].revents & POLLIN) Copy(FB.Master(), FA, bToA);
  }
}

}  // namespace kavrin::test
