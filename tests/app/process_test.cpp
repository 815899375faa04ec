// Start-up as processes: the real program, its second instance and its hand-over.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "shell/shell.h"
#include "support/child_process.h"
#include "temp_env.h"

namespace olvane::app {
namespace {
namespace fs = std::filesystem;
using olvane::test::eventually;
using olvane::test::kProcessPatience;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A loopback port with nothing listening on it.
int closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class Program {
 public:
  Program(const fs::path& stderr_file, std::vector<std::string> args) {
    args.insert(args.begin(), OLVANE_EXE);
    pid_ = olvane::test::spawn(args, {.out = "", .err = stderr_file.string()});
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Not once waited for: kill(-1) would reach every process the test may signal.
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The exit status, or nothing when it still ran after the patience (it is killed then).
  std::optional<int> wait() { return olvane::test::wait_exit(std::exchange(pid_, -1)); }

 private:
  pid_t pid_ = -1;
};

class StartupProcess : public ::testing::Test {
 protected:
  StartupProcess() {
    test::isolate(env_, dir_);
    env_.set("LANG", std::nullopt);
    env_.set("LC_ALL", std::nullopt);
    env_.set("OLVANE_LOG", std::nullopt);
    // No adb to be found and a port where nothing listens: start-up must carry on without
    // the ADB server (and never start a real one behind the tests' back).
    fs::create_directories(dir_ / "empty-path");
    env_.set("PATH", (dir_ / "empty-path").string());
    env_.set("ANDROID_ADB_SERVER_PORT", std::to_string(closed_port()));
  }
  std::string log() const { return slurp(dir_ / "state/Olvane/olvane.log"); }
  bool logged(const std::string& what, std::size_t times = 1) const {
    // The program works in parallel.
    return eventually([&] { return count(log(), what) >= times; }, kProcessPatience);
  }
  std::unique_ptr<Program> start(std::vector<std::string> args = {}) {
    return std::make_unique<Program>(dir_ / ("stderr" + std::to_string(++runs_)), std::move(args));
  }
  // Asks the `run`-th started program to stop with `sig`; true when it ended cleanly. What it
  // printed goes into the failure message.
  ::testing::AssertionResult stops(Program& p, int run, int sig) {
    p.signal(sig);
    auto code = p.wait();
    if (code == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "exit " << (code ? std::to_string(*code) : "none") << "; it printed:\n"
           << slurp(dir_ / ("stderr" + std::to_string(run)));
  }
  // Runs a second instance to its end; its exit code and what it printed.
  std::pair<std::optional<int>, std::string> hand_over(std::vector<std::string> args) {
    auto p = start(std::move(args));
    auto code = p->wait();
    return {code, slurp(dir_ / ("stderr" + std::to_string(runs_)))};
  }

  test::TempDir dir_;
  test::EnvGuard env_;
  int runs_ = 0;
};

TEST_F(StartupProcess, FirstRunSetsUpAndServesSecondInstances) {
  auto first = start({"mirror", "IGNORED"});  // a first instance ignores its command line
  ASSERT_TRUE(logged("INFO Olvane started"));
  EXPECT_TRUE(logged("INFO ui request request=settings")) << "a first run opens the settings";
  EXPECT_TRUE(fs::exists(dir_ / "config/autostart/olvane.desktop"));
  EXPECT_TRUE(fs::exists(dir_ / "share/applications/olvane.desktop"));
  EXPECT_TRUE(fs::exists(dir_ / "config/Olvane/config.toml"));
  EXPECT_GT(fs::file_size(dir_ / "state/Olvane/icon.png"), 256u * 256 * 4);
  EXPECT_NE(log().find("INFO adb server not running, starting it"), std::string::npos);
  EXPECT_NE(log().find("ERROR adb: adb: `adb` not found in PATH"), std::string::npos) << log();

  auto [code, err] = hand_over({"mirror", "ABC"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(logged("INFO ui request request=mirror serial=ABC"));
  EXPECT_EQ(hand_over({"mirror"}).first, 0);
  EXPECT_TRUE(logged("INFO ui request request=mirror serial=\"\""));
  EXPECT_EQ(hand_over({}).first, 0);
  EXPECT_TRUE(logged("INFO ui request request=settings", 2));
  EXPECT_EQ(count(log(), "IGNORED"), 0u);

  EXPECT_TRUE(stops(*first, 1, SIGTERM));
  EXPECT_TRUE(logged("INFO Olvane stopped"));
  EXPECT_FALSE(fs::exists(dir_ / "run/olvane.sock"));
}

TEST_F(StartupProcess, AKilledInstanceDoesNotBlockTheNext) {
  auto first = start();
  ASSERT_TRUE(logged("INFO Olvane started"));
  // Killed once it listens: the lock and the socket file of a dead instance stay behind.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "run/olvane.sock"); }, kProcessPatience));
  first->signal(SIGKILL);
  first->wait();
  ASSERT_TRUE(fs::exists(dir_ / "run/olvane.sock"));

  auto again = start();
  ASSERT_TRUE(logged("INFO Olvane started", 2));
  EXPECT_EQ(hand_over({"mirror", "Z"}).first, 0);
  EXPECT_TRUE(logged("INFO ui request request=mirror serial=Z"));
  EXPECT_TRUE(stops(*again, 2, SIGINT));
}

TEST_F(StartupProcess, AStopAskedForDuringStartUpEndsCleanly) {
  auto first = start();
  // Still starting: the ADB server is being looked for, the backend not yet there.
  ASSERT_TRUE(logged("INFO adb server not running, starting it"));
  EXPECT_TRUE(stops(*first, 1, SIGTERM));
  EXPECT_TRUE(logged("INFO stop requested signal=15"));
  EXPECT_TRUE(logged("INFO Olvane stopped"));
}

TEST_F(StartupProcess, ASecondInstanceThatGetsNoAnswerSaysSoAndExitsCleanly) {
  // This process holds the instance lock but serves no pipe: like a first instance that is
  // still starting up.
  ASSERT_TRUE(shell::claim_single_instance());
  auto [code, err] = hand_over({"mirror", "ABC"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err.rfind("Olvane is running but didn't answer: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST_F(StartupProcess, ABrokenSettingsFileIsLeftAloneAndDefaultsUsed) {
  const std::string broken = "[link]\nport = -1\n[[[ not toml";
  fs::create_directories(dir_ / "config/Olvane");
  { std::ofstream(dir_ / "config/Olvane/config.toml") << broken; }
  auto first = start();
  ASSERT_TRUE(logged("INFO Olvane started"));
  EXPECT_NE(log().find("WARN config: parsing "), std::string::npos) << log();
  EXPECT_EQ(slurp(dir_ / "config/Olvane/config.toml"), broken);
  EXPECT_EQ(slurp(dir_ / "config/Olvane/config.toml.broken"), broken)
      << "a copy is kept before anything can be saved over it";
  EXPECT_FALSE(fs::exists(dir_ / "config/autostart/olvane.desktop")) << "not a first run";
}

TEST_F(StartupProcess, AWrongValueKeepsThePairingsAndThePort) {
  const int port = closed_port();
  fs::create_directories(dir_ / "config/Olvane");
  {
    std::ofstream(dir_ / "config/Olvane/config.toml")
        << "[video]\nmax_fps = \"60\"\n[link]\nport = " << port
        << "\n[[link.paired]]\nid = \"0123456789abcdef\"\nname = \"Pixel\"\n"
           "secret_sha256 = \""
        << std::string(64, 'a') << "\"\n";
  }
  auto first = start();
  ASSERT_TRUE(logged("INFO Olvane started"));
  EXPECT_TRUE(logged("INFO link listening port=" + std::to_string(port))) << log();
  EXPECT_NE(log().find("WARN config: `video.max_fps`: expected an integer, found a string"),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs::exists(dir_ / "config/Olvane/config.toml.broken"));
  EXPECT_TRUE(stops(*first, 1, SIGTERM));
  EXPECT_NE(slurp(dir_ / "config/Olvane/config.toml").find("0123456789abcdef"), std::string::npos);
}

TEST_F(StartupProcess, AFifoInPlaceOfTheSettingsFileDoesNotStopStartUp) {
  fs::create_directories(dir_ / "config/Olvane");
  ASSERT_EQ(::mkfifo((dir_ / "config/Olvane/config.toml").c_str(), 0600), 0);
  auto first = start();
  ASSERT_TRUE(logged("INFO Olvane started")) << log();
  EXPECT_NE(log().find("WARN config: reading "), std::string::npos) << log();
  EXPECT_NE(log().find("not a regular file"), std::string::npos) << log();
}

TEST_F(StartupProcess, OpenFoldersAreMadePrivate) {
  for (const char* folder : {"config/Olvane", "state/Olvane"}) {
    fs::create_directories(dir_ / folder);
    fs::permissions(dir_ / folder, fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  }
  // A link port of its own: other tests' programs may hold the default one meanwhile.
  {
    std::ofstream(dir_ / "config/Olvane/config.toml")
        << "[devices.R5CT]\n[link]\nport = " << closed_port() << "\n";
  }
  auto first = start();
  ASSERT_TRUE(logged("INFO Olvane started"));
  EXPECT_TRUE(logged("INFO link listening")) << log();
  for (const char* folder : {"config/Olvane", "state/Olvane"})
    EXPECT_EQ(fs::status(dir_ / folder).permissions() & fs::perms::all, fs::perms::owner_all)
        << folder;
}

TEST_F(StartupProcess, KnownPhonesStartWithoutTheSettingsWindow) {
  fs::create_directories(dir_ / "config/Olvane");
  { std::ofstream(dir_ / "config/Olvane/config.toml") << "[devices.R5CT]\nname = \"Pixel\"\n"; }
  auto first = start();
  ASSERT_TRUE(logged("INFO Olvane started"));
  EXPECT_EQ(hand_over({"mirror", "R5CT"}).first, 0);
  // Requests are handled in order: had the settings been asked for, they'd be logged first.
  ASSERT_TRUE(logged("INFO ui request request=mirror serial=R5CT"));
  EXPECT_EQ(count(log(), "request=settings"), 0u);
}

TEST_F(StartupProcess, LegacySettingsAreMovedBeforeTheyAreRead) {
  fs::create_directories(dir_ / "config/Marlix");
  { std::ofstream(dir_ / "config/Marlix/config.toml") << "[devices.OLD]\n"; }
  auto first = start();
  ASSERT_TRUE(logged("INFO Olvane started"));
  EXPECT_NE(log().find("INFO settings moved from "), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "config/Olvane/config.toml"));
  EXPECT_FALSE(fs::exists(dir_ / "config/autostart/olvane.desktop"))
      << "moved settings: not a first run";
}

}  // namespace
}  // namespace olvane::app
