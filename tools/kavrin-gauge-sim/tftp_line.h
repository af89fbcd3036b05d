// The simulator's UDP side for --tftp: a listening socket for read requests and, for each reply, a
// socket of its own port, as a TFTP device answers.
#pragma once

#include <signal.h>

#include <functional>
#include <string>

#include "tools/kavrin-gauge-sim/model/tftp_device.h"

namespace kavrin::gaugesim {

class TftpLine {
 public:
  using LogFn = std::function<void(const std::string&)>;

  // Binds HOST:PORT (PORT 0: an ephemeral port); exits with status 2 and a message when it cannot.
  TftpLine(const std::string& hostPort, TftpFault fault, LogFn log);
  ~TftpLine();
  TftpLine(const TftpLine&) = delete;
  TftpLine& operator=(const TftpLine&) = delete;

  // The bound address as HOST:PORT ("[V6]:PORT" for IPv6), what clients are given.
  const std::string& Address() const { return FAddress; }

  // Answers requests until stop is set; signals are taken only while waiting (waitMask). Exit status.
  int Serve(GaugeSimulator& sim, const volatile sig_atomic_t& stop, const sigset_t& waitMask);

 private:
  int FFd = -1;
  int FFamily = 0;
  std::string FHost;
  std::string FAddress;
  TftpFault FFault;
  LogFn FLog;
};

}  // namespace kavrin::gaugesim
