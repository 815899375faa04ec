// Finding the online transport of a phone: the ADB server may list it under another name
// than the one the user chose (by address, or by its mDNS service name).
#pragma once

#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "adb/adb.h"
#include "rt/task.h"

namespace olvane::session {

struct NotOnline {
  std::string serial;
  bool operator==(const NotOnline&) const = default;
};

class TransportError {
 public:
  TransportError(adb::AdbError e) : error_(std::move(e)) {}  // NOLINT: implicit
  TransportError(NotOnline e) : error_(std::move(e)) {}      // NOLINT: implicit
  const adb::AdbError* adb() const { return std::get_if<adb::AdbError>(&error_); }
  const NotOnline* not_online() const { return std::get_if<NotOnline>(&error_); }
  // The AdbError's text, or "{serial} is not online; plug it in via USB or run `olvane
  // connect`".
  std::string text() const;
  bool operator==(const TransportError&) const = default;

 private:
  std::variant<adb::AdbError, NotOnline> error_;
};

// The serial of the online transport that reaches the phone `serial`: the serial itself when
// it is listed online, otherwise the online device whose ro.serialno is `serial`, a USB one
// before any other.
rt::Task<tl::expected<std::string, TransportError>> resolve(adb::AdbServer adb, std::string serial);

}  // namespace olvane::session
