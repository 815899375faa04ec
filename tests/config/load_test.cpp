/*
 * Writes configuration text to a `config.toml` in a temporary directory, loads it and compares the
 * outcome with a default `Config` changed by hand. Three tables drive the parameterised tests:
 * files that load in full, files that are not TOML, and files with one value missing or of the
 * wrong type or range. `Config::read` returns settings together with warnings and makes no copy,
 * while `Config::load` returns settings alone and copies a file that does not parse to
 * `config.toml.broken`. Single tests then cover warning order, that copy, paths that are not
 * regular files, and the default path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "config/config.h"
#include "test_support.h"

namespace olvane::config {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A file that loads: the expected value is the default configuration changed by `edit`.
struct Loads {
  // Becomes the last part of the gtest name, so it must be unique within its table and hold only
  // letters, digits and underscores.
  const char* name;
  const char* text;
  // Applied to a default `Config`; an empty lambda says that the file changes nothing.
  std::function<void(Config&)> edit;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of `Loads`.
// Without it a failing row would be printed as raw bytes.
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
       // `operator[]` creates the entry, so `full_mode` stays at its default; the unknown
       // `nickname` leaves no trace.
       c.devices["R58M"].name = "Pixel";
       c.link.port = 1234;
       // The order is id, name, secret_sha256, serial. The file gives no serial, hence `nullopt`,
       // and `extra` is ignored.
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
       // The key is quoted in the file because its dots would otherwise split it into nested
       // tables.
       c.devices["192.168.1.5:5555"] = {"Tablet", false};
       // An empty table still counts as a device: the entry exists, with default values.
       c.devices["emulator-5554"] = {};
       // The file lists `org.b` twice and before `com.a`; the repeat must collapse into one entry
       // and the order in the file must not matter.
       c.notifications.muted = {"com.a", "org.b"};
       // Filled by position: max_size, bit_rate, max_fps. Reordering the fields of the struct
       // would shift these values without a compile error.
       c.video = {1280, 4000000, 30};
       c.link.port = 65535;
       c.link.paired = {{"id1", "One", "ab", "S1"}, {"id2", "Two", "cd", std::nullopt}};
       c.update.check = false;
       // By position: front, height, wide, max_fps, mic, rotation, mirror, virtual_mic. Each value
       // differs from its default, so a key that is not read shows up as a mismatch.
       c.webcam = {false, 1080, false, 60, false, 270, true, true};
       c.ui.language = "en";
     }},
    {"inline_tables", "video = { max_size = 800 }\nlink = { paired = [] }\n",
     [](Config& c) { c.video.max_size = 800; }},
    {"range_limits_accepted", "[link]\nport = 0\n[video]\nmax_size = 4294967295\nbit_rate = 0\n",
     [](Config& c) {
       // The lowest port accepted; -1, one below, is a row of `kTolerated`.
       c.link.port = 0;
       // 4294967295 is 2^32 - 1, the largest value a 32-bit unsigned field holds. One more,
       // 4294967296, is out of range in `kTolerated`.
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

// gtest builds a new fixture object for each row, so a file written for one row is not seen by the
// next.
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

  // Must be an ASSERT, since the next line dereferences `loaded`. The streamed `error()` is
  // evaluated only when the check fails, so it is not called on a successful result.
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // Compares the whole configuration, so a value that lands in the wrong field fails the row as
  // well.
  EXPECT_EQ(*loaded, expected);
}

// The lambda names each test after its row, as in
// `Files/LoadTest.GivesDefaultsChangedByTheFile/every_key`, instead of by a running index.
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
    {"not_utf8", "[ui]\nlanguage = \"\xff\xfe\"\n", "line 2"},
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
  // Refers into `loaded`, which must outlive it.
  const ConfigError& error = loaded.error();
  EXPECT_EQ(error.kind(), ConfigError::Kind::Parsing);
  // The full text is the action, the path and the cause joined, so `cause()` itself must come
  // without that prefix.
  EXPECT_EQ(error.text(), "parsing " + file.string() + ": " + error.cause());
  EXPECT_NE(error.cause().find(GetParam().cause), std::string::npos) << error.cause();
}

INSTANTIATE_TEST_SUITE_P(Files, LoadFailureTest, ::testing::ValuesIn(kFails),
                         [](const auto& info) { return std::string(info.param.name); });

// A file with one value that does not fit: that value keeps its default (or the entry holding
// it is left out), everything else is read, and one warning names the key.
struct Tolerated {
  const char* name;
  const char* text;
  std::function<void(Config&)> edit;  // what the file sets besides the faulty value
  const char* warning;                // a part of the one warning
};

void PrintTo(const Tolerated& c, std::ostream* os) { *os << c.name; }

// Set after each faulty value, to show that the rest of the file is kept.
constexpr const char* kKept =
    "[[link.paired]]\nid = \"keep\"\nname = \"Kept\"\nsecret_sha256 = \"ff\"\n";

// Numbers are not converted: both `60.0` and `"60"` are refused where an integer is expected. A
// wrong value under an optional key loses only that key, while a wrong or missing id, name or
// secret drops the whole pairing. Indexes in warnings count from 0, lines and columns from 1: in
// `port = "27190"` the opening quote is column 8.
const Tolerated kTolerated[] = {
    {"port_negative", "[link]\nport = -1\n", [](Config&) {},
     "`link.port`: -1 is out of range (0 to 65535)"},
    {"port_too_large", "[link]\nport = 65536\n", [](Config&) {},
     "`link.port`: 65536 is out of range"},
    {"port_as_string", "[link]\nport = \"27190\"\n", [](Config&) {},
     "`link.port`: expected an integer, found a string (line 2, column 8)"},
    {"u32_negative", "[video]\nbit_rate = -8000000\n", [](Config&) {},
     "`video.bit_rate`: -8000000 is out"},
    {"u32_too_large", "[webcam]\nheight = 4294967296\nmirror = true\n",
     [](Config& c) { c.webcam.mirror = true; }, "`webcam.height`: 4294967296 is out"},
    {"u32_as_float", "[video]\nmax_fps = 60.0\nmax_size = 1280\n",
     [](Config& c) { c.video.max_size = 1280; }, "`video.max_fps`: expected an integer"},
    {"u32_as_string", "[video]\nmax_fps = \"60\"\nbit_rate = 4000000\n",
     [](Config& c) { c.video.bit_rate = 4000000; },
     "`video.max_fps`: expected an integer, found a string (line 2, column 11)"},
    {"bool_as_integer", "[update]\ncheck = 1\n", [](Config&) {},
     "`update.check`: expected a boolean"},
    {"string_as_integer", "[ui]\nlanguage = 5\n", [](Config&) {},
     "`ui.language`: expected a string"},
    {"table_as_value", "video = 3\n", [](Config&) {},
     "`video`: expected a table, found an integer"},
    {"devices_as_array", "devices = []\n", [](Config&) {}, "`devices`: expected a table"},
    {"device_as_value", "[devices]\nR58M = 5\nR59 = { name = \"B\" }\n",
     [](Config& c) { c.devices["R59"].name = "B"; }, "`devices.R58M`: expected a table"},
    {"device_name_as_boolean", "[devices.\"10.0.0.2:5555\"]\nname = true\nfull_mode = false\n",
     [](Config& c) { c.devices["10.0.0.2:5555"].full_mode = false; },
     "`devices.\"10.0.0.2:5555\".name`: expected a string"},
    {"muted_as_string", "[notifications]\nmuted = \"com.a\"\n", [](Config&) {},
     "`notifications.muted`: expected an array"},
    {"muted_holding_a_number", "[notifications]\nmuted = [\"com.a\", 7]\n",
     [](Config& c) { c.notifications.muted = {"com.a"}; },
     "`notifications.muted[1]`: expected a string, found an integer"},
    {"paired_without_secret", "[[link.paired]]\nid = \"b\"\nname = \"B\"\n", [](Config&) {},
     "`link.paired[0]`: missing key `secret_sha256`"},
    {"paired_without_id", "[[link.paired]]\nname = \"A\"\nsecret_sha256 = \"00\"\n", [](Config&) {},
     "`link.paired[0]`: missing key `id`"},
    {"paired_without_name", "[[link.paired]]\nid = \"a\"\nsecret_sha256 = \"00\"\n", [](Config&) {},
     "`link.paired[0]`: missing key `name`"},
    {"paired_id_as_integer", "[[link.paired]]\nid = 7\nname = \"A\"\nsecret_sha256 = \"00\"\n",
     [](Config&) {}, "`link.paired[0].id`: expected a string"},
    {"paired_serial_as_integer",
     "[[link.paired]]\nid = \"a\"\nname = \"A\"\nsecret_sha256 = \"00\"\nserial = 5\n",
     [](Config& c) {
       // `serial` is optional, so the pairing survives without it. Compare the row above, where
       // the wrong value is the required id and nothing is added.
       c.link.paired.push_back({"a", "A", "00", std::nullopt});
     },
     "`link.paired[0].serial`: expected a string"},
};

class ToleratedTest : public ::testing::TestWithParam<Tolerated> {
 protected:
  TempDir dir_;
};

// Reads each row with `kKept` appended, then checks the settings, the single warning, and that
// `Config::load` agrees with `Config::read`.
TEST_P(ToleratedTest, KeepsTheRestAndWarnsNamingTheKey) {
  const std::filesystem::path file = dir_.path() / "config.toml";
  // The appended header names its full path, so it may follow any table, and after a row's own
  // `[[link.paired]]` it adds a second element. A row must not give `link` or `paired` inline,
  // because TOML does not let a later header extend those.
  write_file(file, std::string(GetParam().text) + "\n" + kKept);
  Config expected;
  GetParam().edit(expected);
  // Pushed after `edit`, because pairings are compared in file order and the kept one comes last.
  expected.link.paired.push_back({"keep", "Kept", "ff", std::nullopt});

  auto loaded = Config::read(file);

  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->config, expected);
  // Exactly one warning also shows that the good values beside the faulty one raise none. The
  // ASSERT guards the index on the next line.
  ASSERT_EQ(loaded->warnings.size(), 1u) << ::testing::PrintToString(loaded->warnings);
  EXPECT_NE(loaded->warnings[0].find(GetParam().warning), std::string::npos) << loaded->warnings[0];
  // Loading gives the same settings: one wrong value never costs the file.
  auto via_load = Config::load(file);
  ASSERT_TRUE(via_load.has_value()) << via_load.error().text();
  EXPECT_EQ(*via_load, expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ToleratedTest, ::testing::ValuesIn(kTolerated),
                         [](const auto& info) { return std::string(info.param.name); });

// Lists given inline: a wrong element is left out, the others are kept.
TEST(LoadFile, InlineListsKeepTheirGoodElements) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "config.toml";
  // Each list starts with an element of the wrong type, so the good one must be kept from index 1.
  write_file(file,
             "bluetooth_audio = [{ id = \"x\" }, \"AA:BB\"]\n[link]\nport = 1\n"
             "paired = [\"a\", { id = \"k\", name = \"K\", secret_sha256 = \"ff\" }]\n");

  auto loaded = Config::read(file);

  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->config.bluetooth_audio, std::vector<std::string>{"AA:BB"});
  EXPECT_EQ(loaded->config.link.port, 1);
  // The outer parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(loaded->config.link.paired, (std::vector<LinkPaired>{{"k", "K", "ff", std::nullopt}}));
  ASSERT_EQ(loaded->warnings.size(), 2u);
  // Warnings come in the order the keys are read, which is that of the tables in `Config`.
  EXPECT_NE(loaded->warnings[0].find("`link.paired[0]`: expected a table"), std::string::npos)
      << loaded->warnings[0];
  // `bluetooth_audio` stands first in the file, yet its warning comes second, because the link
  // table is read before it.
  EXPECT_NE(loaded->warnings[1].find("`bluetooth_audio[0]`: expected a string, found a table"),
            std::string::npos)
      << loaded->warnings[1];
}

// The case met in the field: a frame rate written as text cost the port and every pairing.
TEST(LoadFile, WrongValueKeepsThePairingsAndThePort) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "config.toml";
  write_file(file,
             "[video]\nmax_fps = \"60\"\n[link]\nport = 27777\n"
             "[[link.paired]]\nid = \"a\"\nname = \"A\"\nsecret_sha256 = \"00\"\nserial = \"S\"\n"
             "[[link.paired]]\nid = \"b\"\nname = \"B\"\nsecret_sha256 = \"11\"\n");

  auto loaded = Config::load(file);

  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // Compared with the default of the struct rather than a number, so the test holds if that
  // default changes.
  EXPECT_EQ(loaded->video.max_fps, VideoConfig{}.max_fps);
  EXPECT_EQ(loaded->link.port, 27777);
  EXPECT_EQ(loaded->link.paired,
            (std::vector<LinkPaired>{{"a", "A", "00", "S"}, {"b", "B", "11", std::nullopt}}));
  // A wrong value is tolerated within a valid TOML file, so there is nothing to copy aside.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.toml.broken"));
}

TEST(LoadFile, SeveralWrongValuesWarnOnceEach) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "config.toml";
  // `max_fps` precedes `max_size` here, but the warnings below come the other way round: they
  // follow the reading order, not the file.
  write_file(file, "[video]\nmax_fps = \"60\"\nmax_size = -1\n[ui]\nlanguage = 5\n");

  auto loaded = Config::read(file);

  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // All three values in the file are wrong, so nothing but defaults remains.
  EXPECT_EQ(loaded->config, Config{});
  ASSERT_EQ(loaded->warnings.size(), 3u);
  EXPECT_NE(loaded->warnings[0].find("`video.max_size`"), std::string::npos);
  EXPECT_NE(loaded->warnings[1].find("`video.max_fps`"), std::string::npos);
  EXPECT_NE(loaded->warnings[2].find("`ui.language`"), std::string::npos);
}

TEST(LoadFile, FileThatIsNotTomlIsCopiedAsideOnce) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "config.toml";
  const std::filesystem::path aside = dir.path() / "config.toml.broken";
  // The missing bracket makes the whole file unparsable, unlike a wrong value, which costs only
  // itself.
  write_file(file, "[link\nport = 1\n");

  ASSERT_FALSE(Config::load(file).has_value());
  EXPECT_EQ(read_file(aside), "[link\nport = 1\n");
  // The file is copied, not moved: the original stays where the user can mend it.
  EXPECT_EQ(read_file(file), "[link\nport = 1\n");

  // A later broken file leaves the first copy alone: that one holds what the user had.
  write_file(file, "[video\n");
  ASSERT_FALSE(Config::load(file).has_value());
  EXPECT_EQ(read_file(aside), "[link\nport = 1\n");
}

// Opening a FIFO waits for a writer; start-up must go on without one.
TEST(LoadFile, FifoIsAReadingErrorWithoutWaiting) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "config.toml";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);

  // `std::launch::async` forces a separate thread. A deferred task would not start until `get()`,
  // and `wait_for` would report `deferred` instead of waiting.
  auto loading = std::async(std::launch::async, [&] { return Config::load(file); });
  // Ten seconds is only an upper bound; the wait ends as soon as loading returns.
  if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Set the reader free so that the test ends, then fail.
    const int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    // Opening for writing lets the blocked reader go on, and closing then gives it end-of-file. It
    // matters because the destructor of a future from `std::async` waits for its thread. With
    // `O_NONBLOCK` the open fails if no reader is there, hence the check.
    if (fd >= 0) ::close(fd);
    FAIL() << "loading a FIFO blocked";
  }
  auto loaded = loading.get();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::Reading);
  // The cause is fixed text here, not a system message as for a directory.
  EXPECT_EQ(loaded.error().text(), "reading " + file.string() + ": not a regular file");
}

TEST(LoadFile, ReadingMakesNoCopy) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "config.toml";
  write_file(file, "[link\n");
  // The same kind of broken file makes `Config::load` leave a copy; `read` only reports the error.
  ASSERT_FALSE(Config::read(file).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.toml.broken"));
}

TEST(LoadFile, MissingFileGivesDefaults) {
  TempDir dir;
  // The parent folder is absent too, and neither absence counts as an error.
  auto loaded = Config::load(dir.path() / "absent" / "config.toml");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, Config{});
}

TEST(LoadFile, UnreadableFileIsAReadingError) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "config.toml";
  // A directory in place of the file fails to read even for root, whom permission bits would not
  // stop.
  std::filesystem::create_directory(file);

  auto loaded = Config::load(file);

  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ConfigError::Kind::Reading);
  EXPECT_EQ(loaded.error().text(), "reading " + file.string() + ": " +
                                       std::make_error_code(std::errc::is_a_directory).message());
}

TEST(LoadFile, DefaultPathIsUnderTheConfigBase) {
  TempDir dir;
  // Must precede `path()` and the `Config::load()` without arguments, which then resolve below
  // `dir`.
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
