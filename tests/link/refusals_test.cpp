#include "link/refusals.h"

#include <gtest/gtest.h>

namespace olvane::link {
namespace {

using namespace std::chrono_literals;
using Clock = RefusalLog::Clock;

TEST(RefusalLog, OneLineAMinutePerAddressCountingThoseBetween) {
  RefusalLog log(1min);
  const Clock::time_point t0{};

  EXPECT_EQ(log.note("10.0.0.5", t0), 1u);
  for (int i = 1; i <= 1000; ++i) EXPECT_EQ(log.note("10.0.0.5", t0 + i * 10ms), std::nullopt) << i;
  // Another address has a minute of its own.
  EXPECT_EQ(log.note("10.0.0.6", t0 + 30s), 1u);
  EXPECT_EQ(log.note("10.0.0.6", t0 + 59s), std::nullopt);
  // A minute on, the line stands for the 1000 passed over and this one.
  EXPECT_EQ(log.note("10.0.0.5", t0 + 1min), 1001u);
  EXPECT_EQ(log.note("10.0.0.5", t0 + 1min + 1s), std::nullopt);
  EXPECT_EQ(log.note("10.0.0.6", t0 + 90s), 2u);
  EXPECT_EQ(log.note("10.0.0.5", t0 + 3min), 2u);
}

TEST(RefusalLog, RemembersABoundedNumberOfAddresses) {
  RefusalLog log(1min, 2);
  const Clock::time_point t0{};
  EXPECT_EQ(log.note("a", t0), 1u);
  EXPECT_EQ(log.note("b", t0 + 1s), 1u);
  // "a" is forgotten for "c": its next refusal is logged again, "b" stays quiet.
  EXPECT_EQ(log.note("c", t0 + 2s), 1u);
  EXPECT_EQ(log.note("b", t0 + 3s), std::nullopt);
  EXPECT_EQ(log.note("a", t0 + 4s), 1u);
}

}  // namespace
}  // namespace olvane::link
