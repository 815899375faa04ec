// The link server's announcement on a real network, checked by an independent peer
// (python3-zeroconf). Run in a network namespace of its own with a private LAN
// (tests/discovery/in_netns_lan.sh, which CTest puts in front of this program): the
// program's responder skips loopback, so it needs an interface that is not one, and nothing
// may reach a real network.
#include "link/announce.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "link/server.h"
#include "support.h"
#include "support/zeroconf_peer.h"

namespace olvane::link::test {
namespace {

using olvane::test::json;

// The private LAN's address, where the peer listens.
const std::string kLan = "10.77.0.1";

class Announced : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = olvane::test::not_isolated({"lo", "lan0", "lan1"}))
      GTEST_SKIP() << "needs a network namespace of its own (" << *why
                   << "); CTest runs this program through tests/discovery/in_netns_lan.sh, "
                      "as root";
    auto id = Identity::load_or_create(dir.path(), "Мой ПК");
    ASSERT_TRUE(id) << id.error().text();
    identity = std::move(*id);
  }
  void TearDown() override { rt.shutdown(2s); }

  TempDir dir;
  Identity identity;
  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
};

TEST_F(Announced, ZeroconfResolvesTheServerWithItsKeysAndSeesTheGoodbye) {
  olvane::test::ZeroconfPeer peer(kLan);
  peer.send({{"op", "browse"}, {"type", kServiceType}});
  ASSERT_TRUE(peer.wait_for([](const json& e) { return e["event"] == "browsing"; }));

  auto started = Server::start(rt.handle(), identity, {}, 0,
                               ServerOptions{.announcer = mdns_announcer(rt.handle())});
  ASSERT_TRUE(started) << started.error().text();
  std::optional<Server> server(std::move(started->server));
  const std::string full = identity.id + "." + kServiceType;

  auto added = peer.wait_for("added", full);
  ASSERT_TRUE(added) << "zeroconf did not resolve the server's announcement";
  EXPECT_EQ((*added)["port"], server->port());
  EXPECT_EQ((*added)["server"], "olvane-" + identity.id + ".local.");
  EXPECT_EQ((*added)["addresses"], json({kLan}));
  EXPECT_EQ((*added)["txt"],
            json({{"id", identity.id}, {"fp", identity.fingerprint}, {"name", "Мой ПК"}}));

  server.reset();
  EXPECT_TRUE(peer.wait_for("removed", full)) << "zeroconf did not see the goodbye";
}

}  // namespace
}  // namespace olvane::link::test
