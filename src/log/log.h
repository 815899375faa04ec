// Logging: one line per event with time, level, message and named fields (key=value).
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace olvane::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// A named field of a log line. Values are formatted with fmt; never pass a secret.
struct Field {
  template <class T>
  Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}
  std::string_view key;
  std::string value;
};

using Fields = std::initializer_list<Field>;

// The level filter named by `text` ("trace", "debug", "info", "warn", "error", "off");
// `fallback` when the text is empty or names no level.
Level parse_level(std::string_view text, Level fallback);

// How large the log file may grow before it is rotated, and how many rotated files are kept
// beside it (olvane.1.log the newest, up to olvane.<keep>.log; older ones are deleted).
struct Rotation {
  std::size_t max_bytes = 5 * 1024 * 1024;
  std::size_t keep = 3;
};

// Appends log lines to `file` (created when missing) at or above the level named by the
// environment variable OLVANE_LOG, else "info", rotating it as `rotation` says. Returns
// false, and leaves logging off, when the file cannot be opened.
bool init_file(const std::filesystem::path& file, Rotation rotation = {});

// Sends log lines to standard error instead (tests and tools).
void init_stderr(Level level);

// Turns logging off again (tests).
void shutdown();

// The text of one line without the time stamp: "INFO message key=value key2=\"a b\"".
// Values that are empty or hold a space, a quote or '=' are quoted.
std::string format_line(Level level, std::string_view message, Fields fields);

void write(Level level, std::string_view message, Fields fields = {});
bool enabled(Level level);

inline void trace(std::string_view m, Fields f = {}) { write(Level::Trace, m, f); }
inline void debug(std::string_view m, Fields f = {}) { write(Level::Debug, m, f); }
inline void info(std::string_view m, Fields f = {}) { write(Level::Info, m, f); }
inline void warn(std::string_view m, Fields f = {}) { write(Level::Warn, m, f); }
inline void error(std::string_view m, Fields f = {}) { write(Level::Error, m, f); }

}  // namespace olvane::log
