// Starts a peer program, waits for its "ready" line and stops it (by its own process ID) when done.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavrin::peers {

class PeerProcess {
 public:
  // The child points stdout at the pipe, closes both ends and runs argv[0] as a path through
  // execv, with no PATH search, exiting with 127 if that fails. The parent keeps only the read
  // end, so a read sees end of file once the child is gone.
  explicit PeerProcess(std::vector<std::string> argv) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    FPid = ::fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    FOut = out[0];
  }
  // Sends SIGTERM, then checks up to 300 times at 10 ms intervals (about 3 s) before SIGKILL and a
  // blocking wait.
  ~PeerProcess() {
    if (FPid > 0) {
      ::kill(FPid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 300 && ::waitpid(FPid, &status, WNOHANG) == 0; ++i) ::usleep(10000);
      if (::waitpid(FPid, &status, WNOHANG) == 0) {
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &status, 0);
      }
    }
    if (FOut >= 0) ::close(FOut);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // True once the program printed "ready" within the limit.
  bool WaitReady(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // All output so far is searched, since "ready" may be split over reads. A poll timeout loops
    // back to the deadline check, and end of file or a read error returns false.
    while (FText.find("ready") == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{FOut, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(FOut, buf, sizeof buf);
      if (n <= 0) return false;
      FText.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

 private:
  pid_t FPid = -1;
  int FOut = -1;
  std::string FText;
};

}  // namespace kavrin::peers
