// The firewall between the phones and the link's TCP port: whether it lets them in, opening
// the port, and how trusted the current networks are. Linux: firewalld or ufw, and
// NetworkManager for the networks. Every call blocks (processes, D-Bus, an administrator
// dialog): settings workers call them, never the UI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace olvane::shell::firewall {

enum class FirewallRule { Present, Missing, Unknown, NoFirewall };

struct Check {
  FirewallRule rule = FirewallRule::Unknown;
  std::string firewall;  // "firewalld" or "ufw"; empty when none is active
};

// Whether the active firewall lets phones reach the link's TCP `port`.
//
// firewalld is active when `firewall-cmd --state` says "running" (without firewall-cmd: when
// its name is on the system bus, and the rule is then Unknown). Its rule is read from the zone
// of NetworkManager's primary connection (the connection's own zone, else the default zone):
// Present when the zone accepts everything, lists the port (or a range holding it) or an
// enabled service whose ports hold it, or allows all of TCP. Rich rules are not read.
//
// ufw is active when /etc/ufw/ufw.conf says ENABLED=yes and its systemd unit is active (what a
// user can see without root: `ufw status` needs it). Its rule comes from /etc/ufw/user.rules
// (IPv4), which is often readable by root only: Unknown then.
Check check(std::uint16_t port);

// Opens `port` (TCP) in the active firewall with administrator rights (asks through pkexec),
// then checks again; success only when the check then says Present (or no firewall is active).
// One exception: a check that says Unknown after the firewall's own tool reported success
// (ufw's rules unreadable without root) counts as success, since nothing more can be learnt.
// firewalld gets the port in the zone check() reads, permanently and at once (two elevated
// runs of firewall-cmd, so the user may be asked twice); ufw gets `ufw allow PORT/tcp`.
tl::expected<void, std::string> open(std::uint16_t port);

// The categories of the active network connections: "Public" or "Private" per connection, in
// order; nothing when it cannot tell (NetworkManager not running).
//
// The category follows the firewalld zone the connection is in (connection_category below):
// its own zone when it names one; with none, the firewalld default zone while firewalld runs;
// and "Private" when firewalld does not run, since then no zone restricts that network and a
// warning about it would only mislead. Loopback is not a network phones use and is left out.
std::optional<std::vector<std::string>> network_categories();

// ---- portable helpers, shared by the platform files and tested on their own ----

// Where ufw keeps what check() reads; the defaults are the system's, tests point elsewhere.
struct UfwFiles {
  std::filesystem::path conf = "/etc/ufw/ufw.conf";
  std::filesystem::path rules = "/etc/ufw/user.rules";
  std::filesystem::path defaults = "/etc/default/ufw";
};

// check() and open() with ufw's files at `ufw`.
Check check(std::uint16_t port, const UfwFiles& ufw);
tl::expected<void, std::string> open(std::uint16_t port, const UfwFiles& ufw);

// "Public" or "Private" for a firewalld zone name: public, external, dmz, drop and block are
// Public; home, work, internal and trusted are Private; a zone of the user's own making is
// Public, since nothing says that network is trusted.
std::string zone_category(std::string_view zone);

// A connection's category from its own zone (empty: none) and the firewalld default zone
// (nothing: firewalld is not running). See network_categories.
std::string connection_category(std::string_view zone,
                                const std::optional<std::string>& default_zone);

// A zone as `firewall-cmd --list-all` prints it.
struct ZoneListing {
  std::string name;
  std::string target;                  // "default", "ACCEPT", "DROP", "%%REJECT%%"
  std::vector<std::string> services;   // "ssh", "mdns"
  std::vector<std::string> ports;      // "8080/tcp", "5000-5010/udp"
  std::vector<std::string> protocols;  // "tcp"
};

// Parses the text of `firewall-cmd --list-all`; lines it does not know are skipped.
ZoneListing parse_zone_listing(std::string_view text);

// The ports of `firewall-cmd --info-service=NAME` ("5353/udp" ...).
std::vector<std::string> parse_service_ports(std::string_view text);

// Whether the firewalld port entry `entry` ("8080/tcp", "5000-5010/tcp") holds `port` of
// `protocol`.
bool port_entry_covers(std::string_view entry, std::uint16_t port, std::string_view protocol);

// Whether `zone` lets TCP `port` in; `service_ports` holds the ports of its services (a service
// missing there holds none).
bool zone_allows(const ZoneListing& zone,
                 const std::map<std::string, std::vector<std::string>>& service_ports,
                 std::uint16_t port);

// Whether ufw.conf turns ufw on (ENABLED=yes).
bool ufw_enabled(std::string_view conf);

// Whether /etc/default/ufw lets in what no rule matches (DEFAULT_INPUT_POLICY="ACCEPT").
bool ufw_default_accepts(std::string_view defaults);

// Present or Missing for TCP `port` from ufw's user.rules: the first incoming rule for it
// decides, as in the firewall itself. allow and limit let it in even when they name sources or
// an interface (the user admitted that network); deny and reject keep it out only when they
// name neither (otherwise they block someone else). Rules for a source port are skipped. With
// no rule for it, the default incoming policy decides.
FirewallRule ufw_rule(std::string_view rules, bool default_accepts, std::uint16_t port);

}  // namespace olvane::shell::firewall
