// The daemon on the runtime: one socket, a task that reads it, a task that runs the
// engine's timers, and one task per browse that hands events to its consumer.
#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "log/log.h"
#include "mdns/engine.h"
#include "mdns/mdns.h"
#include "mdns/net.h"
#include "rt/select.h"
#include "rt/time.h"

namespace olvane::mdns {

namespace {

// Interfaces come and go (Wi-Fi joins a network, a cable is plugged in): look again this often.
constexpr Duration kRescan = std::chrono::seconds(30);
// Packets read in a row before the reading task lets others run.
constexpr int kReadBurst = 64;
// When packets come faster than the reading task wakes up (a busy or flooded network), they
// are left to gather this long and are then read in batches: a wake-up costs more than a
// packet. Shared answers wait 20-120 ms anyway.
constexpr Duration kGather = std::chrono::milliseconds(5);

// What the daemon's tasks, its registrations and its callers share; all under `mu`.
struct Core {
  Core(Options o, std::unique_ptr<Socket> s)
      : options(o), engine(std::random_device{}()), socket(std::move(s)) {}

  std::mutex mu;
  const Options options;
  Engine engine;
  const std::unique_ptr<Socket> socket;
  // Each browse's events go to its forwarding task, which waits for its consumer: the engine
  // never waits, and a slow consumer loses nothing.
  std::map<Engine::Id, rt::UnboundedSender<ServiceEvent>> sinks;
  rt::UnboundedSender<char> wake;  // tells the timer task that the schedule may have changed
  Time armed = Time::max();        // when the timer task means to wake up next
  Time next_scan = Time::min();
  bool stopped = false;

  // Sends what the engine has to send and hands its events on. `poke`: the caller is not
  // the timer task, which must look at the schedule again if it now has to wake earlier. A
  // query that changes nothing (most of a flood) wakes nobody.
  void flush(bool poke) {
    for (const Outgoing& out : engine.take_outgoing()) {
      const auto& list = engine.interfaces();
      auto itf = std::find_if(list.begin(), list.end(),
                              [&](const Interface& i) { return i.index == out.interface; });
      if (itf != list.end()) socket->send(out, *itf);
    }
    for (Engine::Event& ev : engine.take_events()) {
      auto it = sinks.find(ev.browse);
      if (it == sinks.end()) continue;
      if (!it->second.send(std::move(ev.event))) {
        // Its consumer dropped the stream.
        engine.stop_browse(ev.browse);
        sinks.erase(it);
      }
    }
    if (engine.take_rescheduled() && poke && wake && engine.next_due() < armed) wake.send(0);
  }

  void rescan(Time now) {
    next_scan = now + kRescan;
    auto found = list_interfaces(options);
    if (found == engine.interfaces()) return;
    for (const Interface& itf : found) socket->join(itf);
    std::string names;
    for (const Interface& itf : found) names += (names.empty() ? "" : ",") + itf.name;
    log::info("mdns interfaces", {{"interfaces", names}});
    engine.set_interfaces(std::move(found), now);
  }
};

rt::Task<void> read_packets(std::shared_ptr<Core> core) {
  for (;;) {
    auto wait = core->socket->readable();
    if (!co_await std::move(wait)) co_return;
    int read = 0;
    for (; read < kReadBurst; ++read) {
      auto d = core->socket->receive();
      if (!d) break;
      std::lock_guard lk(core->mu);
      if (core->stopped) co_return;
      core->engine.receive(*d, Clock::now());
      core->flush(true);
    }
    if (read > 1) {
      auto pause = rt::sleep(kGather);
      co_await std::move(pause);
    }
  }
}

rt::Task<void> run_timers(std::shared_ptr<Core> core, rt::Receiver<char> wake) {
  for (;;) {
    Time due;
    {
      std::lock_guard lk(core->mu);
      if (core->stopped) co_return;
      due = std::min(core->engine.next_due(), core->next_scan);
      core->armed = due;
    }
    auto wait = rt::select(rt::on_recv(wake), rt::on_deadline(due));
    auto woken = co_await std::move(wait);
    if (woken.index() == 0 && !std::get<0>(woken)) co_return;  // the daemon stopped
    while (wake.try_recv()) {
    }
    const Time now = Clock::now();
    std::lock_guard lk(core->mu);
    if (core->stopped) co_return;
    if (now >= core->next_scan) core->rescan(now);
    core->engine.tick(now);
    core->flush(false);
  }
}

rt::Task<void> forward(rt::Receiver<ServiceEvent> from, rt::Sender<ServiceEvent> to) {
  for (;;) {
    auto next = from.recv();
    auto ev = co_await std::move(next);
    if (!ev) co_return;
    auto send = to.send(std::move(*ev));
    if (!co_await std::move(send)) co_return;
  }
}

class RegistrationImpl final : public Registration {
 public:
  RegistrationImpl(std::weak_ptr<Core> core, Engine::Id id, std::string instance)
      : core_(std::move(core)), id_(id), last_(std::move(instance)) {}

  ~RegistrationImpl() override {
    auto core = core_.lock();
    if (!core) return;
    std::lock_guard lk(core->mu);
    if (core->stopped) return;
    core->engine.withdraw(id_);
    core->flush(true);
  }

  std::string instance() const override {
    std::lock_guard own(mu_);
    if (auto core = core_.lock()) {
      std::lock_guard lk(core->mu);
      if (auto name = core->engine.instance(id_)) last_ = *name;
    }
    return last_;
  }

 private:
  std::weak_ptr<Core> core_;
  Engine::Id id_;
  mutable std::mutex mu_;
  mutable std::string last_;  // the name when the daemon is gone
};

class DaemonImpl final : public Daemon {
 public:
  DaemonImpl(rt::Handle rt, std::shared_ptr<Core> core, rt::Receiver<char> wake)
      : rt_(std::move(rt)),
        core_(std::move(core)),
        reader_(rt_.spawn(read_packets(core_))),
        timers_(rt_.spawn(run_timers(core_, std::move(wake)))) {}

  ~DaemonImpl() override {
    std::lock_guard lk(core_->mu);
    core_->engine.stop();
    core_->flush(false);  // the goodbyes
    core_->stopped = true;
    // Each browse stream ends once its consumer has read what is queued; the timer task
    // ends with the wake-up channel, the reading task with its abort.
    core_->sinks.clear();
    core_->wake = {};
  }

  tl::expected<rt::Receiver<ServiceEvent>, std::string> browse(std::string type,
                                                               std::size_t capacity) override {
    auto queue = rt::unbounded_channel<ServiceEvent>();
    auto out = rt::channel<ServiceEvent>(capacity);
    {
      std::lock_guard lk(core_->mu);
      auto id = core_->engine.browse(type, Clock::now());
      if (!id) return tl::unexpected(id.error());
      core_->sinks.emplace(*id, std::move(queue.tx));
      core_->flush(true);
    }
    rt_.spawn(forward(std::move(queue.rx), std::move(out.tx)));
    return std::move(out.rx);
  }

  tl::expected<std::unique_ptr<Registration>, std::string> announce(ServiceInfo info) override {
    std::lock_guard lk(core_->mu);
    auto id = core_->engine.announce(info, Clock::now());
    if (!id) return tl::unexpected(id.error());
    core_->flush(true);
    return std::make_unique<RegistrationImpl>(core_, *id, info.instance);
  }

 private:
  rt::Handle rt_;
  std::shared_ptr<Core> core_;
  rt::AbortOnDrop reader_;
  rt::AbortOnDrop timers_;
};

}  // namespace

tl::expected<std::unique_ptr<Daemon>, std::string> Daemon::start(rt::Handle rt, Options options) {
  const auto ex = rt.executor();
  if (!ex) return tl::unexpected(std::string("the runtime has stopped"));
  auto socket = Socket::open(ex);
  if (!socket) return tl::unexpected(socket.error());
  auto core = std::make_shared<Core>(options, std::move(*socket));
  auto wake = rt::unbounded_channel<char>();
  {
    std::lock_guard lk(core->mu);
    core->wake = std::move(wake.tx);
    core->rescan(Clock::now());
  }
  return std::make_unique<DaemonImpl>(std::move(rt), std::move(core), std::move(wake.rx));
}

}  // namespace olvane::mdns
