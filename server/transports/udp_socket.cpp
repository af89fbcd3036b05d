/*
 * Name resolution, socket addresses and timed socket steps over POSIX calls. Every socket is
 * opened non-blocking, so each step first tries its call and, on EAGAIN, waits in WaitFd against a
 * monotonic deadline fixed once per call; a retry after EINTR or a wake-up therefore never
 * stretches the wait. WaitFd also polls an optional stop descriptor and raises ESockStopped once
 * it is readable, which cuts any such wait short. Failures become EMySockError with the system's
 * reason.
 */
#include "server/transports/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace kavrin {

namespace {

// Must run before any other call that may change errno, or the reason shown is wrong.
std::string SysError(const std::string& what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// The monotonic clock keeps a change of the wall clock from shortening or stretching a deadline.
int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Time left of a wait that ends at deadline (never negative).
int LeftMs(int64_t deadline) {
  const int64_t left = deadline - NowMs();
  // Clamped to INT32_MAX because poll takes an int. A deadline 250 ms ahead gives 250; a past one
  // gives 0, so poll returns at once.
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

// Keeps only the first getaddrinfo result of the family asked for; false when there is none.
bool TryResolve(const std::string& host, uint16_t port, int family, int socktype, TSockAddr& out) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) return false;
  std::memcpy(&out.Storage, list->ai_addr, list->ai_addrlen);
  out.Length = list->ai_addrlen;
  freeaddrinfo(list);
  return true;
}

}  // namespace

// 0 for a family other than IPv4 or IPv6.
uint16_t TSockAddr::Port() const {
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&Storage)->sin_port);
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_port);
  return 0;
}

// An address of another family is left unchanged.
void TSockAddr::SetPort(uint16_t port) {
  if (Family() == AF_INET) reinterpret_cast<sockaddr_in*>(&Storage)->sin_port = htons(port);
  if (Family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&Storage)->sin6_port = htons(port);
}

// Ports are ignored. An IPv4 and an IPv6 address never match, even when they name the same host.
bool TSockAddr::SameHost(const TSockAddr& other) const {
  if (Family() != other.Family()) return false;
  if (Family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&Storage)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&other.Storage)->sin_addr.s_addr;
  if (Family() == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&other.Storage)->sin6_addr,
                       sizeof(in6_addr)) == 0;
  return false;
}

std::string TSockAddr::ToString() const {
  char text[INET6_ADDRSTRLEN] = "?";
  if (Family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&Storage)->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, Port());
  }
  if (Family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&Storage)->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, Port());
  }
  return "?";
}

TSockAddr ResolveHost(const std::string& host, uint16_t port, int socktype) {
  if (host.empty()) throw EMySockError("no host name given");
  TSockAddr addr;
  // IPv6 is tried only when the host gives no IPv4 result.
  if (TryResolve(host, port, AF_INET, socktype, addr) || TryResolve(host, port, AF_INET6, socktype, addr))
    return addr;
  throw EMySockError(fmt::format("host {} not found", host));
}

// "[::1]:69" gives host "::1" and port 69; "::1:69" is refused because text without brackets may
// hold only one colon.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  // "[]:69" fails here on its empty host. The five-digit limit keeps value from overflowing;
  // "99999" passes it but fails the range check below.
  if (host.empty() || portText.empty() || portText.size() > 5) return false;
  unsigned value = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + unsigned(c - '0');
  }
  if (value < 1 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// A second call closes nothing, since FFd is already -1.
void TFd::Reset() {
  if (FFd >= 0) close(FFd);
  FFd = -1;
}

bool WaitFd(int fd, short events, int timeoutMs, int stopFd) {
  const int64_t deadline = NowMs() + std::max(timeoutMs, 0);
  for (;;) {
    // With stopFd -1 only the first entry reaches poll.
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    const int r = poll(p, stopFd >= 0 ? 2 : 1, LeftMs(deadline));
    // The stop descriptor is checked first, so it wins when both are ready.
    if (r > 0 && stopFd >= 0 && (p[1].revents & POLLIN) != 0) throw ESockStopped();
    if (r > 0) return true;
    if (r == 0) return false;
    // After EINTR the loop polls again with what is left of the same deadline.
    if (errno != EINTR) throw EMySockError(SysError("poll"));
  }
}

TFd OpenUdpSocket(int family, uint16_t localPort) {
  // Non-blocking, so no call here blocks; every wait goes through WaitFd.
  TFd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) throw EMySockError(SysError("UDP socket"));
  TSockAddr local;
  // Storage is zero, so the bind uses the wildcard address of the family.
  local.Storage.ss_family = static_cast<sa_family_t>(family);
  local.Length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  local.SetPort(localPort);  // any address, the given (or an ephemeral) port
  if (bind(fd.Get(), local.Ptr(), local.Length) != 0)
    throw EMySockError(SysError(fmt::format("UDP bind to port {}", localPort)));
  return fd;
}

void SendDatagram(int fd, const void* data, size_t size, const TSockAddr& to) {
  for (;;) {
    const ssize_t n = sendto(fd, data, size, MSG_NOSIGNAL, to.Ptr(), to.Length);
    if (n >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Waits up to one second for room, without a stop descriptor, then tries again. A wait that
      // times out falls through to the throw.
      if (WaitFd(fd, POLLOUT, 1000)) continue;
    }
    throw EMySockError(SysError(fmt::format("UDP send to {}", to.ToString())));
  }
}

long ReceiveDatagram(int fd, uint8_t* buf, size_t size, int timeoutMs, TSockAddr& from, int stopFd) {
  const int64_t deadline = NowMs() + std::max(timeoutMs, 0);
  for (;;) {
    // recvfrom overwrites Length, so it is reset on every try.
    from.Length = sizeof(from.Storage);
    // With MSG_TRUNC the result is the datagram's full length even when it does not fit. The min
    // returns only the bytes stored: a 600-byte datagram into a 516-byte buffer gives 516.
    const ssize_t n = recvfrom(fd, buf, size, MSG_TRUNC, from.Ptr(), &from.Length);
    if (n >= 0) return static_cast<long>(std::min<size_t>(static_cast<size_t>(n), size));
    if (errno == EINTR) continue;
    // An ICMP "port unreachable" of an earlier send surfaces here; it says nothing about this reply.
    if (errno == ECONNREFUSED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw EMySockError(SysError("UDP receive"));
    // -1 tells a time-out apart from an empty datagram, which returns 0.
    if (!WaitFd(fd, POLLIN, LeftMs(deadline), stopFd)) return -1;
  }
}

TFd ConnectTcp(const TSockAddr& addr, int timeoutMs, int stopFd) {
  TFd fd(socket(addr.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) throw EMySockError(SysError("TCP socket"));
  // A non-blocking connect reports EINPROGRESS; writability then marks its end, and SO_ERROR holds
  // its outcome.
  if (connect(fd.Get(), addr.Ptr(), addr.Length) != 0) {
    if (errno != EINPROGRESS) throw EMySockError(SysError(fmt::format("connect to {}", addr.ToString())));
    if (!WaitFd(fd.Get(), POLLOUT, timeoutMs, stopFd))
      throw EMySockError(fmt::format("connect to {}: timed out", addr.ToString()));
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      // Set so that SysError reports the connect's own reason.
      errno = err;
      throw EMySockError(SysError(fmt::format("connect to {}", addr.ToString())));
    }
  }
  return fd;
}

void WriteAll(int fd, const void* data, size_t size, int timeoutMs, const char* what, int stopFd) {
  const int64_t deadline = NowMs() + std::max(timeoutMs, 0);
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A partial send
    // moves p on and sends the rest.
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw EMySockError(SysError(what));
    // One deadline covers the whole write, not each piece of it.
    if (!WaitFd(fd, POLLOUT, LeftMs(deadline), stopFd))
      throw EMySockError(fmt::format("{}: timed out", what));
  }
}

void ReadExact(int fd, void* data, size_t size, int timeoutMs, const char* what, int stopFd) {
  const int64_t deadline = NowMs() + std::max(timeoutMs, 0);
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = recv(fd, p, size, 0);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    // recv returning 0 means the peer closed before size bytes arrived.
    if (n == 0) throw EMySockError(fmt::format("{}: the connection was closed", what));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw EMySockError(SysError(what));
    if (!WaitFd(fd, POLLIN, LeftMs(deadline), stopFd)) throw EMySockError(fmt::format("{}: timed out", what));
  }
}

}  // namespace kavrin
