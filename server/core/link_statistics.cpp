/*
 * Builds one report per entry of the link statistics registry, in the registry's order, and
 * attaches to each live link the snapshots of its masters. It first maps every live transport's
 * statistics entry to that transport's ID, then groups master snapshots by the transport ID each
 * master names, then walks the registry. An entry that no live transport holds is reported with ID
 * kNoID and no masters.
 */
#include "server/core/link_statistics.h"

#include <map>
#include <memory>

#include "server/core/base_master.h"
#include "server/core/base_transport.h"
#include "server/core/server_factory.h"
#include "server/stats/link_stats_registry.h"

namespace kavrin {

std::vector<TLinkReport> CollectLinkReports(TServerFactory& factory, int32_t linkId) {
  // Live links by their entry: a closed link keeps its entry and shows with ID -1.
  std::map<const TLinkStatsEntry*, int32_t> liveIds;
  for (const auto& transport : factory.LiveTransports())
    liveIds[&transport->StatsEntry()] = transport->GetID();
  // Keyed by link ID so that equal_range below picks each live link's masters. A master whose
  // transport ID matches no live link is never reported.
  std::multimap<int32_t, TMasterReport> masters;  // by link ID
  for (const auto& master : factory.LiveMasters()) {
    TMasterReport report;
    report.ID = master->GetID();
    report.Kind = MasterKindLabel(master->GetMasterType());
    report.Address = master->DeviceAddress();
    report.Stats = master->Stats().Snapshot();
    masters.emplace(master->GetTransportID(), std::move(report));
  }
  std::vector<TLinkReport> reports;
  for (TLinkStatsEntry* entry : LinkStatsEntries()) {
    const auto live = liveIds.find(entry);
    const int32_t id = live != liveIds.end() ? live->second : kNoID;
    // A closed link's ID is kNoID, which never equals a real linkId, so a filtered call returns at
    // most the live links of that ID.
    if (linkId != kNoID && id != linkId) continue;
    TLinkReport report;
    report.ID = id;
    report.Kind = entry->Kind;
    report.Description = entry->Description;
    report.Up = entry->Up.load();
    report.Stats = entry->Stats.Snapshot();
    if (id != kNoID) {
      auto [from, to] = masters.equal_range(id);
      for (auto it = from; it != to; ++it) report.Masters.push_back(it->second);
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace kavrin
