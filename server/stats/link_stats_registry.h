// The links the server has opened since its start, each with its counters. A link is known by its kind
// and its description (port and speed, host, device), so a link closed and opened again with the same
// settings goes on counting where it stopped. Entries are never freed: a transport keeps a plain pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "server/stats/exchange_stats.h"

namespace kavrin {

struct TLinkStatsEntry {
  TLinkStatsEntry(std::string kind, std::string description)
      : Kind(std::move(kind)), Description(std::move(description)) {}
  const std::string Kind;         // "rs232", "rs485", "modem", "tftp", "usb"
  const std::string Description;  // the link's own one-line description
  TExchangeStats Stats;
  std::atomic<bool> Up{false};  // open now
};

// Distinct links kept at most; further ones share one entry described as kOtherLinks, so the number of
// series a scrape returns stays bounded however many settings clients try.
inline constexpr size_t kMaxLinkStatsEntries = 1024;
inline constexpr char kOtherLinks[] = "(other links)";
// Descriptions are kept to this many bytes.
inline constexpr size_t kMaxDescription = 200;

// The entry of a link, made on first use. Never null.
TLinkStatsEntry* AcquireLinkStats(const std::string& kind, const std::string& description);
// Every entry in the order first seen.
std::vector<TLinkStatsEntry*> LinkStatsEntries();

}  // namespace kavrin
