// Producer cost of appending 600-byte I/O records to the log keeper from several threads while the
// keeper writes them to disk. Prints records/s, the producers' median and p99 time per append, the
// records dropped and the process's peak memory. The queue has the server's bound unless a limit is
// given (a limit of at least threads * records gives room for every record: the keeper's own rate
// without drops, at the price of memory).
//
// With a rate the producers offer that many records per second between them, evenly paced: no record
// dropped at a rate means the keeper sustains it into the day file.
//
//   bench_log_keeper [threads=4] [records per thread=20000] [folder] [queue limit (0: the server's)]
//                    [records/s of all producers (0: as fast as they can)]

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/log/log_keeper.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  const int perThread = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
  const std::filesystem::path dir = argc > 3 && argv[3][0]
                                        ? std::filesystem::path(argv[3])
                                        : std::filesystem::temp_directory_path() / "kavrin-log-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  kavrin::TLogKeeperOptions options;
  options.logDir = (dir / "Logs").string();
  options.iniFileName = (dir / "KavrinSrv.ini").string();
  options.queueLimit = argc > 4 ? static_cast<size_t>(std::max(0L, std::atol(argv[4]))) : 0;
  const double rate = argc > 5 ? std::max(0.0, std::atof(argv[5])) : 0.0;
  kavrin::CreateLogKeeper(options);

  uint8_t frame[kavrin::kLogBufSize];
  for (int i = 0; i < kavrin::kLogBufSize; ++i) frame[i] = static_cast<uint8_t>(i * 7);

  std::vector<std::vector<uint32_t>> samples(static_cast<size_t>(threads));
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&, t] {
      auto& mine = samples[static_cast<size_t>(t)];
      mine.reserve(static_cast<size_t>(perThread));
      while (!go.load()) std::this_thread::yield();
      const auto begin = Clock::now();
      for (int i = 0; i < perThread; ++i) {
        if (rate > 0 && i % 16 == 0)  // this producer's share of the rate, paced in steps of 16 records
          std::this_thread::sleep_until(begin + std::chrono::duration_cast<Clock::duration>(
                                                    std::chrono::duration<double>(i * threads / rate)));
        const auto a = Clock::now();
        kavrin::LogTransportData(1000 + t, i & 1, true, frame, kavrin::kLogBufSize);
        const auto b = Clock::now();
        mine.push_back(
            static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count()));
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& p : producers) p.join();
  const auto produced = Clock::now();
  kavrin::LogKeeper()->WaitIdle();
  const auto written = Clock::now();
  const uint64_t dropped = kavrin::LogKeeper()->DroppedCount();
  kavrin::FreeLogKeeper();

  std::vector<uint32_t> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  const double total = static_cast<double>(all.size());
  const double produceSec = std::chrono::duration<double>(produced - start).count();
  const double writeSec = std::chrono::duration<double>(written - start).count();
  std::printf("threads %d, records %zu of %d bytes, offered %s\n", threads, all.size(), kavrin::kLogBufSize,
              rate > 0 ? (std::to_string(static_cast<long long>(rate)) + " records/s").c_str() : "flat out");
  std::printf("append: median %u ns, p99 %u ns, max %u ns\n", all[all.size() / 2], all[all.size() * 99 / 100],
              all.back());
  std::printf("producers: %.0f records/s; keeper wrote all in %.2f s (%.0f records/s)\n", total / produceSec,
              writeSec, (total - static_cast<double>(dropped)) / writeSec);
  std::printf("dropped: %llu records\n", static_cast<unsigned long long>(dropped));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("memory: peak RSS %.1f MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  std::filesystem::remove_all(dir);
  return 0;
}
