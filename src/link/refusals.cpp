/*
 * Decides for each refused attempt whether it deserves a log line, and how many attempts that line
 * stands for.
 */
#include "link/refusals.h"

#include <algorithm>

namespace olvane::link {

// At least one address, so that the search for the oldest entry does not meet an empty map.
RefusalLog::RefusalLog(Clock::duration period, std::size_t max_addresses)
    : period_(period), max_addresses_(std::max<std::size_t>(max_addresses, 1)) {}

std::optional<std::uint64_t> RefusalLog::note(const std::string& address, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= max_addresses_) {
      // Bounded memory under a scan from many addresses: the one quiet longest goes.
      entries_.erase(std::min_element(
          entries_.begin(), entries_.end(),
          [](const auto& a, const auto& b) { return a.second.logged < b.second.logged; }));
    }
    entries_.emplace(address, Entry{now, 0});
    return 1;
  }
  // With a period of 60 seconds, refusals at 0, 10, 20 and 70 give 1, nothing, nothing and 3.
  Entry& entry = it->second;
  if (now - entry.logged < period_) {
    ++entry.unlogged;
    return std::nullopt;
  }
  const std::uint64_t count = entry.unlogged + 1;
  entry = Entry{now, 0};
  return count;
}

}  // namespace olvane::link
