// The TFTP transport: a master's request becomes the name of a file to read over TFTP ("=" and the
// request bytes in hexadecimal), and the first data block of that file is the answer. Each exchange
// opens and closes its own UDP socket and, when a SOCKS5 proxy is used, its own proxy association.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "server/core/base_transport.h"
#include "server/transports/message_transport.h"
#include "server/transports/tftp_client.h"

namespace kavrin {

// Elements of the TFTP transport property array.
enum : int {
  kTftpPropKind = 0,
  kTftpPropHost = 1,
  kTftpPropPort = 2,
  kTftpPropReadTimeout = 3,
  kTftpPropUseProxy = 4,
  kTftpPropProxyAddr = 5,
  kTftpPropProxyPort = 6,
  kTftpPropProxyUsername = 7,
  kTftpPropProxyPassword = kTftpPasswordElement,
};

// The settings of the transport as they stood when the task was queued.
class TTrivialFTPTransportTask : public TBaseTransportTask {
 public:
  ~TTrivialFTPTransportTask() override;

  std::string Host;
  uint32_t Port = 0;
  int32_t ReadTimeout = 0;
  bool UseProxy = false;
  std::string ProxyAddr;
  uint16_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;
};

class TTrivialFTPTransport : public TMessageTransport<TTrivialFTPTransportTask> {
 public:
  TTrivialFTPTransport();
  ~TTrivialFTPTransport() override;

  // Refuses a TFTP property array SetProps would refuse, with the element and the rule it breaks.
  static void CheckProps(const TVariant& Props);

  bool RunTask(TBaseTransportTask* task) override;
  // "Host: <host>; Port: <port>"
  void GetDescription(std::string& text) override;
  // Elements 1..8; missing trailing elements keep their defaults (no proxy). A bad element raises
  // std::invalid_argument (or the variant's conversion error) and leaves the settings unchanged.
  void SetProps(const TVariant& Props) override;
  bool Connect(TEvent* AbortEventHandle) override;
  void Disconnect() override;
  bool CompareProps(const TVariant& Props) override;

  // Settings as they stand, for tests and diagnostics.
  std::string Host() { return Setting(FHost); }
  uint32_t Port() { return Setting(FPort); }
  int32_t ReadTimeout() { return Setting(FReadTimeout); }
  bool UseProxy() { return Setting(FUseProxy); }

 protected:
  void TakeSettings(TTrivialFTPTransportTask& task) override;

 private:
  struct TTftpSettings {
    std::string Host;
    uint16_t Port = 0;
    int32_t ReadTimeout = 4000;
    bool UseProxy = false;
    std::string ProxyAddr;
    uint16_t ProxyPort = 0;
    std::string ProxyUsername;
    std::string ProxyPassword;
  };
  static TTftpSettings ReadTftpSettings(const TVariant& Props);

  std::unique_ptr<TMyTFTPClient> FTFTPLayer;  // worker thread only
  std::string FHost = "localhost";            // FLock
  uint32_t FPort = 69;                        // FLock
  int32_t FReadTimeout = 4000;                // FLock
  bool FUseProxy = false;                     // FLock
  std::string FProxyAddr;                     // FLock
  uint16_t FProxyPort = 0;                    // FLock
  std::string FProxyUsername;                 // FLock
  std::string FProxyPassword;                 // FLock; never logged or described
};

// Registers kind ttTFTP with the server factory. The server's start-up calls it once.
void RegisterTFTPTransport();

}  // namespace kavrin
