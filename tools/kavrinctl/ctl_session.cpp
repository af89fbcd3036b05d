#include "tools/kavrinctl/ctl_session.h"

#include <fmt/format.h>

#include "tools/kavrinctl/ctl_command.h"

namespace kavrin::ctl {

std::shared_ptr<automation::TClientConnection> ConnectOrReport(const std::string& server,
                                                               const std::shared_ptr<TSessionBox>& box) {
  std::shared_ptr<automation::TClientConnection> conn;
  try {
    conn = automation::TClientConnection::ConnectRunningOrNew(server);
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
  Report(fmt::format("the server closed the session: {}", box.reason));
  return kExitUsage;
}

}  // namespace kavrin::ctl
