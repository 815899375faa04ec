/*
 * Checks the start-up helpers against real files: each test works in its own temporary folder,
 * calls one helper on it and inspects the returned value or the bytes left on disk. The folder
 * goes when its TempDir does, so nothing carries over between tests.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "log/log.h"
#include "temp_env.h"

namespace olvane::app {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Startup, ReadsTheShippedArtifacts) {
  test::TempDir dir;
  { std::ofstream(dir / "server.jar", std::ios::binary) << std::string("jar\0bytes", 9); }
  { std::ofstream(dir / "companion.apk", std::ios::binary) << "apk"; }
  auto a = read_artifacts(dir.path());
  // 3 + 1 + 5 bytes: the count holds only if reading goes on past the embedded NUL.
  EXPECT_EQ(a.server_jar.size(), 9u);
  ASSERT_TRUE(a.companion_apk);
  EXPECT_EQ(std::string(a.companion_apk->begin(), a.companion_apk->end()), "apk");
}

TEST(Startup, MissingArtifactsLeaveAnEmptyServerAndNoCompanion) {
  test::TempDir dir;
  ASSERT_TRUE(log::init_file(dir / "log.txt"));
  auto a = read_artifacts(dir / "nowhere");
  // Ends logging while the folder still exists and before the file is read back.
  log::shutdown();
  EXPECT_TRUE(a.server_jar.empty());
  EXPECT_FALSE(a.companion_apk);
  const std::string log = slurp(dir / "log.txt");
  EXPECT_NE(log.find("ERROR server.jar next to "), std::string::npos) << log;
  EXPECT_EQ(log.find("companion"), std::string::npos) << "a missing companion is not reported";
}

TEST(Startup, PrefersTheAdbShippedBesideTheProgram) {
  test::TempDir dir;
  EXPECT_EQ(adb_program(dir.path()), fs::path("adb"));
  EXPECT_EQ(adb_program(fs::path()), fs::path("adb"));
  { std::ofstream(dir / "adb") << "#!/bin/sh\n"; }
  EXPECT_EQ(adb_program(dir.path()), dir / "adb");
}

TEST(Startup, WritesTheIconAsAPngFile) {
  test::TempDir dir;
  auto file = write_icon(dir.path());
  EXPECT_EQ(file, dir / "icon.png");
  const std::string png = slurp(file);
  // 256 * 256 * 4 is 262144, the size of the raw pixels at four bytes each, so the file must
  // exceed that.
  ASSERT_GT(png.size(), 256u * 256 * 4);
  // The signature takes 8 bytes, then come 4 of chunk length and 4 of chunk type, which puts the
  // width at offset 16.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // IHDR: width and height 256, big-endian.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\1\0\0\0\1\0", 8));
  // A folder that cannot be written still yields the path.
  EXPECT_EQ(write_icon(dir / "missing"), dir / "missing/icon.png");
}

}  // namespace
}  // namespace olvane::app
