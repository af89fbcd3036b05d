// Counters of one link or one master since it was first seen: requests by outcome, retries, bytes, the
// answer latency histogram, the last error and the link's state changes. Every counter is a relaxed
// atomic, so the exchange path counts without a lock and without allocating; readers take a snapshot.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace kavrin {

// How a request ended, as the statistics group it.
enum TStatsOutcome : int {
  soOK = 0,
  soNoAnswer,
  soFrameFault,       // checksum, wrong address or function, short or malformed answer
  soDeviceException,  // the device answered with an exception (or a record it was not asked for)
  soNoTransport,      // no link to send it on
  soCancelled,        // dropped by its client before it finished
  soRefused,          // never sent: the request itself was unusable
  kStatsOutcomeCount
};

// "ok", "no_answer", "frame_fault", "device_exception", "no_transport", "cancelled", "refused".
const char* StatsOutcomeName(int outcome);

// Upper bounds (seconds) of the latency histogram's buckets; a last bucket takes everything above.
inline constexpr std::array<double, 13> kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                          0.25,  0.5,    1,     2.5,  5,     10};
inline constexpr int kLatencyBucketCount = static_cast<int>(kLatencyBounds.size()) + 1;

// Plain copy of the counters, for reports.
struct TStatsSnapshot {
  std::array<uint64_t, kStatsOutcomeCount> Requests{};
  uint64_t Retries = 0;
  uint64_t BytesOut = 0;
  uint64_t BytesIn = 0;
  std::array<uint64_t, kLatencyBucketCount> LatencyBuckets{};  // per bucket, not cumulative
  uint64_t LatencyCount = 0;
  double LatencySumSeconds = 0;
  int32_t LastErrorCode = -1;   // -1: no error yet
  int64_t LastErrorTimeMs = 0;  // milliseconds since 1970-01-01 UTC
  uint64_t Opens = 0;
  uint64_t Losses = 0;
  uint64_t DialsOk = 0;
  uint64_t DialsFailed = 0;

  uint64_t RequestCount() const;
  // Requests that did not end OK (cancelled ones are not errors).
  uint64_t ErrorCount() const;
  // Estimate of the q-quantile of the latency (seconds), interpolated inside its bucket as Prometheus'
  // histogram_quantile does; negative when nothing was timed.
  double LatencyQuantile(double q) const;
};

class TExchangeStats {
 public:
  // One finished request; any outcome but OK and cancelled also becomes the last error, with its code.
  void CountOutcome(TStatsOutcome outcome, int32_t code);
  void CountRetry() { FRetries.fetch_add(1, std::memory_order_relaxed); }
  void CountBytes(uint64_t out, uint64_t in);
  // One exchange timed from its request written to its answer complete (or given up).
  void CountLatency(int64_t microseconds);
  void CountOpen() { FOpens.fetch_add(1, std::memory_order_relaxed); }
  void CountLoss() { FLosses.fetch_add(1, std::memory_order_relaxed); }
  void CountDial(bool ok) { (ok ? FDialsOk : FDialsFailed).fetch_add(1, std::memory_order_relaxed); }

  TStatsSnapshot Snapshot() const;

 private:
  std::array<std::atomic<uint64_t>, kStatsOutcomeCount> FRequests{};
  std::atomic<uint64_t> FRetries{0};
  std::atomic<uint64_t> FBytesOut{0};
  std::atomic<uint64_t> FBytesIn{0};
  std::array<std::atomic<uint64_t>, kLatencyBucketCount> FLatencyBuckets{};
  std::atomic<uint64_t> FLatencySumUs{0};
  // Time (ms since 1970) in the upper 48 bits, code + 1 in the lower 16: one word, so that a reader never
  // sees the code of one error with the time of another. 0: none yet.
  std::atomic<uint64_t> FLastError{0};
  std::atomic<uint64_t> FOpens{0};
  std::atomic<uint64_t> FLosses{0};
  std::atomic<uint64_t> FDialsOk{0};
  std::atomic<uint64_t> FDialsFailed{0};
};

}  // namespace kavrin
