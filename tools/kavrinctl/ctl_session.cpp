#include "tools/kavrinctl/ctl_session.h"

#include <fmt/format.h>

#include "platform/automation/endpoint.h"
#include "tools/kavrinctl/ctl_command.h"

namespace kavrin::ctl {

std::shared_ptr<automation::TClientConnection> ConnectOrReport(const std::string& server,
                                                               const std::shared_ptr<TSessionBox>& box) {
  std::shared_ptr<automation::TClientConnection> conn;
  // --server names a server that runs there: it is never started for the purpose (a second server on
  // an endpoint of the user's choice would surprise), and only the local kind is spoken here.
  const std::string endpoint = automation::NormalizeEndpoint(server);
  if (!server.empty() && automation::SocketPathOf(endpoint).empty()) {
    Report(
        fmt::format("--server {}: kavrinctl reaches a local server only (unix:PATH or a socket path); a "
                    "remote endpoint (HOST:PORT) needs TLS and a client token",
                    server));
    return nullptr;
  }
  try {
    conn = server.empty() ? automation::TClientConnection::ConnectRunningOrNew()
                          : automation::TClientConnection::ConnectRunning(endpoint);
  } catch (const std::exception& e) {
    Report(fmt::format("cannot reach the server: {}", e.what()));
    return nullptr;
  }
  conn->SetOnDisconnected([box](const std::string& reason) {
    std::lock_guard<std::mutex> g(box->lock);
    box->disconnected = true;
    box->reason = reason;
    box->changed.notify_all();
  });
  return conn;
}

int ReportSessionClosed(const TSessionBox& box) {
  // The library's reason for a session the server ended in order says no more than that.
  if (box.reason.empty() || box.reason == automation::kSessionEndedByServer)
    Report("the server closed the session");
  else
    Report(fmt::format("the server closed the session: {}", box.reason));
  return kExitUsage;
}

}  // namespace kavrin::ctl
