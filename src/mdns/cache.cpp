/*
 * Holds received records grouped by lowercased name and type, with a running total in count_ that
 * has to follow every insertion and removal. A new record passes through add, which either renews
 * the entry with equal data, shortens entries for a goodbye or flush, or appends one after making
 * room. Shortened entries stay findable until expire runs, so the owner is expected to call it
 * around next_expiry.
 */
#include "mdns/cache.h"

#include <algorithm>

namespace olvane::mdns {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr Duration kGrace = seconds(1);
}  // namespace

Cache::Key Cache::key(std::string_view name, dns::Type type) {
  return {dns::name_key(name), static_cast<std::uint16_t>(type)};
}

// Returns false for a renewal too, as only new data counts as news.
bool Cache::add(const dns::Record& record, Time now, int jitter_permille) {
  if (record.rclass != dns::kClassIn) return false;
  const Key k = key(record.name, record.type());
  const std::string rdata = dns::rdata_key(record.data);
  auto found = entries_.find(k);
  // Points into the map, and evict_one may erase that group, so the final insertion looks the key
  // up afresh.
  auto* list = found == entries_.end() ? nullptr : &found->second;
  auto same = [&](const Entry& e) { return e.rdata == rdata; };
  Entry* existing = nullptr;
  if (list) {
    auto it = std::find_if(list->begin(), list->end(), same);
    if (it != list->end()) existing = &*it;
  }

  // A goodbye for unknown data stores nothing; std::min keeps it from prolonging a record about to
  // end.
  if (record.ttl == 0) {
    if (existing && !existing->goodbye) {
      existing->goodbye = true;
      existing->expires = std::min(existing->expires, now + kGrace);
    }
    return false;
  }

  // Data received within the last second is spared, since one set may span several records:
  // received at 10.0 s, it survives a flush at 10.4 s.
  if (record.cache_flush && list) {
    for (Entry& e : *list) {
      if (e.rdata != rdata && e.received + kGrace <= now)
        e.expires = std::min(e.expires, now + kGrace);
    }
  }
  const std::uint32_t ttl = std::min(record.ttl, kMaxTtl);
  if (existing) {
    existing->record = record;
    existing->record.ttl = ttl;
    existing->received = now;
    existing->expires = now + seconds(ttl);
    existing->refreshes = 0;
    existing->jitter_permille = jitter_permille;
    existing->goodbye = false;
    return false;
  }
  if (count_ >= kMaxEntries) evict_one();
  Entry e{record, rdata, now, now + seconds(ttl), 0, jitter_permille, false};
  e.record.ttl = ttl;
  entries_[k].push_back(std::move(e));
  ++count_;
  return true;
}

// Linear scan for the earliest expiry; a group left empty is erased.
void Cache::evict_one() {
  auto victim = entries_.end();
  std::size_t index = 0;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      if (victim == entries_.end() || it->second[i].expires < victim->second[index].expires) {
        victim = it;
        index = i;
      }
    }
  }
  if (victim == entries_.end()) return;
  victim->second.erase(victim->second.begin() + static_cast<std::ptrdiff_t>(index));
  if (victim->second.empty()) entries_.erase(victim);
  --count_;
}

bool Cache::expire(Time now) {
  bool any = false;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto& list = it->second;
    const auto before = list.size();
    std::erase_if(list, [now](const Entry& e) { return e.expires <= now; });
    if (list.size() != before) {
      any = true;
      count_ -= before - list.size();
    }
    it = list.empty() ? entries_.erase(it) : std::next(it);
  }
  return any;
}

// The pointers lead into the stored vectors, so a later add or expire can invalidate them.
std::vector<const Cache::Entry*> Cache::find(std::string_view name, dns::Type type) const {
  std::vector<const Entry*> out;
  if (auto it = entries_.find(key(name, type)); it != entries_.end())
    for (const Entry& e : it->second) out.push_back(&e);
  return out;
}

std::vector<Cache::Entry*> Cache::find(std::string_view name, dns::Type type) {
  std::vector<Entry*> out;
  if (auto it = entries_.find(key(name, type)); it != entries_.end())
    for (Entry& e : it->second) out.push_back(&e);
  return out;
}

Time Cache::next_expiry() const {
  Time t = Time::max();
  for (const auto& [k, list] : entries_)
    for (const Entry& e : list) t = std::min(t, e.expires);
  return t;
}

// Seconds times permille gives milliseconds: ttl 120, one refresh and jitter 10 make 860 permille,
// or 103.2 s after receipt. Only the reset of refreshes happens in this class; the caller counts
// them up.
std::optional<Time> Cache::refresh_due(const Entry& entry) {
  if (entry.goodbye || entry.refreshes >= 4) return std::nullopt;
  const auto permille = 800 + 50 * entry.refreshes + entry.jitter_permille;
  return entry.received + milliseconds(static_cast<std::int64_t>(entry.record.ttl) * permille);
}

// Rounds down, so 1.9 s gives 1. The early return keeps a negative span out of the unsigned
// result.
std::uint32_t Cache::remaining(const Entry& entry, Time now) {
  if (entry.expires <= now) return 0;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<seconds>(entry.expires - now).count());
}

}  // namespace olvane::mdns
