// Modbus master + RS-232 transport against an instant libmodbus slave on a pseudo-terminal cable, and
// libmodbus's own RTU master doing the same reads against the same slave in the same run.
//   bench_modbus_master [requests] [rounds]      (defaults 2000 and 4)
// The transport runs at 115200 baud with the byte gap at its floor ([Com] ByteTimeoutMultiplier 1 in a
// private data folder), once with the system's own timing (2 ms pause, answers end at the byte gap:
// "gap framing") and once with [Com] FastFraming (3.5-character silence, answers end on their last
// byte). Figures: requests per second, median and p99 latency of a blocking read of ten holding
// registers, plus the throughput of the same reads queued at once (pipelined). libmodbus sends its next
// request at once; it is also run with the 3.5-character silence before each request, the bound of any
// master that keeps it. The variants take turns in rounds of requests/rounds reads each.
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "bench/modbus/bench_bed.h"
#include "bench/modbus/bench_reads.h"
#include "server/core/line_format.h"
#include "server/core/server_factory.h"
#include "server/modbus/modbus_master.h"
#include "server/transports/com_transport.h"

using namespace kavrin;
using namespace kavrin::bench;

namespace {

TVariant Arr(std::vector<TVariant> items) {
  return TVariant::Array(std::move(items));
}

struct OurRun {
  TSeries blocking, pipelined;
};

// One round of our master and transport on a link created now (so it reads the settings as they are).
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
  out.blocking = TimedReads(requests, [&] {
    TVariant r;
    master->RunTaskInplace(read, r, -1);
    return r[5].ToInt32() == 0;
  });

  const auto pstart = Clock::now();
  for (int i = 0; i < requests; ++i) master->AddTask(Arr({2, 1000 + i, 0, 0, 18, 10}));
  {
    std::unique_lock<std::mutex> g(lock);
    cv.wait_for(g, std::chrono::minutes(5), [&] { return async >= requests; });
    out.pipelined.Failures = asyncFailures + (requests - async);
  }
  out.pipelined.Seconds = Ms(Clock::now() - pstart) / 1000.0;
  out.pipelined.Count = requests;
  master.reset();
  FreeServerFactory();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const TBenchBed bed(argc, argv, "/tmp/kavrin-modbus-bench-XXXXXX");
  const int rounds = bed.Rounds();
  const int perRound = bed.PerRound();
  const std::string& path = bed.DevicePath();

  // The frame silence of the transport's character format here (8 data bits, no parity, one stop bit).
  const uint64_t silenceNs = FrameSilenceNs(115200, ParityLineFormats().none | MakeLineFormat(8, 0, 0));
  TSeries theirs, theirsSilent;
  OurRun gap, fast;
  for (int round = 0; round < rounds; ++round) {
    theirs.Add(LibmodbusReads(path, perRound, 0));
    WriteBenchSettings(false, false);
    const OurRun g = RunOurs(path, perRound);
    gap.blocking.Add(g.blocking);
    gap.pipelined.Add(g.pipelined);
    WriteBenchSettings(true, false);
    const OurRun f = RunOurs(path, perRound);
    fast.blocking.Add(f.blocking);
    fast.pipelined.Add(f.pipelined);
    theirsSilent.Add(LibmodbusReads(path, perRound, silenceNs));
  }

  std::printf(
      "reads of 10 holding registers, %d each in %d rounds, 115200 baud, pty cable, instant libmodbus "
      "slave\n",
      perRound * rounds, rounds);
  std::printf("%-34s %10s %10s %10s %9s\n", "master", "req/s", "median ms", "p99 ms", "failures");
  PrintSeries("kavrin gap-framing", gap.blocking);
  PrintSeries("kavrin fast-framing", fast.blocking);
  PrintSeries("libmodbus", theirs);
  PrintSeries("libmodbus-with-silence", theirsSilent);
  std::printf("%-34s %10.1f\n", "kavrin pipelined gap-framing", gap.pipelined.PerSecond());
  std::printf("%-34s %10.1f\n", "kavrin pipelined fast-framing", fast.pipelined.PerSecond());
  if (gap.pipelined.Failures || fast.pipelined.Failures)
    std::printf("pipelined failures: gap-framing %d, fast-framing %d\n", gap.pipelined.Failures,
                fast.pipelined.Failures);
  std::printf("frame silence: %.1f us\n", static_cast<double>(silenceNs) / 1000.0);
  std::printf("ratio gap-framing/libmodbus req/s: %.2f\n", gap.blocking.PerSecond() / theirs.PerSecond());
  std::printf("ratio fast-framing/libmodbus req/s: %.2f\n", fast.blocking.PerSecond() / theirs.PerSecond());
  std::printf("ratio fast-framing pipelined/libmodbus req/s: %.2f\n",
              fast.pipelined.PerSecond() / theirs.PerSecond());
  std::printf("ratio fast-framing/libmodbus-with-silence req/s: %.2f\n",
              fast.blocking.PerSecond() / theirsSilent.PerSecond());
  // The system's timing pauses 2 ms before each request and ends the answer after a 1 ms gap.
  std::printf("kavrin gap-framing median minus the configured 3 ms of waits: %.3f ms\n",
              gap.blocking.Percentile(50) - 3.0);
  return 0;
}
