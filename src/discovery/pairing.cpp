/*
 * Pairs a phone through the ADB server, using either a generated QR code or a typed code. When the
 * address is not known, the flow first browses mDNS until a fitting pairing endpoint resolves,
 * then sends the pairing request to that address. Both flows end in pair_with_code, which turns
 * the server's reply into a serial or an error. The QR flow depends on one PairingQr supplying
 * both the name to look for and the password to send, so the object that was displayed must also
 * be the one passed in.
 */
#include "discovery/pairing.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <qrencode.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>

#include "log/log.h"
#include "rt/time.h"

namespace olvane::discovery {

namespace {

// One character of kPairingAlphabet, uniformly: a random byte below the largest multiple of
// the alphabet's size is used, any other is drawn again.
char random_character() {
  constexpr unsigned kSize = kPairingAlphabet.size();
  // The division rounds down on purpose. A 60-character alphabet would give 256 / 60 * 60 = 240,
  // so bytes 240 to 255 are redrawn; without that, its first 16 characters would come up five
  // times in 256 instead of four. The alphabet may hold at most 256 characters, since a larger one
  // makes the limit 0 and the loop endless.
  constexpr unsigned kLimit = 256 / kSize * kSize;
  for (;;) {
    unsigned char byte = 0;
    if (RAND_bytes(&byte, 1) != 1) {
      // Without a secure source there is no password worth showing.
      std::array<char, 256> why{};
      ERR_error_string_n(ERR_get_error(), why.data(), why.size());
      log::error(std::string("secure random: ") + why.data());
      std::abort();
    }
    if (byte < kLimit) return kPairingAlphabet[byte % kSize];
  }
}

std::string random_text(std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += random_character();
  return out;
}

bool is_resolved_pairing(const MdnsEvent& e) {
  return e.kind == MdnsEvent::Kind::Resolved && e.pairing;
}

// The first resolved pairing endpoint that `wanted` accepts; nothing when the stream ends.
rt::Task<std::optional<MdnsEvent>> first_endpoint(rt::Receiver<MdnsEvent>& events,
                                                  std::function<bool(const MdnsEvent&)> wanted) {
  // Removals and endpoints that `wanted` rejects are skipped without restarting the wait, because
  // the caller's timeout covers the whole loop.
  for (;;) {
    auto op = events.recv();
    auto event = co_await std::move(op);
    if (!event) co_return std::nullopt;
    if (is_resolved_pairing(*event) && wanted(*event)) co_return event;
  }
}

// Browses the pairing type and waits at most `options.wait` for an endpoint `wanted` accepts.
rt::Task<tl::expected<MdnsEvent, PairError>> wait_for_endpoint(
    PairOptions options, std::function<bool(const MdnsEvent&)> wanted) {
  // The browser has to stay in this coroutine until the wait is over, as destroying it ends the
  // stream being read.
  auto browser = start_browser(options.browser);
  if (!browser) {
    log::warn("mDNS: " + browser.error());
    co_return tl::unexpected(PairError::of(PairError::Kind::MdnsClosed));
  }
  auto events = browser->browse({true});
  if (!events) {
    log::warn("mDNS browse: " + events.error());
    co_return tl::unexpected(PairError::of(PairError::Kind::MdnsClosed));
  }
  // The result has two layers: the outer one is empty when time ran out, the inner one when the
  // event stream ended first. They are tested in that order, so the inner value is read only if it
  // exists.
  auto op = rt::timeout(options.wait, first_endpoint(*events, std::move(wanted)));
  auto found = co_await std::move(op);
  if (!found) co_return tl::unexpected(PairError::of(PairError::Kind::Timeout));
  if (!*found) co_return tl::unexpected(PairError::of(PairError::Kind::MdnsClosed));
  co_return std::move(**found);
}

}  // namespace

PairingQr PairingQr::generate() { return PairingQr("olvane-" + random_text(8), random_text(12)); }

PairingQr::PairingQr(std::string name, std::string password)
    : name_(std::move(name)), password_(std::move(password)) {}

// Name and password go in unescaped, so neither may contain the ';' that closes a field.
std::string PairingQr::payload() const {
  return "WIFI:T:ADB;S:" + name_ + ";P:" + password_ + ";;";
}

QrModules PairingQr::modules() const { return qr_modules(payload()); }

QrModules qr_modules(std::string_view text) {
  // Version 0: the smallest symbol that holds the data.
  const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  QrModules out;
  // When the encoder returns null, the caller gets a default QrModules with no modules, so an
  // empty `dark` has to be handled there.
  if (!code) return out;
  out.width = static_cast<std::size_t>(code->width);
  // The modules form a square stored row by row: a symbol 21 wide has 441 entries, and column x of
  // row y is at y * 21 + x.
  out.dark.resize(out.width * out.width);
  // Bit 0 of each byte is the module's colour; the other bits describe its role.
  for (std::size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = (code->data[i] & 1) != 0;
  return out;
}

PairError PairError::from_adb(adb::AdbError error) {
  // adb before platform-tools 30 answers "host:pair:" with FAIL "unknown host service".
  if (error.kind == adb::AdbError::Kind::Failed && error.message == "unknown host service")
    return of(Kind::AdbTooOld);
  return {Kind::Adb, std::move(error)};
}

std::string PairError::text() const {
  switch (kind) {
    case Kind::Timeout:
      return "timed out waiting for the phone (QR code scanned / pairing dialog open?)";
    case Kind::BadCode:
      return "the pairing code is 6 digits";
    case Kind::MdnsClosed:
      return "mDNS browser stopped";
    case Kind::AdbTooOld:
      return "the ADB server is too old for wireless pairing: install Android platform-tools 30 "
             "or newer";
    case Kind::Adb:
      return adb.text();
  }
  return adb.text();
}

bool is_pairing_code(std::string_view text) {
  return text.size() == 6 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> serial_from_pair_reply(std::string_view text) {
  constexpr std::string_view kOpen = "[guid=";
  const auto open = text.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  // Skips the six characters of the opening, so "[guid=adb-R58M123-AbCdEf]" yields
  // "adb-R58M123-AbCdEf". An empty "[guid=]" yields an empty string, not nullopt.
  const auto start = open + kOpen.size();
  const auto close = text.find(']', start);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, close - start));
}

rt::Task<PairResult> pair_with_code(adb::AdbServer adb, std::string code, std::string address) {
  auto op = adb.pair(std::move(code), std::move(address));
  auto reply = co_await std::move(op);
  if (!reply) co_return tl::unexpected(PairError::from_adb(std::move(reply.error())));
  // A reply without an ADB error counts as success only with this prefix; any other text is kept
  // as the error's message. A success that names no guid still returns a value, holding nullopt.
  if (!reply->starts_with("Successfully paired"))
    co_return tl::unexpected(PairError{PairError::Kind::Adb, adb::AdbError::failed(*reply)});
  co_return serial_from_pair_reply(*reply);
}

rt::Task<PairResult> pair_with_qr(adb::AdbServer adb, PairingQr qr, PairOptions options) {
  // The exact name match ignores pairing endpoints opened by other phones. The predicate takes its
  // own copy of the name, while `qr` stays here because its password is needed after the wait.
  auto wait = wait_for_endpoint(
      std::move(options), [name = qr.name()](const MdnsEvent& e) { return e.instance == name; });
  auto endpoint = co_await std::move(wait);
  if (!endpoint) co_return tl::unexpected(std::move(endpoint.error()));
  const std::string addr = address_text(endpoint->address);
  log::info("phone opened pairing endpoint", {{"addr", addr}});
  auto pair = pair_with_code(std::move(adb), qr.password(), addr);
  co_return co_await std::move(pair);
}

rt::Task<PairResult> pair_with_code_auto(adb::AdbServer adb, std::string code,
                                         std::optional<std::string> address, PairOptions options) {
  // Checked before any browsing, so a mistyped code fails at once instead of after the wait;
  // pair_with_code does not check it.
  if (!is_pairing_code(code)) co_return tl::unexpected(PairError::of(PairError::Kind::BadCode));
  if (!address) {
    // With no name to compare, the first endpoint to resolve is taken, even if several phones show
    // the dialog. When the caller gives an address, this step is skipped and `options` has no
    // effect.
    auto wait = wait_for_endpoint(std::move(options), [](const MdnsEvent&) { return true; });
    auto endpoint = co_await std::move(wait);
    if (!endpoint) co_return tl::unexpected(std::move(endpoint.error()));
    address = address_text(endpoint->address);
    log::info("found a phone's pairing endpoint",
              {{"addr", *address}, {"instance", endpoint->instance}});
  }
  auto pair = pair_with_code(std::move(adb), std::move(code), std::move(*address));
  co_return co_await std::move(pair);
}

}  // namespace olvane::discovery
