#include "server/transports/tftp_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/variant.h"
#include "server/core/props_reader.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"

namespace kavrin {

namespace {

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
  // A close or the server's stop ends the wait for a reply at once, whatever the read time-out.
  FTFTPLayer->SetStopFd(FStopExchange.Fd());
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

TTrivialFTPTransport::TTftpSettings TTrivialFTPTransport::ReadTftpSettings(const TVariant& Props) {
  const TPropsReader r(Props);
  TTftpSettings t;
  t.Host = r.Text(kTftpPropHost, "device host");
  t.Port = static_cast<uint16_t>(r.Int(kTftpPropPort, "device UDP port", 0, 65535));
  if (r.Has(kTftpPropReadTimeout))
    t.ReadTimeout = static_cast<int32_t>(r.Int(kTftpPropReadTimeout, "read timeout, ms", 0, INT32_MAX));
  t.UseProxy = r.Has(kTftpPropUseProxy) && r.Bool(kTftpPropUseProxy, "use a SOCKS5 proxy");
  if (r.Has(kTftpPropProxyAddr)) t.ProxyAddr = r.Text(kTftpPropProxyAddr, "proxy host");
  if (r.Has(kTftpPropProxyPort))
    t.ProxyPort = static_cast<uint16_t>(r.Int(kTftpPropProxyPort, "proxy TCP port", 0, 65535));
  if (r.Has(kTftpPropProxyUsername)) t.ProxyUsername = r.Text(kTftpPropProxyUsername, "proxy user name");
  if (r.Has(kTftpPropProxyPassword)) t.ProxyPassword = r.Text(kTftpPropProxyPassword, "proxy password");
  return t;
}

void TTrivialFTPTransport::SetProps(const TVariant& Props) {
  // Nothing of the array is logged: it carries the proxy password. Everything is read and checked
  // before anything changes, so a bad array leaves the link as it was.
  TTftpSettings t = ReadTftpSettings(Props);
  std::lock_guard<TRecursiveLock> g(FLock);
  if (FClosing) return;
  FHost = t.Host;
  FPort = t.Port;
  FReadTimeout = t.ReadTimeout;
  FUseProxy = t.UseProxy;
  FProxyAddr = t.ProxyAddr;
  FProxyPort = t.ProxyPort;
  FProxyUsername = t.ProxyUsername;
  Wipe(FProxyPassword);
  FProxyPassword = std::move(t.ProxyPassword);
}

void TTrivialFTPTransport::CheckProps(const TVariant& Props) {
  TTftpSettings t = ReadTftpSettings(Props);
  Wipe(t.ProxyPassword);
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
  } catch (const ESockStopped&) {
    FTempBufSize = 0;  // the link closes: the request goes back unanswered, no error line
    return false;
  } catch (const std::exception& e) {
    FTempBufSize = 0;
    LogError(e.what());
    return false;
  }
}

void RegisterTFTPTransport() {
  TServerFactory::RegisterTransportClass(
      ttTFTP, [] { return static_cast<TBaseTransport*>(new TTrivialFTPTransport()); },
      &TTrivialFTPTransport::CheckProps);
}

}  // namespace kavrin
