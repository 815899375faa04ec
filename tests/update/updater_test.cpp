/*
 * Runs an Updater against a package folder on a test site and checks the state it leaves and the
 * hooks it calls. A test writes an offer to packages.json, runs check() to its end or starts
 * check_now(), run_periodic() or install(), then reads state(). The hooks count and record under
 * one mutex, and the test thread waits on those counts. A check or install that goes ahead
 * refreshes once at its start and once at its end, so totals such as 2, 4 and 6 mark finished
 * work, while an ignored call adds nothing.
 */
#include "update/updater.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rt/rt.h"
#include "support.h"

namespace olvane::update {
namespace {

using namespace std::chrono_literals;
using test::env;
using test::kPatience;
using test::write_text;

// What the hooks saw, for the test thread to wait on.
class Seen {
 public:
  // `watched`, when given, is the updater whose message each refresh records.
  UpdaterHooks hooks(const std::optional<Updater>* watched = nullptr) {
    // The lambdas keep bare pointers to this object and to `watched`, so both must outlive the
    // updater's use of the hooks.
    return UpdaterHooks{
        .refresh_tray =
            [this, watched] {
              std::lock_guard lock(mu_);
              ++refreshes_;
              // A state without a message is stored as an empty string, so once `watched` is
              // filled each refresh adds one entry and index 2 is the third refresh.
              if (watched && *watched)
                messages_.push_back((*watched)->state().message.value_or(""));
              cv_.notify_all();
            },
        .update_available =
            [this](const std::string& version) {
              std::lock_guard lock(mu_);
              toasts_.push_back(version);
              cv_.notify_all();
            },
        .check_enabled =
            [this] {
              std::lock_guard lock(mu_);
              // Counted even when the answer is no, so a test can see the periodic loop turn
              // without a check starting.
              ++consulted_;
              cv_.notify_all();
              return enabled_;
            },
    };
  }

  // Counts from the start of the test, not from the last call: it returns at once if n was already
  // reached, and false once kPatience runs out.
  bool wait_refreshes(int n) {
    return wait([&] { return refreshes_ >= n; });
  }
  bool wait_toasts(std::size_t n) {
    return wait([&] { return toasts_.size() >= n; });
  }
  bool wait_consulted(int n) {
    return wait([&] { return consulted_ >= n; });
  }

  int refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }
  std::vector<std::string> toasts() {
    std::lock_guard lock(mu_);
    return toasts_;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  void set_enabled(bool on) {
    std::lock_guard lock(mu_);
    enabled_ = on;
  }

 private:
  template <class P>
  bool wait(P done) {
    std::unique_lock lock(mu_);
    // `done` runs with mu_ held, so it may read the fields but must not call refreshes() or
    // toasts(), which would lock mu_ again. Testing it before sleeping also catches a notification
    // sent before the wait began.
    return cv_.wait_for(lock, kPatience, done);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int refreshes_ = 0;
  int consulted_ = 0;
  bool enabled_ = true;
  std::vector<std::string> toasts_;
  std::vector<std::string> messages_;
};

// The inner lists are pairs that begin with a string, which makes nlohmann::json build objects,
// not arrays. The site serves the file as setup.exe, but it is saved under `name`,
// olvane-setup.exe.
std::string offer(const std::string& version, const std::string& digest) {
  nlohmann::json files;
  files[std::string(package_name())] = {
      {"name", "olvane-setup.exe"}, {"sha256", digest}, {"download", "setup.exe"}};
  return nlohmann::json{{"version", version}, {"files", files}}.dump();
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { std::tie(site, packages) = env().fresh_site(); }

  UpdaterOptions options() const {
    UpdaterOptions o;
    o.site = site;
    o.installed = false;
    o.download_folder = out.path() / "Olvane-update";
    return o;
  }
  Updater make(UpdaterOptions o) { return Updater(runtime.handle(), seen.hooks(), std::move(o)); }
  // ASSERT_TRUE leaves only this helper, so the calling test goes on after a failure here.
  void run(rt::Task<void> task) { ASSERT_TRUE(runtime.block_on(std::move(task))); }
  // The default digest can match no file, which is enough for tests that check but never download.
  void offer_version(const std::string& version, const std::string& digest = "00") {
    write_text(packages / "packages.json", offer(version, digest));
  }

  rt::Runtime runtime{rt::RuntimeOptions{.workers = 2, .blocking_threads = 2}};
  Seen seen;
  Site site;
  std::filesystem::path packages;
  test::TempDir out;
};

TEST_F(UpdaterTest, SameVersionSaysLatestOnlyWhenAskedByHand) {
  auto updater = make(options());
  offer_version(std::string(program_version()));

  run(updater.check(false));
  auto s = updater.state();
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(s.message);
  EXPECT_FALSE(s.busy);

  // The offer is unchanged; only the argument differs, and it alone brings up the message that the
  // latest version is installed.
  run(updater.check(true));
  s = updater.state();
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.message, "Установлена последняя версия.");
  EXPECT_TRUE(seen.toasts().empty());
  EXPECT_EQ(seen.refreshes(), 4);  // when each check starts and when it ends
}

TEST_F(UpdaterTest, ToastOncePerNewVersion) {
  auto updater = make(options());
  // Counts as an update only while program_version() is older than this.
  offer_version("0.1.0.111");
  run(updater.check(false));
  EXPECT_EQ(updater.state().available, "0.1.0.111");
  EXPECT_FALSE(updater.state().message);
  run(updater.check(false));
  EXPECT_EQ(seen.toasts(), std::vector<std::string>{"0.1.0.111"});

  offer_version("0.1.0.112");
  run(updater.check(false));
  EXPECT_EQ(updater.state().available, "0.1.0.112");
  EXPECT_EQ(seen.toasts(), (std::vector<std::string>{"0.1.0.111", "0.1.0.112"}));

  // Once the site no longer offers anything newer the update is gone, and coming back it is
  // news again.
  offer_version(std::string(program_version()));
  run(updater.check(false));
  EXPECT_FALSE(updater.state().available);
  offer_version("0.1.0.112");
  run(updater.check(false));
  // The toasts are 111, 112 and 112 again: the offer is compared with the update currently known,
  // not with a history of versions shown.
  EXPECT_EQ(seen.toasts().size(), 3u);
}

TEST_F(UpdaterTest, ErrorKeepsTheFoundUpdate) {
  auto updater = make(options());
  offer_version("0.2");
  run(updater.check(false));
  ASSERT_EQ(updater.state().available, "0.2");

  std::filesystem::remove(packages / "packages.json");
  // Unlike the "latest version" message, an error is shown even when the check was not asked for
  // by hand.
  run(updater.check(false));
  auto s = updater.state();
  EXPECT_EQ(s.available, "0.2");
  EXPECT_EQ(s.message, "сайт недоступен: HTTP 404");

  // Version 0.3 is newer but lists no file for this package, so the whole offer is refused and 0.2
  // stays, with no second toast.
  write_text(packages / "packages.json", R"({"version":"0.3","files":{}})");
  run(updater.check(true));
  s = updater.state();
  EXPECT_EQ(s.available, "0.2");
  EXPECT_EQ(s.message, "на сайте нет пакета «" + std::string(package_name()) + "»");
  EXPECT_EQ(seen.toasts().size(), 1u);
}

TEST_F(UpdaterTest, NotConfiguredSaysSo) {
  auto o = options();
  o.site.reset();
  auto updater = make(std::move(o));
  run(updater.check(true));
  EXPECT_EQ(updater.state().message, "обновления в этой сборке не настроены");
  EXPECT_FALSE(updater.state().download_page);
  // Without a site the periodic check ends at once instead of waiting its 90 seconds.
  auto periodic = rt::timeout(kPatience, updater.run_periodic());
  // The result has two layers: the outer one says the task itself completed, the inner one that
  // run_periodic() ended within kPatience.
  auto ended = runtime.block_on(std::move(periodic));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
}

TEST_F(UpdaterTest, ASecondCheckWhileOneRunsIsIgnored) {
  test::SilentServer silent;
  auto o = options();
  o.site->base = silent.base();
  auto updater = make(std::move(o));

  updater.check_now();
  ASSERT_TRUE(silent.wait_accepted());  // the first check waits for the site
  EXPECT_TRUE(updater.state().busy);
  // Waiting for the first check's opening refresh makes the exact count of 1 below dependable.
  ASSERT_TRUE(seen.wait_refreshes(1));

  run(updater.check(true));  // returns at once, changing nothing
  auto s = updater.state();
  EXPECT_TRUE(s.busy);
  EXPECT_FALSE(s.message);
  EXPECT_EQ(seen.refreshes(), 1);

  silent.release();
  ASSERT_TRUE(seen.wait_refreshes(2));
  s = updater.state();
  EXPECT_FALSE(s.busy);
  ASSERT_TRUE(s.message);
  // Only the prefix is compared, which leaves the reason after it open.
  EXPECT_TRUE(s.message->starts_with("сайт недоступен: ")) << *s.message;
}

TEST_F(UpdaterTest, PeriodicCheckRunsOnlyWhenEnabled) {
  auto o = options();
  o.first_wait = 0s;
  o.period = 1ms;
  auto updater = make(std::move(o));
  offer_version("0.1.0.111");

  seen.set_enabled(false);
  auto periodic = runtime.handle().spawn(updater.run_periodic());
  // Three consultations mean the loop came round again after a refusal instead of ending.
  ASSERT_TRUE(seen.wait_consulted(3));
  EXPECT_EQ(seen.refreshes(), 0);  // no check started

  // The running loop picks up the change at its next round, without a restart.
  seen.set_enabled(true);
  ASSERT_TRUE(seen.wait_toasts(1));
  periodic.abort();
  EXPECT_EQ(seen.toasts(), std::vector<std::string>{"0.1.0.111"});
  EXPECT_EQ(updater.state().available, "0.1.0.111");
}

TEST_F(UpdaterTest, CopyWithoutInstallerPointsToTheSite) {
  auto updater = make(options());
  // The offer and its digest are valid, so `installed` being false is all that keeps install()
  // from downloading.
  offer_version("0.1.0.111", sha256_hex("setup"));
  write_text(packages / "setup.exe", "setup");
  run(updater.check(false));

  const auto refreshes = seen.refreshes();
  updater.install();
  auto s = updater.state();
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.download_page, site.base + "/");
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.message);
  EXPECT_EQ(seen.refreshes(), refreshes);
}

class InstallTest : public UpdaterTest {
 protected:
  Updater make_installed() {
    auto o = options();
    o.installed = true;
    o.run_installer = [this](const std::filesystem::path& path) -> tl::expected<void, std::string> {
      std::lock_guard lock(mu);
      // Recorded before the error is returned, so started() counts failed attempts too.
      installers.push_back(path);
      if (installer_error) return tl::unexpected(*installer_error);
      return {};
    };
    updater.emplace(runtime.handle(), seen.hooks(&updater), std::move(o));
    // Returns a copy that shares its state with `updater`: tests act on the copy while the refresh
    // hook reads messages through the original.
    return *updater;
  }
  std::vector<std::filesystem::path> started() {
    std::lock_guard lock(mu);
    return installers;
  }

  // Empty until make_installed(), so the hooks can take its address before the updater exists.
  std::optional<Updater> updater;
  std::mutex mu;
  std::vector<std::filesystem::path> installers;
  std::optional<std::string> installer_error;
  const std::string content = "the new olvane";
};

TEST_F(InstallTest, DownloadsChecksAndStartsTheInstaller) {
  auto u = make_installed();
  offer_version("0.1.0.111", sha256_hex(content));
  write_text(packages / "setup.exe", content);
  run(u.check(false));
  ASSERT_EQ(seen.refreshes(), 2);

  u.install();
  // Two refreshes came from the check; the fourth is the end of the install.
  ASSERT_TRUE(seen.wait_refreshes(4));
  const auto folder = out.path() / "Olvane-update";
  EXPECT_EQ(started(), std::vector<std::filesystem::path>{folder / "olvane-setup.exe"});
  EXPECT_EQ(test::read_text(folder / "olvane-setup.exe"), content);
  const auto s = u.state();
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.download_page);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.message, "Устанавливается — Olvane перезапустится.");
  EXPECT_EQ(seen.messages()[2], "Скачивание 0.1.0.111…");
}

TEST_F(InstallTest, FailuresAreShownAndNothingStarts) {
  auto u = make_installed();
  std::string changed = content;
  // One letter changes and the length stays the same, so only the digest can reveal it.
  changed[0] = 'T';
  offer_version("0.1.0.111", sha256_hex(content));
  write_text(packages / "setup.exe", changed);
  run(u.check(false));

  u.install();
  ASSERT_TRUE(seen.wait_refreshes(4));
  EXPECT_TRUE(started().empty());
  EXPECT_FALSE(std::filesystem::exists(out.path() / "Olvane-update" / "olvane-setup.exe"));
  auto s = u.state();
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.message, "Не получилось: контрольная сумма не совпала — файл повреждён или подменён");
  // The update stays on offer after a failure, so install() can be tried again without a new
  // check.
  EXPECT_EQ(s.available, "0.1.0.111");

  // An installer that does not start.
  write_text(packages / "setup.exe", content);
  installer_error = "установщик не запустился: no";
  u.install();
  ASSERT_TRUE(seen.wait_refreshes(6));
  // This one entry is the attempt that just failed; the bad download never reached the installer.
  EXPECT_EQ(started().size(), 1u);
  EXPECT_EQ(u.state().message, "Не получилось: установщик не запустился: no");
}

// Without an earlier check there is no known update, so install() returns without even a refresh.
TEST_F(InstallTest, NothingToInstallDoesNothing) {
  auto u = make_installed();
  u.install();
  auto s = u.state();
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.message);
  EXPECT_EQ(seen.refreshes(), 0);
  EXPECT_TRUE(started().empty());
}

}  // namespace
}  // namespace olvane::update
