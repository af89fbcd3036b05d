// The session a kavrinctl command that talks to the server runs in: its connection, and the box its waits
// sleep on, woken when the server ends the session. Part of the kavrinctl program, not of kavrinctl_core,
// so that the unit tests of the builders do not link the automation client.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/automation/client.h"

namespace kavrin::ctl {

// What a command's main thread waits on. Handlers on the client library's thread change it under lock and
// notify changed; a command adds its own events in a struct derived from this one.
struct TSessionBox {
  std::mutex lock;
  std::condition_variable changed;
  bool disconnected = false;  // the server ended the session
  std::string reason;         // why, in the client library's words
};

// Connects to the server and has box told when the session ends. Without server (empty): the running
// local server, else the registered one started for the purpose; with it: the server running at that local
// endpoint ("unix:PATH" or a bare socket path), never started here. Null, with the reason reported, when
// the server cannot be reached or server is no local endpoint.
std::shared_ptr<automation::TClientConnection> ConnectOrReport(const std::string& server,
                                                               const std::shared_ptr<TSessionBox>& box);

// Reports "the server closed the session" (with ": <reason>" when the library gives one beyond that) and
// returns the exit status for it. box.lock is held.
int ReportSessionClosed(const TSessionBox& box);

}  // namespace kavrin::ctl
