// A null-modem cable of two pseudo-terminal pairs joined by a relay thread: one program opens PathA(),
// the other PathB(), both by device path, and every byte written on one side reaches the other.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

namespace kavrin::peers {

class PtyCable {
 public:
  PtyCable() {
    OpenPair(FMasterA, FSlaveA, FPathA);
    OpenPair(FMasterB, FSlaveB, FPathB);
    if (::pipe(FStopPipe) != 0) throw std::runtime_error("pipe failed");
    FThread = std::thread([this] { Relay(); });
  }
  ~PtyCable() {
    const char stop = 1;
    (void)!::write(FStopPipe[1], &stop, 1);
    if (FThread.joinable()) FThread.join();
    for (int fd : {FMasterA, FSlaveA, FMasterB, FSlaveB, FStopPipe[0], FStopPipe[1]})
      if (fd >= 0) ::close(fd);
  }
  PtyCable(const PtyCable&) = delete;
  PtyCable& operator=(const PtyCable&) = delete;

  const std::string& PathA() const { return FPathA; }
  const std::string& PathB() const { return FPathB; }
  // Bytes carried from A to B so far (what the program on A has sent).
  size_t BytesAtoB() const { return FAtoB.load(); }

 private:
  static void OpenPair(int& master, int& slave, std::string& path) {
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    path = name;
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    // The relay keeps the slave side open, so the master side never reads EIO between programs.
  }

  static bool Copy(int from, int to, std::atomic<size_t>& counter) {
    char buf[1024];
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w <= 0) return false;
      done += w;
    }
    counter.fetch_add(static_cast<size_t>(n));
    return true;
  }

  void Relay() {
    std::atomic<size_t> bToA{0};
    for (;;) {
      pollfd fds[3] = {{FMasterA, POLLIN, 0}, {FMasterB, POLLIN, 0}, {FStopPipe[0], POLLIN, 0}};
      if (::poll(fds, 3, 1000) < 0) continue;
      if (fds[2].revents) return;
      if (fds[0].revents & POLLIN) Copy(FMasterA, FMasterB, FAtoB);
      if (fds[1].revents & POLLIN) Copy(FMasterB, FMasterA, bToA);
    }
  }

  int FMasterA = -1, FSlaveA = -1, FMasterB = -1, FSlaveB = -1;
  int FStopPipe[2] = {-1, -1};
  std::string FPathA, FPathB;
  std::atomic<size_t> FAtoB{0};
  std::thread FThread;
};

}  // namespace kavrin::peers
