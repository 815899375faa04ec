#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "notify/notes.h"

namespace olvane::notify {
namespace {

namespace fs = std::filesystem;

// Puts a stand-in xdg-open alone on PATH for one test: it writes its argument to a file
// in the test's folder and fails for the path /no/such/file, as xdg-open does for a missing file.
class XdgOpenTest : public ::testing::Test {
 protected:
  XdgOpenTest() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("olvane-open-" + std::to_string(rd()));
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "empty");
    const fs::path script = dir_ / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s' \"$1\" > '" << (dir_ / "argument").string() << "'\n"
                          << "[ \"$1\" != /no/such/file ] || exit 2\n";
    ::chmod(script.c_str(), 0755);
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  }
  ~XdgOpenTest() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string argument() {
    std::ifstream in(dir_ / "argument");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(XdgOpenTest, HandsThePathOverAsOneArgument) {
  const fs::path file = "/home/u/Загрузки/my photo (1).jpg";
  EXPECT_TRUE(open_file(file));
  EXPECT_EQ(argument(), file.string());
}

TEST_F(XdgOpenTest, FailureIsTheExitStatusOrTheStartError) {
  auto failed = open_file("/no/such/file");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "exit status: 2");

  ::setenv("PATH", (dir_ / "empty").c_str(), 1);
  auto missing = open_file("/tmp/a.txt");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

}  // namespace
}  // namespace olvane::notify
