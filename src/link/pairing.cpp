/*
 * Makes six-digit pairing codes, checks received ones and builds the address that carries a code
 * to the phone. The functions keep no state of their own. The caller holds the window, supplies
 * the current time, and has to count wrong codes and close the window.
 */
#include "link/pairing.h"

#include <cstring>

#include "i18n/i18n.h"
#include "link/identity.h"
#include "text/text.h"

#ifndef OLVANE_PAIR_PAGE
#define OLVANE_PAIR_PAGE "https://olvane.app"
#endif

namespace olvane::link {

using i18n::tr;

std::string code_from(std::uint32_t random) {
  // 7000042 leaves 42, which becomes 000042. The remainder has one to six digits, so the padding
  // length cannot go below zero.
  std::string code = std::to_string(random % 1000000);
  return std::string(6 - code.size(), '0') + code;
}

PairingWindow PairingWindow::open(rt::Clock::time_point expiry) {
  const Bytes r = random_bytes(4);
  std::uint32_t v = 0;
  std::memcpy(&v, r.data(), sizeof v);
  return PairingWindow{code_from(v), expiry, 0};
}

std::string refusal_text(Refusal r) {
  switch (r) {
    case Refusal::NoWindow:
      return tr("на ПК не открыто окно «Добавить телефон»");
    case Refusal::Expired:
      return tr("код устарел — откройте «Добавить телефон» на ПК заново");
    case Refusal::WrongCode:
      return tr("неверный код");
  }
  return {};
}

std::optional<Refusal> check_refusal(const std::optional<PairingWindow>& window,
                                     std::string_view code, rt::Clock::time_point now) {
  if (!window) return Refusal::NoWindow;
  // The expiry instant itself is already too late. Testing it before the code means a late wrong
  // code is reported as Expired, not WrongCode.
  if (now >= window->expiry) return Refusal::Expired;
  if (!equal_constant_time(text::trim(code), window->code)) return Refusal::WrongCode;
  return std::nullopt;
}

std::optional<std::string> check_code(const std::optional<PairingWindow>& window,
                                      std::string_view code, rt::Clock::time_point now) {
  if (auto r = check_refusal(window, code, now)) return refusal_text(*r);
  return std::nullopt;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char ch : text) {
    // A plain char may be negative, and shifting it would then give a wrong table index.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

std::string pair_url(std::string_view id, std::string_view name, std::string_view fingerprint,
                     std::string_view code, const std::vector<std::string>& addresses) {
  std::string joined;
  for (const auto& a : addresses) {
    if (!joined.empty()) joined += ',';
    joined += a;
  }
  // Browsers do not send the part after # to the web server, so the code stays out of the request.
  // The commas between addresses are encoded too, as %2C.
  return std::string(OLVANE_PAIR_PAGE) + "/pair#v=1&id=" + percent_encode(id) +
         "&n=" + percent_encode(name) + "&fp=" + percent_encode(fingerprint) +
         "&c=" + percent_encode(code) + "&a=" + percent_encode(joined);
}

}  // namespace olvane::link
