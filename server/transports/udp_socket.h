// Plain POSIX UDP and TCP pieces of the TFTP client: name resolution, an unconnected UDP socket and the
// timed waits both sockets need. Errors are EMySockError with the system's reason.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kavrin {

// A socket-level failure (resolution, socket, proxy); the text is meant for the log.
class EMySockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wait ended because its stop descriptor became readable: the link is closing, so the exchange ends
// at once instead of waiting out its time-out.
class ESockStopped : public EMySockError {
 public:
  ESockStopped() : EMySockError("the exchange was stopped: the link is closing") {}
};

// One IPv4 or IPv6 socket address.
struct TSockAddr {
  sockaddr_storage Storage{};
  socklen_t Length = 0;

  int Family() const { return Storage.ss_family; }
  uint16_t Port() const;
  void SetPort(uint16_t port);
  // Same address and, when withPort, same port.
  bool SameHost(const TSockAddr& other) const;
  bool Same(const TSockAddr& other) const { return SameHost(other) && Port() == other.Port(); }
  // "127.0.0.1:69", "[::1]:69".
  std::string ToString() const;
  const sockaddr* Ptr() const { return reinterpret_cast<const sockaddr*>(&Storage); }
  sockaddr* Ptr() { return reinterpret_cast<sockaddr*>(&Storage); }
};

// Resolves host with getaddrinfo: an IPv4 address first, an IPv6 one when the host has no IPv4 address
// (an IPv6 literal, or a name with only IPv6 addresses). EMySockError when it names nothing.
TSockAddr ResolveHost(const std::string& host, uint16_t port, int socktype);

// Splits "HOST:PORT" or "[V6]:PORT"; false when the text is not of that form or the port is not 1..65535.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port);

// An owned descriptor, closed on destruction.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() { Reset(); }
  TFd(TFd&& other) noexcept : FFd(other.Release()) {}
  TFd& operator=(TFd&& other) noexcept {
    if (this != &other) {
      Reset();
      FFd = other.Release();
    }
    return *this;
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;

  int Get() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  void Reset();

 private:
  int FFd = -1;
};

// Waits until fd is readable (events POLLIN) or writable (POLLOUT); false when timeoutMs passed first.
// Every wait below also watches stopFd (-1: none): once it is readable the wait raises ESockStopped.
bool WaitFd(int fd, short events, int timeoutMs, int stopFd = -1);

// A UDP socket of the family given, bound to an ephemeral (or the given) local port, not connected:
// devices answer from a port of their own.
TFd OpenUdpSocket(int family, uint16_t localPort = 0);

// Sends one datagram; EMySockError when the system refuses it.
void SendDatagram(int fd, const void* data, size_t size, const TSockAddr& to);

// Receives one datagram within timeoutMs: its length (0 for an empty datagram), -1 when the time ran
// out. The sender's address goes to from. EMySockError on a receive error.
long ReceiveDatagram(int fd, uint8_t* buf, size_t size, int timeoutMs, TSockAddr& from, int stopFd = -1);

// A TCP connection to addr within timeoutMs; EMySockError on refusal or time-out.
TFd ConnectTcp(const TSockAddr& addr, int timeoutMs, int stopFd = -1);

// Writes all of data within timeoutMs; reads exactly size bytes within timeoutMs. EMySockError
// otherwise (what names the step for the message).
void WriteAll(int fd, const void* data, size_t size, int timeoutMs, const char* what, int stopFd = -1);
void ReadExact(int fd, void* data, size_t size, int timeoutMs, const char* what, int stopFd = -1);

}  // namespace kavrin
