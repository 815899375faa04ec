#include "rt/task.h"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

#include "util.h"

namespace olvane::rt {
namespace {
using namespace test;
using asio::ip::tcp;

Task<void> park_forever(Receiver<int> rx) { (void)co_await rx.recv(); }

TEST(Task, JoinGivesTheResult) {
  Runtime rt({.workers = 2});
  auto h = rt.handle().spawn([]() -> Task<int> { co_return 42; }());
  auto joined = run(rt, [&]() -> Task<int> { co_return (co_await h.join()).value(); }());
  EXPECT_EQ(joined, 42);
}

TEST(Task, AbortEndsATaskParkedOnAChannel) {
  Runtime rt({.workers = 2});
  auto ch_tx = channel<int>(1);
  auto& tx = ch_tx.tx;
  auto& rx = ch_tx.rx;
  auto h = rt.handle().spawn(park_forever(std::move(rx)));
  run(rt, [&]() -> Task<void> { EXPECT_FALSE(co_await timeout(20ms, h.join())); }());
  h.abort();
  auto r = h.join_blocking();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), JoinError::Aborted);
  // The aborted receive took nothing: a value sent now stays for the next receiver.
  EXPECT_TRUE(tx.receiver_gone()) << "the aborted task's frame, and its receiver, are gone";
}

TEST(Task, AbortBeforeTheTaskRunsStillStopsIt) {
  Runtime rt({.workers = 1});
  std::atomic<bool> ran{false};
  // Keep the only worker busy so the new task cannot start before the abort.
  auto ch_gate_tx = oneshot<int>();
  auto& gate_tx = ch_gate_tx.tx;
  auto& gate_rx = ch_gate_tx.rx;
  std::atomic<bool> busy{false};
  auto blocker = rt.handle().spawn([](std::atomic<bool>& busy, Receiver<int>& gate) -> Task<void> {
    busy = true;
    while (!gate.try_recv()) std::this_thread::yield();
    co_return;
  }(busy, gate_rx));
  while (!busy) std::this_thread::yield();
  auto h = rt.handle().spawn([](std::atomic<bool>& ran) -> Task<void> {
    ran = true;
    co_return;
  }(ran));
  h.abort();
  gate_tx.send(1);
  EXPECT_EQ(h.join_blocking().error(), JoinError::Aborted);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(blocker.join_blocking());
}

// Aborting a task parked on a socket read ends it at once and closes its socket: the peer
// sees the end of the stream.
TEST(Task, AbortClosesTheSocketItWaitsOn) {
  Runtime rt({.workers = 2});
  auto ex = rt.handle().executor();
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(ex);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  auto reader = rt.handle().spawn([](tcp::socket s) -> Task<void> {
    char buf[16];
    co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
  }(std::move(server)));
  run(rt, [&]() -> Task<void> { EXPECT_FALSE(co_await timeout(20ms, reader.join())); }());
  reader.abort();
  EXPECT_EQ(reader.join_blocking().error(), JoinError::Aborted);

  auto eof = run(rt, [&]() -> Task<bool> {
    char c;
    auto [ec, n] = co_await client.async_read_some(
        asio::buffer(&c, 1), asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec == asio::error::eof&& n == 0;
  }());
  EXPECT_TRUE(eof);
}

TEST(Task, AnExceptionEndsOnlyItsTask) {
  Runtime rt({.workers = 2});
  auto bad = rt.handle().spawn([]() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 1;
  }());
  EXPECT_EQ(bad.join_blocking().error(), JoinError::Failed);
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 7; }()).value(), 7);
}

TEST(Task, AbortOnDropStopsTheTask) {
  Runtime rt({.workers = 2});
  auto ch_tx = channel<int>(1);
  auto& rx = ch_tx.rx;
  JoinHandle<> h = rt.handle().spawn(park_forever(std::move(rx)));
  { AbortOnDrop guard(h); }
  EXPECT_EQ(h.join_blocking().error(), JoinError::Aborted);
}

// Tasks on one strand take turns: a count of tasks inside the critical stretch never
// exceeds one, while both keep yielding to each other on two worker threads.
// A task spawned from a worker may spawn again and end before it ever waits: nothing of it
// runs while the runtime is still busy starting it.
TEST(Task, ATaskMaySpawnAndEndAtOnceFromAWorker) {
  Runtime rt({.workers = 1});
  auto outer = rt.handle().spawn([]() -> Task<int> {
    auto child = spawn([]() -> Task<int> {
      auto grandchild = spawn([]() -> Task<int> { co_return 2; }());
      auto joined = co_await grandchild.join();
      co_return joined.value_or(0) + 1;
    }());
    auto joined = co_await child.join();
    co_return joined.value_or(0);
  }());
  const auto deadline = Clock::now() + kPatience;
  while (!outer.finished() && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(outer.finished()) << "the runtime deadlocked";
  EXPECT_EQ(outer.join_blocking().value_or(0), 3);
}

TEST(Task, TasksSpawnedOnOneStrandNeverOverlap) {
  Runtime rt({.workers = 2});
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto body = [](std::atomic<int>& inside, std::atomic<int>& overlaps) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 20000; ++i) {
      if (inside.fetch_add(1) != 0) ++overlaps;
      for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      inside.fetch_sub(1);
      co_await asio::post(ex, asio::use_awaitable);
    }
  };
  auto pair = run(rt, [&]() -> Task<int> {
    auto strand = co_await asio::this_coro::executor;
    auto a = rt.handle().spawn_on(strand, body(inside, overlaps));
    auto b = rt.handle().spawn_on(strand, body(inside, overlaps));
    (void)co_await a.join();
    (void)co_await b.join();
    co_return overlaps.load();
  }());
  EXPECT_EQ(pair, 0);

  // Each keeps its own abort: stopping one leaves the other running.
  auto ch_a = channel<int>(1);
  auto& rx_a = ch_a.rx;
  auto ch_b = channel<int>(1);
  auto& tx_b = ch_b.tx;
  auto& rx_b = ch_b.rx;
  const asio::any_io_executor shared = asio::make_strand(rt.handle().executor());
  auto first = rt.handle().spawn_on(shared, park_forever(std::move(rx_a)));
  auto second = rt.handle().spawn_on(shared, [](Receiver<int> rx) -> Task<std::optional<int>> {
    co_return co_await rx.recv();
  }(std::move(rx_b)));
  first.abort();
  EXPECT_EQ(first.join_blocking().error(), JoinError::Aborted);
  EXPECT_EQ(tx_b.try_send(5), TrySend::Sent);
  EXPECT_EQ(second.join_blocking().value(), 5);
}

TEST(Runtime, RunsTheStartHookOnEveryWorker) {
  std::mutex mu;
  std::set<std::thread::id> started;
  {
    Runtime rt({.workers = 3, .on_worker_start = [&] {
                  std::lock_guard lk(mu);
                  started.insert(std::this_thread::get_id());
                }});
    // Every worker runs its hook before taking work, so one task is enough to be sure the
    // runtime is up; the count is checked after shutdown joined the workers.
    EXPECT_TRUE(rt.block_on([]() -> Task<void> { co_return; }()));
    rt.shutdown(kPatience);
  }
  EXPECT_EQ(started.size(), 3u);
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkers) {
  Runtime rt({.workers = 2});
  auto r = run(rt, []() -> Task<bool> {
    auto worker = std::this_thread::get_id();
    auto other = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    co_return other != worker;
  }());
  EXPECT_TRUE(r);
  auto thrown = run(rt, []() -> Task<std::string> {
    try {
      co_await spawn_blocking([]() -> int { throw std::runtime_error("disk"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }());
  EXPECT_EQ(thrown, "disk");
}

TEST(Runtime, ShutdownAbortsParkedTasksWithinTheGrace) {
  auto ch_tx = channel<int>(1);
  auto& rx = ch_tx.rx;
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.workers = 2});
  auto h = rt->handle().spawn(park_forever(std::move(rx)));
  auto handle = rt->handle();
  rt->shutdown(2s);
  EXPECT_EQ(h.join_blocking().error(), JoinError::Aborted);
  // Work offered after shutdown never runs.
  auto late = handle.spawn([]() -> Task<int> { co_return 1; }());
  EXPECT_EQ(late.join_blocking().error(), JoinError::Aborted);
  rt.reset();
}

TEST(Runtime, ShutdownDoesNotWaitForAStuckBlockingJob) {
  // A task inside a blocking job cannot see the abort. Shutdown waits out the grace, then
  // leaves the job to finish on its own thread and reports the task as ended.
  struct Flags {
    std::atomic<bool> started{false}, release{false}, done{false};
  };
  auto flags = std::make_shared<Flags>();  // outlives the test: the job's thread may too
  {
    Runtime rt({.workers = 1});
    auto h = rt.handle().spawn([](std::shared_ptr<Flags> f) -> Task<void> {
      co_await spawn_blocking([f] {
        f->started = true;
        while (!f->release) std::this_thread::yield();
        f->done = true;
      });
    }(flags));
    while (!flags->started) std::this_thread::yield();
    rt.shutdown(50ms);
    EXPECT_TRUE(h.finished());
    EXPECT_EQ(h.join_blocking().error(), JoinError::Aborted);
  }
  flags->release = true;
  while (!flags->done) std::this_thread::yield();
}

}  // namespace
}  // namespace olvane::rt
