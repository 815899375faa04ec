/*
 * Checks the parsers for adb server replies on literal strings, with no server or socket involved:
 * the long device list, the answer to a connect request and the mDNS service list. The device
 * tests pass a line through parse_devices_long and then compare the Device or ask it for is_online
 * and transport_kind, so those two are tested on parsed input and not on hand-built objects. The
 * tables put a row's name or its line into the failure message, which tells which row failed. The
 * tests share no state and need no order.
 */
#include "adb/devices.h"

#include <gtest/gtest.h>

namespace olvane::adb {
namespace {

using Kind = DeviceState::Kind;

// Sets only the serial and the state. A row that uses the result as it is therefore expects the
// parser to leave the other fields at their defaults.
Device device(std::string serial, DeviceState state) {
  Device d;
  d.serial = std::move(serial);
  d.state = std::move(state);
  return d;
}

// `name` appears only in failure messages. `line` points into a string literal, which lives as
// long as the program, so the view cannot dangle.
struct LineCase {
  const char* name;
  std::string_view line;
  Device want;
};

// Works on its own copy and assigns through a pointer to member, so a row can add one field to a
// base device inside the table. The value must be assignable to the field that `field` points to.
Device with(Device d, auto field, auto value) {
  d.*field = value;
  return d;
}

// Every rule of the long device list, one line each.
TEST(ParseDevicesLong, ReadsEachLine) {
  Device usb = device("R58M123", {Kind::Device, {}});
  usb.usb = "1-1";
  usb.product = "a52q";
  usb.model = "SM_A525F";
  usb.device = "a52q";
  usb.transport_id = 3;

  // Two rows expect this same device, one with single spaces and one with tabs and runs of blanks.
  // `usb` stays unset because neither line has that key.
  Device tcp = device("192.168.1.5:5555", {Kind::Device, {}});
  tcp.product = "x";
  tcp.model = "y";
  tcp.device = "z";
  tcp.transport_id = 7;

  // "no permissions" is one state made of two words, and the words after it up to the first known
  // key become its text: "no permissions x transport_id:4" gives the text "x" and the id 4. A
  // colon alone does not end that text. Without "permissions" the state is Other with "no", and
  // the next word is dropped. A bad transport_id leaves the field unset but keeps the device: 2^64
  // - 1 is accepted, and one more is not.
  const LineCase cases[] = {
      {"usb with every field",
       "R58M123 device usb:1-1 product:a52q model:SM_A525F device:a52q transport_id:3", usb},
      {"tcp", "192.168.1.5:5555 device product:x model:y device:z transport_id:7", tcp},
      {"blank runs and tabs",
       "  192.168.1.5:5555\t\tdevice   product:x model:y  device:z "
       "transport_id:7   ",
       tcp},
      {"no permissions with text", "ABC no permissions (user in plugdev group); see [link] usb:1-2",
       with(device("ABC", {Kind::NoPermissions, "(user in plugdev group); see [link]"}),
            &Device::usb, std::optional<std::string>("1-2"))},
      {"no permissions, text with colons up to the first field",
       "ABC no permissions (missing udev rules?); see [http://d.android.com/x] product:p",
       with(device("ABC",
                   {Kind::NoPermissions, "(missing udev rules?); see [http://d.android.com/x]"}),
            &Device::product, std::optional<std::string>("p"))},
      {"no permissions without text", "ABC no permissions",
       device("ABC", {Kind::NoPermissions, ""})},
      {"no permissions ending at transport_id", "ABC no permissions x transport_id:4",
       with(device("ABC", {Kind::NoPermissions, "x"}), &Device::transport_id,
            std::optional<std::uint64_t>(4))},
      {"no without permissions", "ABC no perms usb:1",
       with(device("ABC", {Kind::Other, "no"}), &Device::usb, std::optional<std::string>("1"))},
      {"no at the end", "ABC no", device("ABC", {Kind::Other, "no"})},
      {"unauthorized", "ABC unauthorized usb:1-1",
       with(device("ABC", {Kind::Unauthorized, {}}), &Device::usb,
            std::optional<std::string>("1-1"))},
      {"offline", "ABC offline", device("ABC", {Kind::Offline, {}})},
      {"authorizing", "ABC authorizing", device("ABC", {Kind::Authorizing, {}})},
      {"connecting", "ABC connecting", device("ABC", {Kind::Connecting, {}})},
      {"recovery", "ABC recovery", device("ABC", {Kind::Recovery, {}})},
      {"sideload", "ABC sideload", device("ABC", {Kind::Sideload, {}})},
      {"bootloader", "ABC bootloader", device("ABC", {Kind::Bootloader, {}})},
      {"unknown state", "ABC weird", device("ABC", {Kind::Other, "weird"})},
      {"state words are case sensitive", "ABC Device", device("ABC", {Kind::Other, "Device"})},
      {"transport_id not a number", "ABC device transport_id:x", device("ABC", {Kind::Device, {}})},
      {"transport_id with a sign", "ABC device transport_id:+3", device("ABC", {Kind::Device, {}})},
      {"transport_id largest", "ABC device transport_id:18446744073709551615",
       with(device("ABC", {Kind::Device, {}}), &Device::transport_id,
            std::optional<std::uint64_t>(18446744073709551615u))},
      {"transport_id too large", "ABC device transport_id:18446744073709551616",
       device("ABC", {Kind::Device, {}})},
      {"words without a colon and unknown keys", "ABC device foo features:shell_v2,cmd",
       device("ABC", {Kind::Device, {}})},
      {"a repeated key overwrites", "ABC device model:a model:b",
       with(device("ABC", {Kind::Device, {}}), &Device::model, std::optional<std::string>("b"))},
      {"value split at the first colon", "ABC device product:a:b",
       with(device("ABC", {Kind::Device, {}}), &Device::product,
            std::optional<std::string>("a:b"))},
      {"empty value", "ABC device usb:",
       with(device("ABC", {Kind::Device, {}}), &Device::usb, std::optional<std::string>(""))},
  };
  for (const auto& c : cases) {
    const auto got = parse_devices_long(c.line);
    // The assertion ends the test on a wrong count, because got[0] would read past the end of an
    // empty result.
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0], c.want) << c.name << ": got " << to_string(got[0].state);
  }
}

TEST(ParseDevicesLong, KeepsTheOrderOfLinesAndSkipsShortOnes) {
  // Six lines go in and three devices come out. "ABC" has a serial but no state, and the empty and
  // the blank line have neither, so they are skipped without disturbing their neighbours.
  const auto got = parse_devices_long("A device\r\nABC\n\n   \r\nB offline\nC unauthorized\r\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].serial, "A");
  EXPECT_EQ(got[1].serial, "B");
  EXPECT_EQ(got[1].state.kind, Kind::Offline);
  EXPECT_EQ(got[2].serial, "C");
  EXPECT_TRUE(parse_devices_long("").empty());
  EXPECT_TRUE(parse_devices_long("\n\r\n").empty());
}

TEST(ParseDevicesLong, ACarriageReturnOnlyEndsALineBeforeALineFeed) {
  // A lone CR is white space inside the line, not a line break.
  const auto got = parse_devices_long("A device\rmodel:m\n");
  ASSERT_EQ(got.size(), 1u);
  // The count alone would not notice a CR taken as a line break: "model:m" would then be a line of
  // one word and be skipped, again leaving one device. Only the model shows that both parts were
  // read as one line.
  EXPECT_EQ(got[0].model, "m");
}

// A usb field or an unknown state word does not make a device online; the state alone decides.
TEST(Device, OnlineOnlyInTheDeviceState) {
  for (const auto& [line, online] : std::vector<std::pair<std::string_view, bool>>{
           {"ABC device", true},
           {"ABC unauthorized usb:1-1", false},
           {"ABC offline", false},
           {"ABC no permissions", false},
           {"ABC weird", false},
       }) {
    EXPECT_EQ(parse_devices_long(line).at(0).is_online(), online) << line;
  }
}

TEST(Device, TransportKindFollowsSerialAndUsb) {
  // The rows fix which sign wins. An mDNS serial stays Mdns even with a usb field, while a usb
  // field turns a host:port serial into Usb. The prefix "emulator-" counts with its dash, needs no
  // number after it and wins over a colon. A serial that matches nothing, such as "emulator",
  // falls back to Usb.
  const std::pair<std::string_view, TransportKind> cases[] = {
      {"R58M123 device usb:1-1 product:a52q", TransportKind::Usb},
      {"R58M123 device", TransportKind::Usb},
      {"192.168.1.5:5555 device product:x model:y device:z transport_id:7", TransportKind::Tcp},
      {"192.168.1.5:5555 device usb:1-1", TransportKind::Usb},
      {"adb-R58M123-AbCdEf._adb-tls-connect._tcp device product:x", TransportKind::Mdns},
      {"adb-R58M123-AbCdEf._adb-tls-connect._tcp. device usb:1-1", TransportKind::Mdns},
      {"emulator-5554 device", TransportKind::Emulator},
      {"emulator- device", TransportKind::Emulator},
      {"emulator device", TransportKind::Usb},
      {"emulator-5554:x device", TransportKind::Emulator},
      {"[fe80::1]:5555 device", TransportKind::Tcp},
  };
  for (const auto& [line, kind] : cases)
    EXPECT_EQ(parse_devices_long(line).at(0).transport_kind(), kind) << line;
}

TEST(DeviceState, DebugNamesForLogs) {
  EXPECT_EQ(to_string(DeviceState{Kind::Device, {}}), "Device");
  EXPECT_EQ(to_string(DeviceState{Kind::Unauthorized, {}}), "Unauthorized");
  EXPECT_EQ(to_string(DeviceState{Kind::Bootloader, {}}), "Bootloader");
  // The states that carry text print it in quotes, and a quote inside the text is escaped, so the
  // end of the text stays clear in a log.
  EXPECT_EQ(to_string(DeviceState{Kind::NoPermissions, "see [x]"}), "NoPermissions(\"see [x]\")");
  EXPECT_EQ(to_string(DeviceState{Kind::Other, "we\"ird"}), "Other(\"we\\\"ird\")");
  EXPECT_EQ(to_string(TransportKind::Mdns), "Mdns");
}

TEST(ParseConnectReply, AlreadyConnectedConnectedOrTheServersExplanation) {
  // The value is true for a device that was connected before and false for a new connection; other
  // replies become an error.
  EXPECT_EQ(parse_connect_reply("already connected to 10.0.0.2:5555"), true);
  EXPECT_EQ(parse_connect_reply("connected to 10.0.0.2:5555"), false);
  EXPECT_EQ(parse_connect_reply("connected to"), false);
  // The server's text is trimmed at both ends before it goes into the error. The match on
  // "connected to" runs on the untrimmed reply, which is why a leading blank below turns a success
  // text into an error.
  EXPECT_EQ(parse_connect_reply("failed to connect to 10.0.0.2:5555\n").error().text(),
            "adb: failed to connect to 10.0.0.2:5555");
  EXPECT_EQ(parse_connect_reply("  failed to authenticate to 10.0.0.2:5555 \r\n").error(),
            AdbError::failed("failed to authenticate to 10.0.0.2:5555"));
  // Not at the start: the server's words are something else.
  EXPECT_FALSE(parse_connect_reply(" connected to 10.0.0.2:5555"));
  // EXPECT_FALSE asks whether there is a value at all. The value false is a success and is checked
  // with EXPECT_EQ above.
  EXPECT_FALSE(parse_connect_reply("connected t"));
  EXPECT_EQ(parse_connect_reply("").error().text(), "adb: ");
}

TEST(ParseMdnsServices, ReadsNameTypeAndAddress) {
  using asio::ip::make_address;
  // Ten lines go in and three services come out; a line that cannot be read is dropped and the
  // rest still count. Trailing dots are cut from the type, even two of them, blanks around the
  // address are ignored, and so are fields after the third.
  const auto got = parse_mdns_services(
      "adb-X-Y\t_adb-tls-connect._tcp.\t192.168.1.5:37123\n"
      "adb-X-Z\t_adb-tls-pairing._tcp..\t 10.0.0.7:41000 \textra\tfields\r\n"
      "bad\t_adb._tcp.\tnonsense\n"
      "two fields\t_adb._tcp.\n"
      "v6\t_adb-tls-connect._tcp\t[fe80::1]:5555\n"
      "v6 unbracketed\t_adb._tcp\tfe80::1:5555\n"
      "port too big\t_adb._tcp\t10.0.0.1:65536\n"
      "no port\t_adb._tcp\t10.0.0.1\n"
      "host name\t_adb._tcp\tphone.local:5555\n"
      "\n");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (MdnsService{
                        "adb-X-Y", "_adb-tls-connect._tcp", {make_address("192.168.1.5"), 37123}}));
  EXPECT_EQ(got[1],
            (MdnsService{"adb-X-Z", "_adb-tls-pairing._tcp", {make_address("10.0.0.7"), 41000}}));
  // An IPv6 address needs its brackets: fe80::1:5555 is a valid address by itself, so no port
  // could be told apart in it.
  EXPECT_EQ(got[2], (MdnsService{"v6", "_adb-tls-connect._tcp", {make_address("fe80::1"), 5555}}));
  EXPECT_TRUE(parse_mdns_services("").empty());
}

}  // namespace
}  // namespace olvane::adb
