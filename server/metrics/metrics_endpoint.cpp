/*
 * Serves the links' statistics to Prometheus scrapes. The endpoint's constructor starts a
 * prometheus-cpp Exposer (built on civetweb) on the given address and registers a collectable
 * whose Collect calls CollectLinkMetrics on every scrape. CollectLinkMetrics makes one family per
 * figure, then walks the registered link entries once, takes one snapshot of each and appends that
 * link's labelled samples to every family it feeds. Families that end with no samples are left out
 * of the result. Port reports the port actually bound, which matters when the address asked for
 * port 0.
 */
#include "server/metrics/metrics_endpoint.h"

#include <fmt/format.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>

#include <limits>
#include <stdexcept>

#include "server/stats/link_stats_registry.h"

namespace kavrin {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Civetweb's workers: a scrape is answered by one of them, so a few clients that connect and never send
// a whole request hold only workers of their own, and each is dropped after the request time-out.
constexpr const char* kWorkerThreads = "4";
// Exposer options are name/value string pairs, so the numbers are kept as text; a client that
// sends no whole request within 5000 ms loses its worker.
constexpr const char* kRequestTimeoutMs = "5000";

// Adapter between the Exposer and CollectLinkMetrics; Collect runs on a civetweb worker thread,
// once per scrape.
class TLinkCollectable : public prometheus::Collectable {
 public:
  std::vector<MetricFamily> Collect() const override { return CollectLinkMetrics(); }
};

// Base sample of a link, carrying its kind and description; callers add an "outcome" label where a
// family splits by outcome.
ClientMetric Labelled(const TLinkStatsEntry& link) {
  ClientMetric m;
  m.label = {{"kind", link.Kind}, {"link", link.Description}};
  return m;
}

// Family with no samples yet; CollectLinkMetrics fills its metric list link by link.
MetricFamily Family(const char* name, const char* help, MetricType type) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

}  // namespace

std::vector<MetricFamily> CollectLinkMetrics() {
  MetricFamily requests =
      Family("kavrin_link_requests_total",
             "Requests finished on the link since the server started, by outcome.", MetricType::Counter);
  MetricFamily retries =
      Family("kavrin_link_retries_total", "Exchanges repeated after a failed attempt.", MetricType::Counter);
  MetricFamily sent =
      Family("kavrin_link_sent_bytes_total", "Bytes written to the link.", MetricType::Counter);
  MetricFamily received =
      Family("kavrin_link_received_bytes_total", "Answer bytes read from the link.", MetricType::Counter);
  MetricFamily latency = Family("kavrin_link_answer_latency_seconds",
                                "Time from a request written to its answer complete (or the wait given up).",
                                MetricType::Histogram);
  MetricFamily lastError = Family("kavrin_link_last_error_timestamp_seconds",
                                  "When the last request on the link failed (Unix time).", MetricType::Gauge);
  MetricFamily opens = Family("kavrin_link_opens_total", "Times the link was opened.", MetricType::Counter);
  MetricFamily losses =
      Family("kavrin_link_losses_total", "Times the link was lost (device unplugged, carrier dropped).",
             MetricType::Counter);
  MetricFamily dials = Family("kavrin_link_modem_dials_total", "Dial-up connection attempts, by outcome.",
                              MetricType::Counter);
  MetricFamily up = Family("kavrin_link_up", "1 while the link is open.", MetricType::Gauge);

  // One snapshot per link, so all of that link's samples in one scrape come from the same reading.
  for (TLinkStatsEntry* link : LinkStatsEntries()) {
    const TStatsSnapshot s = link->Stats.Snapshot();
    for (int i = 0; i < kStatsOutcomeCount; ++i) {
      ClientMetric m = Labelled(*link);
      m.label.push_back({"outcome", StatsOutcomeName(i)});
      m.counter.value = static_cast<double>(s.Requests[i]);
      requests.metric.push_back(std::move(m));
    }
    // One sample is reused for the single-valued families: the labels stay the same and only the
    // value is overwritten before each copy is pushed.
    ClientMetric m = Labelled(*link);
    m.counter.value = static_cast<double>(s.Retries);
    retries.metric.push_back(m);
    m.counter.value = static_cast<double>(s.BytesOut);
    sent.metric.push_back(m);
    m.counter.value = static_cast<double>(s.BytesIn);
    received.metric.push_back(m);
    m.counter.value = static_cast<double>(s.Opens);
    opens.metric.push_back(m);
    m.counter.value = static_cast<double>(s.Losses);
    losses.metric.push_back(m);
    // The counter figure is cleared before the same sample becomes the "up" gauge, so that sample
    // does not carry the last counter value.
    m.counter.value = 0;
    m.gauge.value = link->Up.load() ? 1 : 0;
    up.metric.push_back(m);
    // A negative LastErrorCode means no failure has been recorded, so the link gets no last-error
    // sample; otherwise milliseconds become seconds, e.g. 1700000000500 ms gives 1700000000.5.
    if (s.LastErrorCode >= 0) {
      m.gauge.value = static_cast<double>(s.LastErrorTimeMs) / 1000.0;
      lastError.metric.push_back(m);
    }
    // Dial counts exist only for modem links, as two samples labelled "ok" and "failed".
    if (link->Kind == "modem") {
      for (const auto& [outcome, count] : {std::pair{"ok", s.DialsOk}, std::pair{"failed", s.DialsFailed}}) {
        ClientMetric d = Labelled(*link);
        d.label.push_back({"outcome", outcome});
        d.counter.value = static_cast<double>(count);
        dials.metric.push_back(std::move(d));
      }
    }
    ClientMetric h = Labelled(*link);
    h.histogram.sample_count = s.LatencyCount;
    h.histogram.sample_sum = s.LatencySumSeconds;
    // Prometheus buckets are cumulative, so per-bucket counts are summed as they go: counts 2, 3,
    // 1 give buckets of 2, 5 and 6.
    uint64_t cumulative = 0;
    for (int i = 0; i < kLatencyBucketCount; ++i) {
      cumulative += s.LatencyBuckets[i];
      // Buckets past the end of kLatencyBounds get the +Inf bound, so the last bucket counts every
      // sample that fell in any bucket.
      const double bound = i < static_cast<int>(kLatencyBounds.size())
                               ? kLatencyBounds[i]
                               : std::numeric_limits<double>::infinity();
      h.histogram.bucket.push_back({cumulative, bound});
    }
    latency.metric.push_back(std::move(h));
  }
  std::vector<MetricFamily> families;
  // Empty families are dropped: lastError when no link has failed, dials when no link is a modem,
  // and all of them when no link is registered.
  for (MetricFamily* f :
       {&requests, &retries, &sent, &received, &latency, &lastError, &opens, &losses, &dials, &up})
    if (!f->metric.empty()) families.push_back(std::move(*f));
  return families;
}

// FCollectable is made first; the Exposer only holds on to it once RegisterCollectable is called.
TMetricsEndpoint::TMetricsEndpoint(const std::string& address)
    : FCollectable(std::make_shared<TLinkCollectable>()) {
  try {
    // The Exposer binds the port in its constructor and throws when it cannot; that error is
    // rethrown with the address added.
    FExposer = std::make_unique<prometheus::Exposer>(std::vector<std::string>{
        "listening_ports", address, "num_threads", kWorkerThreads, "request_timeout_ms", kRequestTimeoutMs});
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("the metrics endpoint cannot listen on {}: {}", address, e.what()));
  }
  // "$" ends the pattern: civetweb would otherwise hand /metricsfoo and /metrics/x to the same handler.
  FExposer->RegisterCollectable(FCollectable, "/metrics$");
}

// Members are destroyed in reverse order, so the Exposer and its threads stop before FCollectable
// is released.
TMetricsEndpoint::~TMetricsEndpoint() = default;

// First bound port, or 0 when the Exposer reports none.
int TMetricsEndpoint::Port() const {
  const std::vector<int> ports = FExposer->GetListeningPorts();
  return ports.empty() ? 0 : ports.front();
}

}  // namespace kavrin
