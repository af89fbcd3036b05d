// The statistics of the server's links and masters gathered for a report.
#pragma once

#include <cstdint>
#include <vector>

#include "server/stats/stats_report.h"

namespace kavrin {

class TServerFactory;

// Every link seen since start (live ones with their ID and masters, closed ones with ID -1), in the order
// first seen; with linkId other than -1 only the live link of that ID (none when there is no such link).
std::vector<TLinkReport> CollectLinkReports(TServerFactory& factory, int32_t linkId);

}  // namespace kavrin
