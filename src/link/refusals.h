// Counting refused link attempts per source address, so that a peer that keeps trying (a
// phone whose pairing is gone, a scanner) writes one log line a minute instead of one per try.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace olvane::link {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  // At most one line per address within `period`; at most `max_addresses` addresses are
  // remembered (the one logged longest ago is forgotten first).
  explicit RefusalLog(Clock::duration period = std::chrono::minutes(1),
                      std::size_t max_addresses = 1024);

  // Counts one refusal from `address` at `now`. Returns the number of refusals a line
  // written now stands for (this one and those passed over since the address's last line),
  // or nothing when a line for the address was written less than `period` ago.
  std::optional<std::uint64_t> note(const std::string& address, Clock::time_point now);

 private:
  struct Entry {
    Clock::time_point logged;
    std::uint64_t unlogged = 0;  // refusals since `logged`, none of them in a line yet
  };

  Clock::duration period_;
  std::size_t max_addresses_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace olvane::link
