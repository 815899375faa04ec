/*
 * Appends timestamped events to a file as JSON lines, and offers the hash and hex helpers for
 * digests. Copies of a log share one `File`, which holds the stream, the start time and the mutex,
 * and closes the stream when the last copy goes.
 */
#include "events.h"

#include <cstdio>
#include <mutex>

#include "text/text.h"

namespace olvane::sim {

std::uint64_t fnv1a(std::string_view bytes) { return text::fnv1a(bytes); }

std::string hex16(std::uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, lowest four bits first, so leading zeros stay: 0x1f gives fourteen zeros
  // and then "1f".
  for (int i = 15; i >= 0; --i, v >>= 4) out[i] = kHex[v & 0xf];
  return out;
}

struct EventLog::File {
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> out;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::mutex mu;  // one line at a time
};

tl::expected<EventLog, std::string> EventLog::open(const std::filesystem::path& path) {
  auto file = std::make_shared<File>();
  file->out.reset(std::fopen(path.c_str(), "w"));
  if (!file->out) return tl::unexpected("can't write the event log " + path.string());
  EventLog log;
  log.file_ = std::move(file);
  return log;
}

void EventLog::record(std::string_view phone, std::string_view event, nlohmann::json fields) const {
  if (!file_) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  file_->start)
                .count();
  nlohmann::json line = {{"time_ms", ms}, {"phone", phone}, {"event", event}};
  // A field named like one of the three standard keys replaces it.
  if (fields.is_object()) line.update(fields);
  // Text that is not UTF-8 (a shell command, say) is replaced rather than refused.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // Taken only once the text is complete, so threads wait for the write and flush but not for the
  // formatting.
  std::lock_guard lk(file_->mu);
  std::fwrite(text.data(), 1, text.size(), file_->out.get());
  std::fflush(file_->out.get());
}

}  // namespace olvane::sim
