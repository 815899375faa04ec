/*
 * Exercises the runtime's bounded, unbounded and one-shot channels from tasks, from the test's own
 * thread and from a plain thread. Values are numbered so that loss, duplication or reordering
 * shows up in a plain comparison. A stream ends only when its last sender is gone, so tests that
 * read to the end first move their own sender into the producer or overwrite it with an empty one;
 * otherwise the reading loop would never finish. Bounded sends from the test body use try_send,
 * while waiting sends run in spawned tasks.
 */
#include "rt/channel.h"

#include <gtest/gtest.h>

#include <numeric>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "util.h"

namespace olvane::rt {
namespace {
using namespace test;

TEST(Channel, DeliversInOrderThroughASmallBuffer) {
  Runtime rt({.workers = 2});
  auto ch_tx = channel<int>(4);
  auto& tx = ch_tx.tx;
  auto& rx = ch_tx.rx;
  // The sender is a coroutine parameter, not a capture: parameters live in the coroutine's frame,
  // whereas a capture would die with the temporary lambda at the end of this statement.
  auto producer = rt.handle().spawn([](Sender<int> tx) -> Task<void> {
    for (int i = 0; i < 2000; ++i) co_await tx.send(i);
  }(std::move(tx)));
  // The loop ends because the producer's frame held the only sender and drops it after its last
  // send.
  auto got = run(rt, [](Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await rx.recv()) v.push_back(*x);
    co_return v;
  }(std::move(rx)));
  std::vector<int> want(2000);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(producer.join_blocking());
}

TEST(Channel, SendWaitsForRoomAtCapacity) {
  Runtime rt({.workers = 2});
  auto ch_tx = channel<int>(2);
  auto& tx = ch_tx.tx;
  auto& rx = ch_tx.rx;
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  // A named variable, so that its value can be checked after the refused move.
  int third = 3;
  EXPECT_EQ(tx.try_send(std::move(third)), TrySend::Full);
  EXPECT_EQ(third, 3) << "a refused offer must leave the value with the caller";

  // The task gets a copy of the sender and the test keeps the original, so the stream does not end
  // here and the receives below are counted instead of looped.
  auto blocked =
      rt.handle().spawn([](Sender<int> tx) -> Task<bool> { co_return co_await tx.send(3); }(tx));
  run(rt, [&]() -> Task<void> {
    // The buffer is full: the send stays parked.
    EXPECT_FALSE(co_await timeout(50ms, blocked.join()));
    EXPECT_EQ(co_await rx.recv(), 1);
    // Three layers: the time limit, the join result, and the bool of send itself. The earlier
    // timed-out join ended only that wait, so the handle can be joined again.
    auto sent = co_await timeout(kPatience, blocked.join());
    EXPECT_TRUE(sent && *sent && **sent);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
  }());
}

TEST(Channel, QueuedValuesOutliveTheLastSender) {
  Runtime rt({.workers = 2});
  auto ch_tx = channel<std::string>(8);
  auto& tx = ch_tx.tx;
  auto& rx = ch_tx.rx;
  {
    Sender<std::string> copy = tx;
    EXPECT_EQ(copy.try_send("a"), TrySend::Sent);
    EXPECT_EQ(tx.try_send("b"), TrySend::Sent);
    // From here the copy alone keeps the channel open; it dies at the closing brace with both
    // values still queued.
    tx = Sender<std::string>();
  }
  auto got = run(rt, [](Receiver<std::string> rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> v;
    while (auto x = co_await rx.recv()) v.push_back(*x);
    co_return v;
  }(std::move(rx)));
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

TEST(Channel, LastSenderLeavingWakesAParkedReceiver) {
  Runtime rt({.workers = 2});
  auto ch_tx = channel<int>(1);
  auto& tx = ch_tx.tx;
  auto& rx = ch_tx.rx;
  auto reader = rt.handle().spawn([](Receiver<int> rx) -> Task<bool> {
    co_return (co_await rx.recv()).has_value();
  }(std::move(rx)));
  // Nothing makes sure the reader has parked by now; whether the end comes before or after its
  // receive starts, the result must be empty.
  tx = Sender<int>();
  auto r = reader.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(Channel, SendsFailOnceTheReceiverIsGone) {
  Runtime rt({.workers = 2});
  auto ch_tx = channel<int>(1);
  auto& tx = ch_tx.tx;
  auto& rx = ch_tx.rx;
  auto ch_utx = unbounded_channel<int>();
  auto& utx = ch_utx.tx;
  auto& urx = ch_utx.rx;
  // Fills the only slot, so the task's send has to wait.
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  // A sender parked on a full channel is released when the receiver goes.
  auto parked =
      rt.handle().spawn([](Sender<int> tx) -> Task<bool> { co_return co_await tx.send(2); }(tx));
  run(rt, [&]() -> Task<void> { EXPECT_FALSE(co_await timeout(20ms, parked.join())); }());
  { auto gone = std::move(rx); }
  { auto gone = std::move(urx); }
  auto r = parked.join_blocking();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(tx.try_send(3), TrySend::Closed);
  EXPECT_FALSE(utx.send(4));
  EXPECT_TRUE(tx.receiver_gone());
}

TEST(Channel, UnboundedNeverWaits) {
  Runtime rt({.workers = 2});
  auto ch_tx = unbounded_channel<int>();
  auto& tx = ch_tx.tx;
  auto& rx = ch_tx.rx;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));
  tx = UnboundedSender<int>();
  // Serves as both the next value expected and the count received.
  int n = 0;
  while (auto v = rx.try_recv()) ASSERT_EQ(*v, n++);
  EXPECT_EQ(n, 10000);
  EXPECT_TRUE(rx.senders_gone());
}

TEST(Channel, SelectBetweenTwoReadyReceivesLosesNothing) {
  Runtime rt({.workers = 2});
  auto a = channel<int>(4);
  auto b = channel<int>(4);
  run(rt, [&]() -> Task<void> {
    // Each round empties both channels again, so the four slots never fill up and a leftover value
    // would show in the next round.
    for (int round = 0; round < 200; ++round) {
      EXPECT_EQ(a.tx.try_send(int(round)), TrySend::Sent);
      EXPECT_EQ(b.tx.try_send(int(-round)), TrySend::Sent);
      auto first = co_await first_of(a.rx.recv(), b.rx.recv());
      // The left side wins when both are ready; the loser's value must still be queued.
      EXPECT_EQ(first.index(), 0u);
      // EXPECT_EQ does not stop the test, and std::get on the wrong alternative would throw.
      if (first.index() == 0) {
        EXPECT_EQ(std::get<0>(first), round);
      }
      EXPECT_EQ(b.rx.try_recv(), -round);
    }
  }());
}

// Many producers against a consumer whose every receive races a short timer: no value may
// be lost or duplicated, and the wake-ups of cancelled receives must not get lost either.
TEST(Channel, TimeoutsRacingReceivesNeverLoseValues) {
  Runtime rt({.workers = 2});
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  auto ch_tx = channel<int>(16);
  auto& tx = ch_tx.tx;
  auto& rx = ch_tx.rx;
  std::vector<JoinHandle<>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(rt.handle().spawn([](Sender<int> tx, int p) -> Task<void> {
      // Gives each producer a range of its own: producer 2 sends 10007 for i = 7, and the consumer
      // recovers 10007 / 5000 = 2 and 10007 % 5000 = 7.
      for (int i = 0; i < kEach; ++i) co_await tx.send(p * kEach + i);
    }(tx, p)));
  }
  tx = Sender<int>();
  auto seen = run(rt, [](Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> seen(kProducers * kEach, 0);
    // Starts below 0 so that each producer's first value passes the strict comparison.
    std::vector<int> last(kProducers, -1);
    int timeouts = 0;
    for (;;) {
      // The limit cycles through 0, 20 and 40 microseconds, moving on only after a time-out, so
      // the loop cannot stay stuck on the zero limit.
      auto v = co_await timeout(std::chrono::microseconds(timeouts % 3 * 20), rx.recv());
      if (!v) {
        ++timeouts;
        continue;
      }
      // An empty outer optional means the timer won; an empty inner one means the stream has
      // ended.
      if (!*v) break;
      int x = **v;
      ++seen[x];
      // Each producer's values arrive in its own order.
      EXPECT_GT(x % kEach, last[x / kEach]);
      last[x / kEach] = x % kEach;
    }
    co_return seen;
  }(std::move(rx)));
  // A count of 0 is a lost value and 2 a duplicate.
  for (int i = 0; i < kProducers * kEach; ++i) ASSERT_EQ(seen[i], 1) << "value " << i;
  for (auto& p : producers) EXPECT_TRUE(p.join_blocking());
}

TEST(Oneshot, DeliversOneValueOrTheEnd) {
  Runtime rt({.workers = 2});
  auto ch_tx = oneshot<std::string>();
  auto& tx = ch_tx.tx;
  auto& rx = ch_tx.rx;
  auto reader = rt.handle().spawn([](Receiver<std::string> rx) -> Task<std::optional<std::string>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  EXPECT_TRUE(tx.send("done"));
  // Refused whether or not the reader has already taken the first value.
  EXPECT_FALSE(tx.send("again"));
  EXPECT_EQ(reader.join_blocking().value(), "done");

  auto ch_tx2 = oneshot<int>();

  auto& tx2 = ch_tx2.tx;

  auto& rx2 = ch_tx2.rx;
  { auto gone = std::move(tx2); }
  auto r = run(rt, [](Receiver<int> rx) -> Task<std::optional<int>> {
    co_return co_await rx.recv();
  }(std::move(rx2)));
  EXPECT_FALSE(r);
}

// A plain thread takes every value a task sends through a small buffer, in order, and sees
// the end of the stream; a stop request releases it while nothing comes.
TEST(Channel, AThreadOutsideTheRuntimeReceivesBlocking) {
  Runtime rt({.workers = 2});
  auto ch = channel<int>(2);
  std::vector<int> got;
  bool ended = false;
  // The thread writes got and ended without a lock; the test reads them only after joining it.
  std::thread reader([&, rx = std::move(ch.rx)]() mutable {
    while (auto v = rx.recv_blocking()) got.push_back(*v);
    ended = rx.senders_gone();
  });
  auto producer = rt.handle().spawn([](Sender<int> tx) -> Task<void> {
    for (int i = 0; i < 5000; ++i) co_await tx.send(i);
  }(std::move(ch.tx)));
  EXPECT_TRUE(producer.join_blocking());
  reader.join();
  std::vector<int> want(5000);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ended);

  // The sender stays alive in idle, so only the stop request can end this receive.
  auto idle = channel<int>(1);
  // Starts non-empty so that the final nullopt must come from the receive.
  std::optional<int> result = 7;
  std::jthread waiting([&](std::stop_token stop) { result = idle.rx.recv_blocking(stop); });
  waiting.request_stop();
  waiting.join();
  EXPECT_EQ(result, std::nullopt);
  // The stopped receiver left no waiter behind: a send still finds room.
  EXPECT_EQ(idle.tx.try_send(1), TrySend::Sent);
}

}  // namespace
}  // namespace olvane::rt
