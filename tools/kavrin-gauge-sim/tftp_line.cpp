/*
 * Serves the TFTP side of the gauge on one UDP socket. The constructor splits HOST:PORT, binds the
 * first address getaddrinfo returns and records the address actually bound. Serve then loops: it
 * receives a datagram, passes it to TftpDeviceReply, and sends any reply from a fresh socket once
 * the gauge's response delay has passed. Signals reach the loop only inside ppoll, through the
 * wait mask, and the stop flag is checked after each wait. Each exchange is logged as hex when a
 * log function is given.
 */
#include "tools/kavrin-gauge-sim/tftp_line.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/sim-support/command_line.h"
#include "tools/sim-support/loop_wait.h"

namespace kavrin::gaugesim {

namespace {

using simsupport::Fail;
using simsupport::MonotonicSeconds;

// Formats the address as HOST:PORT with IPv6 in brackets; any family other than IPv6 is read as
// IPv4.
std::string AddrText(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
  inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(v4->sin_port));
}

// Writes each byte as a space and two upper-case hex digits, so the result starts with a space,
// which the log lines put right after their colon.
std::string Hex(const std::vector<uint8_t>& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format(" {:02X}", c);
  return s;
}

}  // namespace

TftpLine::TftpLine(const std::string& hostPort, TftpFault fault, LogFn log)
    : FFault(fault), FLog(std::move(log)) {
  std::string port;
  // A leading bracket marks an IPv6 literal: "[::1]:6969" gives host "::1" and port "6969".
  if (!hostPort.empty() && hostPort[0] == '[') {
    const std::size_t close = hostPort.find("]:");
    if (close == std::string::npos) Fail("--tftp expects HOST:PORT or [IPV6]:PORT");
    FHost = hostPort.substr(1, close - 1);
    port = hostPort.substr(close + 2);
  } else {
    const std::size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0) Fail("--tftp expects HOST:PORT or [IPV6]:PORT");
    FHost = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  // AI_NUMERICSERV makes getaddrinfo reject service names, so PORT must be a number.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(FHost.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) Fail(fmt::format("--tftp {}: {}", hostPort, gai_strerror(rc)));
  // Only the first result is used; its family also decides the family of every reply socket.
  FFamily = list->ai_family;
  FFd = socket(FFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (FFd < 0 || bind(FFd, list->ai_addr, list->ai_addrlen) != 0) {
    const std::string err = std::strerror(errno);
    freeaddrinfo(list);
    Fail(fmt::format("cannot listen on UDP {}: {}", hostPort, err));
  }
  freeaddrinfo(list);
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // The address is read back after bind so that PORT 0 shows the port the kernel chose.
  getsockname(FFd, reinterpret_cast<sockaddr*>(&bound), &len);
  FAddress = AddrText(bound);
}

TftpLine::~TftpLine() {
  if (FFd >= 0) close(FFd);
}

int TftpLine::Serve(GaugeSimulator& sim, const volatile sig_atomic_t& stop, const sigset_t& waitMask) {
  std::vector<uint8_t> rx(2048);
  while (!stop) {
    pollfd pfd{FFd, POLLIN, 0};
    // There is no timeout: ppoll blocks until a datagram or a signal arrives, and an EINTR goes
    // back to the stop check.
    const int n = ppoll(&pfd, 1, nullptr, &waitMask);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (FLog) FLog(fmt::format("poll failed: {}", std::strerror(errno)));
      return 1;
    }
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t r = recvfrom(FFd, rx.data(), rx.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (r < 0) {
      // These errors are passed over and the loop waits for the next datagram; any other receive
      // error ends Serve with status 1.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
      if (FLog) FLog(fmt::format("receive failed: {}", std::strerror(errno)));
      return 1;
    }
    const std::vector<uint8_t> packet(rx.begin(), rx.begin() + r);
    if (FLog) FLog(fmt::format("UDP RX from {}:{}", AddrText(from), Hex(packet)));
    double due = 0;
    const std::vector<uint8_t> reply =
        TftpDeviceReply(sim, MonotonicSeconds(), packet.data(), packet.size(), FFault, due);
    if (reply.empty()) continue;
    // The gauge's response delay, interruptible by the stop signals.
    for (double wait = due - MonotonicSeconds(); wait > 0 && !stop; wait = due - MonotonicSeconds()) {
      const timespec ts = simsupport::TimespecOf(wait);
      ppoll(nullptr, 0, &ts, &waitMask);
    }
    // A stop during the delay drops the pending reply.
    if (stop) break;
    // A port of its own for the reply, as a TFTP device answers from its transfer port.
    const int out = socket(FFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    // Uses the listening socket's local address with port 0, so the kernel gives the reply a new
    // ephemeral port.
    getsockname(FFd, reinterpret_cast<sockaddr*>(&local), &localLen);
    if (local.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = 0;
    else
      reinterpret_cast<sockaddr_in*>(&local)->sin_port = 0;
    // The chain stops at the first step that fails, and errno then holds that step's error for the
    // log.
    if (out < 0 || bind(out, reinterpret_cast<sockaddr*>(&local), localLen) != 0 ||
        sendto(out, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen) < 0) {
      if (FLog) FLog(fmt::format("reply to {} failed: {}", AddrText(from), std::strerror(errno)));
    } else if (FLog) {
      sockaddr_storage src{};
      socklen_t srcLen = sizeof src;
      getsockname(out, reinterpret_cast<sockaddr*>(&src), &srcLen);
      FLog(fmt::format("UDP TX from {} to {}:{}", AddrText(src), AddrText(from), Hex(reply)));
    }
    // Each reply socket is closed right after its single datagram.
    if (out >= 0) close(out);
  }
  return 0;
}

}  // namespace kavrin::gaugesim
