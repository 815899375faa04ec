#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.h"
#include "test_support.h"

namespace olvane::config {
namespace {

using testing::TempDir;
using testing::write_file;

// A file that loads: the expected value is the default configuration changed by `edit`.
struct Loads {
  const char* name;
  const char* text;
  std::function<void(Config&)> edit;
};

void PrintTo(const Loads& c, std::ostream* os) { *os << c.name; }

const Loads kLoads[] = {
    {"empty_file", "", [](Config&) {}},
    {"only_comments", "# nothing set yet\n", [](Config&) {}},
    {"webcam_mirror_keeps_other_six_defaults", "[webcam]\nmirror = true\n",
     [](Config& c) { c.webcam.mirror = true; }},
    {"unknown_top_level_table",
     "[future]\nanswer = 42\n[future.deeper]\nx = [1, 2]\n\n[video]\nmax_fps = 30\n",
     [](Config& c) { c.video.max_fps = 30; }},
    {"unknown_keys_at_every_level",
     "colour = \"blue\"\n"
     "[devices.R58M]\nname = \"Pixel\"\nnickname = \"p\"\n"
     "[notifications]\nsnooze = 5\n"
     "[video]\ncodec = \"h265\"\n"
     "[link]\nport = 1234\nmdns = false\n"
     "[[link.paired]]\nid = \"a\"\nname = \"A\"\nsecret_sha256 = \"00\"\nextra = 1\n"
     "[update]\nchannel = \"beta\"\n"
     "[webcam]\nhdr = true\n"
     "[ui]\ntheme = \"dark\"\n",
     [](Config& c) {
       c.devices["R58M"].name = "Pixel";
       c.link.port = 1234;
       c.link.paired = {{"a", "A", "00", std::nullopt}};
     }},
    // Every key spelt out by hand, so that a misspelt key in the reader is caught.
    {"every_key",
     "bluetooth_audio = [\"AA:BB:CC:DD:EE:FF\", \"11:22:33:44:55:66\"]\n"
     "[devices]\n"
     "[devices.\"192.168.1.5:5555\"]\nname = \"Tablet\"\nfull_mode = false\n"
     "[devices.emulator-5554]\n"
     "[notifications]\nmuted = [\"org.b\", \"com.a\", \"org.b\"]\n"
     "[video]\nmax_size = 1280\nbit_rate = 4000000\nmax_fps = 30\n"
     "[link]\nport = 65535\n"
     "[[link.paired]]\nid = \"id1\"\nname = \"One\"\nsecret_sha256 = \"ab\"\nserial = \"S1\"\n"
     "[[link.paired]]\nid = \"id2\"\nname = \"Two\"\nsecret_sha256 = \"cd\"\n"
     "[update]\ncheck = false\n"
     "[webcam]\nfront = false\nheight = 1080\nwide = false\nmax_fps = 60\nmic = false\n"
     "rotation = 270\nmirror = true\nvirtual_mic = true\n"
     "[ui]\nlanguage = \"en\"\n",
     [](Config& c) {
       c.bluetooth_audio = {"AA:BB:CC:DD:EE:FF", "11:22:33:44:55:66"};
       c.devices["192.168.1.5:5555"] = {"Tablet", false};
       c.devices["emulator-5554"] = {};
       c.notifications.muted = {"com.a", "org.b"};
       c.video = {1280, 4000000, 30};
       c.link.port = 65535;
       c.link.paired = {{"id1", "One", "ab", "S1"}, {"id2", "Two", "cd", std::nullopt}};
       c.update.check = false;
       c.webcam = {false, 1080, false, 60, false, 270, true, true};
       c.ui.language = "en";
     }},
    {"inline_tables", "video = { max_size = 800 }\nlink = { paired = [] }\n",
     [](Config& c) { c.video.max_size = 800; }},
    {"range_limits_accepted", "[link]\nport = 0\n[video]\nmax_size = 4294967295\nbit_rate = 0\n",
     [](Config& c) {
       c.link.port = 0;
       c.video.max_size = 4294967295u;
       c.video.bit_rate = 0;
     }},
    // Values are checked for type and range only; their meaning belongs to their users.
    {"unusual_values_kept", "[ui]\nlanguage = \"de\"\n[webcam]\nrotation = 45\nheight = 1\n",
     [](Config& c) {
       c.ui.language = "de";
       c.webcam.rotation = 45;
       c.webcam.height = 1;
     }},
};

class LoadTest : public ::testing::TestWithParam<Loads> {
 protected:
  TempDir dir_;
};

TEST_P(LoadTest, GivesDefaultsChangedByTheFile) {
  const std::filesystem::path file = dir_.path() / "config.toml";
  write_file(file, GetParam().text);
  Config expected;
  GetParam().edit(expected);

  auto loaded = Config::load(file);

  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, expected);
}

INSTANTIATE_TEST_SUITE_P(Files, LoadTest, ::testing::ValuesIn(kLoads),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that does not load: the cause must name the fault.
struct Fails {
  const char* name;
  const char* text;
  const char* cause;  // a part of the cause
};

void PrintTo(const Fails& c, std::ostream* os) { *os << c.name; }

const Fails kFails[] = {
    {"syntax_error", "[video\nmax_size = 1\n", "line 1"},
    {"unterminated_array", "bluetooth_audio = [\"a\",\n", "end-of-file"},
    {"port_negative", "[link]\nport = -1\n", "`link.port`: -1 is out of range (0 to 65535)"},
    {"port_too_large", "[link]\nport = 65536\n", "`link.port`: 65536 is out of range"},
    {"port_as_string", "[link]\nport = \"27190\"\n",
     "`link.port`: expected an integer, found a string (line 2, column 8)"},
    {"u32_negative", "[video]\nbit_rate = -8000000\n", "`video.bit_rate`: -8000000 is out"},
    {"u32_too_large", "[webcam]\nheight = 4294967296\n", "`webcam.height`: 4294967296 is out"},
    {"u32_as_float", "[video]\nmax_fps = 60.0\n", "`video.max_fps`: expected an integer"},
    {"bool_as_integer", "[update]\ncheck = 1\n", "`update.check`: expected a boolean"},
    {"string_as_integer", "[ui]\nlanguage = 5\n", "`ui.language`: expected a string"},
    {"table_as_value", "video = 3\n", "`video`: expected a table, found an integer"},
    {"devices_as_array", "devices = []\n", "`devices`: expected a table"},
    {"device_as_value", "[devices]\nR58M = 5\n", "`devices.R58M`: expected a table"},
    {"device_name_as_boolean", "[devices.\"10.0.0.2:5555\"]\nname = true\n",
     "`devices.\"10.0.0.2:5555\".name`: expected a string"},
    {"muted_as_string", "[notifications]\nmuted = \"com.a\"\n",
     "`notifications.muted`: expected an array"},
    {"muted_holding_a_number", "[notifications]\nmuted = [\"com.a\", 7]\n",
     "`notifications.muted[1]`: expected a string, found an integer"},
    {"bluetooth_audio_holding_a_table", "bluetooth_audio = [{ id = \"x\" }]\n",
     "`bluetooth_audio[0]`: expected a string, found a table"},
    {"paired_as_table", "[link.paired]\nid = \"a\"\n", "`link.paired`: expected an array"},
    {"paired_entry_as_string", "[link]\npaired = [\"a\"]\n", "`link.paired[0]`: expected a table"},
    {"paired_without_secret",
     "[[link.paired]]\nid = \"a\"\nname = \"A\"\nsecret_sha256 = \"00\"\n"
     "[[link.paired]]\nid = \"b\"\nname = \"B\"\n",
     "`link.paired[1]`: missing key `secret_sha256`"},
    {"paired_without_id", "[[link.paired]]\nname = \"A\"\nsecret_sha256 = \"00\"\n",
     "`link.paired[0]`: missing key `id`"},
    {"paired_without_name", "[[link.paired]]\nid = \"a\"\nsecret_sha256 = \"00\"\n",
     "`link.paired[0]`: missing key `name`"},
    {"paired_serial_as_integer",
     "[[link.paired]]\nid = \"a\"\nname = \"A\"\nsecret_sha256 = \"00\"\nserial = 5\n",
     "`link.paired[0].serial`: expected a string"},
};

class LoadFailureTest : public ::testing::TestWithParam<Fails> {
 protected:
  TempDir dir_;
};

TEST_P(LoadFailureTest, IsAParsingErrorNamingTheFileAndTheFault) {
  const std::filesystem::path file = dir_.path() / "config.toml";
  write_file(file, GetParam().text);

  auto loaded = Config::load(file);

  ASSERT_FALSE(loaded.has_value());
  const ConfigError& error = loaded.error();
  EXPECT_EQ(error.kind(), ConfigError::Kind::Parsing);
  EXPECT_EQ(error.text(), "parsing " + file.string() + ": " + error.cause());
  EXPECT_NE(error.cause().find(GetParam().cause), std::string::npos) << error.cause();
}

INSTANTIATE_TEST_SUITE_P(Files, LoadFailureTest, ::testing::ValuesIn(kFails),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadFile, MissingFileGivesDefaults) {
  TempDir dir;
  auto loaded = Config::load(dir.path() / "absent" / "config.toml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, Config{});
}

TEST(LoadFile, UnreadableFileIsAReadingError) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "config.toml";
  std::filesystem::create_directory(file);

  auto loaded = Config::load(file);

  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::Reading);
  EXPECT_EQ(loaded.error().text(), "reading " + file.string() + ": " +
                                       std::make_error_code(std::errc::is_a_directory).message());
}

TEST(LoadFile, DefaultPathIsUnderTheConfigBase) {
  TempDir dir;
  testing::ConfigBase base(dir.path());
  EXPECT_EQ(path(), dir.path() / "Olvane" / "config.toml");

  std::filesystem::create_directory(dir.path() / "Olvane");
  write_file(path(), "[ui]\nlanguage = \"ru\"\n");
  auto loaded = Config::load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->ui.language, "ru");
}

}  // namespace
}  // namespace olvane::config
