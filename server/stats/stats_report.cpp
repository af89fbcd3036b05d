/*
 * Turns snapshots of links and their masters into text: JSON lines, with JsonFigures giving the
 * fields that links and masters share, or a fixed-width table built row by row. A negative latency
 * or error code means nothing was timed or no error has happened yet; it becomes null in JSON and
 * "-" in the table.
 */
#include "server/stats/stats_report.h"

#include <fmt/format.h>

#include <ctime>

#include "platform/json_text.h"

namespace kavrin {

namespace {

std::string JsonNumber(double value) {
  // LatencyQuantile returns a negative number when nothing was timed, and that becomes JSON null
  // rather than a number.
  return value < 0 ? "null" : fmt::format("{:.6f}", value);
}

std::string IsoTime(int64_t ms) {
  // The milliseconds are split into whole seconds for gmtime_r (UTC) and a remainder for the
  // fraction, so 1500 gives 1970-01-01T00:00:01.500Z.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// The figures shared by links and masters, as "key":value pairs without braces.
std::string JsonFigures(const TStatsSnapshot& s) {
  std::string out = "\"requests\":{";
  for (int i = 0; i < kStatsOutcomeCount; ++i)
    out += fmt::format("{}\"{}\":{}", i == 0 ? "" : ",", StatsOutcomeName(i), s.Requests[i]);
  out += fmt::format("}},\"requests_total\":{},\"errors\":{},\"retries\":{},\"bytes_out\":{},\"bytes_in\":{}",
                     s.RequestCount(), s.ErrorCount(), s.Retries, s.BytesOut, s.BytesIn);
  out += fmt::format(
      ",\"latency\":{{\"count\":{},\"sum_seconds\":{},\"p50_seconds\":{},\"p99_seconds\":{},\"buckets\":[",
      s.LatencyCount, JsonNumber(s.LatencySumSeconds), JsonNumber(s.LatencyQuantile(0.5)),
      JsonNumber(s.LatencyQuantile(0.99)));
  for (int i = 0; i < kLatencyBucketCount; ++i) {
    // Each bucket's "le" is its upper bound as text in fmt's shortest form, such as 0.0025, and
    // the open last bucket is "+Inf". Counts are per bucket, not cumulative.
    const std::string le = i < static_cast<int>(kLatencyBounds.size()) ? fmt::format("{}", kLatencyBounds[i])
                                                                       : std::string("+Inf");
    out += fmt::format("{}{{\"le\":\"{}\",\"count\":{}}}", i == 0 ? "" : ",", le, s.LatencyBuckets[i]);
  }
  out += "]}";
  if (s.LastErrorCode < 0)
    out += ",\"last_error\":null";
  else
    out += fmt::format(",\"last_error\":{{\"code\":{},\"time\":\"{}\"}}", s.LastErrorCode,
                       IsoTime(s.LastErrorTimeMs));
  return out;
}

std::string LastErrorText(const TStatsSnapshot& s) {
  return s.LastErrorCode < 0 ? std::string("-")
                             : fmt::format("{} at {}", s.LastErrorCode, StatsTimeText(s.LastErrorTimeMs));
}

}  // namespace

std::string LatencyText(double seconds) {
  if (seconds < 0) return "-";
  // Below a second, the text is milliseconds with one decimal, so 0.002125 gives "2.1 ms". From a
  // second up, it is seconds with two decimals, so 2.5 gives "2.50 s".
  if (seconds < 1) return fmt::format("{:.1f} ms", seconds * 1000);
  return fmt::format("{:.2f} s", seconds);
}

std::string StatsTimeText(int64_t ms) {
  // 0 is the snapshot's default time and is shown as no time.
  if (ms == 0) return "-";
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string StatsToJsonLines(const std::vector<TLinkReport>& links) {
  std::string out;
  for (const TLinkReport& link : links) {
    const TStatsSnapshot& s = link.Stats;
    // Text fields go through JsonQuoted, while IDs, the address and the counters are written bare.
    out += fmt::format("{{\"id\":{},\"kind\":{},\"link\":{},\"up\":{},", link.ID, JsonQuoted(link.Kind),
                       JsonQuoted(link.Description), link.Up ? "true" : "false");
    out += JsonFigures(s);
    out +=
        fmt::format(",\"opens\":{},\"losses\":{},\"modem_dials\":{{\"ok\":{},\"failed\":{}}},\"masters\":[",
                    s.Opens, s.Losses, s.DialsOk, s.DialsFailed);
    for (size_t i = 0; i < link.Masters.size(); ++i) {
      const TMasterReport& m = link.Masters[i];
      out += fmt::format("{}{{\"id\":{},\"kind\":{},\"address\":{},", i == 0 ? "" : ",", m.ID,
                         JsonQuoted(m.Kind), m.Address);
      out += JsonFigures(m.Stats) + "}";
    }
    // Each link's object closes after its masters array and ends with a newline, so the output
    // holds one complete object per line.
    out += "]}\n";
  }
  return out;
}

std::string StatsToTable(const std::vector<TLinkReport>& links) {
  // Widths are minimums in fmt, so a longer name widens its row rather than being cut.
  constexpr const char* kRow = "{:<44} {:>9} {:>7} {:>8} {:>10} {:>10} {:>10} {:>10}  {}\n";
  std::string out = fmt::format(kRow, "LINK / MASTER", "REQUESTS", "ERRORS", "RETRIES", "BYTES OUT",
                                "BYTES IN", "P50", "P99", "LAST ERROR");
  auto row = [&](const std::string& name, const TStatsSnapshot& s) {
    out += fmt::format(kRow, name, s.RequestCount(), s.ErrorCount(), s.Retries, s.BytesOut, s.BytesIn,
                       LatencyText(s.LatencyQuantile(0.5)), LatencyText(s.LatencyQuantile(0.99)),
                       LastErrorText(s));
  };
  for (const TLinkReport& link : links) {
    // A link that is closed now has ID -1 and is shown as "closed". Its masters are listed under
    // it, indented by two spaces.
    const std::string id = link.ID < 0 ? std::string("closed") : std::to_string(link.ID);
    row(fmt::format("[{}] {} {}", id, link.Kind, link.Description), link.Stats);
    for (const TMasterReport& m : link.Masters)
      row(fmt::format("  master {} {} addr {}", m.ID, m.Kind, m.Address), m.Stats);
  }
  return out;
}

}  // namespace kavrin
