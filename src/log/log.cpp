#include "log/log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <memory>

namespace olvane::log {
namespace {

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Off:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      return "OFF";
  }
  return "INFO";
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v)
    if (c == ' ' || c == '"' || c == '=' || c == '\t' || c == '\n' || c == '\r') return true;
  return false;
}

void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out += v;
    return;
  }
  out += '"';
  for (char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

// Nothing is written before a log is chosen: the library's own default would print to the
// console of a program that may have none.
std::atomic<bool> installed{false};

void install(std::shared_ptr<spdlog::logger> logger, Level level) {
  // The level is written by format_line itself, so the pattern holds only the time.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z %v", spdlog::pattern_time_type::local);
  logger->set_level(to_spdlog(level));
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
  installed.store(true, std::memory_order_release);
}

}  // namespace

Level parse_level(std::string_view text, Level fallback) {
  std::string t;
  for (char c : text) t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (t == "trace") return Level::Trace;
  if (t == "debug") return Level::Debug;
  if (t == "info") return Level::Info;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "error") return Level::Error;
  if (t == "off") return Level::Off;
  return fallback;
}

bool init_file(const std::filesystem::path& file, Rotation rotation) {
  const char* env = std::getenv("OLVANE_LOG");
  Level level = parse_level(env ? env : "", Level::Info);
  try {
    // The sink serialises writes with its own mutex and appends to the existing file; a
    // program that runs for months must not fill the disk, so the file is rotated.
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        file.string(), rotation.max_bytes, rotation.keep, false);
    install(std::make_shared<spdlog::logger>("olvane", std::move(sink)), level);
    return true;
  } catch (const spdlog::spdlog_ex&) {
    shutdown();
    return false;
  }
}

void init_stderr(Level level) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  install(std::make_shared<spdlog::logger>("olvane", std::move(sink)), level);
}

void shutdown() {
  installed.store(false, std::memory_order_release);
  auto off = std::make_shared<spdlog::logger>("olvane");
  off->set_level(spdlog::level::off);
  spdlog::set_default_logger(std::move(off));
}

bool enabled(Level level) {
  return installed.load(std::memory_order_acquire) &&
         spdlog::default_logger_raw()->should_log(to_spdlog(level));
}

std::string format_line(Level level, std::string_view message, Fields fields) {
  std::string line;
  line.reserve(message.size() + 16 * fields.size() + 8);
  line += level_name(level);
  line += ' ';
  // An error text with a line break must not start a line of its own.
  for (char c : message) {
    if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    append_value(line, f.value);
  }
  return line;
}

void write(Level level, std::string_view message, Fields fields) {
  if (!enabled(level)) return;
  spdlog::default_logger_raw()->log(to_spdlog(level), "{}", format_line(level, message, fields));
}

}  // namespace olvane::log
