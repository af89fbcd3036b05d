/*
 * Builds and parses the SOCKS5 messages for UDP relaying and runs the negotiation of one
 * association. Connect resolves the proxy, opens the TCP control connection, records its local
 * address and agrees on a method, with the user name and password exchange when a user name is
 * given. Associate then sends UDP ASSOCIATE carrying that local address and the caller's UDP port,
 * reads the reply in pieces sized by Socks5ReplyLength, and keeps the decoded relay address.
 * PutAddress and GetAddress share the ATYP, address and port layout used both by requests and by
 * the per-datagram header. Associate needs a successful Connect first, and Close clears both the
 * control connection and the relay.
 */
#include "server/transports/socks5_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kavrin {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNone = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
constexpr uint8_t kMethodRefused = 0xFF;
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kCmdUdpAssociate = 3;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

// Used only for error texts when REP is not 0; any code above 8 reads as unknown.
const char* ReplyText(uint8_t rep) {
  switch (rep) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

// Appends ATYP, address and port of addr.
void PutAddress(std::vector<uint8_t>& out, const TSockAddr& addr) {
  if (addr.Family() == AF_INET6) {
    out.push_back(kAtypIPv6);
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr.Storage);
    out.insert(out.end(), a->sin6_addr.s6_addr, a->sin6_addr.s6_addr + 16);
  } else {
    out.push_back(kAtypIPv4);
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr.Storage);
    const auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr.s_addr);
    out.insert(out.end(), b, b + 4);
  }
  // The port goes out big-endian: 8080 (0x1F90) gives 0x1F then 0x90.
  out.push_back(static_cast<uint8_t>(addr.Port() >> 8));
  out.push_back(static_cast<uint8_t>(addr.Port()));
}

// Reads ATYP, address and port at p (n bytes available): the bytes used, 0 when malformed or a domain.
size_t GetAddress(const uint8_t* p, size_t n, TSockAddr& addr) {
  // p[0] is ATYP; IPv4 needs and uses 1+4+2 = 7 bytes, IPv6 1+16+2 = 19, and a domain or unknown
  // type gives 0.
  if (n < 1) return 0;
  // From here on, a failed parse leaves addr empty rather than holding an earlier address.
  addr = TSockAddr();
  if (p[0] == kAtypIPv4) {
    if (n < 1 + 4 + 2) return 0;
    auto* a = reinterpret_cast<sockaddr_in*>(&addr.Storage);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr.s_addr, p + 1, 4);
    addr.Length = sizeof(sockaddr_in);
    addr.SetPort(static_cast<uint16_t>(p[5] << 8 | p[6]));
    return 7;
  }
  if (p[0] == kAtypIPv6) {
    if (n < 1 + 16 + 2) return 0;
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr.Storage);
    a->sin6_family = AF_INET6;
    std::memcpy(a->sin6_addr.s6_addr, p + 1, 16);
    addr.Length = sizeof(sockaddr_in6);
    addr.SetPort(static_cast<uint16_t>(p[17] << 8 | p[18]));
    return 19;
  }
  return 0;
}

bool IsUnspecified(const TSockAddr& addr) {
  if (addr.Family() == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&addr.Storage)->sin_addr.s_addr == INADDR_ANY;
  if (addr.Family() == AF_INET6)
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&addr.Storage)->sin6_addr);
  // Any other family counts as unspecified, so Associate would replace it with the proxy's
  // address.
  return true;
}

}  // namespace

int Socks5ReplyLength(const uint8_t* p, size_t n) {
  // A first byte other than 5 is refused at once, before the four header bytes have arrived.
  if (n >= 1 && p[0] != kVersion) return -1;
  if (n < 4) return 0;
  switch (p[3]) {
    case kAtypIPv4:
      return 4 + 4 + 2;
    case kAtypIPv6:
      return 4 + 16 + 2;
    case kAtypDomain:
      if (n < 5) return 0;
      // A domain length byte of 10 gives 4+1+10+2 = 17 bytes.
      return 4 + 1 + p[4] + 2;
    default:
      return -1;
  }
}

TSockAddr DecodeSocks5Reply(const uint8_t* p, size_t n) {
  const int len = Socks5ReplyLength(p, n);
  // Checking n against len keeps GetAddress below within the buffer.
  if (len <= 0 || n < static_cast<size_t>(len)) throw EMySockError("SOCKS5 proxy: malformed reply");
  if (p[1] != 0)
    throw EMySockError(fmt::format("SOCKS5 proxy refused the request: {} ({})", ReplyText(p[1]), p[1]));
  if (p[3] == kAtypDomain)
    throw EMySockError("SOCKS5 proxy named its relay by a domain name, which is not supported");
  TSockAddr relay;
  // p+3 is the ATYP byte, so GetAddress's offsets line up with the reply layout.
  if (GetAddress(p + 3, n - 3, relay) == 0) throw EMySockError("SOCKS5 proxy: malformed reply");
  return relay;
}

std::vector<uint8_t> Socks5UdpHeader(const TSockAddr& dest) {
  // Two reserved bytes and FRAG 0; an IPv4 destination makes a 3+1+4+2 = 10 byte header.
  std::vector<uint8_t> out{0, 0, 0};
  PutAddress(out, dest);
  return out;
}

size_t ParseSocks5UdpHeader(const uint8_t* p, size_t n, TSockAddr& source) {
  // Four bytes guarantee that the ATYP byte exists; GetAddress checks the rest, so an IPv4 source
  // gives 3+7 = 10.
  if (n < 4 || p[2] != 0) return 0;  // too short, or a fragment
  const size_t used = GetAddress(p + 3, n - 3, source);
  return used == 0 ? 0 : 3 + used;
}

void TSocks5Association::Connect(const TSocks5Settings& settings) {
  // Closing first means a failed call leaves no control connection and no relay from an earlier
  // association.
  Close();
  if (settings.Host.empty()) throw EMySockError("SOCKS5 proxy: no proxy address given");
  if (settings.Port == 0) throw EMySockError("SOCKS5 proxy: no proxy port given");
  FProxy = ResolveHost(settings.Host, settings.Port, SOCK_STREAM);
  const std::string proxy = FProxy.ToString();
  // The connection stays local and is moved into FControl only after every step succeeds, so
  // IsOpen is false after any throw.
  TFd control = ConnectTcp(FProxy, settings.TimeoutMs, settings.StopFd);
  // getsockname needs the buffer size going in and writes the real length back.
  FControlLocal.Length = sizeof(FControlLocal.Storage);
  if (getsockname(control.Get(), FControlLocal.Ptr(), &FControlLocal.Length) != 0)
    throw EMySockError(fmt::format("SOCKS5 proxy {}: getsockname: {}", proxy, std::strerror(errno)));

  const bool withPassword = !settings.Username.empty();
  // RFC 1929 gives each field a single length byte, which sets the 255 limit.
  if (withPassword && (settings.Username.size() > 255 || settings.Password.size() > 255))
    throw EMySockError("SOCKS5 proxy: the user name and the password may be at most 255 bytes each");
  const uint8_t method = withPassword ? kMethodUserPass : kMethodNone;
  const uint8_t greeting[] = {kVersion, 1, method};
  WriteAll(control.Get(), greeting, sizeof greeting, settings.TimeoutMs, "SOCKS5 proxy: greeting",
           settings.StopFd);
  uint8_t chosen[2];
  ReadExact(control.Get(), chosen, 2, settings.TimeoutMs, "SOCKS5 proxy: method reply", settings.StopFd);
  if (chosen[0] != kVersion) throw EMySockError(fmt::format("SOCKS5 proxy {}: not a SOCKS5 server", proxy));
  // The proxy must pick the one method offered; 0xFF is its explicit refusal.
  if (chosen[1] == kMethodRefused || chosen[1] != method)
    throw EMySockError(fmt::format("SOCKS5 proxy {} accepts no {}", proxy,
                                   withPassword ? "user name and password authentication"
                                                : "client without authentication (a user name is needed)"));
  if (withPassword) {
    std::vector<uint8_t> auth{kUserPassVersion, static_cast<uint8_t>(settings.Username.size())};
    auth.insert(auth.end(), settings.Username.begin(), settings.Username.end());
    auth.push_back(static_cast<uint8_t>(settings.Password.size()));
    auth.insert(auth.end(), settings.Password.begin(), settings.Password.end());
    WriteAll(control.Get(), auth.data(), auth.size(), settings.TimeoutMs, "SOCKS5 proxy: authentication",
             settings.StopFd);
    // Zeroes the sent request so the password does not stay in the buffer.
    std::fill(auth.begin(), auth.end(), 0);
    uint8_t status[2];
    ReadExact(control.Get(), status, 2, settings.TimeoutMs, "SOCKS5 proxy: authentication reply",
              settings.StopFd);
    // Only the STATUS byte is checked, and the error names the user but not the password.
    if (status[1] != 0)
      throw EMySockError(fmt::format("SOCKS5 proxy {} refused the user name or password (user {})", proxy,
                                     settings.Username));
  }
  FControl = std::move(control);
}

void TSocks5Association::Associate(const TSocks5Settings& settings, uint16_t udpPort) {
  if (!FControl.Valid()) throw EMySockError("SOCKS5 proxy: not connected");
  // The proxy is told to expect datagrams from the control connection's local address at the UDP
  // port.
  TSockAddr client = FControlLocal;
  client.SetPort(udpPort);
  std::vector<uint8_t> request{kVersion, kCmdUdpAssociate, 0};
  PutAddress(request, client);
  WriteAll(FControl.Get(), request.data(), request.size(), settings.TimeoutMs, "SOCKS5 proxy: UDP ASSOCIATE",
           settings.StopFd);
  // Sized for the longest possible reply: a 255-byte domain, 4+1+255+2 = 262.
  uint8_t reply[4 + 1 + 255 + 2];
  size_t have = 0;
  int need = 0;
  // The first pass reads 4 bytes; an IPv4 reply then needs 10, so 6 more are read, and a domain
  // reply reads one more byte to learn its length. A negative need ends the loop so that
  // DecodeSocks5Reply raises the malformed error.
  while ((need = Socks5ReplyLength(reply, have)) == 0 || have < static_cast<size_t>(need)) {
    if (need < 0) break;
    const size_t want = need == 0 ? (have < 4 ? 4 - have : 1) : static_cast<size_t>(need) - have;
    ReadExact(FControl.Get(), reply + have, want, settings.TimeoutMs, "SOCKS5 proxy: UDP ASSOCIATE reply",
              settings.StopFd);
    have += want;
  }
  FRelay = DecodeSocks5Reply(reply, have);
  // A relay at the unspecified address is the proxy's own address (RFC 1928, section 6).
  if (IsUnspecified(FRelay)) {
    // Keeps the port from the reply and takes the address the control connection went to.
    const uint16_t port = FRelay.Port();
    FRelay = FProxy;
    FRelay.SetPort(port);
  }
}

void TSocks5Association::Close() {
  FControl.Reset();
  FRelay = TSockAddr();
}

}  // namespace kavrin
