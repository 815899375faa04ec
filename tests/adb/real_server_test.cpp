// The client against the real ADB server (the adb package): each test runs a server of its
// own on a free port, with a home folder of its own for the server's keys.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "adb/adb.h"
#include "support.h"
#include "sys/process.h"

namespace olvane::adb::test {
namespace {
namespace fs = std::filesystem;

// Runs `adb -P <port> <command>` and waits for it.
bool adb_command(std::uint16_t port, const char* command) {
  const auto r = sys::run_process("adb", {"-P", std::to_string(port), command});
  return r && r->success();
}

class RealServer : public ::testing::Test {
 protected:
  RealServer() {
    char dir_template[] = "/tmp/olvane-adb-home-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) throw std::runtime_error("mkdtemp");
    home_ = dir_template;
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);  // the server makes ~/.android/adbkey
  }
  ~RealServer() override {
    if (running_) adb_command(port(), "kill-server");
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    fs::remove_all(home_);
  }

  void start() {
    ASSERT_TRUE(adb_command(port(), "start-server"))
        << "adb (the Debian package) must be installed";
    running_ = true;
  }
  std::uint16_t port() const { return adb.addr().port(); }

  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  AdbServer adb{closed_endpoint(rt)};
  bool running_ = false;

 private:
  fs::path home_;
  std::optional<std::string> saved_home_;
};

class Running : public RealServer {
 protected:
  void SetUp() override { start(); }
};

TEST_F(Running, ServerVersionIs41) {
  EXPECT_EQ(text_of(await_within(rt, adb.server_version())), "ok: 41");
}

TEST_F(Running, NoDevices) {
  const auto got = await_within(rt, adb.devices());
  ASSERT_TRUE(got) << text_of(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(Running, TheTrackerStartsWithTheEmptyList) {
  auto tracker = await_within(rt, adb.track_devices());
  ASSERT_TRUE(tracker) << text_of(tracker);
  EXPECT_EQ(await_within(rt, tracker->recv()), std::vector<Device>{});
}

TEST_F(Running, AnUnknownSerialFailsWithTheServersWords) {
  const std::vector<std::uint8_t> data(100, 1);
  EXPECT_EQ(text_of(await_within(rt, adb.shell("olvane-none", "true"))),
            "adb: device 'olvane-none' not found");
  EXPECT_EQ(text_of(await_within(rt, adb.shell_stream("olvane-none", "true"))),
            "adb: device 'olvane-none' not found");
  EXPECT_EQ(text_of(await_within(rt, adb.push("olvane-none", data, "/data/local/tmp/x", 420))),
            "adb: device 'olvane-none' not found");
  // adb 29 answers "host-serial:" requests for an unknown serial with an empty FAIL.
  EXPECT_EQ(text_of(await_within(rt, adb.forward_any("olvane-none", "localabstract:olvane"))),
            "adb: ");
  EXPECT_EQ(text_of(await_within(rt, adb.remove_forward("olvane-none", "tcp:41234"))), "adb: ");
}

TEST_F(Running, ConnectToAClosedPortGivesTheServersExplanation) {
  // The server answers OKAY and tells the failure in the text.
  EXPECT_EQ(text_of(await_within(rt, adb.connect("127.0.0.1:1"))),
            "adb: failed to connect to '127.0.0.1:1': Connection refused");
  EXPECT_EQ(text_of(await_within(rt, adb.disconnect("127.0.0.1:1"))),
            "adb: no such device '127.0.0.1:1'");
}

TEST_F(Running, Adb29KnowsNoMdnsServicesNorPairing) {
  EXPECT_EQ(text_of(await_within(rt, adb.mdns_services())), "adb: unknown host service");
  EXPECT_EQ(text_of(await_within(rt, adb.pair("123456", "127.0.0.1:1"))),
            "adb: unknown host service");
}

TEST_F(Running, EnsureRunningLeavesTheServerAlone) {
  // A program that cannot run shows that nothing was started.
  EXPECT_EQ(text_of(await_within(rt, adb.with_program("/nonexistent/adb").ensure_running())), "ok");
}

TEST_F(RealServer, EnsureRunningStartsAStoppedServer) {
  EXPECT_EQ(text_of(await_within(rt, adb.server_version())),
            "adb server is not reachable at " + adb.addr_text());
  running_ = true;  // from here on the server may run: stop it at the end
  EXPECT_EQ(text_of(await_within(rt, adb.ensure_running())), "ok");
  EXPECT_EQ(text_of(await_within(rt, adb.server_version())), "ok: 41");
}

}  // namespace
}  // namespace olvane::adb::test
