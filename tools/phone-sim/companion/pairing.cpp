/*
 * Converts pairing data between its text forms and the structs: the pairing address into a
 * PairTarget, and a stored pairing to and from JSON extras. Both directions share the hexadecimal
 * helpers, and both readers split the address list the same way. Malformed input gives an error
 * text or an empty optional.
 */
#include "companion/pairing.h"

#include <map>
#include <optional>

#include "text/text.h"

namespace olvane::sim::companion {
namespace {

// Blank parts are dropped: "x, ,y," gives x and y, and an empty string gives an empty list.
std::vector<std::string> split_list(std::string_view joined) {
  std::vector<std::string> out;
  for (auto part : text::split(joined, ','))
    if (auto a = text::trim(part); !a.empty()) out.emplace_back(a);
  return out;
}

}  // namespace

tl::expected<PairTarget, std::string> parse_pair_url(std::string_view url) {
  const auto hash = url.find('#');
  if (hash == std::string_view::npos) return tl::unexpected(std::string("no '#' in the address"));
  const std::string_view before = url.substr(0, hash);
  if (!before.ends_with("/pair"))
    return tl::unexpected(std::string("the address's path is not /pair"));
  std::map<std::string, std::string> values;
  // The text is split before it is decoded, so an encoded '&' or '=' stays inside its value. Parts
  // without '=' are skipped, and of a repeated key the last value counts.
  for (auto pair : text::split(url.substr(hash + 1), '&')) {
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    auto value = text::percent_decode(pair.substr(eq + 1));
    if (!value) return tl::unexpected("bad percent-encoding in '" + std::string(pair) + "'");
    values[std::string(pair.substr(0, eq))] = std::move(*value);
  }
  // Indexing the map yields an empty string for an absent key, so a missing version is refused
  // here and a missing required key just below. The name and the addresses may be absent.
  if (values["v"] != "1") return tl::unexpected("unknown version '" + values["v"] + "'");
  for (const char* key : {"id", "fp", "c"})
    if (values[key].empty()) return tl::unexpected("no '" + std::string(key) + "' in the address");
  return PairTarget{values["id"], values["n"], values["fp"], values["c"], split_list(values["a"])};
}

nlohmann::json to_extras(const LinkPairing& p, const std::string& serial) {
  std::string addrs;
  for (const auto& a : p.addresses) addrs += (addrs.empty() ? "" : ",") + a;
  return {{"pc_id", p.pc_id}, {"pc_name", p.pc_name},       {"fp", p.fp},
          {"addrs", addrs},   {"secret", to_hex(p.secret)}, {"serial", serial}};
}

std::optional<LinkPairing> from_extras(const nlohmann::json& extras) {
  if (!extras.is_object()) return std::nullopt;
  // A missing key and a value that is not a string both read as empty text.
  const auto text_of = [&](const char* key) {
    const auto it = extras.find(key);
    return it != extras.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto secret = from_hex(text_of("secret"));
  // An absent secret decodes successfully to zero bytes, hence the separate test for emptiness.
  if (text_of("pc_id").empty() || text_of("fp").empty() || !secret || secret->empty())
    return std::nullopt;
  return LinkPairing{text_of("pc_id"), text_of("pc_name"), text_of("fp"),
                     split_list(text_of("addrs")), std::move(*secret)};
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from turning negative, which would index outside
  // kHex. 0xab gives 10 and 11, so "ab".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  // An even length also guarantees that hex[i + 1] exists in the loop. "4f" becomes 4 * 16 + 15 =
  // 79; empty input gives an empty string, not nothing.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = text::hex_digit(hex[i]);
    const int lo = text::hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace olvane::sim::companion
