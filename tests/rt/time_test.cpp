/*
 * Checks the timer awaitables against the real clock. A test builds its own two-worker runtime and
 * drives a coroutine to its end through run, so a task that fails or is aborted throws instead of
 * passing unnoticed.
 */
#include "rt/time.h"

#include <gtest/gtest.h>

#include "util.h"

namespace olvane::rt {
namespace {
using namespace test;

TEST(Time, TimeoutReportsWhichSideWon) {
  Runtime rt({.workers = 2});
  run(rt, []() -> Task<void> {
    auto fast = co_await timeout(kPatience, []() -> Task<int> { co_return 5; }());
    EXPECT_EQ(fast, 5);
    auto slow = co_await timeout(10ms, []() -> Task<int> {
      co_await sleep(kPatience);
      co_return 5;
    }());
    EXPECT_FALSE(slow);
    EXPECT_TRUE(co_await timeout(kPatience, sleep(1ms)));
    EXPECT_FALSE(co_await timeout(1ms, sleep(kPatience)));
  }());
}

TEST(Time, SleepWaitsAtLeastItsDuration) {
  Runtime rt({.workers = 2});
  auto elapsed = run(rt, []() -> Task<Duration> {
    auto t0 = Clock::now();
    co_await sleep(30ms);
    co_return Clock::now() - t0;
  }());
  EXPECT_GE(elapsed, 30ms);
}

TEST(Time, IntervalTicksAtOnceThenSkipsMissedTicks) {
  Runtime rt({.workers = 2});
  run(rt, []() -> Task<void> {
    Interval every(40ms);
    auto t0 = Clock::now();
    co_await every.tick();
    EXPECT_LT(Clock::now() - t0, 40ms) << "the first tick is immediate";
    co_await every.tick();
    EXPECT_GE(Clock::now() - t0, 40ms);
    // Fall three periods behind: one late tick comes at once, the next waits a period again
    // instead of firing the missed ones back to back.
    co_await sleep(130ms);
    // The sleep ends near 170 ms, past the ticks due at 80, 120 and 160 ms.
    co_await every.tick();
    auto late = Clock::now();
    co_await every.tick();
    // Half a period is enough to tell a wait from a burst, whose ticks would come almost together.
    EXPECT_GE(Clock::now() - late, 20ms);
  }());
}

TEST(Time, FirstOfTellsWhichEventCameFirst) {
  Runtime rt({.workers = 2});
  run(rt, []() -> Task<void> {
    auto ch_tx = channel<int>(1);
    auto& tx = ch_tx.tx;
    auto& rx = ch_tx.rx;
    auto r = co_await first_of(rx.recv(), sleep(5ms), sleep(kPatience));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(tx.try_send(9), TrySend::Sent);
    // The 9 is already queued, so the receive wins. It also shows that the receive dropped by the
    // first race did not take the value.
    auto r2 = co_await first_of(sleep(kPatience), rx.recv());
    EXPECT_EQ(r2.index(), 1u);
    if (r2.index() == 1) {
      EXPECT_EQ(std::get<1>(r2), 9);
    }
  }());
}

}  // namespace
}  // namespace olvane::rt
