// The firewall on Linux against fake firewall-cmd, ufw, systemctl and pkexec first on PATH,
// and python3-dbusmock's NetworkManager on a private system bus.
#include <gtest/gtest.h>

#include "fakes.h"
#include "i18n/i18n.h"
#include "shell/firewall.h"

namespace olvane::shell::firewall {
namespace {

using olvane::test::Child;
using test::FakeDesktop;

// Runs check, open and network_categories against a simulated machine whose whole state is files
// in FakeDesktop's folder. A test writes the state, calls the function, then reads back the state
// files and the "calls" log. The fake pkexec runs the program it is given, and the fake
// firewall-cmd and ufw change the same files that the next check reads, so open followed by check
// sees the new rule. Zones of connections come from a NetworkManager mock, which is on the private
// system bus only after networks() has run. The port is spelled out again as 42000 in the expected
// strings and zone files, so the two must change together.
constexpr std::uint16_t kPort = 42000;

// firewalld as firewall-cmd shows it, kept in files: fw.state ("running" unless it says
// otherwise), fw.default (the default zone), zone.NAME.{target,services,ports,permanent} and
// service.NAME (its ports). fw.frozen makes --add-port report success and change nothing.
constexpr const char* kFakeFirewallCmd = R"(#!/usr/bin/python3
import os, sys
d = os.environ['FAKE_DIR']
def read(name, default=''):
    try:
        with open(os.path.join(d, name)) as f:
            return f.read().strip()
    except OSError:
        return default
args = sys.argv[1:]
with open(os.path.join(d, 'calls'), 'a') as f:
    f.write('firewall-cmd ' + ' '.join(args) + '\n')
state = read('fw.state', 'running')
if args == ['--state']:
    print(state)
    sys.exit(0 if state == 'running' else 252)
if state != 'running':
    print('FirewallD is not running', file=sys.stderr)
    sys.exit(252)
zone, permanent, action = read('fw.default', 'public'), False, ''
for a in args:
    if a.startswith('--zone='):
        zone = a[len('--zone='):]
    elif a == '--permanent':
        permanent = True
    else:
        action = a
if action == '--get-default-zone':
    print(read('fw.default', 'public'))
elif action.startswith('--info-service='):
    name = action.split('=', 1)[1]
    print(name + '\n  ports: ' + read('service.' + name) + '\n  protocols: ')
elif action == '--list-all':
    print(zone + ' (active)')
    print('  target: ' + read('zone.%s.target' % zone, 'default'))
    print('  services: ' + read('zone.%s.services' % zone))
    print('  ports: ' + read('zone.%s.ports' % zone))
    print('  protocols: ')
elif action.startswith('--add-port='):
    if not read('fw.frozen'):
        name = 'zone.%s.%s' % (zone, 'permanent' if permanent else 'ports')
        with open(os.path.join(d, name), 'w') as f:
            f.write((read(name) + ' ' + action.split('=', 1)[1]).strip())
    print('success')
else:
    sys.exit(2)
)";

// ufw adds its rule to the rules file (unless ufw.frozen exists).
constexpr const char* kFakeUfw = R"(#!/bin/sh
echo "ufw $*" >> "$FAKE_DIR/calls"
port=${2%/tcp}
if [ ! -f "$FAKE_DIR/ufw.frozen" ]; then
  printf '\n### tuple ### allow tcp %s 0.0.0.0/0 any 0.0.0.0/0 in comment=4f6c76616e65\n' "$port" >> "$FAKE_DIR/ufw/user.rules"
fi
echo "Rule added"
)";

// systemctl is-active: what unit.state says.
constexpr const char* kFakeSystemctl = R"(#!/bin/sh
read -r state < "$FAKE_DIR/unit.state"
echo "$state"
[ "$state" = active ]
)";

// Sets up NetworkManager's mock: one ethernet device and an active connection for each
// argument "TYPE:ZONE[:primary]", in order.
constexpr const char* kNetworksScript = R"(
import dbus, sys
bus = dbus.SystemBus()
NM = 'org.freedesktop.NetworkManager'
nm = bus.get_object(NM, '/org/freedesktop/NetworkManager')
mock = dbus.Interface(nm, 'org.freedesktop.DBus.Mock')
settings = dbus.Interface(bus.get_object(NM, '/org/freedesktop/NetworkManager/Settings'),
                          NM + '.Settings')
dev = mock.AddEthernetDevice('eth0', 'eth0', dbus.UInt32(100))
primary = '/'
for i, spec in enumerate(sys.argv[1:]):
    parts = spec.split(':')
    conn = {'id': 'c%d' % i, 'uuid': '00000000-0000-0000-0000-00000000000%d' % i, 'type': parts[0]}
    if parts[1]:
        conn['zone'] = parts[1]
    path = settings.AddConnection(dbus.Dictionary({'connection': dbus.Dictionary(conn, signature='sv')},
                                                  signature='sa{sv}'))
    active = mock.AddActiveConnection([dev], path, '/', 'a%d' % i, dbus.UInt32(2))
    if len(parts) > 2:
        primary = active
nm.AddProperty(NM, 'PrimaryConnection', dbus.ObjectPath(primary),
               dbus_interface='org.freedesktop.DBus.Mock')
)";

// GoogleTest builds a new fixture for each test, so programs, state files and the bus do not carry
// over between tests. Within one test they do, and loops over cases have to reset what they
// changed.
class FirewallTest : public ::testing::Test {
 protected:
  // Leaves a desktop with a system bus and pkexec but no firewall; firewalld() and ufw() add one
  // when a test asks for it.
  FirewallTest() {
    // Must come before anything that talks to D-Bus: until then the system bus address points at a
    // path where no bus listens. It also puts the new address into desk_.helpers(), which the mock
    // processes get as their environment.
    desk_.start_bus(true);
    desk_.program("pkexec", test::kFakePkexec);
    // These paths lie inside the private folder, and none of the three files exists until ufw() or
    // a test writes it.
    ufw_.conf = desk_.dir() / "ufw/ufw.conf";
    ufw_.rules = desk_.dir() / "ufw/user.rules";
    ufw_.defaults = desk_.dir() / "default-ufw";
  }

  // Any state but "running" makes the fake exit with 252 for every command, as if the daemon were
  // stopped. The state is read at each call, so it can be changed in the middle of a test.
  void firewalld(const std::string& state = "running") {
    desk_.program("firewall-cmd", kFakeFirewallCmd);
    desk_.write("fw.state", state);
  }

  // ufw counts as active only with both ENABLED=yes and an active unit, hence two separate
  // arguments. ufw/user.rules is deliberately not written here: without it the rules are
  // unreadable, which is a different case from readable rules that lack the port. Writing ufw.conf
  // also creates the ufw folder that the fake ufw appends its rule to.
  void ufw(const std::string& enabled, const std::string& unit) {
    desk_.program("ufw", kFakeUfw);
    desk_.program("systemctl", kFakeSystemctl);
    desk_.write("ufw/ufw.conf", "# ufw\nENABLED=" + enabled + "\nLOGLEVEL=low\n");
    desk_.write("unit.state", unit + "\n");
    desk_.write("default-ufw", "DEFAULT_INPUT_POLICY=\"DROP\"\n");
  }

  // NetworkManager with the connections given as "TYPE:ZONE[:primary]".
  void networks(const std::vector<std::string>& connections) {
    nm_ = Child(
        {olvane::test::kSystemPython, "-m", "dbusmock", "--system", "--template", "networkmanager"},
        desk_.helpers(), desk_.log());
    // The setup script asks for the mock's objects at once, so the name must have an owner before
    // it runs.
    ASSERT_TRUE(desk_.wait_for_name(true, "org.freedesktop.NetworkManager"));
    // With -c, Python passes what follows the script as sys.argv[1:], so each connection arrives
    // there as one argument. A spec needs at least one colon, because the script reads the part
    // after it; an empty zone there leaves the connection without a zone setting.
    std::vector<std::string> argv{olvane::test::kSystemPython, "-c", kNetworksScript};
    argv.insert(argv.end(), connections.begin(), connections.end());
    ASSERT_EQ(olvane::test::run(argv, desk_.log(), desk_.helpers()).status, 0)
        << desk_.read("children.log");
  }

  FakeDesktop desk_;
  UfwFiles ufw_;
  // Declared after desk_, so it is destroyed first, while the bus it is connected to still exists.
  Child nm_;
};

// Joins rule and firewall into one string, so that one comparison checks both and a failure prints
// both, as in "Missing firewalld". The names are picked by the enum's numeric value and must stay
// in its order. With no firewall the second half is empty, which leaves the trailing space in
// "NoFirewall ".
std::string describe(const Check& c) {
  static const char* const kNames[] = {"Present", "Missing", "Unknown", "NoFirewall"};
  return std::string(kNames[static_cast<int>(c.rule)]) + " " + c.firewall;
}

// An installed firewall that is not active must count the same as none: check reports NoFirewall,
// and open succeeds without asking for administrator rights.
TEST_F(FirewallTest, WithoutAnActiveFirewallThereIsNothingToOpen) {
  enum Setup { kNothing, kFirewalldStopped, kUfwOff, kUfwUnitInactive };
  struct Case {
    const char* what;
    Setup setup;
  } cases[] = {
      {"nothing installed", kNothing},
      {"firewalld stopped", kFirewalldStopped},
      {"ufw turned off", kUfwOff},
      {"ufw's unit not started", kUfwUnitInactive},
  };
  for (const auto& c : cases) {
    // Empties the log, so that the search for pkexec below sees this case's calls alone.
    desk_.write("calls", "");
    if (c.setup == kFirewalldStopped) firewalld("not running");
    if (c.setup == kUfwOff) ufw("no", "active");
    if (c.setup == kUfwUnitInactive) ufw("yes", "inactive");
    EXPECT_EQ(describe(check(kPort, ufw_)), "NoFirewall ") << c.what;
    EXPECT_TRUE(open(kPort, ufw_)) << c.what;
    EXPECT_EQ(desk_.calls().find("pkexec"), std::string::npos) << c.what << "\n" << desk_.calls();
    // Takes this case's firewall programs off PATH; otherwise the stopped firewall-cmd would still
    // be found in the ufw cases. pkexec goes with them and has to be written again, since the
    // constructor does it just once.
    std::filesystem::remove_all(desk_.bin());
    std::filesystem::create_directories(desk_.bin());
    desk_.program("pkexec", test::kFakePkexec);
  }
}

// No NetworkManager is on the bus here, so the zone comes from --get-default-zone, which the fake
// answers with "public" while fw.default is absent.
TEST_F(FirewallTest, FirewalldReadsTheDefaultZone) {
  firewalld();
  // The fake prints this for --info-service. A zone that lists olvane-like thus opens 42000
  // although its own ports line is empty, while ssh leads to port 22 and does not help.
  desk_.write("service.olvane-like", "42000/tcp");
  desk_.write("service.ssh", "22/tcp");
  struct Case {
    const char* what;
    std::string target, services, ports;
    FirewallRule want;
  } cases[] = {
      {"closed", "default", "ssh dhcpv6-client", "", FirewallRule::Missing},
      {"its port", "default", "ssh", "8080/tcp 42000/tcp", FirewallRule::Present},
      {"a range", "default", "", "40000-45000/tcp", FirewallRule::Present},
      {"udp only", "default", "", "42000/udp", FirewallRule::Missing},
      {"a service", "default", "ssh olvane-like", "", FirewallRule::Present},
      {"everything accepted", "ACCEPT", "", "", FirewallRule::Present},
  };
  for (const auto& c : cases) {
    // Target, services and ports are rewritten together, so nothing from the case before can
    // decide this one.
    desk_.write("zone.public.target", c.target);
    desk_.write("zone.public.services", c.services);
    desk_.write("zone.public.ports", c.ports);
    const Check got = check(kPort, ufw_);
    EXPECT_EQ(got.rule, c.want) << c.what;
    EXPECT_EQ(got.firewall, "firewalld") << c.what;
  }
  // A firewall that can't be asked.
  std::filesystem::remove(desk_.dir() / "fw.state");
  // This client says that firewalld runs but fails every other command. The zone can't be read, so
  // the answer must be Unknown and not Missing.
  desk_.program("firewall-cmd",
                "#!/bin/sh\n[ \"$1\" = --state ] && echo running && exit 0\nexit 1\n");
  EXPECT_EQ(describe(check(kPort, ufw_)), "Unknown firewalld");
}

// firewalld keeps two configurations: a --permanent change waits for a reload, and a runtime
// change is lost at one. Opening for good and at once therefore takes both commands.
TEST_F(FirewallTest, FirewalldOpensThePortForGoodAndAtOnce) {
  firewalld();
  desk_.write("zone.public.services", "ssh");
  ASSERT_EQ(describe(check(kPort, ufw_)), "Missing firewalld");
  desk_.write("calls", "");
  const auto opened = open(kPort, ufw_);
  ASSERT_TRUE(opened) << opened.error();
  // The fake keeps the permanent ports in a file of their own and lists just the runtime ones, so
  // the check at the end passes because of the second command.
  EXPECT_EQ(desk_.read("zone.public.permanent"), "42000/tcp");
  EXPECT_EQ(desk_.read("zone.public.ports"), "42000/tcp");
  const std::string calls = desk_.calls();
  EXPECT_NE(calls.find("pkexec firewall-cmd --permanent --add-port=42000/tcp\n"), std::string::npos)
      << calls;
  // Can't match the permanent call by accident, since there --permanent stands between the program
  // and --add-port.
  EXPECT_NE(calls.find("pkexec firewall-cmd --add-port=42000/tcp\n"), std::string::npos) << calls;
  EXPECT_EQ(describe(check(kPort, ufw_)), "Present firewalld");
}

TEST_F(FirewallTest, FirewalldUsesTheZoneOfThePrimaryConnection) {
  firewalld();
  // The second spec splits into its type, the zone home and a third part, which makes it the
  // PrimaryConnection. The default zone stays public, so the two zones differ and the test can
  // tell which one was used.
  networks({"802-3-ethernet::", "802-11-wireless:home:primary"});
  desk_.write("zone.public.ports", "42000/tcp");  // open elsewhere: not what phones reach
  EXPECT_EQ(describe(check(kPort, ufw_)), "Missing firewalld");
  const auto opened = open(kPort, ufw_);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(desk_.read("zone.home.permanent"), "42000/tcp");
  // The zone is named in the command here, unlike for the default zone; without --zone the fake
  // would write to zone.public files.
  EXPECT_NE(
      desk_.calls().find("pkexec firewall-cmd --permanent --zone=home --add-port=42000/tcp\n"),
      std::string::npos)
      << desk_.calls();
  EXPECT_EQ(describe(check(kPort, ufw_)), "Present firewalld");
}

TEST_F(FirewallTest, OpeningFailsWithTheReasonTheUserCanActOn) {
  firewalld();
  {
    // The fake pkexec exits with this code before it runs anything, as when the user dismisses the
    // dialog.
    desk_.write("pkexec.exit", "126");
    const auto r = open(kPort, ufw_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), i18n::tr("отменено или нет прав администратора"));
    // A refusal is not asked again.
    const std::string calls = desk_.calls();
    // The first and last match being the same means that pkexec was not called twice, although
    // opening a port normally takes two commands.
    EXPECT_EQ(calls.find("pkexec"), calls.rfind("pkexec")) << calls;
    // Without this the next block would end in the same refusal and never reach the frozen
    // firewall.
    std::filesystem::remove(desk_.dir() / "pkexec.exit");
  }
  {
    // firewall-cmd now prints success and exits with 0 but leaves the zone as it was, so the
    // failure shows only when the zone is read again.
    desk_.write("fw.frozen", "yes");
    const auto r = open(kPort, ufw_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), i18n::tr("правило не добавилось"));
  }
}

TEST_F(FirewallTest, FirewalldWithoutItsClientIsUnknown) {
  // No firewall-cmd on PATH, but firewalld's name on the system bus.
  Child owner({olvane::test::kSystemPython, "-c",
               "import dbus, dbus.service, dbus.mainloop.glib\n"
               "from gi.repository import GLib\n"
               "dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)\n"
               "name = dbus.service.BusName('org.fedoraproject.FirewallD1', dbus.SystemBus())\n"
               "GLib.MainLoop().run()\n"},
              desk_.helpers(), desk_.log());
  // The owner is a separate process. Checked too early, the bus would not have the name yet, and
  // the machine would look like one without a firewall.
  ASSERT_TRUE(desk_.wait_for_name(true, "org.fedoraproject.FirewallD1"));
  EXPECT_EQ(describe(check(kPort, ufw_)), "Unknown firewalld");
  const auto r = open(kPort, ufw_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), i18n::trf("не найдена программа {}", "firewall-cmd"));
}

TEST_F(FirewallTest, UfwReadsItsRulesAndOpensThePort) {
  ufw("yes", "active");
  // Rules that can be read and hold just port 22 give Missing; with no file the answer would be
  // Unknown.
  desk_.write("ufw/user.rules",
              "*filter\n### RULES ###\n\n### tuple ### allow tcp 22 0.0.0.0/0 any "
              "0.0.0.0/0 in\n-A ufw-user-input -p tcp --dport 22 -j ACCEPT\n");
  ASSERT_EQ(describe(check(kPort, ufw_)), "Missing ufw");
  const auto opened = open(kPort, ufw_);
  ASSERT_TRUE(opened) << opened.error();
  // The fake ufw takes its second argument, 42000/tcp, cuts off /tcp and appends an allow tuple
  // for 42000, which the check below then finds.
  EXPECT_NE(desk_.calls().find("pkexec ufw allow 42000/tcp comment Olvane\n"), std::string::npos)
      << desk_.calls();
  EXPECT_EQ(describe(check(kPort, ufw_)), "Present ufw");

  desk_.write("default-ufw", "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n");
  // Removes the rule added above, so that Present can come from the accepting default policy
  // alone.
  desk_.write("ufw/user.rules", "");
  EXPECT_EQ(describe(check(kPort, ufw_)), "Present ufw");
}

TEST_F(FirewallTest, UfwRulesOutOfReachAreUnknownAndAnAddedRuleIsTrusted) {
  ufw("yes", "active");
  desk_.write("ufw.frozen", "yes");  // the rules stay out of reach after the command too
  // ufw() wrote no user.rules, so whether the port is open can't be told.
  EXPECT_EQ(describe(check(kPort, ufw_)), "Unknown ufw");
  EXPECT_TRUE(open(kPort, ufw_));

  // From here on the absence of the rule can be seen, so the command's exit code of 0 is no longer
  // enough for open to succeed.
  desk_.write("ufw/user.rules", "*filter\n");  // readable now, and still without the rule
  const auto r = open(kPort, ufw_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), i18n::tr("правило не добавилось"));
}

// The result has one category per connection, in their order, without the loopback one: four
// connections give three entries. The first has no zone of its own, so it alone changes with
// firewalld's state and default zone.
TEST_F(FirewallTest, NetworkCategoriesFollowTheZones) {
  networks(
      {"802-3-ethernet::primary", "802-11-wireless:home", "802-11-wireless:public", "loopback:"});
  // firewalld not running: no zone applies to a zoneless connection.
  EXPECT_EQ(network_categories(), (std::vector<std::string>{"Private", "Private", "Public"}));

  // Installed in the middle of the test: the same connections now get a default zone to fall back
  // on.
  firewalld();
  desk_.write("fw.default", "public");
  EXPECT_EQ(network_categories(), (std::vector<std::string>{"Public", "Private", "Public"}));
  desk_.write("fw.default", "trusted");
  EXPECT_EQ(network_categories(), (std::vector<std::string>{"Private", "Private", "Public"}));
}

// No answer is std::nullopt, not an empty list, so a caller can tell "can't ask" from "no
// connections".
TEST_F(FirewallTest, NetworkCategoriesNeedNetworkManager) {
  EXPECT_EQ(network_categories(), std::nullopt);  // a system bus without it
  // Its constructor points this process's system bus address at a path without a bus, in place of
  // the fixture's.
  FakeDesktop no_bus;                             // no system bus at all
  EXPECT_EQ(network_categories(), std::nullopt);
}

}  // namespace
}  // namespace olvane::shell::firewall
