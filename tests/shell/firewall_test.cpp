// What the firewall helpers read from firewalld's and ufw's words, and the network categories.
#include "shell/firewall.h"

#include <gtest/gtest.h>

namespace olvane::shell::firewall {
namespace {

// Checks the functions that turn firewall text and zone names into answers, on literal strings
// with no process, file or bus involved. For firewalld, a zone listing becomes a ZoneListing and a
// service description a list of ports; zone_allows then weighs both, with entries in the form
// port_entry_covers reads. For ufw, the default policy is passed to ufw_rule, which falls back on
// it when no rule decides. Zone names also map to the network categories Private and Public. Most
// tests are tables, so a new rule usually means a new row.
TEST(ZoneCategory, TrustedZonesArePrivateAndTheRestPublic) {
  struct Case {
    std::string zone, want;
  } cases[] = {
      {"public", "Public"},   {"external", "Public"}, {"dmz", "Public"},   {"drop", "Public"},
      {"block", "Public"},    {"home", "Private"},    {"work", "Private"}, {"internal", "Private"},
      {"trusted", "Private"}, {"my-lab", "Public"},   {"Home", "Public"},
  };
  // Names are compared exactly: "Home" is not "home", and a zone the user made up, such as my-lab,
  // counts as Public, the stricter answer.
  for (const auto& c : cases) EXPECT_EQ(zone_category(c.zone), c.want) << c.zone;
}

// The connection's own zone wins: home stays Private under a public default. An empty zone takes
// the default's category, and std::nullopt, which stands for firewalld not running, makes it
// Private.
TEST(ConnectionCategory, AZonelessConnectionFollowsTheDefaultZoneOnlyWhileFirewalldRuns) {
  struct Case {
    std::string zone;
    std::optional<std::string> default_zone;
    std::string want;
  } cases[] = {
      {"home", std::nullopt, "Private"}, {"public", std::nullopt, "Public"},
      {"home", "public", "Private"},     {"", "public", "Public"},
      {"", "home", "Private"},           {"", std::nullopt, "Private"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connection_category(c.zone, c.default_zone), c.want)
        << c.zone << " / " << c.default_zone.value_or("(no firewalld)");
}

// Holds what could mislead a parser: a note in brackets after the name, keys with nothing after
// the colon, forward-ports and source-ports, which end like ports, and a rich rule on a line of
// its own without a value for any known key.
constexpr const char* kPublicListing = R"(public (default, active)
  target: default
  icmp-block-inversion: no
  interfaces: wlp2s0
  sources: 
  services: dhcpv6-client mdns ssh
  ports: 8080/tcp 5000-5010/tcp 1716/udp
  protocols: 
  forward: yes
  masquerade: no
  forward-ports: 
  source-ports: 
  icmp-blocks: 
  rich rules: 
	rule family="ipv4" source address="10.0.0.0/8" accept
)";

TEST(ZoneListing, ReadsWhatDecidesTheRule) {
  const ZoneListing zone = parse_zone_listing(kPublicListing);
  // The name ends before the space, so "(default, active)" is not part of it.
  EXPECT_EQ(zone.name, "public");
  EXPECT_EQ(zone.target, "default");
  EXPECT_EQ(zone.services, (std::vector<std::string>{"dhcpv6-client", "mdns", "ssh"}));
  EXPECT_EQ(zone.ports, (std::vector<std::string>{"8080/tcp", "5000-5010/tcp", "1716/udp"}));
  // The key is there with nothing but a space after it, which must give an empty list and not a
  // list with one empty string.
  EXPECT_TRUE(zone.protocols.empty());

  const ZoneListing trusted = parse_zone_listing("trusted\n  target: ACCEPT\n  protocols: tcp\n");
  EXPECT_EQ(trusted.name, "trusted");
  EXPECT_EQ(trusted.target, "ACCEPT");
  EXPECT_EQ(trusted.protocols, std::vector<std::string>{"tcp"});
  // Empty output is no error here; it shows as a zone without a name.
  EXPECT_TRUE(parse_zone_listing("").name.empty());
}

TEST(ServicePorts, ComeFromThePortsLine) {
  EXPECT_EQ(parse_service_ports("mdns\n  ports: 5353/udp\n  protocols: \n"),
            std::vector<std::string>{"5353/udp"});
  EXPECT_EQ(parse_service_ports("kdeconnect\n  ports: 1714-1764/udp 1714-1764/tcp\n"),
            (std::vector<std::string>{"1714-1764/udp", "1714-1764/tcp"}));
  // A service may have no ports line at all, which means no ports.
  EXPECT_TRUE(parse_service_ports("ssh\n  protocols: \n").empty());
}

// Both ends of a range count: 5000-5010/tcp covers 5000 and 5010 but not 5011. The protocol is
// required and must match as a whole, so "8080" and "8080/tcpx" cover nothing. Entries that aren't
// numbers are refused as well; "/tcp" is tried with port 0 because an empty number read as 0 would
// match it.
TEST(PortEntry, CoversItsPortOrRangeOfItsProtocolOnly) {
  struct Case {
    std::string entry;
    std::uint16_t port;
    bool want;
  } cases[] = {
      {"8080/tcp", 8080, true},      {"8080/tcp", 8081, false},
      {"8080/udp", 8080, false},     {"5000-5010/tcp", 5000, true},
      {"5000-5010/tcp", 5010, true}, {"5000-5010/tcp", 5011, false},
      {"1-65535/tcp", 42000, true},  {"8080", 8080, false},
      {"x-y/tcp", 1, false},         {"/tcp", 0, false},
      {"8080/tcpx", 8080, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(port_entry_covers(c.entry, c.port, "tcp"), c.want) << c.entry << " " << c.port;
}

TEST(ZoneAllows, ByTargetProtocolPortOrService) {
  // The ports of each service, looked up by name. ssh and gone are left out on purpose: a service
  // without an entry must add no ports and cause no failure.
  const std::map<std::string, std::vector<std::string>> services{{"olvane-like", {"42000/tcp"}},
                                                                 {"mdns", {"5353/udp"}}};
  // The zone's values are, in order, name, target, services, ports and protocols. One sufficient
  // reason is enough: an ACCEPT target, tcp among the protocols, a port entry that covers 42000,
  // or a service with such an entry.
  struct Case {
    const char* what;
    ZoneListing zone;
    bool want;
  } cases[] = {
      {"nothing", {"public", "default", {"ssh"}, {}, {}}, false},
      {"its port", {"public", "default", {}, {"42000/tcp"}, {}}, true},
      {"a range", {"public", "default", {}, {"40000-45000/tcp"}, {}}, true},
      {"udp only", {"public", "default", {}, {"42000/udp"}, {}}, false},
      {"a service", {"public", "default", {"mdns", "olvane-like"}, {}, {}}, true},
      {"another service", {"public", "default", {"mdns"}, {}, {}}, false},
      {"an unknown service", {"public", "default", {"gone"}, {}, {}}, false},
      {"all of tcp", {"public", "default", {}, {}, {"tcp"}}, true},
      {"accepts everything", {"trusted", "ACCEPT", {}, {}, {}}, true},
      {"drops everything", {"drop", "DROP", {}, {}, {}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(zone_allows(c.zone, services, 42000), c.want) << c.what;
}

// A line that starts with # is a comment even when it holds ENABLED=yes, a missing setting means
// off, and quotes around a value are dropped. The outgoing policy has a similar key but must not
// be taken for the incoming one.
TEST(UfwSettings, EnabledAndDefaultPolicy) {
  EXPECT_TRUE(ufw_enabled("# /etc/ufw/ufw.conf\nENABLED=yes\nLOGLEVEL=low\n"));
  EXPECT_FALSE(ufw_enabled("ENABLED=no\n"));
  EXPECT_FALSE(ufw_enabled("#ENABLED=yes\n"));
  EXPECT_FALSE(ufw_enabled(""));
  EXPECT_TRUE(ufw_enabled("ENABLED=no\nENABLED=\"yes\"\n"));  // the last one counts
  EXPECT_TRUE(ufw_default_accepts("IPV6=yes\nDEFAULT_INPUT_POLICY=\"ACCEPT\"\n"));
  EXPECT_FALSE(ufw_default_accepts("DEFAULT_INPUT_POLICY=\"DROP\"\n"));
  EXPECT_FALSE(ufw_default_accepts("DEFAULT_OUTPUT_POLICY=\"ACCEPT\"\n"));
}

// ufw stops at the first match, so order matters: deny before allow gives Missing, allow before
// deny gives Present. The default policy decides only when no tuple applies.
TEST(UfwRules, TheFirstIncomingRuleForThePortDecides) {
  const std::string head = "*filter\n:ufw-user-input - [0:0]\n### RULES ###\n\n";
  // Builds one rule as ufw stores it: a tuple comment, then the iptables line, here a dummy, as
  // the answer is to come from the tuple. The fields are action, protocol, destination port and
  // address, source port and address, then optional application names and the direction.
  const auto tuple = [](const std::string& t) { return "### tuple ### " + t + "\n-A x\n\n"; };
  struct Case {
    const char* what;
    std::string rules;
    bool default_accepts;
    FirewallRule want;
  } cases[] = {
      {"no rules", "", false, FirewallRule::Missing},
      {"no rules, accepting policy", "", true, FirewallRule::Present},
      {"its port", tuple("allow tcp 42000 0.0.0.0/0 any 0.0.0.0/0 in comment=4f6c76616e65"), false,
       FirewallRule::Present},
      {"any protocol", tuple("allow any 42000 0.0.0.0/0 any 0.0.0.0/0 in"), false,
       FirewallRule::Present},
      {"udp only", tuple("allow udp 42000 0.0.0.0/0 any 0.0.0.0/0 in"), false,
       FirewallRule::Missing},
      {"a list with a range", tuple("allow tcp 80,41000:43000 0.0.0.0/0 any 0.0.0.0/0 in"), false,
       FirewallRule::Present},
      {"another port", tuple("allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in"), false,
       FirewallRule::Missing},
      {"the whole LAN", tuple("allow any any 0.0.0.0/0 any 192.168.1.0/24 in"), false,
       FirewallRule::Present},
      {"limit", tuple("limit tcp 42000 0.0.0.0/0 any 0.0.0.0/0 in"), false, FirewallRule::Present},
      {"logged allow", tuple("allow_log-all tcp 42000 0.0.0.0/0 any 0.0.0.0/0 in"), false,
       FirewallRule::Present},
      {"on one interface", tuple("allow tcp 42000 0.0.0.0/0 any 0.0.0.0/0 in_wlan0"), false,
       FirewallRule::Present},
      {"an application profile", tuple("allow tcp 42000 0.0.0.0/0 any 0.0.0.0/0 Olvane%20App - in"),
       false, FirewallRule::Present},
      {"older file without direction", tuple("allow tcp 42000 0.0.0.0/0 any 0.0.0.0/0"), false,
       FirewallRule::Present},
      {"outgoing", tuple("allow tcp 42000 0.0.0.0/0 any 0.0.0.0/0 out"), false,
       FirewallRule::Missing},
      {"routed", tuple("route:allow tcp 42000 0.0.0.0/0 any 0.0.0.0/0 in"), false,
       FirewallRule::Missing},
      {"from one source port", tuple("allow tcp 42000 0.0.0.0/0 53 0.0.0.0/0 in"), false,
       FirewallRule::Missing},
      {"deny first",
       tuple("deny tcp 42000 0.0.0.0/0 any 0.0.0.0/0 in") +
           tuple("allow tcp 42000 0.0.0.0/0 any 0.0.0.0/0 in"),
       false, FirewallRule::Missing},
      {"reject beats an accepting policy", tuple("reject any any 0.0.0.0/0 any 0.0.0.0/0 in"), true,
       FirewallRule::Missing},
      {"a deny for one host blocks no one else",
       tuple("deny tcp 42000 0.0.0.0/0 any 10.0.0.9 in") +
           tuple("allow tcp 42000 0.0.0.0/0 any 0.0.0.0/0 in"),
       false, FirewallRule::Present},
      {"allow first",
       tuple("allow tcp 42000 0.0.0.0/0 any 0.0.0.0/0 in") +
           tuple("deny tcp 42000 0.0.0.0/0 any 0.0.0.0/0 in"),
       false, FirewallRule::Present},
      {"garbage tuple", tuple("allow tcp"), false, FirewallRule::Missing},
  };
  // In "80,41000:43000" the second item covers 42000, as 41000 <= 42000 <= 43000. The garbage
  // tuple has too few fields and is skipped, which leaves the refusing policy and so Missing.
  for (const auto& c : cases)
    EXPECT_EQ(ufw_rule(head + c.rules + "### END RULES ###\n", c.default_accepts, 42000), c.want)
        << c.what;
}

}  // namespace
}  // namespace olvane::shell::firewall
