// Speed of the automation runtime through the local socket:
//   dispatch     - a trivial method call (round trip, no device)
//   ev-burst     - many events fired at once: delivery rate (latency includes queueing)
//   ev-single    - one event at a time: fire on the server -> handler on the client's event thread
//   inplace      - AnyMaster.AddInplaceTask reading a register of a libmodbus slave over a socat cable
// Prints calls (or events) per second, median and 99th percentile in microseconds.
//   bench_automation [dispatch_calls] [events] [inplace_calls]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/automation/automation_server.h"
#include "platform/automation/client.h"
#include "server/automation_objects/any_classes.h"
#include "server/core/server_factory.h"
#include "server/log/log_keeper.h"
#include "server/modbus/modbus_master.h"
#include "server/transports/com_transport.h"
#include "tests/integration/automation/modbus_slave.h"

using namespace kavrin;
using namespace kavrin::automation;
using Clock = std::chrono::steady_clock;

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class TBenchObject : public TAutomationObject {
 public:
  std::string ProgID() const override { return "KavrinBench.Object"; }
  void Invoke(const std::string&, int32_t dispid, TInvokeKind, std::vector<TVariant>& args,
              TVariant& result) override {
    if (dispid == 1) {  // echo
      result = args.empty() ? TVariant() : args[0];
    } else if (dispid == 2) {  // fire args[0] events, each stamped with its firing time
      const int n = args.at(0).ToInt32();
      for (int i = 0; i < n; ++i) FireEvent(1, {TVariant(NowNs())});
    }
  }
};

void Report(const char* what, std::vector<double>& us, double seconds) {
  std::sort(us.begin(), us.end());
  const double median = us[us.size() / 2];
  const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  std::printf("%-10s n=%-7zu %10.0f /s   median %8.1f us   p99 %8.1f us\n", what, us.size(),
              us.size() / seconds, median, p99);
}

}  // namespace

int main(int argc, char** argv) {
  const int dispatchCalls = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int events = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int inplaceCalls = argc > 3 ? std::atoi(argv[3]) : 500;

  char tmpl[] = "/tmp/kavrin-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  // A private data folder: the transports read their settings (the byte-timeout multiplier) from it,
  // so the user's own settings neither change the figures nor are touched.
  ::setenv("KAVRIN_APPDATA", dir.c_str(), 1);
  {
    std::ofstream ini(dir + "/KavrinSrv.ini");
    ini << "[LogKeeper]\nNoDebugMessages=1\nKeepLog=0\n";
  }
  TLogKeeperOptions logOptions;
  logOptions.logDir = dir + "/Logs";
  logOptions.iniFileName = dir + "/KavrinSrv.ini";
  CreateLogKeeper(logOptions);
  RegisterComTransports();
  RegisterModbusMaster();
  CreateServerFactory();
  {
    auto cable = std::make_unique<test::TSocatCable>(dir);
    auto slave = std::make_unique<test::TModbusSlave>(cable->Slave(), 5);
    TAutomationServer server;
    RegisterAnyClasses(server);
    server.RegisterClass({"5F0E3C1A-0000-4000-8000-0000000000B1", "KavrinBench.Object",
                          [] { return std::make_shared<TBenchObject>(); }});
    TServerOptions options;
    options.LocalEndpoint = "unix:" + dir + "/run/kavrinsrv.sock";
    options.EventQueueLimit = static_cast<size_t>(events) + 1000;
    server.Start(options);
    auto conn = TClientConnection::ConnectRunning(options.LocalEndpoint);

    // Dispatch.
    auto obj = conn->CreateObject("KavrinBench.Object");
    std::vector<double> us;
    us.reserve(dispatchCalls);
    auto t0 = Clock::now();
    for (int i = 0; i < dispatchCalls; ++i) {
      auto s = Clock::now();
      obj->Call(1, {TVariant(int32_t{i})});
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    }
    Report("dispatch", us, std::chrono::duration<double>(Clock::now() - t0).count());

    // Event delivery.
    std::mutex m;
    std::condition_variable cv;
    std::vector<double> lat;
    lat.reserve(events);
    obj->Advise([&](int32_t, const std::vector<TVariant>& args) {
      const double d = (NowNs() - args[0].ToInt64()) / 1000.0;
      std::lock_guard<std::mutex> g(m);
      lat.push_back(d);
      cv.notify_all();
    });
    t0 = Clock::now();
    obj->Call(2, {TVariant(int32_t{events})});
    {
      std::unique_lock<std::mutex> l(m);
      cv.wait_for(l, std::chrono::seconds(60), [&] { return lat.size() == static_cast<size_t>(events); });
    }
    Report("ev-burst", lat, std::chrono::duration<double>(Clock::now() - t0).count());

    // One event at a time: the latency of fire -> client callback without queueing behind others.
    {
      std::lock_guard<std::mutex> g(m);
      lat.clear();
    }
    const int singles = std::max(1, events / 10);
    t0 = Clock::now();
    for (int i = 0; i < singles; ++i) {
      obj->Call(2, {TVariant(int32_t{1})});
      std::unique_lock<std::mutex> l(m);
      cv.wait_for(l, std::chrono::seconds(5), [&] { return lat.size() == static_cast<size_t>(i + 1); });
    }
    Report("ev-single", lat, std::chrono::duration<double>(Clock::now() - t0).count());

    // AddInplaceTask over the cable.
    TAnyTransportClient tr(conn);
    std::atomic<int32_t> link{-2};
    tr.OnStateChanged([&](int32_t, int32_t state, int32_t id) { link = state == 1 ? id : -1; });
    tr.SetProps(TVariant::Array({TVariant(int32_t{0}), TVariant(cable->Dev()), TVariant(int32_t{7}),
                                 TVariant(int32_t{0}), TVariant(int32_t{1000}), TVariant(int32_t{5}),
                                 TVariant(int32_t{1})}));
    tr.SetConnected(true);
    for (int i = 0; i < 1000 && link == -2; ++i) usleep(10000);
    if (link < 0) {
      std::printf("inplace    no link\n");
    } else {
      TAnyMasterClient ma(conn);
      ma.SetProps(
          TVariant::Array({TVariant(int32_t{0}), TVariant(int32_t{5}), TVariant(int32_t{0}),
                           TVariant(int32_t{0}), TVariant(int32_t{1}), TVariant(true), TVariant(true)}));
      ma.SetTransportID(link);
      TVariant task = TVariant::Array({TVariant(int32_t{2}), TVariant(int32_t{1}), TVariant(int32_t{0}),
                                       TVariant(int32_t{100}), TVariant(int32_t{18}), TVariant(int32_t{4})});
      us.clear();
      int bad = 0;
      t0 = Clock::now();
      for (int i = 0; i < inplaceCalls; ++i) {
        auto s = Clock::now();
        TVariant r = ma.AddInplaceTask(task, 1000);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
        if (!r.IsArray() || r[5].ToInt32() != 0) ++bad;
      }
      Report("inplace", us, std::chrono::duration<double>(Clock::now() - t0).count());
      if (bad) std::printf("inplace    %d requests failed\n", bad);
      ma.Release();
    }
    tr.SetConnected(false);
    tr.Release();
    obj->Release();
    conn->Close();
    server.Shutdown();
  }
  FreeServerFactory();
  FreeLogKeeper();
  std::filesystem::remove_all(dir);
  return 0;
}
