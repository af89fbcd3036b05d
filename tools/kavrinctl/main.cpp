// kavrinctl: drives the exchange server like any client program: one link, one Modbus master, one
// request (or a periodic one), results printed as JSON lines.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "platform/automation/client.h"
#include "platform/automation/endpoint.h"
#include "platform/serial/serial_port.h"
#include "server/modbus/modbus_types.h"
#include "tools/kavrinctl/bitbus_request.h"
#include "tools/kavrinctl/ctl_archive.h"
#include "tools/kavrinctl/ctl_command.h"
#include "tools/kavrinctl/ctl_request.h"
#include "tools/kavrinctl/ctl_session.h"

using namespace kavrin;
using namespace kavrin::automation;
using namespace kavrin::ctl;

namespace {

// The link's states and the exchange results, as the client library's thread delivers them.
struct TEventBox : TSessionBox {
  int32_t state = -1;
  int32_t linkId = -1;
  std::deque<TVariant> results;
  bool linkUp = false;
  bool linkLost = false;  // the link went down after it was up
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
  return !SocketPathOf(o.server.empty() ? ResolveLocalEndpoint() : NormalizeEndpoint(o.server)).empty();
}

// `kavrinctl stats`: the statistics come from the server as they are printed, through IServerStatistics of
// an AnyTransport made for the question and released after it.
int RunStats(const TCtlOptions& o) {
  if (o.statsHelp) {
    std::fputs(StatsHelpText().c_str(), stdout);
    return kExitOk;
  }
  auto box = std::make_shared<TSessionBox>();
  const std::shared_ptr<TClientConnection> conn = ConnectOrReport(o.server, box);
  if (!conn) return kExitUsage;
  TAnyTransportClient transport(conn);
  std::string text;
  try {
    text = TServerStatisticsClient(transport.Object()).GetStatistics(o.statsLink, o.statsTable);
  } catch (const std::exception& e) {
    Report(e.what());
    transport.Release();
    conn->Close();
    return kExitFailedResult;
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  transport.Release();
  conn->Close();
  return kExitOk;
}

// A failed result is reported with the link's own words when it has some (a refusing SOCKS5 relay, a
// USB transfer error): the result code alone does not say why. Each text once in a row.
class TLinkErrorReporter {
 public:
  explicit TLinkErrorReporter(TAnyTransportClient& transport) : FTransport(transport) {}
  void AfterResult(const TVariant& r) {
    if (ResultCode(r) == 0) return;
    std::string text;
    try {
      text = FTransport.LastError();
    } catch (const EAutomationError&) {
      return;  // a server without it, or one going away: the result stands alone
    }
    if (!text.empty() && text != FLast) Report("the link's last error: " + text);
    FLast = text;
  }

 private:
  TAnyTransportClient& FTransport;
  std::string FLast;
};

int Run(const TCtlOptions& o) {
  auto box = std::make_shared<TEventBox>();
  const std::shared_ptr<TClientConnection> conn = ConnectOrReport(o.server, box);
  if (!conn) return kExitUsage;

  TAnyTransportClient transport(conn);
  transport.RegisterProcess(static_cast<uint32_t>(getpid()));
  const bool modem = o.transport == "modem";
  transport.OnStateChanged([box, modem, &o](int32_t, int32_t newState, int32_t id) {
    std::lock_guard<std::mutex> g(box->lock);
    // A dial-up link reports every step of its dialling; users want to see them as they come. Our own
    // release after a lost link repeats the 0.
    if (modem && !(newState == 0 && box->linkLost)) {
      const std::string line = ModemStateLine(newState, o);
      if (!line.empty()) Report(line);
    }
    box->state = newState;
    box->linkId = id;
    if (newState == 1) box->linkUp = true;
    if (newState == 0 && box->linkUp) box->linkLost = true;
    box->changed.notify_all();
  });

  transport.SetProps(BuildTransportProps(o));
  transport.SetConnected(true);
  int32_t linkId = -1;
  {
    std::unique_lock<std::mutex> g(box->lock);
    box->changed.wait_for(g, std::chrono::milliseconds(o.linkTimeoutMs),
                          [&] { return box->state == 0 || box->state == 1 || box->disconnected; });
    if (box->disconnected) return ReportSessionClosed(*box);
    if (box->state != 1) {
      // A serial port the server could not open is tried here too, to say why (local servers only).
      const bool serial = o.transport == "rs232" || o.transport == "rs485" || o.transport == "modem";
      const std::string reason = serial && box->state == 0 && ServerIsLocal(o) ? PortOpenFailure(o.port) : "";
      if (!reason.empty())
        Report(fmt::format("the link to {} could not be opened: {}", LinkName(o), reason));
      else
        Report(fmt::format("the link to {} could not be opened{} (see the server's log)", LinkName(o),
                           box->state == 0 ? "" : " in time"));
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
  TLinkErrorReporter linkErrors(transport);
  auto print = [&](const TVariant& r) {
    std::printf("%s\n", ResultToJson(r).c_str());
    std::fflush(stdout);
    allOk = allOk && ResultCode(r) == 0;
    linkErrors.AfterResult(r);
  };

  const int32_t qid = 1;
  if (IsArchiveCall(o)) {
    allOk = RunArchiveRead(
        o, [&](const TVariant& task) { return master.AddInplaceTask(task, -1); },
        [](const std::string& line) {
          std::printf("%s\n", line.c_str());
          std::fflush(stdout);
        });
  } else if (o.periodMs == 0) {
    print(master.AddInplaceTask(BuildTaskProps(o, qid), -1));
  } else {
    master.AddTask(BuildTaskProps(o, qid));
    // Each result may take every attempt's answer delay on top of the period.
    const auto perResult =
        std::chrono::milliseconds(o.periodMs + (AnswerWaitMs(o) + 100) * (o.retries + 1) + 5000);
    for (int n = 0; n < o.repeat; ++n) {
      std::unique_lock<std::mutex> g(box->lock);
      auto ready = [&] { return !box->results.empty() || box->disconnected; };
      if (!box->changed.wait_for(g, perResult, [&] { return ready() || box->linkLost; })) {
        Report(fmt::format("no result within {} ms", perResult.count()));
        allOk = false;
        break;
      }
      // The link went: the request in flight still ends with a result, the ones after it would only
      // repeat that the link is gone.
      if (box->linkLost) box->changed.wait_for(g, perResult, ready);
      if (box->results.empty()) {
        if (box->linkLost) {
          Report(fmt::format("the link to {} was lost", o.port));
          allOk = false;
          break;
        }
        return ReportSessionClosed(*box);
      }
      TVariant r = std::move(box->results.front());
      box->results.pop_front();
      const bool lost = box->linkLost;
      g.unlock();
      print(r);
      if (lost || ResultCode(r) == mbcNoTransport) {
        Report(fmt::format("the link to {} was lost", o.port));
        allOk = false;
        break;
      }
    }
    master.FreeTask(qid);
  }

  master.Release();
  transport.SetConnected(false);
  transport.Release();
  conn->Close();
  return allOk ? kExitOk : kExitFailedResult;
}

}  // namespace

namespace kavrin::ctl {

int RunModbusCommand(const std::vector<std::string>& args) {
  TCtlOptions o;
  return RunCommand([&] { return ParseCommandLine(args, o); },
                    [&] { return o.command == "usb-list" ? UsbListHelpText() : HelpText(); },
                    [&] {
                      if (o.command == "usb-list") return RunUsbList();
                      if (o.command == "stats") return RunStats(o);
                      return Run(o);
                    });
}

}  // namespace kavrin::ctl

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("kavrinctl %s\n", KAVRIN_VERSION);
    return kExitOk;
  }
  if (IsBitbusCommand(args)) return RunBitbusCommand(args);
  return RunModbusCommand(args);
}
