#include "server/transports/tftp_client.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavrin {

namespace {

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Largest SOCKS5 UDP header: RSV RSV FRAG ATYP, a domain name of 255 bytes with its length, the port.
constexpr size_t kMaxSocksHeader = 3 + 1 + 1 + 255 + 2;

}  // namespace

std::string TftpRequestFileName(const uint8_t* buf, size_t size) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name = "=";
  name.reserve(1 + 2 * size);
  for (size_t i = 0; i < size; ++i) {
    name += kHex[buf[i] >> 4];
    name += kHex[buf[i] & 0x0F];
  }
  return name;
}

std::vector<uint8_t> TftpReadRequest(const std::string& file, const std::string& mode) {
  std::vector<uint8_t> packet{0, kTftpOpRead};
  packet.insert(packet.end(), file.begin(), file.end());
  packet.push_back(0);
  packet.insert(packet.end(), mode.begin(), mode.end());
  packet.push_back(0);
  return packet;
}

std::vector<uint8_t> TftpAck(uint16_t block) {
  return {0, kTftpOpAck, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
}

void ParseTftpReply(const uint8_t* p, size_t size, std::vector<uint8_t>& dest) {
  if (size < 4) throw ETFTPError("Wrong tftp answer length");
  const uint16_t opcode = static_cast<uint16_t>(p[0] << 8 | p[1]);
  if (opcode == kTftpOpError) throw ETFTPError("Error");
  if (opcode != kTftpOpData) throw ETFTPError(fmt::format("Unknown packet type {}", opcode));
  const uint16_t block = static_cast<uint16_t>(p[2] << 8 | p[3]);
  if (block != 1) throw ETFTPError(fmt::format("Wrong packet number {}", block));
  dest.insert(dest.end(), p + 4, p + size);
}

// ---------------------------------------------------------------------------------------------------
// TMyIdComponent

TMyIdComponent::TMyIdComponent() = default;
TMyIdComponent::~TMyIdComponent() = default;

int TMyIdComponent::Receive(uint8_t* buffer, int size, int timeout, bool raiseError) {
  FGotDatagram = false;
  if (!FSocket.Valid() || size <= 0) return 0;
  const int64_t deadline = NowMs() + std::max(timeout, 0);
  try {
    for (;;) {
      TSockAddr sender;
      const int left = static_cast<int>(std::max<int64_t>(deadline - NowMs(), 0));
      const long n = ReceiveDatagram(FSocket.Get(), buffer, static_cast<size_t>(size), left, sender, FStopFd);
      if (n < 0) return 0;
      if (FromServer(sender)) {
        FGotDatagram = true;
        return static_cast<int>(n);
      }
      if (NowMs() >= deadline) return 0;  // a stream of strays does not stretch the wait
    }
  } catch (const ESockStopped&) {
    throw;  // not a failed receive: the exchange ends
  } catch (const EMySockError&) {
    if (raiseError) throw;
    return 0;
  }
}

void TMyIdComponent::SendToServer(const uint8_t* data, size_t size) {
  SendDatagram(FSocket.Get(), data, size, FServer);
}

bool TMyIdComponent::FromServer(const TSockAddr& sender) const {
  // The server answers from a port of its own (its transfer ID), but from its own host.
  return sender.SameHost(FServer);
}

// ---------------------------------------------------------------------------------------------------
// TMyTFTPClient

TMyTFTPClient::TMyTFTPClient() {
  BufferSize = static_cast<int32_t>(kTftpMaxPacket);
}

TMyTFTPClient::~TMyTFTPClient() {
  Disconnect();
}

void TMyTFTPClient::SetIndyTFTP(const std::string& host, uint16_t port, int32_t readTimeout,
                                const std::string& proxyAddr, uint16_t proxyPort,
                                const std::string& proxyUsername, const std::string& proxyPassword,
                                bool useProxy) {
  RemoteHost = host;
  RemotePort = port;
  ReadTimeout = readTimeout;
  ProxyAddr = proxyAddr;
  ProxyPort = proxyPort;
  ProxyUsername = proxyUsername;
  ProxyPassword = proxyPassword;
  UseProxy = useProxy;
}

void TMyTFTPClient::Connect() {
  try {
    Disconnect();
    if (RemotePort == 0) throw EMySockError("no TFTP server port given");
    FServer = ResolveHost(RemoteHost, RemotePort, SOCK_DGRAM);
    if (UseProxy) {
      TSocks5Settings s;
      s.Host = ProxyAddr;
      s.Port = ProxyPort;
      s.Username = ProxyUsername;
      s.Password = ProxyPassword;
      // A proxy on a slow link needs a moment to answer even where the device is given little time.
      s.TimeoutMs = std::max<int32_t>(ReadTimeout, 1000);
      s.StopFd = FStopFd;
      FProxy.Connect(s);
      FSocket = OpenUdpSocket(FProxy.Family(), LocalPort);
      TSockAddr local;
      local.Length = sizeof(local.Storage);
      if (getsockname(FSocket.Get(), local.Ptr(), &local.Length) != 0)
        throw EMySockError(fmt::format("UDP getsockname: {}", std::strerror(errno)));
      FProxy.Associate(s, local.Port());
    } else {
      FSocket = OpenUdpSocket(FServer.Family(), LocalPort);
    }
  } catch (...) {
    Disconnect();
    throw;
  }
}

void TMyTFTPClient::Disconnect() {
  FSocket.Reset();
  FProxy.Close();
}

void TMyTFTPClient::SendToServer(const uint8_t* data, size_t size) {
  if (!UseProxy) {
    TMyIdComponent::SendToServer(data, size);
    return;
  }
  std::vector<uint8_t> packet = Socks5UdpHeader(FServer);
  packet.insert(packet.end(), data, data + size);
  SendDatagram(FSocket.Get(), packet.data(), packet.size(), FProxy.Relay());
}

int TMyTFTPClient::Receive(uint8_t* buffer, int size, int timeout, bool raiseError) {
  if (!UseProxy) return TMyIdComponent::Receive(buffer, size, timeout, raiseError);
  FGotDatagram = false;
  if (!FSocket.Valid() || size <= 0) return 0;
  FRelayBuf.resize(kMaxSocksHeader + static_cast<size_t>(size));
  const int64_t deadline = NowMs() + std::max(timeout, 0);
  try {
    for (;;) {
      TSockAddr sender;
      const int left = static_cast<int>(std::max<int64_t>(deadline - NowMs(), 0));
      const long n =
          ReceiveDatagram(FSocket.Get(), FRelayBuf.data(), FRelayBuf.size(), left, sender, FStopFd);
      if (n < 0) return 0;
      // Only the relay's datagrams, and of those only the ones the server sent, are the reply.
      TSockAddr source;
      const size_t header = sender.Same(FProxy.Relay())
                                ? ParseSocks5UdpHeader(FRelayBuf.data(), static_cast<size_t>(n), source)
                                : 0;
      if (header == 0 || !FromServer(source)) {
        if (NowMs() >= deadline) return 0;  // a stream of strays does not stretch the wait
        continue;
      }
      const size_t data = std::min(static_cast<size_t>(n) - header, static_cast<size_t>(size));
      std::copy_n(FRelayBuf.begin() + static_cast<std::ptrdiff_t>(header), data, buffer);
      FGotDatagram = true;
      return static_cast<int>(data);
    }
  } catch (const ESockStopped&) {
    throw;  // not a failed receive: the exchange ends
  } catch (const EMySockError&) {
    if (raiseError) throw;
    return 0;
  }
}

void TMyTFTPClient::Get(const std::string& ServerFile, std::vector<uint8_t>& DestStream) {
  if (!Connected()) throw ETFTPError("TFTP client is not connected");
  const std::vector<uint8_t> request = TftpReadRequest(ServerFile, FMode);
  SendToServer(request.data(), request.size());
  FBuf.assign(kTftpMaxPacket, 0);
  // A receive failure counts as no reply, as a time-out does.
  const int n = Receive(FBuf.data(), static_cast<int>(FBuf.size()), ReadTimeout, false);
  // An empty datagram is a reply too short to be one, not a time-out.
  if (n == 0 && !FGotDatagram) throw ETFTPError("TFTP timeout");
  ParseTftpReply(FBuf.data(), static_cast<size_t>(n), DestStream);
  // To the configured port, not the one the data came from.
  const std::vector<uint8_t> ack = TftpAck(1);
  SendToServer(ack.data(), ack.size());
}

}  // namespace kavrin
