#include "rt/select.h"

#include <gtest/gtest.h>

#include <vector>

#include "util.h"

namespace olvane::rt {
namespace {
using namespace test;

constexpr int kSources = 4;
constexpr int kEach = 3000;

// kSources producers, each sending kEach values (source * kEach + i) through a small
// channel of its own, on strands of their own.
struct Traffic {
  std::vector<Receiver<int>> rx;
  std::vector<JoinHandle<>> producers;

  explicit Traffic(Runtime& rt) {
    for (int s = 0; s < kSources; ++s) {
      auto ch = channel<int>(4);
      rx.push_back(std::move(ch.rx));
      producers.push_back(rt.handle().spawn([](Sender<int> tx, int s) -> Task<void> {
        for (int i = 0; i < kEach; ++i) {
          auto op = tx.send(s * kEach + i);
          co_await std::move(op);
        }
      }(std::move(ch.tx), s)));
    }
  }
};

// Counts every value and checks each source's order; `ended` counts the ends of streams.
struct Tally {
  std::vector<int> seen = std::vector<int>(kSources * kEach, 0);
  std::vector<int> last = std::vector<int>(kSources, -1);
  int ended = 0;

  void add(const std::optional<int>& v) {
    if (!v) {
      ++ended;
      return;
    }
    ++seen[*v];
    EXPECT_GT(*v % kEach, last[*v / kEach]) << "source " << *v / kEach << " out of order";
    last[*v / kEach] = *v % kEach;
  }
  void expect_each_once() const {
    EXPECT_EQ(ended, kSources);
    for (int i = 0; i < kSources * kEach; ++i) ASSERT_EQ(seen[i], 1) << "value " << i;
  }
};

// Four busy channels and a fast interval in one select, the preferred branch rotating: every
// value arrives exactly once and in its source's order, and the ticks keep coming.
TEST(Select, FourBusyChannelsAndATickLoseNothing) {
  Runtime rt({.workers = 2});
  Traffic traffic(rt);
  auto [tally, ticks] = run(rt, [](std::vector<Receiver<int>>& rx) -> Task<std::pair<Tally, int>> {
    Tally tally;
    Interval every(std::chrono::microseconds(50));
    int ticks = 0;
    for (std::size_t turn = 0; tally.ended < kSources; ++turn) {
      auto op = select_from(turn, on_recv(rx[0]), on_recv(rx[1]), on_recv(rx[2]), on_recv(rx[3]),
                            on_tick(every));
      auto got = co_await std::move(op);
      switch (got.index()) {
        case 0:
          tally.add(std::get<0>(got));
          if (!std::get<0>(got)) rx[0] = {};
          break;
        case 1:
          tally.add(std::get<1>(got));
          if (!std::get<1>(got)) rx[1] = {};
          break;
        case 2:
          tally.add(std::get<2>(got));
          if (!std::get<2>(got)) rx[2] = {};
          break;
        case 3:
          tally.add(std::get<3>(got));
          if (!std::get<3>(got)) rx[3] = {};
          break;
        default:
          ++ticks;
      }
    }
    co_return std::pair{std::move(tally), ticks};
  }(traffic.rx));
  tally.expect_each_once();
  EXPECT_GT(ticks, 0);
  for (auto& p : traffic.producers) EXPECT_TRUE(p.join_blocking());
}

// What one side of a nested race got: from which receiver (-1: its deadline) and what.
struct Got {
  int which = -1;
  std::optional<int> value;
};

// A select over two receivers and a short deadline, its result in a plain struct (asio's
// first_of would flatten a variant into its own).
Task<Got> either(Receiver<int>& a, Receiver<int>& b, Duration brief) {
  // A side whose sources have both ended must not win the race with its deadline forever.
  const auto due = a || b ? Clock::now() + brief : Clock::time_point::max();
  auto op = select(on_recv(a), on_recv(b), on_deadline(due));
  auto got = co_await std::move(op);
  if (got.index() == 0) co_return Got{0, std::get<0>(got)};
  if (got.index() == 1) co_return Got{1, std::get<1>(got)};
  co_return Got{};
}

// Selects inside selects: first_of over two selects, each racing a short deadline, inside a
// time-out. Whichever layer wins, no value that a loser took may vanish.
TEST(Select, NestedSelectsAndTimeoutsLoseNothing) {
  Runtime rt({.workers = 2});
  Traffic traffic(rt);
  auto tally = run(rt, [](std::vector<Receiver<int>>& rx) -> Task<Tally> {
    Tally tally;
    // The race of both sides, as one Got whose `which` counts 0–3 across them.
    auto race = [](std::vector<Receiver<int>>& rx, Duration brief) -> Task<Got> {
      auto op = first_of(either(rx[0], rx[1], brief), either(rx[2], rx[3], brief));
      auto got = co_await std::move(op);
      Got g = got.index() == 0 ? std::get<0>(got) : std::get<1>(got);
      if (g.which >= 0) g.which += static_cast<int>(got.index()) * 2;
      co_return g;
    };
    for (int turn = 0; tally.ended < kSources; ++turn) {
      const auto brief = std::chrono::microseconds(turn % 4 * 15);
      auto both = timeout(std::chrono::microseconds(turn % 3 * 20), race(rx, brief));
      auto got = co_await std::move(both);
      if (!got || got->which < 0) continue;  // the time-out or a side's deadline won
      tally.add(got->value);
      if (!got->value) rx[static_cast<std::size_t>(got->which)] = {};
    }
    co_return tally;
  }(traffic.rx));
  tally.expect_each_once();
  for (auto& p : traffic.producers) EXPECT_TRUE(p.join_blocking());
}

// One side of a race of plain receives and sleeps: from which receiver (-1: its sleep won).
struct Side {
  int which = -1;
  std::optional<int> value;
};

Task<Side> recv_or_sleep(Receiver<int>& r, int which, Duration d) {
  if (!r) {
    co_await sleep(std::chrono::hours(1));
    co_return Side{};
  }
  auto op = first_of(r.recv(), sleep(d));
  auto got = co_await std::move(op);
  if (got.index() == 1) co_return Side{};
  co_return Side{which, std::move(std::get<0>(got))};
}

// first_of over two sides, its result in a plain struct (asio flattens nested variants).
Task<Side> either_side(Task<Side> a, Task<Side> b) {
  auto op = first_of(std::move(a), std::move(b));
  auto got = co_await std::move(op);
  co_return got.index() == 0 ? std::get<0>(got) : std::get<1>(got);
}

// The shape that used to lose values: first_of over first_of pairs of plain receives and
// sleeps. With every wait of the layer cancelling at once, the nesting keeps them all.
TEST(Select, NestedFirstOfOverReceivesAndSleepsLosesNothing) {
  Runtime rt({.workers = 2});
  Traffic traffic(rt);
  auto tally = run(rt, [](std::vector<Receiver<int>>& rx) -> Task<Tally> {
    Tally tally;
    for (int turn = 0; tally.ended < kSources; ++turn) {
      const auto d = std::chrono::microseconds(turn % 4 * 10);
      auto op = either_side(either_side(recv_or_sleep(rx[0], 0, d), recv_or_sleep(rx[1], 1, d)),
                            either_side(recv_or_sleep(rx[2], 2, d), recv_or_sleep(rx[3], 3, d)));
      Side got = co_await std::move(op);
      if (got.which < 0) continue;
      tally.add(got.value);
      if (!got.value) rx[static_cast<std::size_t>(got.which)] = {};
    }
    co_return tally;
  }(traffic.rx));
  tally.expect_each_once();
  for (auto& p : traffic.producers) EXPECT_TRUE(p.join_blocking());
}

TEST(Select, PrefersTheFirstReadyBranchFromTheStartingPoint) {
  Runtime rt({.workers = 2});
  run(rt, []() -> Task<void> {
    auto a = channel<int>(4);
    auto b = channel<int>(4);
    EXPECT_EQ(a.tx.try_send(1), TrySend::Sent);
    EXPECT_EQ(b.tx.try_send(2), TrySend::Sent);
    auto left = co_await select(on_recv(a.rx), on_recv(b.rx));
    EXPECT_EQ(left.index(), 0u);
    EXPECT_EQ(b.rx.try_recv(), 2) << "the loser's value stays queued";
    EXPECT_EQ(a.tx.try_send(3), TrySend::Sent);
    EXPECT_EQ(b.tx.try_send(4), TrySend::Sent);
    auto right = co_await select_from(1, on_recv(a.rx), on_recv(b.rx));
    EXPECT_EQ(right.index(), 1u);
    if (right.index() == 1) {
      EXPECT_EQ(std::get<1>(right), 4);
    }
    EXPECT_EQ(a.rx.try_recv(), 3);
    // A passed deadline wins over an empty channel; an empty Receiver is never ready.
    Receiver<int> none;
    auto late = co_await select(on_recv(none), on_recv(a.rx), on_deadline(Clock::now()));
    EXPECT_EQ(late.index(), 2u);
    // The end of a stream is a result of its own.
    a.tx = Sender<int>();
    auto end = co_await select(on_recv(a.rx), on_timeout(kPatience));
    EXPECT_EQ(end.index(), 0u);
    if (end.index() == 0) {
      EXPECT_FALSE(std::get<0>(end));
    }
  }());
}

// A select parked on a channel wakes for a value sent later from another thread, and one
// that is aborted takes nothing: the value waits for the next receive.
TEST(Select, WakesForALateValueAndAnAbortedSelectTakesNothing) {
  Runtime rt({.workers = 2});
  auto ch = channel<int>(4);
  auto late = rt.handle().spawn([](Receiver<int>& rx) -> Task<int> {
    auto got = co_await select(on_recv(rx), on_timeout(kPatience));
    co_return got.index() == 0 ? std::get<0>(got).value_or(-1) : -2;
  }(ch.rx));
  EXPECT_EQ(ch.tx.try_send(7), TrySend::Sent);
  EXPECT_EQ(late.join_blocking().value(), 7);

  auto parked = rt.handle().spawn([](Receiver<int>& rx) -> Task<void> {
    co_await select(on_recv(rx), on_timeout(kPatience));
    ADD_FAILURE() << "the select should have been aborted";
  }(ch.rx));
  parked.abort();
  EXPECT_FALSE(parked.join_blocking());
  EXPECT_EQ(ch.tx.try_send(8), TrySend::Sent);
  EXPECT_EQ(ch.rx.try_recv(), 8);
}

}  // namespace
}  // namespace olvane::rt
