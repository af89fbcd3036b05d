// Modbus master + RS-232 transport against an instant libmodbus slave on a pseudo-terminal cable, and
// libmodbus's own RTU master doing the same reads against the same slave in the same run.
//   bench_modbus_master [requests]      (default 2000)
// The transport runs at 115200 baud with the byte gap at its floor ([Com] ByteTimeoutMultiplier 1 in a
// private data folder). Figures: requests per second, median and p99 latency of a blocking read of ten
// holding registers, plus the throughput of the same reads queued at once (pipelined).
#include <errno.h>
#include <modbus.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini.h"
#include "platform/paths.h"
#include "server/core/server_factory.h"
#include "server/modbus/modbus_master.h"
#include "server/transports/com_transport.h"
#include "tests/peers/modbus/peer_process.h"
#include "tests/support/pty_cable.h"

using namespace kavrin;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double perSecond = 0, medianMs = 0, p99Ms = 0;
  int failures = 0;
};

Figures Summarise(std::vector<double> latencies, double seconds, int failures) {
  Figures f;
  std::sort(latencies.begin(), latencies.end());
  f.perSecond = static_cast<double>(latencies.size()) / seconds;
  f.medianMs = latencies[latencies.size() / 2];
  f.p99Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  f.failures = failures;
  return f;
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

TVariant Arr(std::vector<TVariant> items) {
  return TVariant::Array(std::move(items));
}

struct OurRun {
  Figures sequential;
  double pipelinedPerSecond = 0;
};

OurRun RunOurs(const std::string& path, int requests) {
  OurRun out;
  CreateServerFactory();
  RegisterComTransports();
  RegisterModbusMaster();
  const int32_t link = ServerFactory()->CreateTransportInplace(Arr({0, path, 7, 0, 1000, 1, 1}));
  if (link == kNoID) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::exit(1);
  }
  std::mutex lock;
  std::condition_variable cv;
  int async = 0;
  int asyncFailures = 0;
  const int32_t id = ServerFactory()->CreateMaster(
      [&](const TVariant& r) {
        std::lock_guard<std::mutex> g(lock);
        ++async;
        if (r[5].ToInt32() != 0) ++asyncFailures;
        cv.notify_all();
      },
      Arr({0, 1, 0, 0, 1, false, true}));
  auto master = ServerFactory()->GetMaster(id);
  master->SetTransportID(link);

  const TVariant read = Arr({2, 1, 0, 0, 18, 10});
  TVariant r;
  for (int i = 0; i < 20; ++i) master->RunTaskInplace(read, r, -1);  // warm-up
  std::vector<double> latencies;
  int failures = 0;
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto t0 = Clock::now();
    master->RunTaskInplace(read, r, -1);
    latencies.push_back(Ms(Clock::now() - t0));
    if (r[5].ToInt32() != 0) ++failures;
  }
  out.sequential = Summarise(latencies, Ms(Clock::now() - start) / 1000.0, failures);

  const auto pstart = Clock::now();
  for (int i = 0; i < requests; ++i) master->AddTask(Arr({2, 1000 + i, 0, 0, 18, 10}));
  {
    std::unique_lock<std::mutex> g(lock);
    cv.wait_for(g, std::chrono::minutes(5), [&] { return async >= requests; });
  }
  out.pipelinedPerSecond = requests / (Ms(Clock::now() - pstart) / 1000.0);
  if (asyncFailures) std::fprintf(stderr, "pipelined: %d failed reads\n", asyncFailures);
  master.reset();
  FreeServerFactory();
  return out;
}

Figures RunLibmodbus(const std::string& path, int requests) {
  modbus_t* ctx = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) != 0) {
    std::fprintf(stderr, "libmodbus connect: %s\n", modbus_strerror(errno));
    std::exit(1);
  }
  modbus_set_response_timeout(ctx, 1, 0);
  uint16_t regs[10];
  for (int i = 0; i < 20; ++i) modbus_read_registers(ctx, 0, 10, regs);
  std::vector<double> latencies;
  int failures = 0;
  const auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const auto t0 = Clock::now();
    if (modbus_read_registers(ctx, 0, 10, regs) != 10) ++failures;
    latencies.push_back(Ms(Clock::now() - t0));
  }
  const Figures f = Summarise(latencies, Ms(Clock::now() - start) / 1000.0, failures);
  modbus_close(ctx);
  modbus_free(ctx);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  char dir[] = "/tmp/kavrin-modbus-bench-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("KAVRIN_APPDATA", dir, 1);
  {
    TIniFile ini(GetIniFileName(true));
    ini.WriteInteger("Com", "ByteTimeoutMultiplier", 1);
    ini.WriteBool("Main", "EthernetRs", false);
    if (!ini.UpdateFile()) return 1;
  }
  test::TPtyCable cable;
  peers::PeerProcess slave({KAVRIN_LIBMODBUS_SLAVE, cable.PathB(), "1"});
  if (!slave.WaitReady(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the libmodbus slave did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const OurRun ours = RunOurs(cable.PathA(), requests);
  const Figures theirs = RunLibmodbus(cable.PathA(), requests);

  std::printf("reads of 10 holding registers, %d each, 115200 baud, pty cable, instant libmodbus slave\n",
              requests);
  std::printf("%-28s %10s %10s %10s %9s\n", "master", "req/s", "median ms", "p99 ms", "failures");
  std::printf("%-28s %10.1f %10.3f %10.3f %9d\n", "kavrin master + RS-232", ours.sequential.perSecond,
              ours.sequential.medianMs, ours.sequential.p99Ms, ours.sequential.failures);
  std::printf("%-28s %10.1f %10.3f %10.3f %9d\n", "libmodbus master", theirs.perSecond, theirs.medianMs,
              theirs.p99Ms, theirs.failures);
  std::printf("%-28s %10.1f\n", "kavrin pipelined (queued)", ours.pipelinedPerSecond);
  std::printf("ratio kavrin/libmodbus req/s: %.2f\n", ours.sequential.perSecond / theirs.perSecond);
  // The transport pauses 2 ms before each request and ends the answer after a 1 ms gap.
  std::printf("kavrin median minus the configured 3 ms of waits: %.3f ms\n", ours.sequential.medianMs - 3.0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
