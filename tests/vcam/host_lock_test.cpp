// One camera host per user: its lock, and the clean-up after a killed host that the desktop
// program does at its start.
#include "vcam/host_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/shm.h"

namespace olvane::vcam {
namespace {

namespace fs = std::filesystem;

class HostLockTest : public ::testing::Test {
 protected:
  void SetUp() override { frame::Mapping::remove(channel); }
  void TearDown() override {
    fs::remove_all(base);
    frame::Mapping::remove(channel);
  }
  bool channel_exists() const { return frame::Mapping::open(channel, false).has_value(); }

  const fs::path base =
      fs::temp_directory_path() / ("olvane-vcam-lock-" + std::to_string(::getpid()));
  // A folder the lock makes itself.
  const fs::path folder = base / "run";
  const std::string channel =
      frame::Mapping::channel_name() + "-lock-" + std::to_string(::getpid());
};

TEST_F(HostLockTest, OneHolderAtATimeAndTheLockGoesWithIt) {
  auto first = HostLock::acquire(folder);
  ASSERT_TRUE(first) << first.error().text;
  // The folder it made is private.
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(folder / kHostLockName));

  auto second = HostLock::acquire(folder);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held) << second.error().text;

  { const HostLock gone = std::move(*first); }
  auto third = HostLock::acquire(folder);
  EXPECT_TRUE(third) << third.error().text;
}

TEST_F(HostLockTest, AStaleChannelIsRemovedOnlyWhenNoHostRuns) {
  ASSERT_TRUE(frame::Mapping::open(channel, true));
  {
    auto host = HostLock::acquire(folder);
    ASSERT_TRUE(host) << host.error().text;
    EXPECT_FALSE(remove_stale_channel(folder, channel));
    EXPECT_TRUE(channel_exists());
  }
  EXPECT_TRUE(remove_stale_channel(folder, channel));
  EXPECT_FALSE(channel_exists());
  // Nothing left to remove is no failure, and the clean-up leaves the lock free.
  EXPECT_TRUE(remove_stale_channel(folder, channel));
  EXPECT_TRUE(HostLock::acquire(folder));
}

TEST_F(HostLockTest, AFolderThatIsNotPrivateIsRefused) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  auto lock = HostLock::acquire(folder);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().held);
  EXPECT_NE(lock.error().text.find(folder.string()), std::string::npos) << lock.error().text;
}

}  // namespace
}  // namespace olvane::vcam
