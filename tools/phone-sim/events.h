// What the simulated phones saw the desktop do, one JSON object per line, so that tests assert
// on the desktop's requests rather than on what the simulator believes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace olvane::sim {

// 64-bit FNV-1a: the digest the event log shows of a file, and the clipboard's content hash.
std::uint64_t fnv1a(std::string_view bytes);
// `v` as 16 lower-case hexadecimal digits.
std::string hex16(std::uint64_t v);

// A cheap, copyable handle on one event log; every copy writes to the same file. Safe to use
// from any thread. A default-constructed log records nothing.
class EventLog {
 public:
  EventLog() = default;

  // Creates or truncates `path`. Each event is flushed at once so that a reader tailing the
  // file sees it as soon as it happened.
  static tl::expected<EventLog, std::string> open(const std::filesystem::path& path);

  // Writes {"time_ms": milliseconds since the log was opened, "phone": phone, "event": event,
  // ...fields}. `phone` is empty for events of the ADB server itself.
  void record(std::string_view phone, std::string_view event,
              nlohmann::json fields = nlohmann::json::object()) const;

 private:
  struct File;
  std::shared_ptr<File> file_;
};

}  // namespace olvane::sim
