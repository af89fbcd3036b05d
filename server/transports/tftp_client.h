// The TFTP client of the TFTP transport: one request/answer exchange as a TFTP read (RFC 1350) whose
// first data block is the answer, on an unconnected UDP socket, optionally through a SOCKS5 relay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/transports/socks5_client.h"
#include "server/transports/udp_socket.h"

namespace kavrin {

// A failed TFTP exchange; the text is the one the transport logs ("TFTP timeout", "Error", ...).
class ETFTPError : public EMySockError {
 public:
  using EMySockError::EMySockError;
};

constexpr uint16_t kTftpOpRead = 1;
constexpr uint16_t kTftpOpData = 3;
constexpr uint16_t kTftpOpAck = 4;
constexpr uint16_t kTftpOpError = 5;
// Opcode and block number, then at most 512 data bytes.
constexpr size_t kTftpMaxPacket = 516;

// "=" and two upper-case hexadecimal digits per byte, high digit first.
std::string TftpRequestFileName(const uint8_t* buf, size_t size);
// 0x00 0x01, the file name, 0x00, the mode, 0x00.
std::vector<uint8_t> TftpReadRequest(const std::string& file, const std::string& mode);
// 0x00 0x04 and the block number.
std::vector<uint8_t> TftpAck(uint16_t block);
// Checks a reply to the read request and appends its data bytes to dest; ETFTPError with the texts
// of a failed exchange ("Wrong tftp answer length", "Error", "Unknown packet type N",
// "Wrong packet number N").
void ParseTftpReply(const uint8_t* p, size_t size, std::vector<uint8_t>& dest);

// Socket side: the server's address, the receive buffer and time-out, the one UDP socket.
class TMyIdComponent {
 public:
  TMyIdComponent();
  virtual ~TMyIdComponent();
  TMyIdComponent(const TMyIdComponent&) = delete;
  TMyIdComponent& operator=(const TMyIdComponent&) = delete;

  std::string RemoteHost;
  uint16_t RemotePort = 0;
  uint16_t LocalPort = 0;  // 0: an ephemeral port
  int32_t ReadTimeout = 500;
  int32_t BufferSize = 1024;

  bool Connected() const { return FSocket.Valid(); }
  // A descriptor that becomes readable when the exchange must end at once (the link closes); every
  // wait of the exchange then raises ESockStopped. -1: none.
  void SetStopFd(int fd) { FStopFd = fd; }
  // One datagram from the server into buffer within timeout ms: its length, 0 when none came (or,
  // with raiseError, EMySockError on a receive failure; without it such a failure is also 0).
  virtual int Receive(uint8_t* buffer, int size, int timeout, bool raiseError);

 protected:
  // Sends one datagram to the server.
  virtual void SendToServer(const uint8_t* data, size_t size);
  // True when a datagram from sender carries the server's reply; false drops it.
  virtual bool FromServer(const TSockAddr& sender) const;

  std::vector<uint8_t> FBuf;
  TFd FSocket;
  TSockAddr FServer;          // resolved at Connect
  bool FGotDatagram = false;  // the last Receive returned a datagram (possibly an empty one)
  int FStopFd = -1;
};

class TMyTFTPClient : public TMyIdComponent {
 public:
  TMyTFTPClient();
  ~TMyTFTPClient() override;

  std::string FMode = "octet";
  bool UseProxy = false;
  std::string ProxyAddr;
  uint16_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;

  // The server, the receive time-out and the proxy settings of the next exchange.
  void SetIndyTFTP(const std::string& host, uint16_t port, int32_t readTimeout, const std::string& proxyAddr,
                   uint16_t proxyPort, const std::string& proxyUsername, const std::string& proxyPassword,
                   bool useProxy);
  // Resolves the server, opens the UDP socket and, with UseProxy, the SOCKS5 association. On failure
  // everything is closed again and the exception passed on.
  void Connect();
  // Closes the UDP socket and the proxy association.
  void Disconnect();
  // Reads ServerFile: sends the read request, takes the first data block into DestStream and
  // acknowledges it to the server's configured address and port. ETFTPError on failure.
  void Get(const std::string& ServerFile, std::vector<uint8_t>& DestStream);

  int Receive(uint8_t* buffer, int size, int timeout, bool raiseError) override;

 protected:
  void SendToServer(const uint8_t* data, size_t size) override;

 private:
  TSocks5Association FProxy;
  std::vector<uint8_t> FRelayBuf;
};

}  // namespace kavrin
