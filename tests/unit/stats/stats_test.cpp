// The statistics library on its own: latency quantiles from the buckets, the last error, the registry of
// links and its bound, and the reports' text (JSON that a parser must accept, the metric families).
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>

#include <string>
#include <thread>
#include <vector>

#include "server/metrics/metrics_endpoint.h"
#include "server/stats/exchange_stats.h"
#include "server/stats/link_stats_registry.h"
#include "server/stats/stats_report.h"

namespace kavrin {
namespace {

TEST(ExchangeStats, LatencyQuantilesInterpolateInsideTheirBucket) {
  struct Case {
    std::vector<int64_t> us;
    double q, low, high;
  } cases[] = {
      {{}, 0.5, -1, -1},  // nothing timed
      {{20000, 20000, 20000, 20000}, 0.5, 0.01, 0.025},
      {{1000, 2000, 3000, 400000}, 0.99, 0.25, 0.5},
      {{60 * 1000000}, 0.5, 10, 10},  // beyond the last bound: the bound
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 900000}, 0.5, 0, 0.001},
  };
  for (const Case& c : cases) {
    TExchangeStats stats;
    for (int64_t us : c.us) stats.CountLatency(us);
    const TStatsSnapshot s = stats.Snapshot();
    EXPECT_EQ(s.LatencyCount, c.us.size());
    const double q = s.LatencyQuantile(c.q);
    EXPECT_GE(q, c.low) << c.us.size() << " samples, q " << c.q;
    EXPECT_LE(q, c.high) << c.us.size() << " samples, q " << c.q;
  }
}

TEST(ExchangeStats, OutcomesErrorsAndTheLastError) {
  TExchangeStats stats;
  EXPECT_EQ(stats.Snapshot().LastErrorCode, -1);
  stats.CountOutcome(soOK, 0);
  stats.CountOutcome(soCancelled, 0);
  EXPECT_EQ(stats.Snapshot().LastErrorCode, -1);  // neither is an error
  stats.CountOutcome(soFrameFault, 2);
  stats.CountOutcome(soDeviceException, 11);
  const TStatsSnapshot s = stats.Snapshot();
  EXPECT_EQ(s.RequestCount(), 4u);
  EXPECT_EQ(s.ErrorCount(), 2u);
  EXPECT_EQ(s.LastErrorCode, 11);
  EXPECT_GT(s.LastErrorTimeMs, 1700000000000);
}

TEST(ExchangeStats, CountsFromManyThreadsAreNotLost) {
  TExchangeStats stats;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        stats.CountOutcome(soOK, 0);
        stats.CountLatency(i);
        stats.CountBytes(8, 7);
      }
    });
  for (auto& t : threads) t.join();
  const TStatsSnapshot s = stats.Snapshot();
  EXPECT_EQ(s.Requests[soOK], 40000u);
  EXPECT_EQ(s.LatencyCount, 40000u);
  EXPECT_EQ(s.BytesOut, 320000u);
}

TEST(LinkStatsRegistry, OneEntryPerLinkAndABoundOnThem) {
  TLinkStatsEntry* a = AcquireLinkStats("rs485", "registry test a");
  EXPECT_EQ(AcquireLinkStats("rs485", "registry test a"), a);
  EXPECT_NE(AcquireLinkStats("rs232", "registry test a"), a);
  std::string longName(150, 'x');
  for (int i = 0; i < 100; ++i) longName += "я";  // two bytes each
  const std::string kept = AcquireLinkStats("tftp", longName)->Description;
  EXPECT_EQ(kept, longName.substr(0, kMaxDescription));
  EXPECT_EQ(AcquireLinkStats("tftp", longName + "z")->Description, kept);
  // However many settings clients try, the entries stay bounded: the rest share one.
  for (size_t i = 0; i < kMaxLinkStatsEntries + 10; ++i)
    AcquireLinkStats("tftp", "flood " + std::to_string(i));
  EXPECT_EQ(LinkStatsEntries().size(), kMaxLinkStatsEntries + 1);
  TLinkStatsEntry* other = AcquireLinkStats("tftp", "one more");
  EXPECT_EQ(other->Description, kOtherLinks);
  EXPECT_EQ(AcquireLinkStats("rs485", "registry test a"), a);  // known links keep their own
  // Every entry is a series set of the endpoint: the families stay bounded the same way.
  for (const prometheus::MetricFamily& f : CollectLinkMetrics()) {
    if (f.name == "kavrin_link_up") {
      EXPECT_EQ(f.metric.size(), kMaxLinkStatsEntries + 1);
    }
  }
}

TEST(StatsReport, JsonEscapesDescriptionsAndTheTableHasARowPerLinkAndMaster) {
  TLinkReport link;
  link.ID = 7;
  link.Kind = "tftp";
  link.Description = "Host: \"a\\b\"\n\x01";
  link.Stats.Requests[soNoAnswer] = 3;
  link.Stats.LastErrorCode = 1;
  link.Stats.LastErrorTimeMs = 1797523089183;
  link.Masters.push_back({.ID = 8, .Kind = "modbus", .Address = 5, .Stats = {}});
  const std::string json = StatsToJsonLines({link});
  EXPECT_NE(json.find(R"("link":"Host: \"a\\b\"\n\u0001")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("no_answer":3)"), std::string::npos);
  EXPECT_NE(json.find(R"("last_error":{"code":1,"time":"2026-12-17T)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("masters":[{"id":8,"kind":"modbus","address":5,)"), std::string::npos);
  EXPECT_EQ(json.back(), '\n');
  EXPECT_EQ(json.find('\n'), json.size() - 1);  // one line per link
  const std::string table = StatsToTable({link});
  EXPECT_NE(table.find("[7] tftp"), std::string::npos);
  EXPECT_NE(table.find("  master 8 modbus addr 5"), std::string::npos);
}

}  // namespace
}  // namespace kavrin
