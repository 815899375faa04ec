/*
 * Feeds a State by hand with what it normally learns from outside: the device list as text, mDNS
 * events and the results of connects. It then checks the status of each known phone and the
 * actions that State plans. No server, network or clock takes part, because every call that
 * depends on time gets an explicit Instant. One table covers single snapshots, while the later
 * tests step through sequences where earlier plans and results matter. plan() changes the state as
 * well as answering: a connect it returns counts as in flight until on_connect_result reports its
 * end, so the order of calls is part of what is tested.
 */
#include <gtest/gtest.h>

#include "discovery/supervisor.h"
#include "support.h"

namespace olvane::discovery::test {
namespace {

const Instant kT0 = Instant{} + std::chrono::hours(1);
// Same host as kNew and only the port differs, so a test that tells the two apart proves that
// whole endpoints are compared, not just IP addresses.
const tcp::endpoint kOld = endpoint("192.168.1.5", 37123);
const tcp::endpoint kNew = endpoint("192.168.1.5", 40111);

// The false marks a connect service; the table's pairing case passes true and expects the event to
// give no address to connect to.
MdnsEvent announce(std::string instance, tcp::endpoint at) {
  return MdnsEvent::resolved(std::move(instance), at, false);
}

// The result is keyed by serial, so a comparison covers content only. The overload for actions
// returns a vector, which also checks their order.
std::map<std::string, std::string> shown(const StatusMap& statuses) {
  std::map<std::string, std::string> out;
  for (const auto& [serial, status] : statuses) out.emplace(serial, to_string(status));
  return out;
}

// Keeps the plan's order, which matters where a Disconnect has to come before the Connect that
// replaces it.
std::vector<std::string> shown(const std::vector<Action>& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) out.push_back(to_string(a));
  return out;
}

// What the supervisor has learnt before it plans.
struct Setup {
  // Only these serials get a status; a phone that is merely listed or announced does not appear in
  // the result.
  std::set<std::string> known;
  std::string devices;  // the long device list, as the server sends it
  // Replayed in this order, so a later event for the same instance replaces or removes an earlier
  // one.
  std::vector<MdnsEvent> announcements;
  std::vector<std::pair<std::string, tcp::endpoint>> connected;  // earlier successful connects
};

// Replays the setup through the same entry points the later tests call directly. Nothing is
// planned here, so the returned state has no connect in flight.
State build(const Setup& s) {
  State state(s.known);
  // Reported as successes without a plan before them; this makes State remember the address as
  // belonging to that serial, even when no announcement names it.
  for (const auto& [serial, address] : s.connected)
    state.on_connect_result(serial, address, true, kT0);
  state.on_devices(adb::parse_devices_long(s.devices));
  for (const auto& e : s.announcements) state.on_mdns(e);
  return state;
}

// One snapshot and what is expected of it at kT0. The plan lists the text of each action in order;
// an empty one means there is nothing to do.
struct StateCase {
  const char* name;
  Setup setup;
  std::map<std::string, std::string> statuses;
  // True also when no phone is known, since then none is missing.
  bool all_online;
  std::vector<std::string> plan;
};

TEST(State, StatusesAndPlans) {
  const std::set<std::string> phone{"R58M123"};
  const StateCase cases[] = {
      {"USB online",
       {phone, "R58M123 device usb:1-1 transport_id:3"},
       {{"R58M123", "Online(Usb)"}},
       true,
       {}},
      {"USB online beats an announcement",
       {phone, "R58M123 device usb:1-1", {announce("adb-R58M123-AbCdEf", kOld)}},
       {{"R58M123", "Online(Usb)"}},
       true,
       {}},
      {"announced with no transport is connected",
       {phone, "", {announce("adb-R58M123-AbCdEf", kOld)}},
       {{"R58M123", "Pending"}},
       false,
       {"Connect R58M123 192.168.1.5:37123"}},
      {"re-announced on a new port: the stale transport goes first",
       {phone,
        "192.168.1.5:37123 offline",
        {announce("adb-R58M123-AbCdEf", kNew)},
        {{"R58M123", kOld}}},
       {{"R58M123", "Pending"}},
       false,
       {"Disconnect 192.168.1.5:37123", "Connect R58M123 192.168.1.5:40111"}},
      {"moved while the old transport is gone already: only the connect",
       {phone, "", {announce("adb-R58M123-AbCdEf", kNew)}, {{"R58M123", kOld}}},
       {{"R58M123", "Pending"}},
       false,
       {"Connect R58M123 192.168.1.5:40111"}},
      {"the last announcement counts",
       {phone, "", {announce("adb-R58M123-AbCdEf", kOld), announce("adb-R58M123-AbCdEf", kNew)}},
       {{"R58M123", "Pending"}},
       false,
       {"Connect R58M123 192.168.1.5:40111"}},
      {"an online mDNS transport counts as the phone",
       {phone,
        "adb-R58M123-AbCdEf._adb-tls-connect._tcp device product:a52q",
        {announce("adb-R58M123-AbCdEf", kOld)}},
       {{"R58M123", "Online(Mdns)"}},
       true,
       {}},
      {"an mDNS transport of a serial with dashes",
       {{"R5-8M"}, "adb-R5-8M-x._adb-tls-connect._tcp device"},
       {{"R5-8M", "Online(Mdns)"}},
       true,
       {}},
      {"the mDNS transport of another phone",
       {phone, "adb-R58M124-AbCdEf._adb-tls-connect._tcp device"},
       {{"R58M123", "Absent"}},
       false,
       {}},
      {"a transport at the announced address",
       {phone, "192.168.1.5:37123 device", {announce("adb-R58M123-AbCdEf", kOld)}},
       {{"R58M123", "Online(Tcp)"}},
       true,
       {}},
      {"a transport at the connected address",
       {phone, "192.168.1.5:37123 device", {}, {{"R58M123", kOld}}},
       {{"R58M123", "Online(Tcp)"}},
       true,
       {}},
      {"a transport at another address is another phone",
       {phone, "192.168.1.9:5555 device", {}, {{"R58M123", kOld}}},
       {{"R58M123", "Absent"}},
       false,
       {}},
      {"an online transport anywhere wins",
       {phone, "R58M123 offline usb:1-1\nadb-R58M123-x._adb-tls-connect._tcp device"},
       {{"R58M123", "Online(Mdns)"}},
       true,
       {}},
      {"unauthorized USB and no announcement",
       {phone, "R58M123 unauthorized usb:1-1"},
       {{"R58M123", "Unauthorized"}},
       false,
       {}},
      {"the first transport's state",
       {phone,
        "R58M123 unauthorized usb:1-1\n192.168.1.5:37123 offline",
        {announce("adb-R58M123-AbCdEf", kOld)}},
       {{"R58M123", "Unauthorized"}},
       false,
       {"Connect R58M123 192.168.1.5:37123"}},
      {"the only transport offline but announced",
       {phone, "R58M123 offline usb:1-1", {announce("adb-R58M123-AbCdEf", kOld)}},
       {{"R58M123", "Pending"}},
       false,
       {"Connect R58M123 192.168.1.5:37123"}},
      {"the only transport offline, not announced",
       {phone, "R58M123 offline usb:1-1"},
       {{"R58M123", "Offline"}},
       false,
       {}},
      {"no permissions",
       {phone, "R58M123 no permissions (user in plugdev group) usb:1-1"},
       {{"R58M123", "NoPermissions(\"(user in plugdev group)\")"}},
       false,
       {}},
      {"a state adb did not know",
       {phone, "R58M123 weird"},
       {{"R58M123", "Other(\"weird\")"}},
       false,
       {}},
      {"nothing at all", {phone}, {{"R58M123", "Absent"}}, false, {}},
      {"a removed announcement",
       {phone,
        "",
        {announce("adb-R58M123-AbCdEf", kOld), MdnsEvent::removed("adb-R58M123-AbCdEf", false)}},
       {{"R58M123", "Absent"}},
       false,
       {}},
      {"a pairing announcement is no connect endpoint",
       {phone, "", {MdnsEvent::resolved("adb-R58M123-AbCdEf", kOld, true)}},
       {{"R58M123", "Absent"}},
       false,
       {}},
      {"an instance without a serial",
       {phone, "", {announce("R58M123", kOld)}},
       {{"R58M123", "Absent"}},
       false,
       {}},
      {"an announced phone that is not known",
       {phone, "", {announce("adb-OTHER-x", kOld)}},
       {{"R58M123", "Absent"}},
       false,
       {}},
      {"no known phones",
       {{}, "R58M123 unauthorized usb:1-1", {announce("adb-R58M123-AbCdEf", kOld)}},
       {},
       true,
       {}},
      {"phones in ascending order of their serials",
       {{"zeta", "alpha", "mid"},
        "mid device usb:1-1",
        {announce("adb-zeta-1", endpoint("10.0.0.3", 3)), announce("adb-mid-1", kOld),
         announce("adb-alpha-1", endpoint("10.0.0.1", 1))}},
       {{"alpha", "Pending"}, {"mid", "Online(Usb)"}, {"zeta", "Pending"}},
       false,
       {"Connect alpha 10.0.0.1:1", "Connect zeta 10.0.0.3:3"}},
  };
  for (const auto& c : cases) {
    // A fresh state for each row, so that connects planned for one row are not in flight in the
    // next.
    State state = build(c.setup);
    // Statuses are read before plan(), which would change them: the row with unauthorized USB and
    // an announcement expects Unauthorized here, but once its Connect is planned the phone shows
    // as Pending.
    EXPECT_EQ(shown(state.statuses()), c.statuses) << c.name;
    EXPECT_EQ(state.all_online(), c.all_online) << c.name;
    EXPECT_EQ(shown(state.plan(kT0)), c.plan) << c.name;
  }
}

// A transport belongs to the phone by its serial, its remembered address (port 37123), its
// announced address (port 40111) or its mDNS name. R58M1234 must stay out although it begins with
// the same characters, and so must the mDNS name of R58M124. The result keeps the order of the
// device list.
TEST(State, TransportsOfAPhone) {
  State state = build({{"R58M123"},
                       "R58M123 device usb:1-1\n"
                       "192.168.1.5:37123 offline\n"
                       "192.168.1.5:40111 device\n"
                       "adb-R58M123-x._adb-tls-connect._tcp device\n"
                       "adb-R58M124-x._adb-tls-connect._tcp device\n"
                       "R58M1234 device usb:1-2\n",
                       {announce("adb-R58M123-x", kNew)},
                       {{"R58M123", kOld}}});
  std::vector<std::string> serials;
  for (const auto& d : state.transports_of("R58M123")) serials.push_back(d.serial);
  EXPECT_EQ(serials, (std::vector<std::string>{"R58M123", "192.168.1.5:37123", "192.168.1.5:40111",
                                               "adb-R58M123-x._adb-tls-connect._tcp"}));
}

TEST(State, ARefusingPhoneWaitsLongerEachTimeUpToAMinute) {
  State state = build({{"R58M123"}, "", {announce("adb-R58M123-AbCdEf", kOld)}});
  const std::vector<std::string> connect{"Connect R58M123 192.168.1.5:37123"};
  Instant now = kT0;
  ASSERT_EQ(shown(state.plan(now)), connect);
  // The wait doubles with each refusal and stops at 60, where doubling 32 would give 64.
  for (const int wait : {1, 2, 4, 8, 16, 32, 60, 60, 60}) {
    // Ends the connect that the previous plan put in flight. The wait counts from the time given
    // here: a first refusal at kT0 is due at kT0 + 1 s, a second one then at kT0 + 3 s.
    state.on_connect_result("R58M123", kOld, false, now);
    EXPECT_EQ(state.status_of("R58M123"), DeviceStatus::pending()) << "announced, not connected";
    const Instant due = now + std::chrono::seconds(wait);
    EXPECT_EQ(shown(state.plan(now)), std::vector<std::string>{}) << "right after " << wait;
    EXPECT_EQ(shown(state.plan(due - 1ms)), std::vector<std::string>{}) << "just before " << wait;
    // The due instant itself already allows the connect, which is in flight again from here until
    // the next round reports its refusal.
    EXPECT_EQ(shown(state.plan(due)), connect) << "after " << wait << " s";
    now = due;
  }
  // A success clears the backoff: the next refusal waits 1 second again.
  state.on_connect_result("R58M123", kOld, true, now);
  // A successful result alone does not make the phone online; without a listed transport the
  // announced address is tried again at once.
  ASSERT_EQ(shown(state.plan(now)), connect) << "still no transport listed";
  // The refusal comes at now + 5 s, so the next try is due at now + 6 s, and 1 ms earlier there is
  // none.
  state.on_connect_result("R58M123", kOld, false, now + 5s);
  EXPECT_EQ(shown(state.plan(now + 5s + 999ms)), std::vector<std::string>{});
  EXPECT_EQ(shown(state.plan(now + 6s)), connect);
}

TEST(State, AConnectInFlightIsNotStartedAgainAndShowsAsPending) {
  State state =
      build({{"R58M123"}, "R58M123 unauthorized usb:1-1", {announce("adb-R58M123-AbCdEf", kOld)}});
  ASSERT_EQ(shown(state.plan(kT0)), std::vector<std::string>{"Connect R58M123 192.168.1.5:37123"});
  EXPECT_EQ(state.connecting(), std::set<std::string>{"R58M123"});
  EXPECT_EQ(state.status_of("R58M123"), DeviceStatus::pending());
  // An hour is far beyond the longest backoff of 60 s, so only the connect in flight can be
  // holding this plan back.
  EXPECT_EQ(shown(state.plan(kT0 + 1h)), std::vector<std::string>{});
  state.on_connect_result("R58M123", kOld, true, kT0);
  EXPECT_TRUE(state.connecting().empty());
  // With the connect finished, the status falls back to what the device list says.
  EXPECT_EQ(to_string(state.status_of("R58M123")), "Unauthorized");
}

TEST(State, ASuccessfulConnectIsRememberedForTheNextMove) {
  State state = build({{"R58M123"}, "", {announce("adb-R58M123-AbCdEf", kOld)}});
  ASSERT_EQ(state.plan(kT0).size(), 1u);
  state.on_connect_result("R58M123", kOld, true, kT0);
  // The transport is listed by address only; that address is what ties it to the serial.
  state.on_devices(adb::parse_devices_long("192.168.1.5:37123 device"));
  EXPECT_EQ(state.status_of("R58M123"), DeviceStatus::online(adb::TransportKind::Tcp));
  EXPECT_TRUE(state.plan(kT0).empty());
  // The phone restarts wireless debugging on a new port; its old transport goes offline.
  state.on_devices(adb::parse_devices_long("192.168.1.5:37123 offline"));
  state.on_mdns(announce("adb-R58M123-AbCdEf", kNew));
  // The announcement now names port 40111, so the offline transport at 37123 is recognised by the
  // address remembered from the successful connect.
  EXPECT_EQ(shown(state.plan(kT0)),
            (std::vector<std::string>{"Disconnect 192.168.1.5:37123",
                                      "Connect R58M123 192.168.1.5:40111"}));
}

TEST(State, AStaleTransportIsDroppedEvenWhileTheConnectWaits) {
  State state = build({{"R58M123"}, "", {announce("adb-R58M123-AbCdEf", kNew)}});
  // Stands for an earlier connect, made before the phone moved to the announced port.
  state.on_connect_result("R58M123", kOld, true, kT0);
  ASSERT_EQ(state.plan(kT0).size(), 1u);
  // Refuses the connect just planned, so the next one is not due before kT0 + 1 s. The plan at kT0
  // below can therefore hold only the disconnect, which does not wait for the backoff.
  state.on_connect_result("R58M123", kNew, false, kT0);
  state.on_devices(adb::parse_devices_long("192.168.1.5:37123 offline"));
  EXPECT_EQ(shown(state.plan(kT0)), std::vector<std::string>{"Disconnect 192.168.1.5:37123"});
}

TEST(State, KnownPhonesAreAddedAndNeverForgotten) {
  State state;
  EXPECT_TRUE(state.all_online());
  EXPECT_TRUE(state.statuses().empty());
  state.add_known("R58M123");
  // Adding a known serial again changes nothing.
  state.add_known("R58M123");
  EXPECT_EQ(shown(state.statuses()), (std::map<std::string, std::string>{{"R58M123", "Absent"}}));
  EXPECT_FALSE(state.all_online());
  state.on_devices(adb::parse_devices_long("R58M123 device usb:1-1"));
  EXPECT_TRUE(state.all_online());
  // Each list replaces the one before, so an empty list takes away the transport, but not the
  // phone from the known set.
  state.on_devices({});
  EXPECT_EQ(state.known(), std::set<std::string>{"R58M123"});
  EXPECT_FALSE(state.all_online());
}

TEST(DeviceStatusText, NamesEveryCase) {
  EXPECT_EQ(to_string(DeviceStatus::online(adb::TransportKind::Emulator)), "Online(Emulator)");
  EXPECT_EQ(to_string(DeviceStatus::pending()), "Pending");
  EXPECT_EQ(to_string(DeviceStatus::absent()), "Absent");
  // A state that is neither online, pending nor absent is carried over from adb; its text is empty
  // here, so the name stands without the parentheses seen in NoPermissions and Other.
  EXPECT_EQ(to_string(DeviceStatus::of({adb::DeviceState::Kind::Bootloader, {}})), "Bootloader");
}

}  // namespace
}  // namespace olvane::discovery::test
