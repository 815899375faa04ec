// The portable half of the firewall: zone categories and what firewall-cmd and ufw's files say.
#include "shell/firewall.h"

#include <algorithm>
#include <array>

#include "text/text.h"

namespace olvane::shell::firewall {
namespace {

bool contains(const std::vector<std::string>& list, std::string_view what) {
  return std::find(list.begin(), list.end(), what) != list.end();
}

// Copies each word into a string of its own, so a parsed listing stays valid after the text it
// came from is gone.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view w : text::split_words(text)) out.emplace_back(w);
  return out;
}

// "A" or "A<sep>B" holds `port`.
bool range_holds(std::string_view range, char sep, std::uint16_t port) {
  // Without a separator `at` is npos, so substr(0, at) takes the whole text and both ends are the
  // same number: "8080" holds just 8080.
  const auto at = range.find(sep);
  const auto low = text::parse_number<std::uint16_t>(range.substr(0, at));
  const auto high =
      at == std::string_view::npos ? low : text::parse_number<std::uint16_t>(range.substr(at + 1));
  // An end that gives no number makes the range hold nothing, and so does a reversed range such as
  // 5010-5000.
  return low && high && *low <= port && port <= *high;
}

// The value of `key` in a shell-style settings file (KEY=value, the value maybe quoted).
std::optional<std::string_view> setting(std::string_view file, std::string_view key) {
  // The result is a view into `file`, so the caller must keep that text alive while using it.
  std::optional<std::string_view> found;
  for (std::string_view line : text::split_lines(file)) {
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    // The whole trimmed key must match, and the split is at the first '=', so a value may itself
    // contain one.
    if (eq == std::string_view::npos || text::trim(line.substr(0, eq)) != key) continue;
    std::string_view value = text::trim(line.substr(eq + 1));
    // The size check keeps front() and back() off an empty value, and keeps a lone quote from
    // being taken as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    found = value;  // the last one counts, as when the shell reads it
  }
  return found;
}

bool any_address(std::string_view a) { return a == "0.0.0.0/0" || a == "::/0" || a == "any"; }

}  // namespace

std::string zone_category(std::string_view zone) {
  static constexpr std::array<std::string_view, 4> kPrivate = {"home", "work", "internal",
                                                               "trusted"};
  return std::find(kPrivate.begin(), kPrivate.end(), zone) != kPrivate.end() ? "Private" : "Public";
}

std::string connection_category(std::string_view zone,
                                const std::optional<std::string>& default_zone) {
  if (!zone.empty()) return zone_category(zone);
  if (default_zone) return zone_category(*default_zone);
  return "Private";
}

ZoneListing parse_zone_listing(std::string_view text) {
  ZoneListing zone;
  bool first = true;
  for (std::string_view line : text::split_lines(text)) {
    if (text::trim(line).empty()) continue;
    // The first non-blank line is the header, which has no key; its first word is the zone's name.
    if (first) {
      // "public (active)" or "public (default, active)"
      const auto name = text::split_words(line);
      zone.name = std::string(name.front());
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, colon));
    const std::string_view value = line.substr(colon + 1);
    if (key == "target") zone.target = std::string(text::trim(value));
    if (key == "services") zone.services = words(value);
    if (key == "ports") zone.ports = words(value);
    if (key == "protocols") zone.protocols = words(value);
  }
  return zone;
}

std::vector<std::string> parse_service_ports(std::string_view text) {
  for (std::string_view line : text::split_lines(text)) {
    const auto colon = line.find(':');
    // The key is compared whole, so a "source-ports:" line is not mistaken for "ports:".
    if (colon != std::string_view::npos && text::trim(line.substr(0, colon)) == "ports")
      return words(line.substr(colon + 1));
  }
  return {};
}

bool port_entry_covers(std::string_view entry, std::uint16_t port, std::string_view protocol) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos || entry.substr(slash + 1) != protocol) return false;
  return range_holds(entry.substr(0, slash), '-', port);
}

// firewalld_rule calls this first with an empty map, and looks up the services' ports only if the
// zone alone does not let the port in.
bool zone_allows(const ZoneListing& zone,
                 const std::map<std::string, std::vector<std::string>>& service_ports,
                 std::uint16_t port) {
  if (zone.target == "ACCEPT" || contains(zone.protocols, "tcp")) return true;
  const auto covers = [port](const std::vector<std::string>& entries) {
    return std::any_of(entries.begin(), entries.end(),
                       [port](const std::string& e) { return port_entry_covers(e, port, "tcp"); });
  };
  if (covers(zone.ports)) return true;
  return std::any_of(zone.services.begin(), zone.services.end(), [&](const std::string& s) {
    const auto it = service_ports.find(s);
    return it != service_ports.end() && covers(it->second);
  });
}

bool ufw_enabled(std::string_view conf) {
  const auto value = setting(conf, "ENABLED");
  return value && *value == "yes";
}

bool ufw_default_accepts(std::string_view defaults) {
  const auto value = setting(defaults, "DEFAULT_INPUT_POLICY");
  return value && *value == "ACCEPT";
}

FirewallRule ufw_rule(std::string_view rules, bool default_accepts, std::uint16_t port) {
  constexpr std::string_view kTuple = "### tuple ###";
  for (std::string_view line : text::split_lines(rules)) {
    // substr stops at the end of a shorter line, so this prefix test works for lines of any
    // length.
    if (line.substr(0, kTuple.size()) != kTuple) continue;
    auto f = text::split_words(line.substr(kTuple.size()));
    // action proto dport dst sport src [dapp sapp] [direction] [comment=...]; older versions
    // wrote no direction (their rules were all incoming).
    if (!f.empty() && f.back().substr(0, 8) == "comment=") f.pop_back();
    // Six fields are the bare rule and eight add the two application names; a direction makes
    // either count odd, 7 or 9. That is why the comment had to go first: it would shift the
    // parity.
    if (f.size() < 6 || f.size() > 9) continue;
    const std::string_view direction = f.size() % 2 == 1 ? f.back() : "in";
    // "in_eth0" is an incoming rule bound to an interface and stays; "out" rules are skipped.
    if (direction != "in" && direction.substr(0, 3) != "in_") continue;
    const std::string_view action = f[0].substr(0, f[0].find('_'));  // "allow_log" is "allow"
    const std::string_view proto = f[1];
    const std::string_view dport = f[2];
    if (proto != "tcp" && proto != "any") continue;
    if (f[4] != "any") continue;  // only for connections from one source port
    // `dport` may be a list: for port 8080, "80,8000:8100" fails on 80 and then matches, as 8000
    // <= 8080 <= 8100.
    bool holds = dport == "any";
    for (std::string_view range : text::split(dport, ','))
      holds = holds || range_holds(range, ':', port);
    if (!holds) continue;
    // With an interface the direction is "in_eth0", not "in", so such a rule does not count as
    // applying to everyone.
    const bool everyone = any_address(f[5]) && direction == "in";
    if (action == "allow" || action == "limit") return FirewallRule::Present;
    if ((action == "deny" || action == "reject") && everyone) return FirewallRule::Missing;
  }
  return default_accepts ? FirewallRule::Present : FirewallRule::Missing;
}

}  // namespace olvane::shell::firewall
