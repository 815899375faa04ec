// The simulator as a separate program against an independent client: Debian's adb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "client.h"

namespace olvane::sim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the installed adb command line against a freshly started simulator and checks exit codes
// and printed text. The fixture gives each test its own simulator and a temporary HOME. Tests work
// from two sides: adb() shows what a client sees, while sim_->command() changes the phones and
// wait_event() finds what the simulator recorded. One phone has a USB and a TCP transport and so
// appears under two serials; the other starts offline.
struct AdbRun {
  int status;
  std::string output;  // standard output and error
};

// Nothing can be escaped inside single quotes, so an embedded quote closes the string, adds an
// escaped quote and opens it again: a'b becomes 'a'\''b'. An empty argument becomes '' and so
// still counts as an argument.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class AdbCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/olvane-sim-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", dir_.c_str(), 1);  // whatever adb keeps, it keeps here
    auto started = PhoneSim::start({"--phone", "R58M123,usb,model=Pixel 7,tcp=192.168.1.5:5555",
                                    "--phone", "OFFLINE1,usb/offline"});
    ASSERT_TRUE(started) << started.error();
    sim_.emplace(std::move(*started));
  }
  void TearDown() override {
    sim_.reset();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    // With an error code, remove_all reports a failed cleanup here instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // `adb -P <the simulator's port> args…`, waited for.
  AdbRun adb(const std::vector<std::string>& args) {
    std::string cmd = "adb -P " + std::to_string(sim_->adb_port());
    for (const auto& a : args) cmd += " " + quoted(a);
    // popen captures standard output only, so the shell merges the error stream into it.
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) return {-1, "popen failed"};
    std::string out;
    char buf[4096];
    // Appending by count keeps zero bytes. Reading to the end before pclose lets adb write all its
    // output without a broken pipe.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = ::pclose(p);
    // The exit code means something only after a normal exit. Death by a signal becomes -1, which
    // no real exit code equals.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
  }

  fs::path write_file(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
  std::optional<std::string> saved_home_;
  std::optional<PhoneSim> sim_;
};

TEST_F(AdbCli, ListsDevicesAsTheRealServerDoes) {
  const AdbRun r = adb({"devices", "-l"});
  EXPECT_EQ(r.status, 0);
  // The space in "Pixel 7" comes out as an underscore, and an offline transport shows no product,
  // model or device.
  EXPECT_EQ(r.output,
            "List of devices attached\n"
            "R58M123                device usb:1-1 product:panther model:Pixel_7 device:panther "
            "transport_id:1\n"
            "192.168.1.5:5555       device product:panther model:Pixel_7 device:panther "
            "transport_id:2\n"
            "OFFLINE1               offline usb:1-2 transport_id:3\n"
            "\n");
}

TEST_F(AdbCli, ThePhoneAnswersUnderEitherName) {
  for (const char* serial : {"R58M123", "192.168.1.5:5555"}) {
    const AdbRun r = adb({"-s", serial, "shell", "getprop", "ro.serialno"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "R58M123\n") << serial;
    EXPECT_TRUE(sim_->wait_event(PhoneSim::has({{"event", "shell"},
                                                {"serial", serial},
                                                {"phone", "R58M123"},
                                                {"command", "getprop ro.serialno"}})))
        << serial;
  }
}

TEST_F(AdbCli, PushStoresTheFileWhereItsFolderExists) {
  const std::string content(100000, 'x');
  const auto file = write_file("f.bin", content);
  const AdbRun pushed = adb({"-s", "R58M123", "push", file.string(), "/data/local/tmp/x"});
  EXPECT_EQ(pushed.status, 0) << pushed.output;
  const auto event =
      sim_->wait_event(PhoneSim::has({{"event", "push"}, {"path", "/data/local/tmp/x"}}));
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["size"], content.size());
  EXPECT_EQ((*event)["ok"], true);
  EXPECT_EQ(adb({"-s", "R58M123", "shell", "cat", "/data/local/tmp/x"}).output, content);

  const AdbRun refused = adb({"-s", "R58M123", "push", file.string(), "/data/local/tmp/missing/x"});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.output, HasSubstr("remote couldn't create file: No such file or directory"));
}

TEST_F(AdbCli, RefusesWithTheRealServersWords) {
  ASSERT_EQ(sim_->command("add-phone LOCKED,usb/unauthorized"), "ok");
  const struct {
    const char* serial;
    const char* output;
  } cases[] = {
      {"BAD", "error: device 'BAD' not found\n"},
      {"OFFLINE1", "error: device offline\n"},
      {"LOCKED",
       "error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n"
       "Try 'adb kill-server' if that seems wrong.\nOtherwise check for a confirmation dialog on "
       "your device.\n"},
  };
  for (const auto& c : cases) {
    const AdbRun r = adb({"-s", c.serial, "shell", "true"});
    EXPECT_NE(r.status, 0) << c.serial;
    EXPECT_EQ(r.output, c.output) << c.serial;
  }
}

TEST_F(AdbCli, ScriptCommandsChangeWhatTheServerLists) {
  EXPECT_EQ(sim_->command("unplug 192.168.1.5:5555"), "ok");
  EXPECT_EQ(sim_->command("state OFFLINE1 device"), "ok");
  EXPECT_EQ(sim_->command("unplug 192.168.1.5:5555"), "error: no transport '192.168.1.5:5555'");
  EXPECT_EQ(sim_->command("launch rockets"), "error: unknown command 'launch'");
  EXPECT_EQ(adb({"devices"}).output,
            "List of devices attached\nR58M123\tdevice\nOFFLINE1\tdevice\n\n");
  // The reply is "ok", a space and then the JSON; substr(3) drops those three characters.
  const auto status = nlohmann::json::parse(sim_->command("status").substr(3));
  EXPECT_EQ(status["phones"][1]["transports"][0]["state"], "device");
  EXPECT_TRUE(
      sim_->wait_event(PhoneSim::has({{"event", "sim"}, {"command", "unplug 192.168.1.5:5555"}})));
  EXPECT_TRUE(sim_->stop());
}

}  // namespace
}  // namespace olvane::sim
