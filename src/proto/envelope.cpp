#include "proto/envelope.h"

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/stubs/strutil.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <string>

#include "log/log.h"

namespace olvane::proto {

namespace {

namespace pb = google::protobuf;

// Prints bytes fields as their size only: a log line must not carry a pairing secret, and a
// file chunk or an icon would drown it. Text keeps its UTF-8 (notification texts are Russian).
class LogValuePrinter final : public pb::TextFormat::FastFieldValuePrinter {
 public:
  void PrintBytes(const std::string& val, pb::TextFormat::BaseTextGenerator* out) const override {
    out->PrintString("<" + std::to_string(val.size()) + " bytes>");
  }
  void PrintString(const std::string& val, pb::TextFormat::BaseTextGenerator* out) const override {
    out->PrintString("\"" + pb::strings::Utf8SafeCEscape(val) + "\"");
  }
};

struct LogPrinter {
  LogPrinter() {
    printer.SetSingleLineMode(true);
    printer.SetDefaultFieldValuePrinter(new LogValuePrinter());  // the printer owns it
  }
  pb::TextFormat::Printer printer;
};

const pb::TextFormat::Printer& log_printer() {
  static const LogPrinter instance;
  return instance.printer;
}

void library_log(pb::LogLevel level, const char* file, int line, const std::string& message) {
  const std::string at = std::string(file) + ":" + std::to_string(line);
  if (level >= pb::LOGLEVEL_FATAL) {
    log::error("protobuf: " + message, {{"at", at}});
  } else {
    log::debug("protobuf: " + message, {{"at", at}});
  }
}

}  // namespace

void route_library_log() { pb::SetLogHandler(library_log); }

std::string_view msg_name(const Envelope& e) {
  if (e.msg_case() == Envelope::MSG_NOT_SET) return "none";
  return Envelope::descriptor()->FindFieldByNumber(e.msg_case())->message_type()->name();
}

std::string debug_string(const pb::Message& m) {
  std::string out;
  log_printer().PrintToString(m, &out);
  // Single-line mode leaves a blank after the last field.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

namespace detail {

bool messages_equal(const pb::Message& a, const pb::Message& b) {
  return pb::util::MessageDifferencer::Equals(a, b);
}

}  // namespace detail

}  // namespace olvane::proto
