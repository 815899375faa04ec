// The Bluetooth audio sink against python3-dbusmock's BlueZ on a private system bus: what it
// lists, what it asks BlueZ when a device is enabled and disabled, how it follows sound
// streams and removed devices, and how it gets on when BlueZ or the bus itself restarts.
#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bluetooth/bt_audio.h"
#include "i18n/i18n.h"
#include "log/log.h"
#include "support/child_process.h"
#include "support/dbus_session.h"
#include "support/patience.h"

namespace olvane::bluetooth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using olvane::test::Child;
using olvane::test::eventually;
using olvane::test::kProcessPatience;

const char* const kA2dpSource = "0000110a-0000-1000-8000-00805f9b34fb";
const char* const kMock = "org.freedesktop.DBus.Mock";
const char* const kBluezMock = "org.bluez.Mock";
const char* const kDevice = "org.bluez.Device1";
const char* const kAdapter = "org.bluez.Adapter1";
const char* const kTransport = "org.bluez.MediaTransport1";
const char* const kAdapterPath = "/org/bluez/hci0";
// The class of an Android phone, as the mock's PairDevice wants one.
constexpr std::int32_t kPhoneClass = 5898764;

const std::string kPixel = "AA:BB:CC:00:00:01";
const std::string kGalaxy = "AA:BB:CC:00:00:02";

// The English texts, which also shows that each has its catalogue row.
const std::string kNotRunning = "Bluetooth is not available: the BlueZ service is not running";
const std::string kNoAdapter = "no Bluetooth adapter";
const std::string kOff = "Bluetooth is off — switch it on in the settings";
const std::string kNotFound = "the device is not among the paired ones";
const std::string kNoSink =
    "the sound server does not take Bluetooth audio: PipeWire with its Bluetooth module is "
    "needed";

std::string device_path(std::string address) {
  for (char& c : address) {
    if (c == ':') c = '_';
  }
  return std::string(kAdapterPath) + "/dev_" + address;
}

// The mock answers at once: a device that is to connect has done so by the reply.
Timeouts quick() {
  Timeouts t;
  t.connect = 10s;
  t.settle = 500ms;
  t.call = 5s;
  return t;
}

using Props = std::map<std::string, sdbus::Variant>;
using MockMethods = std::vector<sdbus::Struct<std::string, std::string, std::string, std::string>>;

// A private system bus, named to this process by DBUS_SYSTEM_BUS_ADDRESS, with the mock BlueZ
// on it; the test talks to the mock through a connection of its own.
class BluezTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::init("en", std::nullopt);
    // The module's log lines help when a test fails; OLVANE_LOG chooses how many.
    const char* level = std::getenv("OLVANE_LOG");
    log::init_stderr(log::parse_level(level != nullptr ? level : "", log::Level::Warn));
    char pattern[] = "/tmp/olvane-bluetooth-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(start_bus());
  }

  void TearDown() override {
    audio_.reset();
    control_.reset();
    mock_.stop();
    bus_.daemon.stop();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path log() const { return dir_ / "children.log"; }

  bool start_bus() {
    bus_ = olvane::test::start_system_bus(dir_, log());
    if (bus_.address.empty()) return false;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address.c_str(), 1);
    control_ = sdbus::createSystemBusConnection();
    return true;
  }

  void stop_bus() {
    control_.reset();
    mock_.stop();
    bus_.daemon.stop();
  }

  // Starts the mock BlueZ; true once it owns its name.
  bool start_bluez() {
    mock_ = Child(
        {olvane::test::kSystemPython, "-m", "dbusmock", "--system", "--template", "bluez5"}, log());
    return eventually([&] { return bluez_running(); }, kProcessPatience);
  }

  bool bluez_running() {
    auto dbus = sdbus::createProxy(*control_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool has = false;
    dbus->callMethod("NameHasOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string("org.bluez"))
        .storeResultsTo(has);
    return has;
  }

  std::unique_ptr<sdbus::IProxy> proxy(const std::string& path) {
    return sdbus::createProxy(*control_, "org.bluez", path);
  }

  void add_adapter() {
    std::string path;
    proxy("/")
        ->callMethod("AddAdapter")
        .onInterface(kBluezMock)
        .withArguments(std::string("hci0"), std::string("computer"))
        .storeResultsTo(path);
  }

  // A device near the computer; a paired one offers an Android phone's profiles, the A2DP
  // source among them.
  void add_device(const std::string& address, const std::string& alias, bool paired = true) {
    std::string path;
    proxy("/")
        ->callMethod("AddDevice")
        .onInterface(kBluezMock)
        .withArguments(std::string("hci0"), address, alias)
        .storeResultsTo(path);
    if (paired) {
      proxy("/")
          ->callMethod("PairDevice")
          .onInterface(kBluezMock)
          .withArguments(std::string("hci0"), address, kPhoneClass);
    }
  }

  // Changes properties as BlueZ does, announcing them in a PropertiesChanged.
  void update(const std::string& path, const std::string& iface, const Props& props) {
    proxy(path)->callMethod("UpdateProperties").onInterface(kMock).withArguments(iface, props);
  }

  // Gives the device's method `name` the body `code` (Python; `self` is the device).
  void device_method(const std::string& address, const std::string& name, const std::string& in_sig,
                     const std::string& code) {
    proxy(device_path(address))
        ->callMethod("AddMethod")
        .onInterface(kMock)
        .withArguments(std::string(kDevice), name, in_sig, std::string(""), code);
  }

  // The first argument of each call of `method` that the object at `path` took.
  std::vector<std::string> calls(const std::string& path, const std::string& method) {
    std::vector<sdbus::Struct<std::uint64_t, std::vector<sdbus::Variant>>> got;
    proxy(path)
        ->callMethod("GetMethodCalls")
        .onInterface(kMock)
        .withArguments(method)
        .storeResultsTo(got);
    std::vector<std::string> out;
    for (const auto& call : got) {
      const auto& args = std::get<1>(call);
      out.push_back(args.empty() ? "" : args[0].get<std::string>());
    }
    return out;
  }

  bool trusted(const std::string& address) {
    return proxy(device_path(address))->getProperty("Trusted").onInterface(kDevice).get<bool>();
  }

  void set_trusted(const std::string& address, bool value) {
    proxy(device_path(address))->setProperty("Trusted").onInterface(kDevice).toValue(value);
  }

  // A sound stream of the device, as BlueZ makes one once A2DP is set up.
  std::string add_transport(const std::string& address) {
    const std::string path = device_path(address) + "/sep1/fd0";
    const Props props{{"Device", sdbus::Variant(sdbus::ObjectPath(device_path(address)))},
                      {"State", sdbus::Variant(std::string("active"))}};
    proxy("/")
        ->callMethod("AddObject")
        .onInterface(kMock)
        .withArguments(path, std::string(kTransport), props, MockMethods{});
    const std::map<std::string, Props> ifaces{{kTransport, props}};
    emit_on_root("InterfacesAdded", "oa{sa{sv}}",
                 {sdbus::Variant(sdbus::ObjectPath(path)), sdbus::Variant(ifaces)});
    return path;
  }

  void remove_transport(const std::string& path) {
    proxy("/")->callMethod("RemoveObject").onInterface(kMock).withArguments(path);
    emit_on_root("InterfacesRemoved", "oas",
                 {sdbus::Variant(sdbus::ObjectPath(path)),
                  sdbus::Variant(std::vector<std::string>{kTransport})});
  }

  void emit_on_root(const std::string& name, const std::string& signature,
                    const std::vector<sdbus::Variant>& args) {
    proxy("/")
        ->callMethod("EmitSignal")
        .onInterface(kMock)
        .withArguments(std::string("org.freedesktop.DBus.ObjectManager"), name, signature, args);
  }

  // BlueZ forgets the device, as when it is unpaired in the desktop's settings.
  void remove_device(const std::string& address) {
    proxy(kAdapterPath)
        ->callMethod("RemoveDevice")
        .onInterface(kAdapter)
        .withArguments(sdbus::ObjectPath(device_path(address)));
  }

  // An adapter with Pixel on it, as most tests want.
  void one_phone() {
    ASSERT_TRUE(start_bluez());
    add_adapter();
    add_device(kPixel, "Pixel");
  }

  BtAudio& audio() {
    if (!audio_) audio_ = std::make_unique<BtAudio>(quick());
    return *audio_;
  }

  fs::path dir_;
  olvane::test::SessionBus bus_;
  Child mock_;
  std::unique_ptr<sdbus::IConnection> control_;
  std::unique_ptr<BtAudio> audio_;
};

std::vector<std::string> names(const std::vector<Device>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.name);
  return out;
}

// ---- listing ----

TEST_F(BluezTest, ListsPairedAudioSourcesSortedByName) {
  ASSERT_TRUE(start_bluez());
  add_adapter();
  add_device(kPixel, "Pixel");
  add_device(kGalaxy, "Galaxy");
  add_device("AA:BB:CC:00:00:03", "alpha");  // lower case sorts after upper case
  add_device("AA:BB:CC:00:00:04", "Nearby", false);
  add_device("AA:BB:CC:00:00:05", "Headset");
  // Paired, but it can only listen: no A2DP source.
  update(device_path("AA:BB:CC:00:00:05"), kDevice,
         {{"UUIDs",
           sdbus::Variant(std::vector<std::string>{"0000110b-0000-1000-8000-00805f9b34fb",
                                                   "0000111e-0000-1000-8000-00805f9b34fb"})}});
  const auto got = audio().devices();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(names(*got), (std::vector<std::string>{"Galaxy", "Pixel", "alpha"}));
  EXPECT_EQ(got->front(), (Device{kGalaxy, "Galaxy"}));
}

TEST_F(BluezTest, ListsNothingWhenNoPhoneIsPaired) {
  ASSERT_TRUE(start_bluez());
  add_adapter();
  add_device(kPixel, "Pixel", false);
  const auto got = audio().devices();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
}

// What goes wrong before any phone is reached, and what each call says about it.
struct Unavailable {
  const char* name;
  enum Setup { NoBus, NoBluez, NoAdapter, AdapterOff, UnknownDevice, UnpairedDevice } setup;
  std::optional<std::string> listing;  // the error of devices(); nothing: it lists
  std::string enabling;                // the error of enable()
};

void PrintTo(const Unavailable& c, std::ostream* os) { *os << c.name; }

class BluezUnavailableTest : public BluezTest, public ::testing::WithParamInterface<Unavailable> {};

TEST_P(BluezUnavailableTest, SaysWhatIsMissing) {
  const Unavailable& c = GetParam();
  std::string id = kPixel;
  switch (c.setup) {
    case Unavailable::NoBus:
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir_ / "nothing").string()).c_str(), 1);
      break;
    case Unavailable::NoBluez:
      break;
    case Unavailable::NoAdapter:
      ASSERT_TRUE(start_bluez());
      break;
    case Unavailable::AdapterOff:
      one_phone();
      update(kAdapterPath, kAdapter, {{"Powered", sdbus::Variant(false)}});
      break;
    case Unavailable::UnknownDevice:
      one_phone();
      id = "AA:BB:CC:00:00:99";
      break;
    case Unavailable::UnpairedDevice:
      ASSERT_TRUE(start_bluez());
      add_adapter();
      add_device(kPixel, "Pixel", false);
      break;
  }
  const auto listed = audio().devices();
  if (c.listing) {
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with(*c.listing)) << listed.error();
  } else {
    EXPECT_TRUE(listed) << listed.error();
  }
  const auto enabled = audio().enable(id);
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().starts_with(c.enabling)) << enabled.error();
  EXPECT_FALSE(audio().enabled(id));
  EXPECT_FALSE(audio().playing(id));
  if (c.setup != Unavailable::NoBus && c.setup != Unavailable::NoBluez &&
      c.setup != Unavailable::NoAdapter && c.setup != Unavailable::UnknownDevice) {
    EXPECT_TRUE(calls(device_path(kPixel), "ConnectProfile").empty());
    EXPECT_FALSE(trusted(kPixel));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BluezUnavailableTest,
    ::testing::Values(
        Unavailable{"NoBus", Unavailable::NoBus, "no system D-Bus: ", "no system D-Bus: "},
        Unavailable{"NoBluez", Unavailable::NoBluez, kNotRunning, kNotRunning},
        Unavailable{"NoAdapter", Unavailable::NoAdapter, kNoAdapter, kNoAdapter},
        Unavailable{"AdapterOff", Unavailable::AdapterOff, std::nullopt, kOff},
        Unavailable{"UnknownDevice", Unavailable::UnknownDevice, std::nullopt, kNotFound},
        Unavailable{"UnpairedDevice", Unavailable::UnpairedDevice, std::nullopt, kNotFound}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- enabling ----

// What the phone does when asked to connect its A2DP source, and what enable then says.
struct Answer {
  const char* name;
  std::string code;  // the body of the mock's ConnectProfile; empty: it accepts and does nothing
  std::optional<bool> connected;  // enable's value; nothing: an error
  std::string error;              // that error
};

void PrintTo(const Answer& c, std::ostream* os) { *os << c.name; }

class EnableTest : public BluezTest, public ::testing::WithParamInterface<Answer> {};

std::string raise(const std::string& name, const std::string& message) {
  return "raise dbus.exceptions.DBusException('" + message + "', name='" + name + "')";
}

TEST_P(EnableTest, AsksForTheSourceAndReportsTheAnswer) {
  const Answer& c = GetParam();
  one_phone();
  if (!c.code.empty()) device_method(kPixel, "ConnectProfile", "s", c.code);
  ASSERT_FALSE(trusted(kPixel));
  const auto got = audio().enable(kPixel);
  if (c.connected) {
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *c.connected);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  EXPECT_EQ(calls(device_path(kPixel), "ConnectProfile"), (std::vector<std::string>{kA2dpSource}));
  // Set up before connecting, so that the phone may connect by itself later, whatever the
  // answer was.
  EXPECT_TRUE(trusted(kPixel));
  EXPECT_TRUE(audio().enabled(kPixel));
  EXPECT_FALSE(audio().playing(kPixel));
  EXPECT_FALSE(audio().enabled(kGalaxy));
}

const std::string kConnects =
    "self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(True)})";

INSTANTIATE_TEST_SUITE_P(
    Answers, EnableTest,
    ::testing::Values(
        Answer{"Connects", kConnects, true, ""}, Answer{"AcceptsButNeverConnects", "", false, ""},
        Answer{"PageTimeout", raise("org.bluez.Error.Failed", "Page Timeout"), false, ""},
        Answer{"PageTimeoutReason", raise("org.bluez.Error.Failed", "br-connection-page-timeout"),
               false, ""},
        Answer{"HostDown", raise("org.bluez.Error.Failed", "Host is down"), false, ""},
        Answer{"ConnectingAlready", raise("org.bluez.Error.InProgress", "In Progress"), false, ""},
        Answer{"NoLocalSink",
               raise("org.bluez.Error.NotAvailable", "Operation currently not available"),
               std::nullopt, kNoSink},
        Answer{"NoLocalSinkReason",
               raise("org.bluez.Error.Failed", "br-connection-profile-unavailable"), std::nullopt,
               kNoSink},
        Answer{"ProtocolNotAvailable", raise("org.bluez.Error.Failed", "Protocol not available"),
               std::nullopt, kNoSink},
        Answer{"OtherFailure", raise("org.bluez.Error.Failed", "Input/output error"), std::nullopt,
               "Bluetooth error: Input/output error"},
        Answer{"RemovedMeanwhile",
               raise("org.freedesktop.DBus.Error.UnknownObject", "no such object"), std::nullopt,
               kNotFound}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BluezTest, ASecondEnableOnlyConnectsAgain) {
  one_phone();
  ASSERT_EQ(audio().enable(kPixel), false);
  // Were the device set up again, it would be trusted again.
  set_trusted(kPixel, false);
  device_method(kPixel, "ConnectProfile", "s", kConnects);
  ASSERT_EQ(audio().enable(kPixel), true);
  EXPECT_EQ(calls(device_path(kPixel), "ConnectProfile"),
            (std::vector<std::string>{kA2dpSource, kA2dpSource}));
  EXPECT_FALSE(trusted(kPixel));
  EXPECT_TRUE(audio().enabled(kPixel));
}

TEST_F(BluezTest, EnablingAConnectedDeviceIsTrueAtOnce) {
  one_phone();
  update(device_path(kPixel), kDevice, {{"Connected", sdbus::Variant(true)}});
  device_method(kPixel, "ConnectProfile", "s",
                raise("org.bluez.Error.AlreadyConnected", "Already Connected"));
  EXPECT_EQ(audio().enable(kPixel), true);
}

TEST_F(BluezTest, APhoneThatNeverAnswersIsFalseAfterTheTimeOut) {
  one_phone();
  // BlueZ pages a phone out of range for a long while before it answers.
  device_method(kPixel, "ConnectProfile", "s", "import time; time.sleep(3)");
  Timeouts t = quick();
  t.connect = 1s;
  audio_ = std::make_unique<BtAudio>(t);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(audio().enable(kPixel), false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  EXPECT_TRUE(audio().enabled(kPixel));
}

// ---- playing ----

TEST_F(BluezTest, PlayingFollowsTheSoundStream) {
  one_phone();
  add_device(kGalaxy, "Galaxy");
  device_method(kPixel, "ConnectProfile", "s", kConnects);
  ASSERT_EQ(audio().enable(kPixel), true);
  EXPECT_FALSE(audio().playing(kPixel));

  // Another phone's stream is not Pixel's, and plays nothing of a device not enabled.
  add_transport(kGalaxy);
  const std::string stream = add_transport(kPixel);
  EXPECT_TRUE(eventually([&] { return audio().playing(kPixel); }));
  EXPECT_FALSE(audio().playing(kGalaxy));

  remove_transport(stream);
  EXPECT_TRUE(eventually([&] { return !audio().playing(kPixel); }));
  EXPECT_TRUE(audio().enabled(kPixel));
}

TEST_F(BluezTest, AStreamThatExistsBeforeEnablingCounts) {
  one_phone();
  add_transport(kPixel);
  // The first call connects to the bus and reads what exists.
  ASSERT_TRUE(audio().devices());
  EXPECT_FALSE(audio().playing(kPixel));
  ASSERT_TRUE(audio().enable(kPixel));
  EXPECT_TRUE(eventually([&] { return audio().playing(kPixel); }));
}

TEST_F(BluezTest, ARemovedDeviceStaysEnabledButStopsPlaying) {
  one_phone();
  device_method(kPixel, "ConnectProfile", "s", kConnects);
  ASSERT_EQ(audio().enable(kPixel), true);
  add_transport(kPixel);
  ASSERT_TRUE(eventually([&] { return audio().playing(kPixel); }));

  remove_device(kPixel);
  EXPECT_TRUE(eventually([&] { return !audio().playing(kPixel); }));
  EXPECT_TRUE(audio().enabled(kPixel));
  const auto again = audio().enable(kPixel);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kNotFound);
  audio().disable(kPixel);
  EXPECT_FALSE(audio().enabled(kPixel));
}

// ---- disabling ----

struct Trust {
  const char* name;
  bool before;  // whether the device was trusted before it was enabled
};

void PrintTo(const Trust& c, std::ostream* os) { *os << c.name; }

class DisableTest : public BluezTest, public ::testing::WithParamInterface<Trust> {};

TEST_P(DisableTest, DisconnectsAndRestoresTrust) {
  one_phone();
  set_trusted(kPixel, GetParam().before);
  device_method(kPixel, "ConnectProfile", "s", kConnects);
  ASSERT_EQ(audio().enable(kPixel), true);
  ASSERT_TRUE(trusted(kPixel));
  audio().disable(kPixel);
  EXPECT_FALSE(audio().enabled(kPixel));
  EXPECT_EQ(calls(device_path(kPixel), "DisconnectProfile"),
            (std::vector<std::string>{kA2dpSource}));
  EXPECT_EQ(trusted(kPixel), GetParam().before);
}

INSTANTIATE_TEST_SUITE_P(Trusts, DisableTest,
                         ::testing::Values(Trust{"TrustedByEnable", false},
                                           Trust{"TrustedBefore", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BluezTest, DisablingAnUnknownIdDoesNothing) {
  one_phone();
  ASSERT_TRUE(audio().devices());
  audio().disable(kPixel);
  audio().disable("not an address");
  EXPECT_TRUE(calls(device_path(kPixel), "DisconnectProfile").empty());
  EXPECT_FALSE(audio().enabled(kPixel));
}

// ---- restarts ----

TEST_F(BluezTest, WorksAgainAfterBluezRestarts) {
  one_phone();
  device_method(kPixel, "ConnectProfile", "s", kConnects);
  ASSERT_EQ(audio().enable(kPixel), true);
  add_transport(kPixel);
  ASSERT_TRUE(eventually([&] { return audio().playing(kPixel); }));

  mock_.stop();
  EXPECT_TRUE(eventually([&] { return !audio().playing(kPixel); }));
  const auto gone = audio().devices();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kNotRunning);

  // The new BlueZ finds the same phone, streaming already.
  ASSERT_TRUE(start_bluez());
  add_adapter();
  add_device(kPixel, "Pixel");
  add_transport(kPixel);
  EXPECT_TRUE(eventually([&] { return audio().playing(kPixel); }));
  const auto listed = audio().devices();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(names(*listed), std::vector<std::string>{"Pixel"});
}

TEST_F(BluezTest, WorksAgainAfterTheBusRestarts) {
  one_phone();
  device_method(kPixel, "ConnectProfile", "s", kConnects);
  ASSERT_EQ(audio().enable(kPixel), true);
  add_transport(kPixel);
  ASSERT_TRUE(eventually([&] { return audio().playing(kPixel); }));

  stop_bus();
  EXPECT_TRUE(eventually([&] { return !audio().playing(kPixel); }));
  const auto no_bus = audio().devices();
  ASSERT_FALSE(no_bus);
  EXPECT_TRUE(no_bus.error().starts_with("no system D-Bus: ")) << no_bus.error();
  EXPECT_TRUE(audio().enabled(kPixel));

  ASSERT_TRUE(start_bus());
  one_phone();
  device_method(kPixel, "ConnectProfile", "s", kConnects);
  const auto again = audio().enable(kPixel);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(*again);
  add_transport(kPixel);
  EXPECT_TRUE(eventually([&] { return audio().playing(kPixel); }));
}

}  // namespace
}  // namespace olvane::bluetooth
