// Shared by the Modbus benchmarks: timed series of reads, libmodbus's own RTU master as the yardstick on
// the same cable, and the settings of the benchmark's private data folder. The benchmarks run their
// variants in alternating rounds, so that a change of the machine's load reaches every variant alike.
#pragma once

#include <errno.h>
#include <modbus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini.h"
#include "platform/paths.h"
#include "platform/sync.h"

namespace kavrin::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Reads of one variant, summed over the rounds.
struct TSeries {
  std::vector<double> LatenciesMs;  // blocking reads only
  double Seconds = 0;
  int Count = 0;
  int Failures = 0;

  void Add(const TSeries& other) {
    LatenciesMs.insert(LatenciesMs.end(), other.LatenciesMs.begin(), other.LatenciesMs.end());
    Seconds += other.Seconds;
    Count += other.Count;
    Failures += other.Failures;
  }
  double PerSecond() const { return Seconds > 0 ? Count / Seconds : 0; }
  double Percentile(int p) const {
    if (LatenciesMs.empty()) return 0;
    std::vector<double> sorted = LatenciesMs;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<size_t>(p) / 100)];
  }
};

// Requests in all and rounds from the command line: [requests (2000)] [rounds (4)].
struct TRounds {
  int Rounds = 4;
  int PerRound = 500;
};
inline TRounds ParseRounds(int argc, char** argv) {
  const int requests = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  TRounds r;
  r.Rounds = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, requests) : 4;
  r.PerRound = requests / r.Rounds;
  return r;
}

// One row of figures: rate, median and p99 latency, failures; a series without latencies (queued
// requests) shows its rate only.
inline void PrintSeries(const char* name, const TSeries& s) {
  if (s.LatenciesMs.empty())
    std::printf("%-34s %10.1f %10s %10s %9d\n", name, s.PerSecond(), "-", "-", s.Failures);
  else
    std::printf("%-34s %10.1f %10.3f %10.3f %9d\n", name, s.PerSecond(), s.Percentile(50), s.Percentile(99),
                s.Failures);
}

// n blocking reads, each timed, after 20 untimed ones that warm the link up; read() performs one and
// tells whether it succeeded.
template <typename TRead>
TSeries TimedReads(int n, TRead read) {
  for (int i = 0; i < 20; ++i) read();
  TSeries s;
  s.LatenciesMs.reserve(static_cast<size_t>(n));
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    if (!read()) ++s.Failures;
    s.LatenciesMs.push_back(Ms(Clock::now() - t0));
  }
  s.Seconds = Ms(Clock::now() - start) / 1000.0;
  s.Count = n;
  return s;
}

// n blocking reads of ten holding registers from address 0 by libmodbus's master, with silenceNs of
// silence before each request when it is above 0.
inline TSeries LibmodbusReads(const std::string& path, int n, uint64_t silenceNs) {
  modbus_t* ctx = modbus_new_rtu(path.c_str(), 115200, 'N', 8, 1);
  modbus_set_slave(ctx, 1);
  // A link the server has just released may hold the device for a moment longer.
  int tries = 0;
  while (modbus_connect(ctx) != 0) {
    if (++tries == 250) {
      std::fprintf(stderr, "libmodbus connect: %s\n", modbus_strerror(errno));
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  modbus_set_response_timeout(ctx, 1, 0);
  uint16_t regs[10];
  const TSeries s = TimedReads(n, [&] {
    if (silenceNs > 0) PreciseWaitUs(static_cast<uint32_t>((silenceNs + 999) / 1000));
    return modbus_read_registers(ctx, 0, 10, regs) == 10;
  });
  modbus_close(ctx);
  modbus_free(ctx);
  return s;
}

// The serial settings every link created from now on reads: the byte gap at its floor (multiplier 1)
// and fast framing on or off.
inline void WriteBenchSettings(bool fastFraming, bool keepLog) {
  TIniFile ini(GetIniFileName(true));
  ini.WriteInteger("Com", "ByteTimeoutMultiplier", 1);
  ini.WriteBool("Com", "FastFraming", fastFraming);
  ini.WriteBool("Main", "EthernetRs", false);
  ini.WriteBool("LogKeeper", "KeepLog", keepLog);
  if (!ini.UpdateFile()) {
    std::fprintf(stderr, "cannot write %s\n", GetIniFileName(false).c_str());
    std::exit(1);
  }
}

}  // namespace kavrin::bench
