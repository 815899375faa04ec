// The desktop as a Bluetooth speaker, as the settings window switches it: the backend keeps
// the enabled devices in the settings and enables them again at start. BlueZ is
// python3-dbusmock's on a private system bus.
#include <gmock/gmock.h>
#include <stdlib.h>

#include "support.h"
#include "support/child_process.h"
#include "support/dbus_session.h"

namespace olvane::backend::test {
namespace {

using olvane::test::Child;

const std::string kPixel = "AA:BB:CC:00:00:01";
const std::string kGalaxy = "AA:BB:CC:00:00:02";

class BluetoothTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    bus_ = olvane::test::start_system_bus(dir_.path(), dir_.path() / "bus.log");
    ASSERT_FALSE(bus_.address.empty());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address.c_str(), 1);
    bluez_ = Child(
        {olvane::test::kSystemPython, "-m", "dbusmock", "--system", "--template", "bluez5"},
        dir_.path() / "bluez.log");
    ASSERT_EQ(olvane::test::run({"gdbus", "wait", "--system", "--timeout", "20", "org.bluez"},
                                dir_.path() / "bluez.log")
                  .status,
              0);
    mock("AddAdapter", {"hci0", "my-computer"});
    for (const auto& [address, name] : {std::pair(kPixel, "Pixel"), std::pair(kGalaxy, "Galaxy")}) {
      mock("AddDevice", {"hci0", address, name});
      mock("PairDevice", {"hci0", address, "5898764"});
    }
  }

  void TearDown() override {
    BackendTest::TearDown();
    bluez_.stop();
    bus_.daemon.stop();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // Calls one of the mock BlueZ's own methods.
  void mock(const std::string& method, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"gdbus",         "call", "--system", "--dest", "org.bluez",
                                  "--object-path", "/",    "--method", "org.bluez.Mock." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(olvane::test::run(argv, dir_.path() / "bluez.log").status, 0) << method;
  }

  std::vector<std::string> remembered() {
    return backend_->config()->with([](const config::Config& c) { return c.bluetooth_audio; });
  }

  olvane::test::SessionBus bus_;
  Child bluez_;
};

TEST_F(BluetoothTest, EnabledDevicesAreRememberedOnceAndEnabledAgainAtStart) {
  // Remembered from an earlier run: enabled again at start, without the user.
  config::Config c;
  c.bluetooth_audio = {kGalaxy};
  start_sim({});
  auto& b = start(std::move(c));
  EXPECT_TRUE(eventually([&] { return b.bt_audio_state(kGalaxy).first; })) << log_text();
  EXPECT_FALSE(b.bt_audio_state(kPixel).first);

  auto devices = b.bt_devices();
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(*devices, (std::vector<BtDevice>{{kGalaxy, "Galaxy"}, {kPixel, "Pixel"}}));

  // A phone that is already connected answers at once; enabling it twice keeps one entry.
  mock("ConnectDevice", {"hci0", kPixel});
  for (int i = 0; i < 2; ++i) {
    auto connected = b.bt_audio_enable(kPixel);
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_TRUE(*connected);
  }
  EXPECT_EQ(remembered(), (std::vector<std::string>{kGalaxy, kPixel}));

  // A device that is not paired changes nothing.
  auto unknown = b.bt_audio_enable("AA:BB:CC:00:00:99");
  EXPECT_FALSE(unknown);
  EXPECT_EQ(remembered(), (std::vector<std::string>{kGalaxy, kPixel}));

  b.bt_audio_disable(kGalaxy);
  EXPECT_EQ(remembered(), (std::vector<std::string>{kPixel}));
  EXPECT_EQ(b.bt_audio_state(kGalaxy), std::pair(false, false));
}

}  // namespace
}  // namespace olvane::backend::test
