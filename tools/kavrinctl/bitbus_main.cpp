// `kavrinctl bitbus`: one BBComMaster object, one call (or a periodic one), events printed as JSON lines.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/automation/client.h"
#include "platform/automation/type_library.h"
#include "proto/kavrinsrv.pb.h"
#include "tools/kavrinctl/bitbus_request.h"
#include "tools/kavrinctl/ctl_command.h"
#include "tools/kavrinctl/ctl_request.h"
#include "tools/kavrinctl/ctl_session.h"

namespace kavrin::ctl {

using namespace kavrin::automation;

namespace {

// The channel's state and the call's events, as the client library's thread delivers them.
struct TBitbusBox : TSessionBox {
  // Set by the event callback to 1 or 0 from OnChangeConnected's first argument. The wait below
  // ends as soon as it leaves -1.
  int connected = -1;  // -1: no answer yet
  // Every event other than OnChangeConnected is queued here in arrival order; the result loop pops
  // them one at a time from the front.
  std::deque<std::pair<int32_t, std::vector<TVariant>>> results;
};

int Run(const TBitbusOptions& o) {
  auto box = std::make_shared<TBitbusBox>();
  const std::shared_ptr<TClientConnection> conn = ConnectOrReport(o.server, box);
  if (!conn) return kExitUsage;

  using D = kavrinsrv::IBBComMaster;
  std::shared_ptr<TAutoObject> bb = conn->CreateObject(kProgIdBBComMaster);
  // The callback runs on the client library's thread, so it changes the box only under box->lock
  // and wakes the waiting thread after each event.
  bb->Advise([box](int32_t dispid, const std::vector<TVariant>& args) {
    std::lock_guard<std::mutex> g(box->lock);
    if (dispid == kavrinsrv::IBBComMasterEvents::OnChangeConnected)
      box->connected = !args.empty() && args[0].ToBool() ? 1 : 0;
    else
      box->results.emplace_back(dispid, args);
    box->changed.notify_all();
  });
  // All settings are put before Connected is set to true and before the call. exchange, init and
  // read-archive take the bus address, retries and timings from these properties, not from their
  // arguments.
  bb->Put(D::ComPort, TVariant(o.port));
  bb->Put(D::ComSpeed, TVariant(int32_t{o.speed}));
  bb->Put(D::LinkType, TVariant(int32_t{o.link}));
  bb->Put(D::BBAddress, TVariant(int32_t{o.bbAddr}));
  bb->Put(D::Retries, TVariant(int32_t{o.retries}));
  bb->Put(D::Before, TVariant(int32_t{o.beforeMs}));
  bb->Put(D::Between, TVariant(int32_t{o.betweenMs}));
  bb->Put(D::Betweens, TVariant(int32_t{o.betweens}));
  bb->Put(D::Connected, TVariant(true));
  {
    std::unique_lock<std::mutex> g(box->lock);
    // Stops at the first connection answer, at the closed session, or after linkTimeoutMs. After a
    // timeout connected is still -1, which selects the " in time" wording below.
    box->changed.wait_for(g, std::chrono::milliseconds(o.linkTimeoutMs),
                          [&] { return box->connected >= 0 || box->disconnected; });
    if (box->disconnected) return ReportSessionClosed(*box);
    if (box->connected != 1) {
      Report(fmt::format("the BitBus channel on {} could not be opened{} (see the server's log)", o.port,
                         box->connected == 0 ? "" : " in time"));
      return kExitFailedResult;
    }
  }

  // The same QID identifies the periodic task when FreeTask releases it at the end.
  const int32_t qid = 1;
  const TBitbusCall call = BuildBitbusCall(o, qid);
  bb->Call(call.dispid, call.args);

  // Each result may take every attempt's waits; the initialisation waits up to 40 s for its end.
  const int attempts = std::max(o.retries, 1);
  // With the defaults (no period, 1 retry, 500 and 70 ms): 0 + (500 + 70 + 1000) * 1 + 5000 = 6570
  // ms. run and init add 45000, giving 51570 ms.
  auto perResult =
      std::chrono::milliseconds(o.periodMs + (o.beforeMs + o.betweenMs + 1000) * attempts + 5000);
  if (o.call == "run" || o.call == "init") perResult += std::chrono::milliseconds(45000);
  bool allOk = true;
  for (int n = 0; n < (o.periodMs ? o.repeat : 1); ++n) {
    std::unique_lock<std::mutex> g(box->lock);
    // If the predicate is still false at the timeout, the loop breaks rather than returning, so
    // the object is still disconnected and released below.
    if (!box->changed.wait_for(g, perResult, [&] { return !box->results.empty() || box->disconnected; })) {
      Report(fmt::format("no result within {} ms", perResult.count()));
      allOk = false;
      break;
    }
    // Being woken with an empty queue can only mean the session closed.
    if (box->results.empty()) return ReportSessionClosed(*box);
    auto ev = std::move(box->results.front());
    box->results.pop_front();
    // The lock is released before printing, so the callback can keep queueing while output is
    // written.
    g.unlock();
    int result = -1;
    std::printf("%s\n", BitbusEventToJson(ev.first, ev.second, result).c_str());
    std::fflush(stdout);
    allOk = allOk && result == 0;
  }
  // A periodic request stays active on the server until it is freed by its QID.
  if (o.periodMs) bb->Call(D::FreeTask, {TVariant(qid)});
  bb->Put(D::Connected, TVariant(false));
  bb->Release();
  conn->Close();
  return allOk ? kExitOk : kExitFailedResult;
}

}  // namespace

int RunBitbusCommand(const std::vector<std::string>& args) {
  TBitbusOptions o;
  // o is captured by reference in both lambdas, so Run sees what parsing filled in.
  return RunCommand([&] { return ParseBitbusCommandLine(args, o); }, BitbusHelpText, [&] { return Run(o); });
}

}  // namespace kavrin::ctl
