// The statistics of the links in Prometheus' text format on http://<address>/metrics. The endpoint has
// threads of its own; a scrape reads the counters' atomics and takes no lock of the exchange path.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace prometheus {
class Exposer;
class Collectable;
struct MetricFamily;
}  // namespace prometheus

namespace kavrin {

// Every link's figures as metric families (kavrin_link_*), labelled by the link's description and kind.
std::vector<prometheus::MetricFamily> CollectLinkMetrics();

class TMetricsEndpoint {
 public:
  // Listens on address ("127.0.0.1:9877", "[::1]:9877"; port 0 picks a free one). std::runtime_error with
  // the reason when it cannot.
  explicit TMetricsEndpoint(const std::string& address);
  ~TMetricsEndpoint();
  TMetricsEndpoint(const TMetricsEndpoint&) = delete;
  TMetricsEndpoint& operator=(const TMetricsEndpoint&) = delete;

  // The port it listens on.
  int Port() const;

 private:
  std::shared_ptr<prometheus::Collectable> FCollectable;
  std::unique_ptr<prometheus::Exposer> FExposer;
};

}  // namespace kavrin
