// Reads through the whole server: a client -> gRPC -> KavrinSrv's master -> RS-232 transport -> pty
// cable -> instant libmodbus slave, beside libmodbus's own RTU master on the same cable in the same run.
//   bench_modbus_server [requests]      (default 2000)
// The server program runs in a private data folder with [Com] ByteTimeoutMultiplier 1 (the byte gap at
// its floor) and its default log; each figure is taken with the system's own timing (gap framing) and
// with [Com] FastFraming, on a link created after the setting changed. Two clients: a blocking one
// (AddInplaceTask, one request at a time) and a queued one keeping several requests in flight (AddTask,
// OnExchange).
#include <errno.h>
#include <modbus.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/automation/client.h"
#include "platform/ini.h"
#include "platform/paths.h"
#include "tests/peers/modbus/peer_process.h"
#include "tests/peers/modbus/pty_cable.h"

using namespace kavrin;
using namespace kavrin::automation;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kInFlight = 8;  // requests the queued client keeps in flight

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

TVariant I(int32_t v) {
  return TVariant(v);
}

double RunLibmodbus(const std::string& path, int requests) {
  modbus_t* ctx = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus connect: %s\n", modbus_strerror(errno));
    std::exit(1);
  }
  modbus_set_response_timeout(ctx, 1, 0);
  uint16_t regs[10];
  for (int i = 0; i < 20; ++i) modbus_read_registers(ctx, 0, 10, regs);
  int failures = 0;
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i)
    if (modbus_read_registers(ctx, 0, 10, regs) != 10) ++failures;
  const double rate = requests / Seconds(Clock::now() - start);
  if (failures) std::fprintf(stderr, "libmodbus: %d failed reads\n", failures);
  modbus_close(ctx);
  modbus_free(ctx);
  return rate;
}

struct ServerRun {
  double blocking = 0, queued = 0;
  int failures = 0;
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
  for (int i = 0; i < 20; ++i) ma.AddInplaceTask(read, -1);  // warm-up
  int blockingFailures = 0;
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const TVariant r = ma.AddInplaceTask(read, -1);
    if (!r.IsArray() || r[5].ToInt32() != 0) ++blockingFailures;
  }
  out.blocking = requests / Seconds(Clock::now() - start);

  start = Clock::now();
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
  out.queued = requests / Seconds(Clock::now() - start);

  ma.Release();
  tr.SetConnected(false);
  {
    std::unique_lock<std::mutex> g(st->lock);
    st->cv.wait_for(g, std::chrono::seconds(20), [&] { return st->link == -1; });
    out.failures = st->failures + blockingFailures;
  }
  tr.Release();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  char dir[] = "/tmp/kavrin-server-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("KAVRIN_APPDATA", dir, 1);
  const std::string endpoint = std::string("unix:") + dir + "/srv.sock";
  setenv("KAVRIN_ENDPOINT", endpoint.c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  const auto settings = [](bool fastFraming) {
    TIniFile ini(GetIniFileName(true));
    ini.WriteInteger("Com", "ByteTimeoutMultiplier", 1);
    ini.WriteBool("Com", "FastFraming", fastFraming);
    ini.WriteBool("Main", "EthernetRs", false);
    if (!ini.UpdateFile()) std::exit(1);
  };
  settings(false);

  peers::PtyCable cable;
  peers::PeerProcess slave({KAVRIN_LIBMODBUS_SLAVE, cable.PathB(), "1"});
  if (!slave.WaitReady(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the libmodbus slave did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const double theirsBefore = RunLibmodbus(cable.PathA(), requests);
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
    gap = RunThroughServer(conn, cable.PathA(), requests);
    settings(true);  // read by the next link the server creates
    fast = RunThroughServer(conn, cable.PathA(), requests);
    conn->Close();
  }
  const double theirsAfter = RunLibmodbus(cable.PathA(), requests);
  const double theirs = (theirsBefore + theirsAfter) / 2;

  std::printf(
      "reads of 10 holding registers through KavrinSrv, %d each, 115200 baud, pty cable, instant "
      "libmodbus slave; queued client keeps %d in flight\n",
      requests, kInFlight);
  std::printf("%-34s %10s\n", "client", "req/s");
  std::printf("%-34s %10.1f\n", "libmodbus (before)", theirsBefore);
  std::printf("%-34s %10.1f\n", "libmodbus (after)", theirsAfter);
  std::printf("%-34s %10.1f\n", "blocking gap-framing", gap.blocking);
  std::printf("%-34s %10.1f\n", "blocking fast-framing", fast.blocking);
  std::printf("%-34s %10.1f\n", "queued gap-framing", gap.queued);
  std::printf("%-34s %10.1f\n", "queued fast-framing", fast.queued);
  std::printf("ratio blocking gap-framing/libmodbus: %.2f\n", gap.blocking / theirs);
  std::printf("ratio blocking fast-framing/libmodbus: %.2f\n", fast.blocking / theirs);
  std::printf("ratio queued gap-framing/libmodbus: %.2f\n", gap.queued / theirs);
  std::printf("ratio queued fast-framing/libmodbus: %.2f\n", fast.queued / theirs);
  if (gap.failures || fast.failures)
    std::printf("failed reads: gap-framing %d, fast-framing %d\n", gap.failures, fast.failures);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
