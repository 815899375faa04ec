// The records that responders on the network sent us, each kept until its time to live runs
// out, with the refresh points at which a browser asks for it again.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mdns/dns.h"

namespace olvane::mdns {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;
using Duration = Clock::duration;

class Cache {
 public:
  struct Entry {
    dns::Record record;
    std::string rdata;  // dns::rdata_key of the record's data
    Time received;
    Time expires;
    int refreshes = 0;        // refresh queries asked since it was last received
    int jitter_permille = 0;  // spreads refresh queries of many hosts apart
    bool goodbye = false;     // its owner said goodbye; it goes one second later
  };

  // A hostile network cannot make the cache grow beyond this many records.
  static constexpr std::size_t kMaxEntries = 4096;
  // Times to live above a day are taken as a day.
  static constexpr std::uint32_t kMaxTtl = 24 * 3600;

  // Takes in a record of a response received at `now` (RFC 6762 section 10: a goodbye leaves
  // the record one more second; a unique record flushes older data of its name and type after
  // one second). True when a record with new data came in.
  bool add(const dns::Record& record, Time now, int jitter_permille = 0);

  // Drops the records whose time ran out; true when any went.
  bool expire(Time now);

  // The records of `name` and `type`, oldest first.
  std::vector<const Entry*> find(std::string_view name, dns::Type type) const;
  std::vector<Entry*> find(std::string_view name, dns::Type type);

  // The next moment at which a record expires; Time::max() when there is none.
  Time next_expiry() const;

  // When the next query to refresh `entry` is due: at 80, 85, 90 and 95 % of its time to
  // live (RFC 6762 section 5.2), none after those or after a goodbye.
  static std::optional<Time> refresh_due(const Entry& entry);

  // Seconds that `entry` has left at `now`.
  static std::uint32_t remaining(const Entry& entry, Time now);

  std::size_t size() const { return count_; }

 private:
  using Key = std::pair<std::string, std::uint16_t>;
  static Key key(std::string_view name, dns::Type type);
  void evict_one();

  std::map<Key, std::vector<Entry>> entries_;
  std::size_t count_ = 0;
};

}  // namespace olvane::mdns
