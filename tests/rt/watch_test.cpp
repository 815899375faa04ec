/*
 * Checks a value holder whose receivers read the newest value and wait for changes. Publishing
 * happens on the test thread while waiters run on a runtime, so the expectations hold whichever
 * side gets there first.
 */
#include "rt/watch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "util.h"

namespace olvane::rt {
namespace {
using namespace test;

TEST(Watch, ReadersSeeTheNewestValue) {
  Watch<int> w(1);
  auto r = w.subscribe();
  w.set(2);
  w.set(3);
  EXPECT_EQ(r.get(), 3);
  EXPECT_EQ(w.get(), 3);
}

TEST(Watch, ChangedWakesOnAPublishAndEndsWithTheWatch) {
  Runtime rt({.workers = 2});
  auto w = std::make_unique<Watch<std::string>>("a");
  auto r = w->subscribe();
  auto waiter = rt.handle().spawn([](WatchReceiver<std::string> r) -> Task<std::string> {
    if (!co_await r.changed()) co_return "closed";
    co_return r.get();
  }(r));
  // The receiver subscribed at "a", so "b" counts as unseen whether the waiter has parked yet or
  // not.
  w->set("b");
  EXPECT_EQ(waiter.join_blocking().value(), "b");

  // Already seen: the next wait parks until the watch goes away.
  r.get();
  // The copy has to be made after r.get(): with "b" still unseen, changed would return true.
  auto closing = rt.handle().spawn(
      [](WatchReceiver<std::string> r) -> Task<bool> { co_return co_await r.changed(); }(r));
  w.reset();
  EXPECT_FALSE(closing.join_blocking().value());
}

TEST(Watch, WaitForReturnsTheFirstValueThatHolds) {
  Runtime rt({.workers = 2});
  using Status = std::map<std::string, bool>;
  Watch<Status> statuses(Status{});
  auto waiter = rt.handle().spawn([](WatchReceiver<Status> r) -> Task<std::optional<Status>> {
    co_return co_await r.wait_for(
        [](const Status& s) { return s.count("phone") && s.at("phone"); });
  }(statuses.subscribe()));
  statuses.set({{"phone", false}});
  statuses.set({{"other", true}});
  // Only this value satisfies the condition, so a waiter that skips the earlier two still returns
  // a map of two entries.
  statuses.set({{"phone", true}, {"other", true}});
  auto got = waiter.join_blocking().value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);

  // A condition that already holds returns at once; one that never holds ends with the watch.
  auto now = run(rt, [&]() -> Task<bool> {
    co_return (co_await statuses.subscribe().wait_for([](const Status& s) {
      return !s.empty();
    })).has_value();
  }());
  EXPECT_TRUE(now);
}

TEST(Watch, SetIfChangedPublishesOnlyDifferences) {
  Runtime rt({.workers = 2});
  Watch<int> w(1);
  auto r = w.subscribe();
  EXPECT_FALSE(w.set_if_changed(1));
  run(rt, [&]() -> Task<void> {
    // This tests the outer optional: it must be empty from the timeout, since even a false from
    // changed would make it true.
    EXPECT_FALSE(co_await timeout(10ms, r.changed()));
    EXPECT_TRUE(w.set_if_changed(2));
    EXPECT_EQ(co_await timeout(kPatience, r.changed()), std::optional<bool>(true));
  }());
}

}  // namespace
}  // namespace olvane::rt
