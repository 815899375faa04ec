// Wireless-debugging pairing: the QR code that Android's pairing screen scans, the six-digit
// code, and the ADB request that completes a pairing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "adb/adb.h"
#include "discovery/mdns.h"
#include "discovery/pairing_qr.h"
#include "rt/task.h"

namespace olvane::discovery {

struct PairError {
  enum class Kind {
    Timeout,     // no phone opened its pairing endpoint in time
    BadCode,     // the code is not six digits
    MdnsClosed,  // the mDNS browser stopped (or could not start)
    AdbTooOld,   // the ADB server predates wireless pairing
    Adb,         // the ADB server's error or reply, in `adb`
  };
  Kind kind = Kind::Timeout;
  adb::AdbError adb{adb::AdbError::Kind::Failed, {}};  // only for Adb

  static PairError of(Kind kind) { return {kind, {adb::AdbError::Kind::Failed, {}}}; }
  // The error of a pairing request; an ADB server that does not know the request is too old.
  static PairError from_adb(adb::AdbError error);

  std::string text() const;
  bool operator==(const PairError&) const = default;
};

// The paired phone's serial (its mDNS instance) when the server's reply names it.
using PairResult = tl::expected<std::optional<std::string>, PairError>;

// How long a pairing waits for the phone to open its pairing endpoint.
inline constexpr rt::Duration kPairingWait = std::chrono::seconds(120);

struct PairOptions {
  rt::Duration wait = kPairingWait;
  // The mDNS browser; the platform's daemon when empty.
  StartBrowser browser;
};

// True for exactly six ASCII digits.
bool is_pairing_code(std::string_view text);

// The text between "[guid=" and the next "]": "adb-R58M123-AbCdEf".
std::optional<std::string> serial_from_pair_reply(std::string_view text);

// Pairs with the phone whose pairing endpoint is `address` (host:port).
rt::Task<PairResult> pair_with_code(adb::AdbServer adb, std::string code, std::string address);

// Waits for the phone that scanned `qr` to open its pairing endpoint, then pairs with it.
rt::Task<PairResult> pair_with_qr(adb::AdbServer adb, PairingQr qr, PairOptions options = {});

// Pairs with `code` at `address`, or, without one, at the first pairing endpoint that opens.
rt::Task<PairResult> pair_with_code_auto(adb::AdbServer adb, std::string code,
                                         std::optional<std::string> address,
                                         PairOptions options = {});

}  // namespace olvane::discovery
