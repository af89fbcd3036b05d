#include "server/transports/tftp_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/variant.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"

namespace kavrin {

namespace {

bool Has(const TVariant& props, int index) {
  return props.IsArray() && props.HighBound() >= index;
}

uint16_t PortFromProps(const TVariant& v, const char* what) {
  const int64_t port = v.ToInt64();
  if (port < 0 || port > 65535)
    throw std::invalid_argument(fmt::format("Недопустимый номер порта ({}): {}", what, port));
  return static_cast<uint16_t>(port);
}

void Wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

}  // namespace

TTrivialFTPTransportTask::~TTrivialFTPTransportTask() {
  Wipe(ProxyPassword);
}

TTrivialFTPTransport::TTrivialFTPTransport() : FTFTPLayer(std::make_unique<TMyTFTPClient>()) {
  FTransportType = ttTFTP;
  Resume();
}

TTrivialFTPTransport::~TTrivialFTPTransport() {
  StopWorker();
  FTFTPLayer.reset();
  Wipe(FProxyPassword);
}

void TTrivialFTPTransport::GetDescription(std::string& text) {
  std::lock_guard<TRecursiveLock> g(FLock);
  text = fmt::format("Host: {}; Port: {}", FHost, FPort);
}

void TTrivialFTPTransport::SetProps(const TVariant& Props) {
  // Nothing of the array is logged: it carries the proxy password. Everything is read and checked
  // before anything changes, so a bad array leaves the link as it was.
  const std::string host = Props[kTftpPropHost].ToString();
  const uint16_t port = PortFromProps(Props[kTftpPropPort], "сервер TFTP");
  int32_t readTimeout = 4000;
  if (Has(Props, kTftpPropReadTimeout)) {
    readTimeout = Props[kTftpPropReadTimeout].ToInt32();
    if (readTimeout < 0)
      throw std::invalid_argument(
          fmt::format("Недопустимое значение (время ожидания ответа): {}", readTimeout));
  }
  const bool useProxy = Has(Props, kTftpPropUseProxy) && Props[kTftpPropUseProxy].ToBool();
  const std::string proxyAddr = Has(Props, kTftpPropProxyAddr) ? Props[kTftpPropProxyAddr].ToString() : "";
  const uint16_t proxyPort =
      Has(Props, kTftpPropProxyPort) ? PortFromProps(Props[kTftpPropProxyPort], "прокси-сервер") : 0;
  const std::string user = Has(Props, kTftpPropProxyUsername) ? Props[kTftpPropProxyUsername].ToString() : "";
  std::string password = Has(Props, kTftpPropProxyPassword) ? Props[kTftpPropProxyPassword].ToString() : "";
  std::lock_guard<TRecursiveLock> g(FLock);
  if (FClosing) return;
  FHost = host;
  FPort = port;
  FReadTimeout = readTimeout;
  FUseProxy = useProxy;
  FProxyAddr = proxyAddr;
  FProxyPort = proxyPort;
  FProxyUsername = user;
  Wipe(FProxyPassword);
  FProxyPassword = std::move(password);
}

bool TTrivialFTPTransport::CompareProps(const TVariant& Props) {
  try {
    std::lock_guard<TRecursiveLock> g(FLock);
    // Timeout and proxy settings do not make another link: arrays differing only in them share this one.
    return Props[kTftpPropKind].ToInt32() == FTransportType && Props[kTftpPropHost].ToString() == FHost &&
           Props[kTftpPropPort].ToInt64() == int64_t(FPort);
  } catch (const std::exception&) {
    return false;  // an array that cannot describe a TFTP link describes none of ours
  }
}

bool TTrivialFTPTransport::Connect(TEvent* /*AbortEventHandle*/) {
  LogConnecting();
  // Nothing is sent: every exchange opens its own socket. The client is configured on the worker
  // thread from the task's copy of the settings.
  return true;
}

void TTrivialFTPTransport::Disconnect() {}

void TTrivialFTPTransport::TakeSettings(TTrivialFTPTransportTask& task) {
  task.Host = FHost;
  task.Port = FPort;
  task.ReadTimeout = FReadTimeout;
  task.UseProxy = FUseProxy;
  task.ProxyAddr = FProxyAddr;
  task.ProxyPort = FProxyPort;
  task.ProxyUsername = FProxyUsername;
  task.ProxyPassword = FProxyPassword;
}

bool TTrivialFTPTransport::RunTask(TBaseTransportTask* task) {
  FTempBufSize = 0;
  try {
    if (task->Bufsize < 0 || task->Bufsize > kTransportBufSize)
      throw std::invalid_argument(fmt::format("недопустимая длина запроса {}", task->Bufsize));
    auto* t = dynamic_cast<TTrivialFTPTransportTask*>(task);
    if (t != nullptr) {
      FTFTPLayer->SetIndyTFTP(t->Host, static_cast<uint16_t>(t->Port), t->ReadTimeout, t->ProxyAddr,
                              t->ProxyPort, t->ProxyUsername, t->ProxyPassword, t->UseProxy);
    } else {  // a task of another class: the link's current values
      std::lock_guard<TRecursiveLock> g(FLock);
      FTFTPLayer->SetIndyTFTP(FHost, static_cast<uint16_t>(FPort), FReadTimeout, FProxyAddr, FProxyPort,
                              FProxyUsername, FProxyPassword, FUseProxy);
    }
    struct TDisconnectAfter {
      TMyTFTPClient& client;
      ~TDisconnectAfter() { client.Disconnect(); }
    } disconnectAfter{*FTFTPLayer};
    if (!FTFTPLayer->Connected()) FTFTPLayer->Connect();
    const std::string file = TftpRequestFileName(task->Buf, static_cast<size_t>(task->Bufsize));
    std::vector<uint8_t> answer;
    FTFTPLayer->Get(file, answer);
    if (task->WaitForAnswer) {
      FTempBufSize = static_cast<int32_t>(std::min<size_t>(answer.size(), kTransportBufSize));
      std::copy_n(answer.begin(), FTempBufSize, FTempBuf);
    }
    return true;
  } catch (const std::exception& e) {
    FTempBufSize = 0;
    LogError(e.what());
    return false;
  }
}

void RegisterTFTPTransport() {
  TServerFactory::RegisterTransportClass(
      ttTFTP, [] { return static_cast<TBaseTransport*>(new TTrivialFTPTransport()); });
}

}  // namespace kavrin
