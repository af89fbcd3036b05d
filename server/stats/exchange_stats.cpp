/*
 * The count methods add to relaxed atomics, and Snapshot copies them into a plain TStatsSnapshot
 * whose methods derive totals, errors and latency quantiles. Each counter is loaded on its own, so
 * the figures of one snapshot may come from slightly different moments.
 */
#include "server/stats/exchange_stats.h"

#include <algorithm>
#include <chrono>

namespace kavrin {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}  // namespace

const char* StatsOutcomeName(int outcome) {
  static constexpr const char* kNames[kStatsOutcomeCount] = {
      "ok", "no_answer", "frame_fault", "device_exception", "no_transport", "cancelled", "refused"};
  return outcome >= 0 && outcome < kStatsOutcomeCount ? kNames[outcome] : "unknown";
}

uint64_t TStatsSnapshot::RequestCount() const {
  uint64_t sum = 0;
  for (uint64_t n : Requests) sum += n;
  return sum;
}

uint64_t TStatsSnapshot::ErrorCount() const {
  return RequestCount() - Requests[soOK] - Requests[soCancelled];
}

double TStatsSnapshot::LatencyQuantile(double q) const {
  if (LatencyCount == 0) return -1;
  // Rank is the quantile's position among all timed exchanges, and the walk stops at the first
  // bucket whose running total reaches it. Example: with 10 timings, q 0.5 gives rank 5. With 2
  // timings in the first bucket and 4 in the second, the second bucket is chosen, giving 0.001 +
  // 0.0015 × (5 − 2) / 4 = 0.002125 s.
  const double rank = std::clamp(q, 0.0, 1.0) * static_cast<double>(LatencyCount);
  uint64_t below = 0;
  for (int i = 0; i < kLatencyBucketCount; ++i) {
    const uint64_t in = LatencyBuckets[i];
    if (in > 0 && static_cast<double>(below + in) >= rank) {
      // The open last bucket has no upper bound: report its lower one, as histogram_quantile does.
      if (i == kLatencyBucketCount - 1) return kLatencyBounds.back();
      const double low = i == 0 ? 0.0 : kLatencyBounds[i - 1];
      const double high = kLatencyBounds[i];
      return low + (high - low) * (rank - static_cast<double>(below)) / static_cast<double>(in);
    }
    below += in;
  }
  return kLatencyBounds.back();
}

void TExchangeStats::CountOutcome(TStatsOutcome outcome, int32_t code) {
  if (outcome < 0 || outcome >= kStatsOutcomeCount) return;
  FRequests[outcome].fetch_add(1, kRelaxed);
  if (outcome == soOK || outcome == soCancelled) return;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The milliseconds go above bit 16 and code + 1 into the low 16 bits, so a stored error makes
  // the word nonzero. Snapshot takes the 1 back off.
  FLastError.store((static_cast<uint64_t>(ms) << 16) | (static_cast<uint64_t>(code + 1) & 0xFFFF), kRelaxed);
}

void TExchangeStats::CountBytes(uint64_t out, uint64_t in) {
  if (out != 0) FBytesOut.fetch_add(out, kRelaxed);
  if (in != 0) FBytesIn.fetch_add(in, kRelaxed);
}

void TExchangeStats::CountLatency(int64_t microseconds) {
  if (microseconds < 0) microseconds = 0;
  const double seconds = static_cast<double>(microseconds) / 1e6;
  // lower_bound picks the first bound not below the value, so a value lying on a bound falls in
  // that bucket, and a value above 10 s gets index 13, the open last bucket. For example, 3000 us
  // (0.003 s) lands in bucket 2, which runs up to 0.005 s.
  const auto at = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds);
  FLatencyBuckets[static_cast<size_t>(at - kLatencyBounds.begin())].fetch_add(1, kRelaxed);
  FLatencySumUs.fetch_add(static_cast<uint64_t>(microseconds), kRelaxed);
}

TStatsSnapshot TExchangeStats::Snapshot() const {
  TStatsSnapshot s;
  for (int i = 0; i < kStatsOutcomeCount; ++i) s.Requests[i] = FRequests[i].load(kRelaxed);
  s.Retries = FRetries.load(kRelaxed);
  s.BytesOut = FBytesOut.load(kRelaxed);
  s.BytesIn = FBytesIn.load(kRelaxed);
  for (int i = 0; i < kLatencyBucketCount; ++i) {
    s.LatencyBuckets[i] = FLatencyBuckets[i].load(kRelaxed);
    // The count is summed from the buckets just read, so it matches them even while other threads
    // go on counting.
    s.LatencyCount += s.LatencyBuckets[i];
  }
  s.LatencySumSeconds = static_cast<double>(FLatencySumUs.load(kRelaxed)) / 1e6;
  if (const uint64_t last = FLastError.load(kRelaxed); last != 0) {
    s.LastErrorCode = static_cast<int32_t>(last & 0xFFFF) - 1;
    s.LastErrorTimeMs = static_cast<int64_t>(last >> 16);
  }
  s.Opens = FOpens.load(kRelaxed);
  s.Losses = FLosses.load(kRelaxed);
  s.DialsOk = FDialsOk.load(kRelaxed);
  s.DialsFailed = FDialsFailed.load(kRelaxed);
  return s;
}

}  // namespace kavrin
