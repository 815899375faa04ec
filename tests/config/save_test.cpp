/*
 * Saves configurations and checks the outcome in two ways: by loading the file back and comparing,
 * and by matching the exact text. Saving creates a private folder if needed, writes to
 * `config.toml.tmp` and renames that over `config.toml`, so a failure at either step leaves the
 * previous contents in place. The last tests block each step in turn to see which kind of error
 * comes back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "test_support.h"

namespace olvane::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every table and key away from its default, with keys and texts TOML must quote or escape.
Config unusual_config() {
  Config c;
  c.devices["192.168.1.5:5555"] = {"Kitchen \"tab\"", false};
  c.devices["R58M12345"] = {"Пиксель 7 — мой ✓", true};
  // All defaults: the saved file must still hold an empty table, or the device would be lost on
  // loading.
  c.devices["emulator-5554"] = {};
  // Holds a real backslash, tab and line break, each of which must be escaped in a basic TOML
  // string.
  c.devices["adb-R58M._adb-tls-connect._tcp"] = {"back\\slash\ttab\nline", false};
  // An empty key is valid TOML only when quoted.
  c.devices[""] = {"empty serial", true};
  c.notifications.muted = {"com.whatsapp", "org.telegram.messenger"};
  c.video = {1024, 2000000, 24};
  c.link.port = 1;
  c.link.paired = {
      {"3f1c", "Pixel \"7\"", std::string(64, 'a'), "192.168.1.5:5555"},
      {"9e0d", "Телефон", std::string(64, 'f'), std::nullopt},
  };
  c.bluetooth_audio = {"AA:BB:CC:DD:EE:FF", "/org/bluez/hci0/dev_11_22"};
  c.update.check = false;
  c.webcam = {false, 480, false, 15, false, 90, true};
  c.ui.language = "en";
  return c;
}

class SaveTest : public ::testing::Test {
 protected:
  // The parent folder does not exist at first, so the first `save` has to create it.
  fs::path file() const { return dir_.path() / "Olvane" / "config.toml"; }

  // Saves `c` and returns the file's text.
  std::string saved(const Config& c) {
    auto result = c.save(file());
    EXPECT_TRUE(result.has_value()) << result.error().text();
    return read_file(file());
  }

  TempDir dir_;
};

TEST_F(SaveTest, UnusualConfigReadsBackEqual) {
  const Config original = unusual_config();
  ASSERT_TRUE(original.save(file()).has_value());

  auto loaded = Config::load(file());

  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, original);
  // The temporary file has become the real one through the rename, so none is left.
  EXPECT_FALSE(fs::exists(file().parent_path() / "config.toml.tmp"));
}

TEST_F(SaveTest, DefaultConfigReadsBackEqual) {
  ASSERT_TRUE(Config{}.save(file()).has_value());
  auto loaded = Config::load(file());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, Config{});
}

TEST_F(SaveTest, WritesTablesAndKeysInDeclarationOrder) {
  Config c;
  // Added before the tablet but written after it: devices come out sorted by serial, "192..."
  // before "R58M".
  c.remember("R58M", "Pixel");
  c.devices["192.168.1.5:5555"].full_mode = false;
  c.notifications.muted = {"com.b", "com.a"};
  c.link.paired = {{"id1", "One", "ab", "R58M"}, {"id2", "Two", "cd", std::nullopt}};
  c.bluetooth_audio = {"AA:BB"};

  // `bluetooth_audio` belongs to the top level, so it must precede every table header; further
  // down it would be read as a key of the table above it. Muted ids come out sorted, while
  // pairings keep their list order. Numbers and flags at their defaults are written too, but
  // `full_mode` only when false.
  EXPECT_EQ(saved(c),
            "bluetooth_audio = [\"AA:BB\"]\n"
            "\n[devices]\n"
            "\n[devices.\"192.168.1.5:5555\"]\nfull_mode = false\n"
            "\n[devices.R58M]\nname = \"Pixel\"\n"
            "\n[notifications]\nmuted = [\"com.a\", \"com.b\"]\n"
            "\n[video]\nmax_size = 1920\nbit_rate = 8000000\nmax_fps = 60\n"
            "\n[link]\nport = 27190\n"
            "\n[[link.paired]]\nid = \"id1\"\nname = \"One\"\nsecret_sha256 = \"ab\"\n"
            "serial = \"R58M\"\n"
            "\n[[link.paired]]\nid = \"id2\"\nname = \"Two\"\nsecret_sha256 = \"cd\"\n"
            "\n[update]\ncheck = true\n"
            "\n[webcam]\nfront = true\nheight = 720\nwide = true\nmax_fps = 30\nmic = true\n"
            "rotation = 0\nmirror = false\nvirtual_mic = false\n"
            "\n[ui]\nlanguage = \"auto\"\n");
}

TEST_F(SaveTest, DefaultConfigLeavesOutEveryOptionalKey) {
  const std::string text = saved(Config{});
  EXPECT_THAT(text, Not(HasSubstr("bluetooth_audio")));
  EXPECT_THAT(text, Not(HasSubstr("muted")));
  EXPECT_THAT(text, Not(HasSubstr("paired")));
  EXPECT_THAT(text, Not(HasSubstr("full_mode")));
  // Tables are written even when they have no keys, so all the headers are there to be filled in
  // by hand.
  for (const char* table :
       {"[devices]", "[notifications]", "[video]", "[link]", "[update]", "[webcam]", "[ui]"}) {
    EXPECT_THAT(text, HasSubstr(table));
  }
}

TEST_F(SaveTest, FullModeIsWrittenOnlyWhenFalseAndNameOnlyWhenPresent) {
  Config c;
  c.devices["full"] = {std::nullopt, true};
  c.devices["basic"] = {std::nullopt, false};
  // `basic` sorts before `full`. The match runs on to the next header, which proves that `full`
  // has no keys at all.
  EXPECT_THAT(saved(c), HasSubstr("[devices.basic]\nfull_mode = false\n"
                                  "\n[devices.full]\n\n[notifications]\n"));
}

TEST_F(SaveTest, PairedSerialIsWrittenOnlyWhenPresent) {
  Config c;
  c.link.paired = {{"a", "A", "00", std::nullopt}};
  EXPECT_THAT(saved(c), Not(HasSubstr("serial")));
  // An empty serial differs from an absent one and must survive saving, so it is written as an
  // empty string.
  c.link.paired[0].serial = "";
  EXPECT_THAT(saved(c), HasSubstr("serial = \"\"\n"));
}

TEST_F(SaveTest, ReplacesThePreviousFileAndAnyStaleTemporaryFile) {
  Config first;
  first.ui.language = "ru";
  ASSERT_TRUE(first.save(file()).has_value());
  // Must be overwritten: leftover text in the temporary file would end up in the new settings.
  write_file(file().parent_path() / "config.toml.tmp", "left over by a crash");
  Config second;
  second.video.max_fps = 15;

  ASSERT_TRUE(second.save(file()).has_value());

  auto loaded = Config::load(file());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  // `second` has the default language, so this also shows that nothing of `first`, with "ru", is
  // merged in.
  EXPECT_EQ(*loaded, second);
  EXPECT_FALSE(fs::exists(file().parent_path() / "config.toml.tmp"));
}

TEST_F(SaveTest, DefaultPathCreatesAPrivateFolder) {
  // Neither `home` nor `.config` exists yet, so saving has to create the whole chain.
  const fs::path base = dir_.path() / "home" / ".config";
  testing::ConfigBase env(base);
  const Config c = unusual_config();

  ASSERT_TRUE(c.save().has_value());

  // `owner_all` is 0700: no access for group or others. The mask leaves only the permission bits
  // to compare.
  EXPECT_EQ(fs::status(base / "Olvane").permissions() & fs::perms::all, fs::perms::owner_all);
  auto loaded = Config::load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(*loaded, c);
}

// The folder holds the link's private key too: one left open by hand or an older version is
// closed on the next save.
TEST_F(SaveTest, OpenFolderIsMadePrivate) {
  fs::create_directories(file().parent_path());
  // Mode 0755, so that group and others can list and enter the folder before the save.
  fs::permissions(file().parent_path(), fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);

  ASSERT_TRUE(Config{}.save(file()).has_value());

  EXPECT_EQ(fs::status(file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SaveTest, FailedRenameIsAWritingErrorAndKeepsThePreviousContents) {
  // A non-empty folder where the file should be: renaming a file over it must fail.
  fs::create_directories(file() / "inside");
  write_file(file() / "inside" / "keep.txt", "previous");
  const Config c = unusual_config();

  auto result = c.save(file());

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::Writing);
  EXPECT_EQ(result.error().text(), "writing " + file().string() + ": " + result.error().cause());
  EXPECT_FALSE(result.error().cause().empty());
  // The folder in the way is neither emptied nor replaced.
  EXPECT_EQ(read_file(file() / "inside" / "keep.txt"), "previous");
  // The new settings were fully written to the temporary file before the rename.
  auto written = Config::load(file().parent_path() / "config.toml.tmp");
  // Loading the temporary file shows that it stays on disk after a failed rename, complete and
  // readable.
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(*written, c);
}

TEST_F(SaveTest, UnwritableTemporaryFileIsAPlainIoErrorAndKeepsThePreviousFile) {
  Config previous;
  previous.ui.language = "ru";
  ASSERT_TRUE(previous.save(file()).has_value());
  const std::string before = read_file(file());
  // A directory under the temporary name makes opening it for writing fail, so the rename is not
  // reached.
  fs::create_directory(file().parent_path() / "config.toml.tmp");

  auto result = unusual_config().save(file());

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::Io);
  // An `Io` error carries the system message alone, without the "writing" prefix and path of a
  // `Writing` error.
  EXPECT_EQ(result.error().text(), std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(SaveTest, FolderThatCannotBeCreatedIsAPlainIoError) {
  // A plain file takes the name of the folder, so the folder cannot be created.
  write_file(dir_.path() / "Olvane", "a file, not a folder");

  auto result = Config{}.save(file());

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ConfigError::Kind::Io);
  // Text and cause are the same for this kind. The message is only checked to be non-empty,
  // without relying on its wording.
  EXPECT_EQ(result.error().text(), result.error().cause());
  EXPECT_FALSE(result.error().text().empty());
}

}  // namespace
}  // namespace olvane::config
