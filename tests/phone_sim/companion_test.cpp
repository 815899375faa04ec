// The companion app's parts that need no desktop process: reading the pairing address,
// keeping a pairing, cutting files into chunks, logging messages, and trusting the desktop by
// its certificate's fingerprint alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "companion/connection.h"
#include "companion/messages.h"
#include "companion/pairing.h"
#include "link/pairing.h"
#include "link/server.h"
#include "rt/rt.h"

namespace olvane::sim::companion {
namespace {

using namespace std::chrono_literals;

// Covers conversions between text, JSON, bytes and typed messages, and then real connections to a
// desktop server. The conversion tests call plain functions and expect bad input to come back as
// an error or an empty value. DesktopTrust creates an identity in a temporary folder, starts a
// link::Server with it and connects over loopback, varying the expected fingerprint while the
// server stays the same.
const std::string kFp(64, 'a');

TEST(PairAddress, ReadsWhatTheDesktopWrites) {
  // The name holds spaces, an ampersand and non-ASCII letters, so it survives only if it is
  // escaped: a bare & would end the field. The code stays text, because as a number "004211" would
  // lose its leading zeros.
  const std::string url = link::pair_url("0123456789abcdef", "Мой ПК & «дом»", kFp, "004211",
                                         {"192.168.1.20:27190", "10.0.0.5:27190"});
  auto target = parse_pair_url(url);
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(*target, (PairTarget{"0123456789abcdef",
                                 "Мой ПК & «дом»",
                                 kFp,
                                 "004211",
                                 {"192.168.1.20:27190", "10.0.0.5:27190"}}));
}

TEST(PairAddress, RefusesWhatIsNotOne) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"https://olvane.app/pair?v=1&id=x", "no '#'"},
      {"https://olvane.app/other#v=1&id=x&fp=f&c=1", "not /pair"},
      {"https://olvane.app/pair#v=2&id=x&fp=f&c=1", "unknown version '2'"},
      {"https://olvane.app/pair#v=1&id=x&c=1&a=", "no 'fp'"},
      {"https://olvane.app/pair#v=1&id=x&fp=f", "no 'c'"},
      {"https://olvane.app/pair#v=1&id=x&fp=f&c=1&n=%D0%9", "bad percent-encoding"},
  };
  // Only a part of each error text is compared, so the wording around it may change.
  for (const auto& c : cases) {
    auto target = parse_pair_url(c.url);
    ASSERT_FALSE(target) << c.url;
    EXPECT_NE(target.error().find(c.error), std::string::npos) << c.url << ": " << target.error();
  }
}

TEST(StoredPairing, IsThePairBroadcastsExtras) {
  // What the desktop's PAIR broadcast leaves on the phone reads as a pairing...
  const nlohmann::json extras = {{"pc_id", "0123456789abcdef"},
                                 {"pc_name", "Мой ПК"},
                                 {"fp", kFp},
                                 {"addrs", "192.168.1.20:27190,10.0.0.5:27190"},
                                 {"secret", "00ff10"},
                                 {"serial", "R58M123"}};
  // The secret is hex in the extras and raw bytes here: "00ff10" is the three bytes 00, ff, 10.
  // Its length is given explicitly because the leading zero byte would otherwise end the string at
  // once.
  const LinkPairing pairing{"0123456789abcdef",
                            "Мой ПК",
                            kFp,
                            {"192.168.1.20:27190", "10.0.0.5:27190"},
                            std::string("\x00\xff\x10", 3)};
  EXPECT_EQ(from_extras(extras), pairing);
  // ... and a pairing by code is stored the same way.
  EXPECT_EQ(to_extras(pairing, "R58M123"), extras);

  // Without any one of these three there is no pairing at all, rather than one with an empty
  // field.
  for (const char* spoilt : {"pc_id", "fp", "secret"}) {
    auto without = extras;
    without.erase(spoilt);
    EXPECT_EQ(from_extras(without), std::nullopt) << spoilt;
  }
  auto odd = extras;
  // Three hex digits do not make whole bytes, so the whole pairing is refused and the last digit
  // is not dropped.
  odd["secret"] = "abc";
  EXPECT_EQ(from_extras(odd), std::nullopt);
}

TEST(Files, GoOutInChunksOfAQuarterMebibyte) {
  const std::string data(600000, 'x');
  const auto messages = file_messages(77, "photo.jpg", data);
  // 600000 bytes are two full chunks of 262144 and a last one of 75712. With the start and end
  // messages around them, that makes five.
  ASSERT_EQ(messages.size(), 5u);
  ASSERT_TRUE(proto::holds<proto::FileStart>(messages[0]));
  EXPECT_EQ(messages[0].file_start().id(), 77u);
  EXPECT_EQ(messages[0].file_start().name(), "photo.jpg");
  EXPECT_EQ(messages[0].file_start().size(), 600000u);
  std::string joined;
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(proto::holds<proto::FileChunk>(messages[i]));
    EXPECT_EQ(messages[i].file_chunk().id(), 77u);
    joined += messages[i].file_chunk().data();
  }
  EXPECT_EQ(messages[1].file_chunk().data().size(), 262144u);
  EXPECT_EQ(messages[3].file_chunk().data().size(), 75712u);
  EXPECT_EQ(joined, data);
  ASSERT_TRUE(proto::holds<proto::FileEnd>(messages[4]));
  EXPECT_EQ(messages[4].file_end().id(), 77u);

  // An empty file has no chunk at all: the start, which carries the name and size, is followed
  // directly by the end.
  const auto empty = file_messages(5, "empty", "");
  ASSERT_EQ(empty.size(), 2u);
  EXPECT_TRUE(proto::holds<proto::FileStart>(empty[0]));
  EXPECT_TRUE(proto::holds<proto::FileEnd>(empty[1]));
}

TEST(Logged, MessagesShowFieldsAndOnlyTheSizeOfBytes) {
  proto::Hello hello;
  hello.set_role(proto::Hello::ROLE_DAEMON);
  hello.set_device_name("ПК");
  // The secret appears in the description only as auth_secret_size 32, so its bytes do not reach a
  // log.
  hello.set_auth_secret(std::string(32, '\x07'));
  EXPECT_EQ(describe(proto::wrap(hello)), (nlohmann::json{{"type", "Hello"},
                                                          {"role", "ROLE_DAEMON"},
                                                          {"device_name", "ПК"},
                                                          {"auth_secret_size", 32}}));

  proto::Notification n;
  n.set_key("k1");
  n.add_actions()->set_title("Reply");
  n.mutable_actions(0)->set_accepts_reply(true);
  // Fields that were not set are left out, and a repeated field becomes an array, here with a
  // single action object.
  EXPECT_EQ(describe(proto::wrap(n)),
            (nlohmann::json{{"type", "Notification"},
                            {"key", "k1"},
                            {"actions", {{{"title", "Reply"}, {"accepts_reply", true}}}}}));
  EXPECT_EQ(describe(proto::Envelope()), (nlohmann::json{{"type", "none"}}));
}

TEST(Logged, MessagesComeFromProtobufJson) {
  // Both spellings of a field name are accepted: opensApp here and action_index in the envelope
  // below. An unknown name is an error and is not skipped.
  auto n = from_json<proto::Notification>(
      R"({"key": "k1", "title": "Hi", "actions": [{"title": "Open", "opensApp": true}]})");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->key(), "k1");
  EXPECT_TRUE(n->actions(0).opens_app());
  auto env =
      from_json<proto::Envelope>(R"({"notification_action": {"key": "k", "action_index": 7}})");
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->notification_action().action_index(), 7);
  EXPECT_FALSE(from_json<proto::Notification>(R"({"no_such_field": 1})"));
  // Spaces between the byte pairs are ignored. The explicit length is needed again because of the
  // zero byte.
  EXPECT_EQ(bytes_from_hex("00 01 ff"), std::string("\x00\x01\xff", 3));
  EXPECT_FALSE(bytes_from_hex("0g"));
}

// A desktop is trusted by its certificate's fingerprint and nothing else.
class DesktopTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps runs at the same time out of each other's folder, so load_or_create
    // finds no earlier identity there.
    dir = std::filesystem::temp_directory_path() / ("olvane-companion-" + std::to_string(rd()));
    auto id = link::Identity::load_or_create(dir, "ПК");
    ASSERT_TRUE(id) << id.error().text();
    identity = std::move(*id);
    auto started = link::Server::start(rt.handle(), identity, {}, 0);
    ASSERT_TRUE(started) << started.error().text();
    server.emplace(std::move(started->server));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  tl::expected<std::shared_ptr<Connection>, std::string> open(std::string fp) {
    const std::string address = "127.0.0.1:" + std::to_string(server->port());
    auto r = rt.block_on(Connection::open(address, std::move(fp), 10s));
    // The outer result only says whether the task itself ran. The reason a connection was refused
    // is in the inner one, which is passed on unchanged.
    if (!r) return tl::unexpected(std::string("task failed"));
    return std::move(*r);
  }

  rt::Runtime rt;
  std::filesystem::path dir;
  link::Identity identity;
  std::optional<link::Server> server;
};

TEST_F(DesktopTrust, AcceptsTheFingerprintOfItsCertificate) {
  // The fingerprint is computed from the certificate's DER bytes, and the helper takes characters,
  // hence the cast.
  EXPECT_EQ(fingerprint_of({reinterpret_cast<const char*>(identity.cert_der.data()),
                            identity.cert_der.size()}),
            identity.fingerprint);
  std::string upper = identity.fingerprint;
  // toupper is undefined for negative values, so the character goes through unsigned char first.
  // The upper-case copy shows that the case of the hex digits does not matter.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& fp : {identity.fingerprint, upper}) {
    auto conn = open(fp);
    ASSERT_TRUE(conn) << conn.error();
    (*conn)->close();
  }
}

TEST_F(DesktopTrust, RefusesAnyOtherCertificate) {
  std::string other = identity.fingerprint;
  // Changes just the last digit, and always to a different one: 0 becomes 1, anything else becomes
  // 0.
  other.back() = other.back() == '0' ? '1' : '0';
  // Besides the changed digit, an empty fingerprint and one missing its first digit must fail: an
  // absent value does not mean "accept any", and a partial match is not enough.
  for (const auto& fp : {other, std::string(), identity.fingerprint.substr(1)}) {
    auto conn = open(fp);
    ASSERT_FALSE(conn) << fp;
    EXPECT_NE(conn.error().find("does not match"), std::string::npos) << conn.error();
  }
}

TEST_F(DesktopTrust, SaysWhyNoConnectionCameAbout) {
  auto r = rt.block_on(Connection::open("not-an-address", identity.fingerprint, 1s));
  // The task has to succeed while the connection inside it fails; a bad address is an ordinary
  // error, not a broken task.
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(), "not an address: 'not-an-address'");
}

}  // namespace
}  // namespace olvane::sim::companion
