/*
 * Checks how raw mDNS service events become ADB phone events, first through the pure conversions
 * and then through a Browser fed by a fake network. The table tests compare by text, with shown()
 * standing in for an event that was filtered out. In the fixture tests, events go in through
 * net->deliver() and come out of the single receiver that browse() returns. That receiver gives
 * nullopt once its stream has ended, whether the daemon stopped or the Browser was destroyed.
 */
#include "discovery/mdns.h"

#include <gtest/gtest.h>

#include "support.h"

namespace olvane::discovery::test {
namespace {

using SK = mdns::ServiceEvent::Kind;

// An absent event reads "nothing", so filtered and converted events fit the same string column of
// a table.
std::string shown(const std::optional<MdnsEvent>& e) { return e ? to_string(*e) : "nothing"; }

struct ConvertCase {
  const char* name;
  mdns::ServiceEvent event;
  std::string want;
};

// Takes the event by value and replaces only its IPv6 list, so whatever IPv4 addresses service()
// was given stay in place.
mdns::ServiceEvent with_ipv6(mdns::ServiceEvent e) {
  e.ipv6 = {"fe80::1"};
  return e;
}

// Overrides the full name, for cases whose name does not end in a dot and the service type.
mdns::ServiceEvent named(mdns::ServiceEvent e, std::string full_name) {
  e.full_name = std::move(full_name);
  return e;
}

TEST(Convert, KeepsResolutionsAndRemovalsOfTheTwoAdbTypes) {
  const auto one = std::vector{ipv4("192.168.1.5")};
  const ConvertCase cases[] = {
      {"connect resolved", service(SK::Resolved, kConnectType, "adb-R58M123-AbCdEf", one, 37123),
       "Resolved adb-R58M123-AbCdEf 192.168.1.5:37123"},
      {"pairing resolved", service(SK::Resolved, kPairingType, "adb-R58M123-AbCdEf", one, 40001),
       "Resolved adb-R58M123-AbCdEf 192.168.1.5:40001 (pairing)"},
      {"connect removed", service(SK::Removed, kConnectType, "adb-R58M123-AbCdEf"),
       "Removed adb-R58M123-AbCdEf"},
      {"pairing removed", service(SK::Removed, kPairingType, "olvane-abcdefgh"),
       "Removed olvane-abcdefgh (pairing)"},
      {"the smallest of several addresses",
       service(SK::Resolved, kConnectType, "adb-X-y", {ipv4("192.168.1.20"), ipv4("10.0.0.5")},
               5555),
       "Resolved adb-X-y 10.0.0.5:5555"},
      {"addresses compared as numbers, not as text",
       service(SK::Resolved, kConnectType, "adb-X-y",
               {ipv4("192.168.1.40"), ipv4("192.168.1.5"), ipv4("192.168.1.100")}, 5555),
       "Resolved adb-X-y 192.168.1.5:5555"},
      {"the first byte weighs most",
       service(SK::Resolved, kConnectType, "adb-X-y", {ipv4("10.0.0.1"), ipv4("9.255.255.255")},
               5555),
       "Resolved adb-X-y 9.255.255.255:5555"},
      {"IPv6 beside IPv4 is not used",
       with_ipv6(service(SK::Resolved, kConnectType, "adb-X-y", one, 5555)),
       "Resolved adb-X-y 192.168.1.5:5555"},
      {"only IPv6", with_ipv6(service(SK::Resolved, kConnectType, "adb-X-y", {}, 5555)), "nothing"},
      {"no address at all", service(SK::Resolved, kConnectType, "adb-X-y", {}, 5555), "nothing"},
      {"another type", service(SK::Resolved, "_googlecast._tcp.local.", "Chromecast", one, 8009),
       "nothing"},
      {"the type without its final dot",
       service(SK::Resolved, "_adb-tls-connect._tcp.local", "adb-X-y", one, 5555), "nothing"},
      {"the type in other letters",
       service(SK::Resolved, "_ADB-tls-connect._tcp.local.", "adb-X-y", one, 5555), "nothing"},
      {"search started", service(SK::SearchStarted, kConnectType, ""), "nothing"},
      {"found, not resolved", service(SK::Found, kConnectType, "adb-X-y"), "nothing"},
      {"a full name of another type stays whole",
       named(service(SK::Resolved, kConnectType, "", one, 5555), "adb-X-y._other._tcp.local."),
       "Resolved adb-X-y._other._tcp.local. 192.168.1.5:5555"},
      {"the type without a dot before it stays whole",
       named(service(SK::Resolved, kConnectType, "", one, 5555),
             "adb-X-y_adb-tls-connect._tcp.local."),
       "Resolved adb-X-y_adb-tls-connect._tcp.local. 192.168.1.5:5555"},
      {"an instance with dots and blanks",
       service(SK::Removed, kConnectType, "Pixel 7. Living room"), "Removed Pixel 7. Living room"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(convert(c.event)), c.want) << c.name;
}

TEST(Convert, GivesTheFieldsOfTheEvent) {
  const auto got = convert(
      service(SK::Resolved, kPairingType, "adb-R58M123-AbCdEf", {ipv4("192.168.1.5")}, 40001));
  // Compares the event itself rather than its text; the final true marks it as a pairing endpoint.
  EXPECT_EQ(got, MdnsEvent::resolved("adb-R58M123-AbCdEf", endpoint("192.168.1.5", 40001), true));
  EXPECT_TRUE(got->address.address().is_v4());
}

// The last dash ends the serial, so dashes inside it survive: "adb-R5-8M-x" gives "R5-8M". Both
// the serial and the part after the last dash must be non-empty, and in "adb-R58M123" the only
// dash belongs to the prefix, so there is no serial. The prefix is case-sensitive and must stand
// at the very start.
TEST(SerialFromInstance, TakesTheTextBetweenAdbAndTheLastDash) {
  const struct {
    std::string_view instance;
    std::optional<std::string> want;
  } cases[] = {
      {"adb-R58M123-AbCdEf", "R58M123"},
      {"adb-R5-8M-x", "R5-8M"},
      {"adb-a-b", "a"},
      {"adb--x", std::nullopt},
      {"adb-R58M123-", std::nullopt},
      {"adb-R58M123", std::nullopt},
      {"adb-", std::nullopt},
      {"adb", std::nullopt},
      {"", std::nullopt},
      {"phone-1", std::nullopt},
      {"ADB-R58M123-x", std::nullopt},
      {"xadb-R58M123-x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serial_from_instance(c.instance), c.want) << c.instance;
}

// IPv6 addresses get brackets, because otherwise the colon before the port could not be told from
// those in the address.
TEST(AddressText, IsWhatTheAdbServerNamesDevicesBy) {
  EXPECT_EQ(address_text(endpoint("192.168.1.5", 37123)), "192.168.1.5:37123");
  EXPECT_EQ(address_text(endpoint("fe80::1", 5555)), "[fe80::1]:5555");
}

class BrowserTest : public ::testing::Test {
 protected:
  // Declared first so that it is destroyed last, after the browser that was built on its handle.
  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  // Shared with the FakeDaemon inside the browser, which lets a test act as the daemon while the
  // browser is running.
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  Browser browser{rt.handle(), std::make_unique<FakeDaemon>(net)};
};

TEST_F(BrowserTest, ForwardsTheEventsOfEveryBrowsedTypeIntoOneStream) {
  // One call browses both types: false asks for the connect type and true for the pairing type.
  auto events = browser.browse({false, true});
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(net->browsed_types(),
            (std::vector<std::string>{std::string(kConnectType), std::string(kPairingType)}));
  const auto addr = std::vector{ipv4("10.0.0.5")};
  // The Found event and the resolution without an address must leave no trace. If either were
  // forwarded, it would turn up in one of the recv() calls below in place of the expected event.
  await_within(rt, net->deliver(service(SK::Found, kConnectType, "adb-A-1")));
  await_within(rt, net->deliver(service(SK::Resolved, kConnectType, "adb-A-1", addr, 5555)));
  await_within(rt, net->deliver(service(SK::Resolved, kConnectType, "adb-B-2", {}, 5555)));
  await_within(rt, net->deliver(service(SK::Resolved, kPairingType, "adb-A-1", addr, 6666)));
  EXPECT_EQ(shown(await_within(rt, events->recv())), "Resolved adb-A-1 10.0.0.5:5555");
  EXPECT_EQ(shown(await_within(rt, events->recv())), "Resolved adb-A-1 10.0.0.5:6666 (pairing)");
  await_within(rt, net->deliver(service(SK::Removed, kConnectType, "adb-A-1")));
  EXPECT_EQ(shown(await_within(rt, events->recv())), "Removed adb-A-1");
  // The daemon stops: every browse ends, and with them the stream.
  net->stop();
  EXPECT_EQ(await_within(rt, events->recv()), std::nullopt);
}

TEST_F(BrowserTest, ASlowReaderMakesTheForwardersWaitInsteadOfDropping) {
  auto events = browser.browse({false});
  ASSERT_TRUE(events) << events.error();
  // Three times the capacity, so the events cannot all sit in a queue of that size and the sender
  // depends on the reader to finish.
  constexpr int kMany = 3 * kBrowseCapacity;
  // The network is a parameter, not a capture: a coroutine keeps its parameters in its own frame,
  // but reaches captures through the lambda object.
  auto deliver_all = [](std::shared_ptr<FakeNetwork> net) -> rt::Task<void> {
    for (int i = 0; i < kMany; ++i) {
      auto op = net->deliver(service(SK::Resolved, kConnectType, "adb-S" + std::to_string(i) + "-x",
                                     {ipv4("10.0.0.1")}, 1000));
      co_await std::move(op);
    }
  };
  // Spawned rather than awaited, since the deliveries can only complete while the loop below is
  // reading.
  auto sender = rt.handle().spawn(deliver_all(net));
  // Expecting each number in turn shows a dropped event as a gap and a reordered one as a
  // mismatch.
  for (int i = 0; i < kMany; ++i)
    EXPECT_EQ(shown(await_within(rt, events->recv())),
              "Resolved adb-S" + std::to_string(i) + "-x 10.0.0.1:1000");
  EXPECT_TRUE(await_within(rt, sender.join()));
}

// The receiver outlives the browser, which is moved into an inner scope and destroyed there. A
// reader must then see the end of the stream instead of waiting forever.
TEST_F(BrowserTest, DroppingTheBrowserEndsTheStream) {
  auto events = browser.browse({true});
  ASSERT_TRUE(events) << events.error();
  { Browser gone = std::move(browser); }
  EXPECT_EQ(await_within(rt, events->recv()), std::nullopt);
}

// The refusal comes back from browse() itself, with the daemon's words unchanged, not as a stream
// that ends at once.
TEST_F(BrowserTest, ABrowseTheDaemonRefusesGivesItsError) {
  net->fail_browses("mDNS: no interface");
  const auto events = browser.browse({false});
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error(), "mDNS: no interface");
}

}  // namespace
}  // namespace olvane::discovery::test
