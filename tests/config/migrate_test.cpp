/*
 * Runs `migrate_legacy()` on a temporary configuration base and checks both the folders and the
 * log afterwards. The former folder is moved whole only when it is a directory and the new one
 * does not exist; a move prints an INFO line, a failure a WARN line, and having nothing to do
 * prints nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "log/log.h"
#include "test_support.h"

namespace olvane::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class MigrateTest : public ::testing::Test {
 protected:
  // `base()` reads `dir_`, so `dir_` must be declared before `env_`: members are initialised in
  // declaration order. The log lies beside the base, not in it, so the migration does not touch
  // it.
  MigrateTest() : env_(base()) {
    fs::create_directory(base());
    log::init_file(dir_.path() / "olvane.log");
  }
  // Runs before the members are destroyed, so logging ends while `dir_` still exists.
  ~MigrateTest() override { log::shutdown(); }

  fs::path base() const { return dir_.path() / "config"; }
  fs::path old_folder() const { return base() / "Marlix"; }
  fs::path new_folder() const { return base() / "Olvane"; }
  std::string log_text() const { return read_file(dir_.path() / "olvane.log"); }

  TempDir dir_;
  testing::ConfigBase env_;
};

TEST_F(MigrateTest, MovesTheFormerFolderWithEverythingInIt) {
  fs::create_directories(old_folder() / "nested");
  write_file(old_folder() / "config.toml", "[ui]\nlanguage = \"en\"\n");
  write_file(old_folder() / "nested" / "link-id", "id");

  migrate_legacy();

  EXPECT_FALSE(fs::exists(old_folder()));
  EXPECT_EQ(read_file(new_folder() / "nested" / "link-id"), "id");
  // Loading from the default path proves that the moved file is found where the program looks.
  auto loaded = Config::load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(loaded->ui.language, "en");
  EXPECT_THAT(log_text(), HasSubstr("INFO settings moved from " + old_folder().string() + " to " +
                                    new_folder().string() + "\n"));
}

TEST_F(MigrateTest, LeavesBothFoldersWhenTheNewOneExists) {
  fs::create_directory(old_folder());
  fs::create_directory(new_folder());
  write_file(old_folder() / "config.toml", "old");
  write_file(new_folder() / "config.toml", "new");

  migrate_legacy();

  EXPECT_EQ(read_file(old_folder() / "config.toml"), "old");
  EXPECT_EQ(read_file(new_folder() / "config.toml"), "new");
  // An existing new folder is a normal state, so it must not be reported.
  EXPECT_EQ(log_text(), "");
}

TEST_F(MigrateTest, DoesNothingWithoutAFormerFolder) {
  migrate_legacy();
  EXPECT_FALSE(fs::exists(new_folder()));

  // Second case: the former name exists but is a plain file, which must stay in place.
  write_file(old_folder(), "a file, not a folder");
  migrate_legacy();
  EXPECT_FALSE(fs::exists(new_folder()));
  EXPECT_TRUE(fs::is_regular_file(old_folder()));
  EXPECT_EQ(log_text(), "");
}

TEST_F(MigrateTest, FailedMoveIsLoggedAsAWarning) {
  fs::create_directory(old_folder());
  // A dangling link: the new folder's metadata cannot be read, and a folder cannot replace it.
  fs::create_symlink(base() / "nowhere", new_folder());

  migrate_legacy();

  // The failed move leaves the former folder where it was.
  EXPECT_TRUE(fs::is_directory(old_folder()));
  EXPECT_THAT(log_text(), HasSubstr("WARN moving settings from " + old_folder().string() + ": "));
}

}  // namespace
}  // namespace olvane::config
