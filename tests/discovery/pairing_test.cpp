/*
 * Follows wireless pairing from its inputs to the ADB server's reply. The first tests cover the
 * pure parts: codes, replies, error texts and QR contents. The later ones run whole flows against
 * a scripted ADB server and a fake mDNS network. There, answer_once() is set up before the flow
 * starts, and joining its task yields the request the server received. Announcements are held back
 * until the flow is browsing, and text_of() reduces each outcome to one string to compare.
 */
#include "discovery/pairing.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>

#include "support.h"

namespace olvane::discovery::test {
namespace {

using Kind = PairError::Kind;
using SK = mdns::ServiceEvent::Kind;

// Keeps three outcomes apart: a failure gives its error text, a success gives the name from the
// reply, and a success whose reply names no phone gives "(no serial)".
std::string text_of(const PairResult& r) {
  if (!r) return r.error().text();
  return "paired: " + r->value_or("(no serial)");
}

// Nothing is trimmed or converted: a leading blank or a trailing newline makes the code invalid.
// "-12345" has six characters but only five digits, and the full-width digits are refused because
// they are not ASCII.
TEST(IsPairingCode, IsExactlySixAsciiDigits) {
  const struct {
    std::string_view text;
    bool want;
  } cases[] = {
      {"123456", true},    {"000000", true},  {"12345", false},  {"1234567", false},
      {"12345a", false},   {"a23456", false}, {"12 456", false}, {" 123456", false},
      {"123456\n", false}, {"", false},       {"-12345", false}, {"１２３４５６", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pairing_code(c.text), c.want) << c.text;
}

// Takes the text from the first "[guid=" to the next "]" after it, so a bracket earlier in the
// reply does no harm. Empty brackets give an empty string, while a missing marker or closing
// bracket gives nothing. Unlike serial_from_instance, this keeps the "adb-" prefix and the suffix.
TEST(SerialFromPairReply, IsTheGuidInBrackets) {
  const struct {
    std::string_view reply;
    std::optional<std::string> want;
  } cases[] = {
      {"Successfully paired to 192.168.1.5:37123 [guid=adb-R58M123-AbCdEf]", "adb-R58M123-AbCdEf"},
      {"[guid=adb-R58M123-AbCdEf] and [guid=second]", "adb-R58M123-AbCdEf"},
      {"] before [guid=x] after", "x"},
      {"[guid=]", ""},
      {"Successfully paired to 192.168.1.5:37123", std::nullopt},
      {"[guid=adb-R58M123-AbCdEf", std::nullopt},
      {"[GUID=x]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(serial_from_pair_reply(c.reply), c.want) << c.reply;
}

// An ADB failure reading "unknown host service" gets the same advice as AdbTooOld. The rule
// depends on the kind of error as well as the words: a protocol error with the same text is
// reported as it is.
TEST(PairErrorText, SaysWhatWentWrong) {
  const struct {
    PairError error;
    std::string_view want;
  } cases[] = {
      {PairError::of(Kind::Timeout),
       "timed out waiting for the phone (QR code scanned / pairing dialog open?)"},
      {PairError::of(Kind::BadCode), "the pairing code is 6 digits"},
      {PairError::of(Kind::MdnsClosed), "mDNS browser stopped"},
      {PairError::of(Kind::AdbTooOld),
       "the ADB server is too old for wireless pairing: install Android platform-tools 30 or "
       "newer"},
      {PairError::from_adb(adb::AdbError::failed("device offline")), "adb: device offline"},
      {PairError::from_adb(adb::AdbError::unreachable("127.0.0.1:5037")),
       "adb server is not reachable at 127.0.0.1:5037"},
      {PairError::from_adb(adb::AdbError::failed("unknown host service")),
       "the ADB server is too old for wireless pairing: install Android platform-tools 30 or "
       "newer"},
      {PairError::from_adb(adb::AdbError::protocol("unknown host service")),
       "adb protocol: unknown host service"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.want);
}

// The format separates its fields with semicolons and colons. Leaving out the escaping works as
// long as names and passwords contain neither, which holds for the generated ones: letters, digits
// and the dash of "olvane-".
TEST(PairingQr, PayloadIsTheWifiTextWithoutEscaping) {
  EXPECT_EQ(PairingQr("olvane-abcdefgh", "ABCDEFGHJKLM").payload(),
            "WIFI:T:ADB;S:olvane-abcdefgh;P:ABCDEFGHJKLM;;");
}

TEST(PairingQr, TheAlphabetHas55UnmistakableCharacters) {
  // ASCII has 62 letters and digits; without the seven look-alikes tested below, 55 remain.
  // Together, the checks for size, distinctness, character class and absence leave room for
  // exactly that set.
  EXPECT_EQ(kPairingAlphabet.size(), 55u);
  EXPECT_EQ(std::set<char>(kPairingAlphabet.begin(), kPairingAlphabet.end()).size(), 55u);
  // The cast matters because std::isalnum is undefined for negative values, and plain char may be
  // signed.
  for (const char c : kPairingAlphabet)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  for (const char c : std::string_view("loBIO01"))
    EXPECT_EQ(kPairingAlphabet.find(c), std::string_view::npos) << c;
}

TEST(PairingQr, GeneratedNamesAndPasswordsUseTheWholeAlphabetEvenly) {
  std::map<char, int> seen;
  std::set<std::string> names;
  // Each round draws 20 characters, 8 for the name and 12 for the password. That makes 40000
  // draws, or about 727 for each of the 55 characters.
  constexpr int kRounds = 2000;
  for (int i = 0; i < kRounds; ++i) {
    const PairingQr qr = PairingQr::generate();
    ASSERT_TRUE(qr.name().starts_with("olvane-")) << qr.name();
    ASSERT_EQ(qr.name().size(), 15u) << qr.name();
    ASSERT_EQ(qr.password().size(), 12u) << qr.password();
    names.insert(qr.name());
    // substr(7) skips the fixed "olvane-", whose letters would otherwise distort the counts.
    for (const char c : qr.name().substr(7) + qr.password()) ++seen[c];
  }
  // With 55^8 possible names, about 8 * 10^13, a repeat within 2000 rounds has a chance of roughly
  // 2 in 10^8, so one points to a poor random source.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kRounds)) << "names repeat";
  // Must hold before the sum below: a character that was never drawn has no entry in the map, and
  // its term would be left out.
  ASSERT_EQ(seen.size(), 55u) << "characters outside the alphabet, or some never drawn";
  // Pearson's chi-square over the 55 characters (54 degrees of freedom): a uniform source
  // stays below 120 except once in a million runs; a plain byte % 55, which favours the first
  // 36 characters, lands near 400.
  const double expected = kRounds * 20.0 / 55.0;
  double chi_square = 0;
  for (const auto& [c, n] : seen) {
    EXPECT_NE(kPairingAlphabet.find(c), std::string_view::npos) << c;
    // For example, a character drawn 800 times instead of 727.3 adds about 72.7 * 72.7 / 727.3 =
    // 7.3.
    chi_square += (n - expected) * (n - expected) / expected;
  }
  EXPECT_LT(chi_square, 120.0);
}

class PairingTest : public ::testing::Test {
 protected:
  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  // Built on rt, so it has to be declared after it; members are destroyed in reverse order, and
  // the server goes first.
  ScriptedAdb server{rt};
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();

  // The wait limits how long a flow looks for a phone; timeout tests pass a short one.
  PairOptions options(rt::Duration wait = kPatience) { return {wait, fake_browser(net)}; }

  // Opens a phone's pairing endpoint once the flow browses for it.
  void announce_after_browse(std::vector<mdns::ServiceEvent> events) {
    // Both arguments are taken by value, so the task owns them and does not rely on the caller's
    // variables once it has been spawned.
    auto announcer = [](std::shared_ptr<FakeNetwork> net,
                        std::vector<mdns::ServiceEvent> events) -> rt::Task<void> {
      // Waiting for the first browse ensures that somebody is listening when the events are
      // delivered.
      auto started = net->browses_started(1);
      co_await std::move(started);
      for (auto& e : events) {
        auto op = net->deliver(std::move(e));
        co_await std::move(op);
      }
    };
    // Not awaited here: the task waits for a browse that begins only when the test goes on to
    // start its flow.
    rt.handle().spawn(announcer(net, std::move(events)));
  }
};

TEST_F(PairingTest, ACodeIsSentToTheAddressAndTheReplyNamesThePhone) {
  auto request = server.answer_once(
      "OKAY", "Successfully paired to 192.168.1.5:37123 [guid=adb-R58M123-AbCdEf]");
  EXPECT_EQ(text_of(await_within(rt, pair_with_code(server.adb(), "123456", "192.168.1.5:37123"))),
            "paired: adb-R58M123-AbCdEf");
  // The request carries the code first and the address, with its port, after it.
  EXPECT_EQ(await_within(rt, request.join()), "host:pair:123456:192.168.1.5:37123");
}

// An OKAY status alone is not success: the reply must also start with "Successfully paired",
// capital letter included. The third case contains a guid and still fails for that reason.
TEST_F(PairingTest, ARepliesOtherThanSuccessAreFailuresInTheServersWords) {
  const struct {
    const char* status;
    const char* reply;
    const char* want;
  } cases[] = {
      {"OKAY", "Successfully paired to 10.0.0.2:40001", "paired: (no serial)"},
      {"OKAY", "Failed: Wrong password or connection was dropped.",
       "adb: Failed: Wrong password or connection was dropped."},
      {"OKAY", "successfully paired [guid=x]", "adb: successfully paired [guid=x]"},
      {"FAIL", "unknown host service",
       "the ADB server is too old for wireless pairing: install Android platform-tools 30 or "
       "newer"},
      {"FAIL", "device offline", "adb: device offline"},
  };
  for (const auto& c : cases) {
    auto request = server.answer_once(c.status, c.reply);
    EXPECT_EQ(text_of(await_within(rt, pair_with_code(server.adb(), "123456", "10.0.0.2:40001"))),
              c.want)
        << c.reply;
    // Ends this exchange before the next case scripts its own answer on the same server.
    EXPECT_TRUE(await_within(rt, request.join()));
  }
}

TEST_F(PairingTest, AQrPairingWaitsForItsOwnPhone) {
  const PairingQr qr("olvane-abcdefgh", "ABCDEFGHJKLM");
  // The first three events are decoys: another phone's name, the right name under the connect
  // type, and the right name without a resolution. Each resolved one has its own address and port,
  // so the request shows which endpoint the flow chose.
  announce_after_browse({
      service(SK::Resolved, kPairingType, "olvane-zzzzzzzz", {ipv4("10.0.0.9")}, 1111),
      service(SK::Resolved, kConnectType, "olvane-abcdefgh", {ipv4("10.0.0.8")}, 2222),
      service(SK::Found, kPairingType, "olvane-abcdefgh"),
      service(SK::Resolved, kPairingType, "olvane-abcdefgh", {ipv4("10.0.0.7")}, 3333),
  });
  auto request = server.answer_once("OKAY", "Successfully paired to 10.0.0.7:3333 [guid=adb-P-q]");
  EXPECT_EQ(text_of(await_within(rt, pair_with_qr(server.adb(), qr, options()))),
            "paired: adb-P-q");
  // The password from the QR code takes the place of the six-digit code.
  EXPECT_EQ(await_within(rt, request.join()), "host:pair:ABCDEFGHJKLM:10.0.0.7:3333");
  EXPECT_EQ(net->browsed_types(), std::vector<std::string>{});  // its browser is gone
}

// A typed code says nothing about the phone's name, so any resolved pairing endpoint will do. The
// connect endpoint announced before it must be passed over.
TEST_F(PairingTest, ACodeWithoutAnAddressGoesToTheFirstPairingEndpoint) {
  announce_after_browse({
      service(SK::Resolved, kConnectType, "adb-R58M123-x", {ipv4("10.0.0.8")}, 2222),
      service(SK::Resolved, kPairingType, "adb-R58M123-x", {ipv4("10.0.0.7")}, 3333),
  });
  auto request = server.answer_once("OKAY", "Successfully paired to 10.0.0.7:3333 [guid=adb-P-q]");
  EXPECT_EQ(text_of(await_within(
                rt, pair_with_code_auto(server.adb(), "654321", std::nullopt, options()))),
            "paired: adb-P-q");
  EXPECT_EQ(await_within(rt, request.join()), "host:pair:654321:10.0.0.7:3333");
}

// No phone is announced here, so the flow can succeed only by using the address it was given.
TEST_F(PairingTest, ACodeWithAnAddressIsSentAtOnce) {
  auto request = server.answer_once("OKAY", "Successfully paired to 10.0.0.2:40001");
  EXPECT_EQ(text_of(await_within(
                rt, pair_with_code_auto(server.adb(), "654321", "10.0.0.2:40001", options()))),
            "paired: (no serial)");
  EXPECT_EQ(await_within(rt, request.join()), "host:pair:654321:10.0.0.2:40001");
  EXPECT_TRUE(net->browsed_types().empty());
}

// The codes are too short, too long, and of the right length but with a letter. No server answer
// is scripted and no phone is announced, so the result has to come from the check of the code.
TEST_F(PairingTest, ABadCodeIsRefusedBeforeAnythingElse) {
  for (const char* code : {"12345", "1234567", "12a456"}) {
    EXPECT_EQ(
        text_of(await_within(rt, pair_with_code_auto(server.adb(), code, std::nullopt, options()))),
        "the pairing code is 6 digits");
  }
  EXPECT_TRUE(net->browsed_types().empty());
}

// Nothing is announced, so both flows run into their 50 ms limit and report it in the same words.
TEST_F(PairingTest, NoPhoneInTimeIsATimeout) {
  const std::string timeout =
      "timed out waiting for the phone (QR code scanned / pairing dialog open?)";
  EXPECT_EQ(
      text_of(await_within(rt, pair_with_qr(server.adb(), PairingQr::generate(), options(50ms)))),
      timeout);
  EXPECT_EQ(text_of(await_within(
                rt, pair_with_code_auto(server.adb(), "123456", std::nullopt, options(50ms)))),
            timeout);
}

// Covers three ways to lose mDNS: a browse that stops midway, a browser that cannot start, and a
// browse that is refused. All end in the same message; the underlying reasons, such as "no
// multicast", do not appear in it.
TEST_F(PairingTest, AStoppedOrMissingBrowserEndsTheWait) {
  auto stop_after_browse = [](std::shared_ptr<FakeNetwork> net) -> rt::Task<void> {
    // Stopping only after the browse has begun makes this the case of a stream that ends during
    // the wait.
    auto started = net->browses_started(1);
    co_await std::move(started);
    net->stop();
  };
  rt.handle().spawn(stop_after_browse(net));
  EXPECT_EQ(text_of(await_within(rt, pair_with_qr(server.adb(), PairingQr::generate(), options()))),
            "mDNS browser stopped");

  const PairOptions no_mdns{kPatience, failing_browser("no multicast")};
  EXPECT_EQ(
      text_of(await_within(rt, pair_with_code_auto(server.adb(), "123456", std::nullopt, no_mdns))),
      "mDNS browser stopped");
  net->fail_browses("no interface");
  EXPECT_EQ(text_of(await_within(rt, pair_with_qr(server.adb(), PairingQr::generate(), options()))),
            "mDNS browser stopped");
}

class RealPairing : public RealAdbTest {};

// The outcome describes the server and not the phone, so nothing needs to listen at the target
// address.
TEST_F(RealPairing, Adb29IsTooOldForWirelessPairing) {
  EXPECT_EQ(text_of(await_within(rt, pair_with_code(adb, "123456", "127.0.0.1:1"))),
            "the ADB server is too old for wireless pairing: install Android platform-tools 30 or "
            "newer");
}

}  // namespace
}  // namespace olvane::discovery::test
