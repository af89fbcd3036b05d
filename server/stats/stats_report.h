// Statistics as users read them: one JSON object per link (with its masters), or a readable table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/stats/exchange_stats.h"

namespace kavrin {

struct TMasterReport {
  int32_t ID = -1;
  std::string Kind;      // "modbus"
  int32_t Address = -1;  // device address, -1 when the master has none
  TStatsSnapshot Stats;
};

struct TLinkReport {
  int32_t ID = -1;  // the live link's ID; -1 for a link that is closed now
  std::string Kind;
  std::string Description;
  bool Up = false;
  TStatsSnapshot Stats;
  std::vector<TMasterReport> Masters;  // the live masters bound to this link
};

// One JSON object per line and link. Latencies are in seconds; the last error's time is UTC ISO 8601.
std::string StatsToJsonLines(const std::vector<TLinkReport>& links);
// A fixed-width table, one row per link and one per master under it.
std::string StatsToTable(const std::vector<TLinkReport>& links);
// "12.3 ms" style text of a latency in seconds; "-" when negative (nothing timed).
std::string LatencyText(double seconds);
// "2026-12-17 15:55:01" (UTC) of a time in milliseconds since 1970; "-" for 0.
std::string StatsTimeText(int64_t ms);

}  // namespace kavrin
