// kavrinctl: drives the exchange server like any client program: one link, one Modbus master, one
// request (or a periodic one), results printed as JSON lines.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/automation/client.h"
#include "platform/serial/serial_port.h"
#include "tools/kavrinctl/ctl_request.h"

using namespace kavrin;
using namespace kavrin::automation;
using namespace kavrin::ctl;

namespace {

constexpr int kExitFailedResult = 1;
constexpr int kExitUsage = 2;

// Events arrive on the client library's thread; the main thread waits here.
struct TEventBox {
  std::mutex lock;
  std::condition_variable changed;
  int32_t state = -1;
  int32_t linkId = -1;
  std::deque<TVariant> results;
  bool disconnected = false;
  std::string reason;
};

// The server tells a client only that its link failed; on this machine the port can be tried the same
// way to say why (missing, busy, no permission). Empty when it opens now.
std::string PortOpenFailure(const std::string& port) {
  SerialPort probe;
  probe.SetPortName(port);
  try {
    probe.Open();
  } catch (const std::exception& e) {
    return e.what();
  }
  probe.Close();
  return "";
}

bool ServerIsLocal(const TCtlOptions& o) {
  if (!o.server.empty()) return o.server.rfind("unix:", 0) == 0;
  const char* endpoint = std::getenv("KAVRIN_ENDPOINT");
  return endpoint == nullptr || std::string(endpoint).rfind("unix:", 0) == 0 || *endpoint == 0;
}

bool IsServerGone(const EAutomationError& e) {
  return e.HResult() == kRpcEServerUnavailable || e.HResult() == kRpcEDisconnected;
}

int Run(const TCtlOptions& o) {
  std::shared_ptr<TClientConnection> conn;
  try {
    conn = TClientConnection::ConnectRunningOrNew(o.server);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavrinctl: cannot reach the server: %s\n", e.what());
    return kExitUsage;
  }

  auto box = std::make_shared<TEventBox>();
  conn->SetOnDisconnected([box](const std::string& reason) {
    std::lock_guard<std::mutex> g(box->lock);
    box->disconnected = true;
    box->reason = reason;
    box->changed.notify_all();
  });

  TAnyTransportClient transport(conn);
  transport.RegisterProcess(static_cast<uint32_t>(getpid()));
  transport.OnStateChanged([box](int32_t, int32_t newState, int32_t id) {
    std::lock_guard<std::mutex> g(box->lock);
    box->state = newState;
    box->linkId = id;
    box->changed.notify_all();
  });
  transport.SetProps(BuildTransportProps(o));
  transport.SetConnected(true);
  int32_t linkId = -1;
  {
    std::unique_lock<std::mutex> g(box->lock);
    box->changed.wait_for(g, std::chrono::milliseconds(o.linkTimeoutMs),
                          [&] { return box->state == 0 || box->state == 1 || box->disconnected; });
    if (box->disconnected) {
      std::fprintf(stderr, "kavrinctl: the server closed the session: %s\n", box->reason.c_str());
      return kExitUsage;
    }
    if (box->state != 1) {
      const std::string reason = box->state == 0 && ServerIsLocal(o) ? PortOpenFailure(o.port) : "";
      if (!reason.empty())
        std::fprintf(stderr, "kavrinctl: the link to %s could not be opened: %s\n", o.port.c_str(),
                     reason.c_str());
      else
        std::fprintf(stderr, "kavrinctl: the link to %s could not be opened%s (see the server's log)\n",
                     o.port.c_str(), box->state == 0 ? "" : " in time");
      return kExitFailedResult;
    }
    linkId = box->linkId;
  }

  TAnyMasterClient master(conn);
  master.RegisterProcess(static_cast<uint32_t>(getpid()));
  master.OnExchange([box](const TVariant& value) {
    std::lock_guard<std::mutex> g(box->lock);
    box->results.push_back(value);
    box->changed.notify_all();
  });
  master.SetProps(BuildMasterProps(o));
  master.SetTransportID(linkId);

  bool allOk = true;
  auto print = [&](const TVariant& r) {
    std::printf("%s\n", ResultToJson(r).c_str());
    std::fflush(stdout);
    allOk = allOk && ResultCode(r) == 0;
  };

  const int32_t qid = 1;
  if (o.periodMs == 0) {
    print(master.AddInplaceTask(BuildTaskProps(o, qid), -1));
  } else {
    master.AddTask(BuildTaskProps(o, qid));
    // Each result may take every attempt's answer delay on top of the period.
    const auto perResult =
        std::chrono::milliseconds(o.periodMs + (o.answerDelayMs + 100) * (o.retries + 1) + 5000);
    for (int n = 0; n < o.repeat; ++n) {
      std::unique_lock<std::mutex> g(box->lock);
      if (!box->changed.wait_for(g, perResult, [&] { return !box->results.empty() || box->disconnected; })) {
        std::fprintf(stderr, "kavrinctl: no result within %lld ms\n",
                     static_cast<long long>(perResult.count()));
        allOk = false;
        break;
      }
      if (box->results.empty()) {
        std::fprintf(stderr, "kavrinctl: the server closed the session: %s\n", box->reason.c_str());
        return kExitUsage;
      }
      TVariant r = std::move(box->results.front());
      box->results.pop_front();
      g.unlock();
      print(r);
    }
    master.FreeTask(qid);
  }

  master.Release();
  transport.SetConnected(false);
  transport.Release();
  conn->Close();
  return allOk ? 0 : kExitFailedResult;
}

}  // namespace

int main(int argc, char** argv) {
  TCtlOptions o;
  try {
    if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), o)) {
      std::fputs(HelpText().c_str(), stdout);
      return 0;
    }
  } catch (const EUsageError& e) {
    std::fprintf(stderr, "kavrinctl: %s\n", e.what());
    return kExitUsage;
  }
  try {
    return Run(o);
  } catch (const EAutomationError& e) {
    std::fprintf(stderr, "kavrinctl: %s\n", e.what());
    return IsServerGone(e) ? kExitUsage : kExitFailedResult;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavrinctl: %s\n", e.what());
    return kExitFailedResult;
  }
}
