#include "server/stats/link_stats_registry.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace kavrin {

namespace {

struct TRegistry {
  std::mutex Lock;
  std::deque<TLinkStatsEntry> Entries;  // guarded by Lock; a deque keeps addresses stable
  std::map<std::pair<std::string, std::string>, TLinkStatsEntry*> ByKey;  // guarded by Lock
};

TRegistry& Registry() {
  static TRegistry* registry = new TRegistry();  // lives to the process end: transports point into it
  return *registry;
}

}  // namespace

TLinkStatsEntry* AcquireLinkStats(const std::string& kind, const std::string& description) {
  // A description is a label value of every series of its link: a host name a client made up stays short.
  size_t cut = std::min(description.size(), kMaxDescription);
  while (cut < description.size() && cut > 0 && (static_cast<unsigned char>(description[cut]) & 0xC0) == 0x80)
    --cut;  // whole UTF-8 characters
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  auto key = std::make_pair(kind, description.substr(0, cut));
  if (auto found = r.ByKey.find(key); found != r.ByKey.end()) return found->second;
  if (r.Entries.size() >= kMaxLinkStatsEntries) key = std::make_pair(std::string("other"), kOtherLinks);
  if (auto found = r.ByKey.find(key); found != r.ByKey.end()) return found->second;
  TLinkStatsEntry* entry = &r.Entries.emplace_back(key.first, key.second);
  r.ByKey.emplace(std::move(key), entry);
  return entry;
}

std::vector<TLinkStatsEntry*> LinkStatsEntries() {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  std::vector<TLinkStatsEntry*> result;
  result.reserve(r.Entries.size());
  for (TLinkStatsEntry& entry : r.Entries) result.push_back(&entry);
  return result;
}

}  // namespace kavrin
