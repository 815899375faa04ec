/*
 * Checks the logger both as plain functions, where format_line and parse_level turn values into
 * text and back, and as a file opened by init_file, with its filter, appending and rotation. The
 * logger is state shared by the whole process, so the LogFile fixture gives each test its own
 * folder and shuts logging down afterwards. Where the filter matters, OLVANE_LOG is set before
 * init_file, which picks it up. The test then logs and calls written(), which closes the log
 * before reading it.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace olvane::log {
namespace {
namespace fs = std::filesystem;

// A field value is quoted when it is empty or holds a space, an equals sign or a line break, and
// quotes and backslashes inside it gain a backslash. The message is never quoted, but its line
// breaks are escaped too.
TEST(Log, LinesCarryLevelMessageAndNamedFields) {
  struct Case {
    Level level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  } cases[] = {
      {Level::Info, "Olvane started", {}, "INFO Olvane started"},
      {Level::Warn,
       "no connected phone to show",
       {{"serial", "R5CT"}},
       "WARN no connected phone to show serial=R5CT"},
      {Level::Error,
       "adb: failed",
       {{"error", "connection refused"}, {"port", "5037"}},
       "ERROR adb: failed error=\"connection refused\" port=5037"},
      {Level::Debug, "x", {{"serial", ""}}, "DEBUG x serial=\"\""},
      {Level::Info, "x", {{"name", "say \"hi\"\\"}}, "INFO x name=\"say \\\"hi\\\"\\\\\""},
      {Level::Info, "x", {{"expr", "a=b"}}, "INFO x expr=\"a=b\""},
      // One event is one line, whatever its texts hold.
      {Level::Warn,
       "config: line 1\nline 2",
       {{"error", "a\nb"}},
       "WARN config: line 1\\nline 2 error=\"a\\nb\""},
  };
  for (const auto& c : cases) {
    std::string line;
    // The length of a braced field list is fixed at compile time, so each number of fields needs
    // its own call.
    if (c.fields.empty()) {
      line = format_line(c.level, c.message, {});
    } else if (c.fields.size() == 1) {
      line = format_line(c.level, c.message, {{c.fields[0].first, c.fields[0].second}});
    } else {
      line = format_line(
          c.level, c.message,
          {{c.fields[0].first, c.fields[0].second}, {c.fields[1].first, c.fields[1].second}});
    }
    EXPECT_EQ(line, c.want);
  }
  EXPECT_EQ(format_line(Level::Info, "n", {{"port", 27190}, {"ok", true}}),
            "INFO n port=27190 ok=true");
}

// The second argument is the fallback for text that names no level. "loud" comes with Error, not
// Info, to show that the caller's fallback is returned and not a fixed default.
TEST(Log, LevelNames) {
  EXPECT_EQ(parse_level("debug", Level::Info), Level::Debug);
  EXPECT_EQ(parse_level("WARN", Level::Info), Level::Warn);
  EXPECT_EQ(parse_level("warning", Level::Info), Level::Warn);
  EXPECT_EQ(parse_level("off", Level::Info), Level::Off);
  EXPECT_EQ(parse_level("", Level::Info), Level::Info);
  EXPECT_EQ(parse_level("loud", Level::Error), Level::Error);
}

class LogFile : public ::testing::Test {
 protected:
  ~LogFile() override {
    // Must come before the folder is removed, or the logger would still hold a file in it and stay
    // on for the next test.
    shutdown();
    ::unsetenv("OLVANE_LOG");
    // With an error code remove_all reports failure instead of throwing, which in a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Logging is off after this call, so a test that goes on logging has to call init_file again.
  std::string written() {
    shutdown();  // flushes and closes the file
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_ =
      fs::temp_directory_path() /
      ("olvane-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path file_ = dir_ / "olvane.log";
};

TEST_F(LogFile, DefaultFilterIsInfoAndLinesAreAppended) {
  fs::create_directories(dir_);
  { std::ofstream(file_) << "earlier line\n"; }
  ::unsetenv("OLVANE_LOG");
  ASSERT_TRUE(init_file(file_));
  debug("hidden detail");
  info("Olvane started");
  warn("config: broken", {{"error", "x"}});
  const std::string text = written();
  // Searching backwards from position 0 can match only at the very start, so this is a "starts
  // with" check.
  EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << "the file is appended to, not replaced";
  EXPECT_EQ(text.find("hidden detail"), std::string::npos);
  EXPECT_NE(text.find(" INFO Olvane started\n"), std::string::npos);
  EXPECT_NE(text.find(" WARN config: broken error=x\n"), std::string::npos);
  // Every line starts with its time.
  std::istringstream lines(text.substr(text.find('\n') + 1));
  // The earlier line has no time and is skipped above. The size check comes first so that
  // positions 4 and 10 exist.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.size() > 24 && line[4] == '-' && line[10] == 'T') << line;
  }
}

// All three rounds append to the same file, so each logs a text of its own that an earlier round
// cannot have left there.
TEST_F(LogFile, EnvironmentChoosesTheFilter) {
  fs::create_directories(dir_);
  ::setenv("OLVANE_LOG", "debug", 1);
  ASSERT_TRUE(init_file(file_));
  debug("shown detail");
  EXPECT_NE(written().find(" DEBUG shown detail\n"), std::string::npos);

  ::setenv("OLVANE_LOG", "error", 1);
  ASSERT_TRUE(init_file(file_));
  warn("quiet");
  EXPECT_EQ(written().find("quiet"), std::string::npos);

  ::setenv("OLVANE_LOG", "nonsense", 1);
  ASSERT_TRUE(init_file(file_));
  info("back to info");
  EXPECT_NE(written().find("back to info"), std::string::npos);
}

TEST_F(LogFile, RotatesAtTheSizeAndKeepsAFewFiles) {
  fs::create_directories(dir_);
  ::unsetenv("OLVANE_LOG");
  ASSERT_TRUE(init_file(file_, {.max_bytes = 4096, .keep = 2}));
  const std::string filler(100, 'x');
  // Over 40,000 bytes of filler against room for 3 * 4096 = 12,288, so the log rotates many times
  // and the oldest lines are dropped.
  for (int i = 0; i < 400; ++i) info("line", {{"n", i}, {"filler", filler}});
  const std::string newest = written();

  EXPECT_NE(newest.find("n=399 "), std::string::npos);
  for (const fs::path& f : {file_, dir_ / "olvane.1.log", dir_ / "olvane.2.log"}) {
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_LE(fs::file_size(f), 4096u) << f;
  }
  // keep counts the rotated files without the current one: 2 leaves olvane.log, olvane.1.log and
  // olvane.2.log.
  EXPECT_FALSE(fs::exists(dir_ / "olvane.3.log"));
}

TEST(LogRotation, DefaultsAreAFewMegabytesAndAFewFiles) {
  const Rotation r;
  EXPECT_GE(r.max_bytes, 1u << 20);
  EXPECT_LE(r.max_bytes, 10u << 20);
  EXPECT_GE(r.keep, 2u);
  EXPECT_LE(r.keep, 5u);
}

TEST_F(LogFile, AnUnopenableFileLeavesLoggingOff) {
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "not-a-folder") << "x"; }
  // The parent is a regular file, so no folder can be made there and the open has to fail.
  EXPECT_FALSE(init_file(dir_ / "not-a-folder/olvane.log"));
  EXPECT_FALSE(enabled(Level::Error));
  error("goes nowhere");  // must not crash
}

}  // namespace
}  // namespace olvane::log
