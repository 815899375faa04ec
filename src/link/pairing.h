// Pairing by code: the pairing window, the check of a received code, and the pairing address
// shown to the user as text and QR code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/pairing_offer.h"
#include "rt/duration.h"

namespace olvane::link {

// How long a pairing window accepts its code.
inline constexpr rt::Duration kPairingLifetime = std::chrono::seconds(300);
// Wrong codes a window takes before it closes: a six-digit code must not be guessable by
// trying codes for the whole lifetime of the window.
inline constexpr int kMaxWrongCodes = 10;
// Length of the shared secret handed to a phone.
inline constexpr std::size_t kSecretLen = 32;
// Longest phone id accepted, in bytes.
inline constexpr std::size_t kMaxPhoneIdLen = 64;

// An open chance to pair by code; at most one at a time.
struct PairingWindow {
  std::string code;  // six decimal digits
  rt::Clock::time_point expiry;
  int wrong_codes = 0;

  // A window until `expiry` with a new random code.
  static PairingWindow open(rt::Clock::time_point expiry);
};

// The six-digit code of a 32-bit random value: the value modulo 1000000, with leading zeros.
std::string code_from(std::uint32_t random);

// Why a code was refused.
enum class Refusal { NoWindow, Expired, WrongCode };

// The refusal's text for the phone, translated.
std::string refusal_text(Refusal r);

// check_code's decision as a value.
std::optional<Refusal> check_refusal(const std::optional<PairingWindow>& window,
                                     std::string_view code, rt::Clock::time_point now);

// Nothing when `code` (surrounding white space ignored) opens `window` at `now`; otherwise
// the refusal reason, translated.
std::optional<std::string> check_code(const std::optional<PairingWindow>& window,
                                      std::string_view code, rt::Clock::time_point now);

// Every byte of `text` outside A–Z a–z 0–9 - . _ ~ as %XX (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

// The pairing address: the pairing page's "/pair" with the data in the fragment.
std::string pair_url(std::string_view id, std::string_view name, std::string_view fingerprint,
                     std::string_view code, const std::vector<std::string>& addresses);

}  // namespace olvane::link
