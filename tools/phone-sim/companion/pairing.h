// What the companion app knows of a desktop: the pairing address it is shown (text or QR
// code), and the pairing it keeps once the desktop accepted it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace olvane::sim::companion {

// A desktop to pair with, as the pairing address gives it.
struct PairTarget {
  std::string pc_id;
  std::string pc_name;
  std::string fp;  // SHA-256 of the desktop's certificate, hexadecimal
  std::string code;
  std::vector<std::string> addresses;  // "ip:port", in the desktop's order

  bool operator==(const PairTarget&) const = default;
};


// "https://HOST/pair#v=1&id=…&n=…&fp=…&c=…&a=…" with every value percent-encoded. The error
// says what is wrong with it.
tl::expected<PairTarget, std::string> parse_pair_url(std::string_view url);

// A stored pairing: what a PAIR broadcast or an accepted pairing by code leaves on the phone.
struct LinkPairing {
  std::string pc_id;
  std::string pc_name;
  std::string fp;
  std::vector<std::string> addresses;
  std::string secret;  // the raw shared secret

  bool operator==(const LinkPairing&) const = default;
};

// The stored form is the PAIR broadcast's extras: {pc_id, pc_name, fp, addrs (joined with
// ","), secret (hexadecimal), serial}.
nlohmann::json to_extras(const LinkPairing& p, const std::string& serial);
// Nothing when the extras lack an id, a fingerprint or a well-formed secret.
std::optional<LinkPairing> from_extras(const nlohmann::json& extras);

// Lower-case hexadecimal of `bytes`, and back (nothing for odd lengths or other characters).
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);

}  // namespace olvane::sim::companion
