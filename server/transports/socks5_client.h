// A SOCKS version 5 client for UDP: the UDP ASSOCIATE command over a TCP control connection (RFC 1928),
// with user name and password authentication (RFC 1929), and the header that wraps each datagram sent
// through the relay. The password is never part of an error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/transports/udp_socket.h"

namespace kavrin {

// Settings of one association.
struct TSocks5Settings {
  std::string Host;
  uint16_t Port = 0;
  std::string Username;  // empty: no authentication is offered
  std::string Password;
  int TimeoutMs = 4000;  // each step of the negotiation
  int StopFd = -1;       // readable: the negotiation ends at once with ESockStopped
};

// Length of the reply the proxy sends to a request, known from its first bytes (VER REP RSV ATYP and,
// for a domain name, its length byte): 0 while more bytes are needed to tell, -1 when the bytes are not
// a SOCKS5 reply.
int Socks5ReplyLength(const uint8_t* p, size_t n);

// Decodes a complete reply to UDP ASSOCIATE: the relay's address (BND.ADDR and BND.PORT). A reply that
// refuses (REP not 0) or is malformed raises EMySockError with the reason; a domain name as the relay
// address is refused too (the relay must be reachable by address).
TSockAddr DecodeSocks5Reply(const uint8_t* p, size_t n);

// The UDP request header for a datagram to dest (RSV RSV FRAG=0 ATYP DST.ADDR DST.PORT).
std::vector<uint8_t> Socks5UdpHeader(const TSockAddr& dest);

// Parses the header of a datagram received from the relay: the header's length and the address the
// datagram came from (source). 0 when the datagram is malformed, fragmented (FRAG not 0: fragments are
// not reassembled) or names its source by domain name.
size_t ParseSocks5UdpHeader(const uint8_t* p, size_t n, TSockAddr& source);

// One UDP association: Connect opens the control connection and authenticates; Associate asks for the
// relay; the association lasts while the control connection stays open.
class TSocks5Association {
 public:
  // Resolves the proxy, connects and authenticates. The family of the control connection is then the
  // family the client's UDP socket should have.
  void Connect(const TSocks5Settings& settings);
  int Family() const { return FControlLocal.Family(); }
  // UDP ASSOCIATE for datagrams sent from udpPort at the control connection's local address.
  void Associate(const TSocks5Settings& settings, uint16_t udpPort);
  void Close();
  bool IsOpen() const { return FControl.Valid(); }
  const TSockAddr& Relay() const { return FRelay; }

 private:
  TFd FControl;
  TSockAddr FRelay;
  TSockAddr FControlLocal;
  TSockAddr FProxy;
};

}  // namespace kavrin
