#include "config/writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "test_support.h"

namespace olvane::config {
namespace {

using testing::TempDir;

// Settings changed by the test and read by the writer, as the backend's shared copy is.
struct Shared {
  std::mutex mu;
  Config config;
  std::atomic<int> reads{0};

  void name_phone(int n) {
    std::lock_guard lock(mu);
    config.devices["R58M123"].name = std::to_string(n);
  }
  Config get() {
    ++reads;
    std::lock_guard lock(mu);
    return config;
  }
};

TEST(Writer, ABurstOfSavesFoldsAndTheFileEndsWithTheLastState) {
  TempDir dir;
  const auto file = dir.path() / "config.toml";
  Shared shared;
  constexpr int kSaves = 2000;
  {
    Writer writer(file, [&] { return shared.get(); });
    for (int i = 1; i <= kSaves; ++i) {
      shared.name_phone(i);
      writer.save();
    }
  }  // the writer's end writes what is still asked for
  auto saved = Config::load(file);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->devices["R58M123"].name, std::to_string(kSaves));
  // Each write reads the settings once; a burst of saves is not a burst of writes.
  EXPECT_GE(shared.reads.load(), 1);
  EXPECT_LT(shared.reads.load(), kSaves / 2);
}

TEST(Writer, NothingAskedNothingWritten) {
  TempDir dir;
  const auto file = dir.path() / "config.toml";
  Shared shared;
  {
    Writer writer(file, [&] { return shared.get(); });
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(shared.reads.load(), 0);
}

}  // namespace
}  // namespace olvane::config
