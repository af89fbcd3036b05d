// Modbus master + RS-232 transport against an instant libmodbus slave on a pseudo-terminal cable, and
// libmodbus's own RTU master doing the same reads against the same slave in the same run.
//   bench_modbus_master [requests]      (default 2000)
// The transport runs at 115200 baud with the byte gap at its floor ([Com] ByteTimeoutMultiplier 1 in a
// private data folder), once with the system's own timing (2 ms pause, answers end at the byte gap) and
// once with [Com] FastFraming (3.5-character silence, answers end on their last byte). Figures: requests
// per second, median and p99 latency of a blocking read of ten holding registers, plus the throughput of
// the same reads queued at once (pipelined). libmodbus sends its next request at once; it is also run
// with the same 3.5-character silence before each request, the bound any master keeping it has.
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
#include "platform/sync.h"
#include "server/core/line_format.h"
#include "server/core/server_factory.h"
#include "server/modbus/modbus_master.h"
#include "server/transports/com_transport.h"
#include "tests/peers/modbus/peer_process.h"
#include "tests/peers/modbus/pty_cable.h"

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

Figures RunLibmodbus(const std::string& path, int requests, uint64_t silenceNs) {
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
    if (silenceNs > 0) PreciseWaitUs(static_cast<uint32_t>((silenceNs + 999) / 1000));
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
  const auto settings = [](bool fastFraming) {
    TIniFile ini(GetIniFileName(true));
    ini.WriteInteger("Com", "ByteTimeoutMultiplier", 1);
    ini.WriteBool("Com", "FastFraming", fastFraming);
    ini.WriteBool("Main", "EthernetRs", false);
    ini.WriteBool("LogKeeper", "KeepLog", false);
    if (!ini.UpdateFile()) std::exit(1);
  };
  peers::PtyCable cable;
  peers::PeerProcess slave({KAVRIN_LIBMODBUS_SLAVE, cable.PathB(), "1"});
  if (!slave.WaitReady(std::chrono::seconds(10))) {
    std::fprintf(stderr, "the libmodbus slave did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // The frame silence of the transport's character format (8 data bits, no parity, one stop bit).
  const uint64_t silenceNs = FrameSilenceNs(115200, ParityLineFormats().none | MakeLineFormat(8, 0, 0));
  const Figures theirs = RunLibmodbus(cable.PathA(), requests, 0);
  settings(false);
  const OurRun gap = RunOurs(cable.PathA(), requests);
  settings(true);
  const OurRun fast = RunOurs(cable.PathA(), requests);
  const Figures theirsSilent = RunLibmodbus(cable.PathA(), requests, silenceNs);

  std::printf("reads of 10 holding registers, %d each, 115200 baud, pty cable, instant libmodbus slave\n",
              requests);
  std::printf("%-34s %10s %10s %10s %9s\n", "master", "req/s", "median ms", "p99 ms", "failures");
  const auto line = [](const char* name, const Figures& f) {
    std::printf("%-34s %10.1f %10.3f %10.3f %9d\n", name, f.perSecond, f.medianMs, f.p99Ms, f.failures);
  };
  line("kavrin gap-framing", gap.sequential);
  line("kavrin fast-framing", fast.sequential);
  line("libmodbus", theirs);
  line("libmodbus-with-silence", theirsSilent);
  std::printf("%-34s %10.1f\n", "kavrin pipelined gap-framing", gap.pipelinedPerSecond);
  std::printf("%-34s %10.1f\n", "kavrin pipelined fast-framing", fast.pipelinedPerSecond);
  std::printf("frame silence: %.1f us\n", static_cast<double>(silenceNs) / 1000.0);
  std::printf("ratio gap-framing/libmodbus req/s: %.2f\n", gap.sequential.perSecond / theirs.perSecond);
  std::printf("ratio fast-framing/libmodbus req/s: %.2f\n", fast.sequential.perSecond / theirs.perSecond);
  std::printf("ratio fast-framing pipelined/libmodbus req/s: %.2f\n",
              fast.pipelinedPerSecond / theirs.perSecond);
  std::printf("ratio fast-framing/libmodbus-with-silence req/s: %.2f\n",
              fast.sequential.perSecond / theirsSilent.perSecond);
  // The system's timing pauses 2 ms before each request and ends the answer after a 1 ms gap.
  std::printf("kavrin gap-framing median minus the configured 3 ms of waits: %.3f ms\n",
              gap.sequential.medianMs - 3.0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
