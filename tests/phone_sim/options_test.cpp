// The texts that describe a phone on the command line and in commands.
#include "options.h"

#include <gtest/gtest.h>

namespace olvane::sim {
namespace {

// Items are split at commas: the serial comes first, then bare words and key=value pairs in any
// mix. The literals join across source lines, so the last item reads prop.ro.build.version.sdk=30.
TEST(PhoneSpec, ReadsTransportsPropertiesAndEndpoints) {
  const auto p = parse_phone(
      "R58M123,usb/unauthorized,tcp=192.168.1.5:5555/offline,mdns=AbCdEf,model=Pixel 7,"
      "name=Galaxy A52,wireless=192.168.1.5:37123,pairing=192.168.1.5:40001,code=482913,"
      "package=kestrune.olvane.companion,fault=video-cut,install-fail,prop.ro.build.version.sdk="
      "30");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->serial, "R58M123");
  // Transports keep the order of the spec. A state follows the slash, and one given without it, as
  // mdns=AbCdEf here, comes out as Device.
  const std::vector<TransportSpec> transports = {
      {TransportKind::Usb, "", TransportState::Unauthorized},
      {TransportKind::Tcp, "192.168.1.5:5555", TransportState::Offline},
      {TransportKind::Mdns, "AbCdEf", TransportState::Device},
  };
  EXPECT_EQ(p->transports, transports);
  EXPECT_EQ(p->mdns_suffix, "AbCdEf");
  // model= and name= are short forms that land in props under Android's property names; a prop.
  // item uses whatever follows the prefix as its key.
  EXPECT_EQ(p->props.at("ro.product.model"), "Pixel 7");
  EXPECT_EQ(p->props.at("ro.product.marketname"), "Galaxy A52");
  EXPECT_EQ(p->props.at("ro.build.version.sdk"), "30");
  EXPECT_EQ(p->wireless, "192.168.1.5:37123");
  EXPECT_EQ(p->pairing, "192.168.1.5:40001");
  EXPECT_EQ(p->pairing_code, "482913");
  EXPECT_EQ(p->packages, std::set<std::string>{"kestrune.olvane.companion"});
  EXPECT_EQ(p->faults, std::set<std::string>{"video-cut"});
  EXPECT_TRUE(p->install_fail);
}

TEST(PhoneSpec, APhoneWithoutTransportsIsPluggedInByUsb) {
  const auto p = parse_phone("OLVANE-DEMO");
  ASSERT_TRUE(p) << p.error();
  // A serial alone yields exactly one transport, equal to a default-made TransportSpec.
  EXPECT_EQ(p->transports, std::vector<TransportSpec>{TransportSpec{}});
}

// The bare word is a short form of package=kestrune.olvane.companion. It takes no value:
// companion=yes is refused in the table below.
TEST(PhoneSpec, CompanionInstallsTheCompanionApp) {
  const auto p = parse_phone("R58M123,companion");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->packages, std::set<std::string>{"kestrune.olvane.companion"});
}

// Each row breaks one rule. The expected text is exact, down to whether the whole item is quoted
// ('colour=red') or just its bad part ('asleep').
TEST(PhoneSpec, RefusesWhatItCannotRead) {
  const struct {
    const char* spec;
    const char* error;
  } cases[] = {
      {"", "a phone begins with its serial, not ''"},
      {"model=x", "a phone begins with its serial, not 'model=x'"},
      {"R58M123,usb/asleep", "unknown state 'asleep'"},
      {"R58M123,tcp=192.168.1.5", "tcp wants ip:port, not '192.168.1.5'"},
      {"R58M123,wireless=nowhere", "wireless wants ip:port, not 'nowhere'"},
      {"R58M123,colour=red", "unknown phone item 'colour=red'"},
      {"R58M123,companion=yes", "unknown phone item 'companion=yes'"},
  };
  for (const auto& c : cases) {
    const auto p = parse_phone(c.spec);
    ASSERT_FALSE(p) << c.spec;
    EXPECT_EQ(p.error(), c.error) << c.spec;
  }
}

TEST(CommandLine, ReadsEveryOption) {
  // --phone may be repeated, and the phones are kept in the order given. Port 0 is accepted.
  const auto o = parse_options({"--adb-port", "0", "--phone", "A,usb", "--phone",
                                "B,tcp=10.0.0.2:5555", "--events", "/tmp/e", "--control", "/tmp/c",
                                "--state", "/tmp/s", "--clips", "/tmp/clips", "--old-adb"});
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->adb_port, 0);
  // This must stop the test on a wrong count, because the next line indexes the second phone.
  ASSERT_EQ(o->phones.size(), 2u);
  EXPECT_EQ(o->phones[1].transports[0].name, "10.0.0.2:5555");
  EXPECT_EQ(o->events, "/tmp/e");
  EXPECT_EQ(o->control, "/tmp/c");
  EXPECT_EQ(o->state, "/tmp/s");
  EXPECT_EQ(o->clips, "/tmp/clips");
  EXPECT_TRUE(o->old_adb);
  EXPECT_FALSE(o->demo);

  // 65535 is the highest TCP port, so 65536 is the first number past the range.
  EXPECT_EQ(parse_options({"--adb-port", "65536"}).error(),
            "--adb-port wants a port number, not '65536'");
  EXPECT_EQ(parse_options({"--phone"}).error(), "--phone needs a value");
  // The phone parser's own message comes through, with the option's name put before it.
  EXPECT_EQ(parse_options({"--phone", "A,bogus"}).error(), "--phone: unknown phone item 'bogus'");
  EXPECT_EQ(parse_options({"--fast"}).error(), "unknown option '--fast' (see --help)");
}

}  // namespace
}  // namespace olvane::sim
