// Reads through the whole server: a client -> gRPC -> KavrinSrv's master -> RS-232 transport -> pty
// cable -> instant libmodbus slave, beside libmodbus's own RTU master on the same cable in the same run.
//   bench_modbus_server [requests] [rounds]      (defaults 2000 and 4)
// The server program runs in a private data folder with [Com] ByteTimeoutMultiplier 1 (the byte gap at
// its floor) and its default log; each figure is taken with the system's own timing (gap framing) and
// with [Com] FastFraming, on a link created after the setting changed. Two clients: a blocking one
// (AddInplaceTask, one request at a time) and a queued one keeping several requests in flight (AddTask,
// OnExchange). The variants take turns in rounds of requests/rounds reads each.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/modbus/bench_bed.h"
#include "bench/modbus/bench_reads.h"
#include "platform/automation/client.h"

using namespace kavrin;
using namespace kavrin::automation;
using namespace kavrin::bench;

namespace {

constexpr int kInFlight = 8;  // requests the queued client keeps in flight

TVariant I(int32_t v) {
  return TVariant(v);
}

struct ServerRun {
  TSeries blocking, queued;
};

// What the client's event thread shares with the benchmark; held by the handlers too, so that a late
// event never reaches a finished run.
struct TClientState {
  std::mutex lock;
  std::condition_variable cv;
  int32_t link = -2;  // lock; -2 before the first state event
  int done = 0;       // lock
  int failures = 0;   // lock
};

ServerRun RunThroughServer(const std::shared_ptr<TClientConnection>& conn, const std::string& path,
                           int requests) {
  ServerRun out;
  auto st = std::make_shared<TClientState>();
  TAnyTransportClient tr(conn);
  tr.OnStateChanged([st](int32_t, int32_t state, int32_t id) {
    std::lock_guard<std::mutex> g(st->lock);
    st->link = state == 1 ? id : -1;
    st->cv.notify_all();
  });
  // RS-232, 115200 baud, no flow control, answer delay 1000 ms, byte timeout 1 ms, 1 retry.
  tr.SetProps(TVariant::Array({I(0), TVariant(path), I(7), I(0), I(1000), I(1), I(1)}));
  tr.SetConnected(true);
  int32_t link;
  {
    std::unique_lock<std::mutex> g(st->lock);
    st->cv.wait_for(g, std::chrono::seconds(20), [&] { return st->link != -2; });
    link = st->link;
  }
  if (link < 0) {
    std::fprintf(stderr, "the server did not open %s\n", path.c_str());
    std::exit(1);
  }
  TAnyMasterClient ma(conn);
  ma.OnExchange([st](const TVariant& r) {
    std::lock_guard<std::mutex> g(st->lock);
    ++st->done;
    if (!r.IsArray() || r[5].ToInt32() != 0) ++st->failures;
    st->cv.notify_all();
  });
  ma.SetProps(TVariant::Array({I(0), I(1), I(0), I(0), I(1), TVariant(false), TVariant(true)}));
  ma.SetTransportID(link);

  const TVariant read = TVariant::Array({I(2), I(1), I(0), I(0), I(18), I(10)});
  out.blocking = TimedReads(requests, [&] {
    const TVariant r = ma.AddInplaceTask(read, -1);
    return r.IsArray() && r[5].ToInt32() == 0;
  });

  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    {
      std::unique_lock<std::mutex> g(st->lock);
      st->cv.wait(g, [&] { return i - st->done < kInFlight; });
    }
    ma.AddTask(TVariant::Array({I(2), I(1000 + i), I(0), I(0), I(18), I(10)}));
  }
  {
    std::unique_lock<std::mutex> g(st->lock);
    st->cv.wait_for(g, std::chrono::minutes(5), [&] { return st->done >= requests; });
  }
  out.queued.Seconds = Ms(Clock::now() - start) / 1000.0;
  out.queued.Count = requests;

  ma.Release();
  tr.SetConnected(false);
  {
    std::unique_lock<std::mutex> g(st->lock);
    st->cv.wait_for(g, std::chrono::seconds(20), [&] { return st->link == -1; });
    out.queued.Failures = st->failures + (requests - st->done);
  }
  tr.Release();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const TBenchBed bed(argc, argv, "/tmp/kavrin-server-bench-XXXXXX");
  const int rounds = bed.Rounds();
  const int perRound = bed.PerRound();
  const std::string& path = bed.DevicePath();
  const std::string endpoint = "unix:" + bed.Dir() + "/srv.sock";
  setenv("KAVRIN_ENDPOINT", endpoint.c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  WriteBenchSettings(false, true);  // the server's log stays on, as it is by default

  TSeries theirs;
  ServerRun gap, fast;
  {
    peers::PeerProcess server({KAVRIN_SERVER});
    std::shared_ptr<TClientConnection> conn;
    for (int i = 0; i < 200 && !conn; ++i) {
      try {
        conn = TClientConnection::ConnectRunning(endpoint);
      } catch (const EAutomationError&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (!conn) {
      std::fprintf(stderr, "the server did not answer on %s\n", endpoint.c_str());
      return 1;
    }
    for (int round = 0; round < rounds; ++round) {
      theirs.Add(LibmodbusReads(path, perRound, 0));  // the server's links are closed now
      for (bool fastFraming : {false, true}) {
        WriteBenchSettings(fastFraming, true);  // read by the next link the server creates
        const ServerRun r = RunThroughServer(conn, path, perRound);
        ServerRun& sum = fastFraming ? fast : gap;
        sum.blocking.Add(r.blocking);
        sum.queued.Add(r.queued);
      }
    }
    conn->Close();
  }

  std::printf(
      "reads of 10 holding registers through KavrinSrv, %d each in %d rounds, 115200 baud, pty cable, "
      "instant libmodbus slave; the queued client keeps %d in flight\n",
      perRound * rounds, rounds, kInFlight);
  std::printf("%-34s %10s %10s %10s %9s\n", "client", "req/s", "median ms", "p99 ms", "failures");
  PrintSeries("libmodbus", theirs);
  PrintSeries("blocking gap-framing", gap.blocking);
  PrintSeries("blocking fast-framing", fast.blocking);
  PrintSeries("queued gap-framing", gap.queued);
  PrintSeries("queued fast-framing", fast.queued);
  std::printf("ratio blocking gap-framing/libmodbus: %.2f\n", gap.blocking.PerSecond() / theirs.PerSecond());
  std::printf("ratio blocking fast-framing/libmodbus: %.2f\n",
              fast.blocking.PerSecond() / theirs.PerSecond());
  std::printf("ratio queued gap-framing/libmodbus: %.2f\n", gap.queued.PerSecond() / theirs.PerSecond());
  std::printf("ratio queued fast-framing/libmodbus: %.2f\n", fast.queued.PerSecond() / theirs.PerSecond());
  return 0;
}
