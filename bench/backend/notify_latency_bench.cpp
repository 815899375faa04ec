// Notification latency end to end: a companion app posts a notification over the LAN link (TLS)
// and the backend's mirror shows it through the system notifier; the time runs from just before
// the phone writes the frame until the Notify call reaches a notification server on a private
// D-Bus session bus. Server and phone live in this process, so both ends read one steady clock.
#include <benchmark/benchmark.h>
#include <sdbus-c++/sdbus-c++.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "backend/e2e_support.h"  // tests/: a free port
#include "backend/options.h"
#include "clipboard/memory_clipboard.h"
#include "link/support.h"  // tests/: the companion app's end of the link
#include "log/log.h"
#include "notify/toasts.h"
#include "rt/rt.h"
#include "support/dbus_session.h"  // tests/: the private session bus

namespace olvane::backend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using link::test::Phone;

constexpr auto kPatience = 20s;
const char* const kInterface = "org.freedesktop.Notifications";
constexpr std::uint32_t kClosedByCall = 3;
const std::string kPhoneId = "0123456789abcdef";

// The notifications the bench sends are titled "#<n>".
std::string title(std::size_t n) { return "#" + std::to_string(n); }

// When each notification reached the notifier's far end, and how many were closed; filled
// from the server's (or the notifier's) threads, waited on by the bench.
class Arrivals {
 public:
  // Notes that the notification titled `summary` arrived `at`; others are not counted.
  void arrived(Clock::time_point at, const std::string& summary) {
    if (!summary.starts_with('#')) return;
    const std::size_t n = std::stoul(summary.substr(1));
    std::lock_guard lk(mu_);
    if (times_.size() <= n) times_.resize(n + 1);
    times_[n] = at;
    changed_.notify_all();
  }
  void closed() {
    std::lock_guard lk(mu_);
    ++closed_;
    changed_.notify_all();
  }

  // When "#<n>" arrived, for every n in [first, first + count); nothing when one did not
  // come within the patience.
  std::optional<std::vector<Clock::time_point>> wait(std::size_t first, std::size_t count) {
    std::unique_lock lk(mu_);
    const bool all = changed_.wait_for(lk, kPatience, [&] {
      return times_.size() >= first + count &&
             std::all_of(times_.begin() + static_cast<std::ptrdiff_t>(first),
                         times_.begin() + static_cast<std::ptrdiff_t>(first + count),
                         [](const auto& t) { return t.has_value(); });
    });
    if (!all) return std::nullopt;
    std::vector<Clock::time_point> out;
    for (std::size_t i = first; i < first + count; ++i) out.push_back(*times_[i]);
    return out;
  }

  // Waits until `count` were closed in all.
  bool wait_closed(std::size_t count) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, kPatience, [&] { return closed_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::optional<Clock::time_point>> times_;
  std::size_t closed_ = 0;
};

// org.freedesktop.Notifications on its own connection: notes when each Notify arrives and
// answers at once, so that the figures are the program's and the bus's, not a desktop's.
class NotificationServer {
 public:
  NotificationServer()
      : connection_(sdbus::createSessionBusConnection(test::kNotifications)),
        object_(sdbus::createObject(*connection_, test::kNotificationsPath)) {
    // What common desktops offer: the notifier escapes bodies for markup and adds buttons.
    object_->registerMethod("GetCapabilities").onInterface(kInterface).implementedAs([] {
      return std::vector<std::string>{"actions", "body", "body-markup"};
    });
    object_->registerMethod("GetServerInformation").onInterface(kInterface).implementedAs([] {
      return std::make_tuple(std::string("bench"), std::string("olvane"), std::string("1"),
                             std::string("1.2"));
    });
    object_->registerMethod("Notify")
        .onInterface(kInterface)
        .implementedAs([this](const std::string&, std::uint32_t, const std::string&,
                              const std::string& summary, const std::string&,
                              const std::vector<std::string>&,
                              const std::map<std::string, sdbus::Variant>&, std::int32_t) {
          arrivals_.arrived(Clock::now(), summary);
          return ++last_id_;  // only this connection's thread calls it
        });
    object_->registerMethod("CloseNotification")
        .onInterface(kInterface)
        .implementedAs([this](std::uint32_t id) {
          object_->emitSignal("NotificationClosed")
              .onInterface(kInterface)
              .withArguments(id, kClosedByCall);
          arrivals_.closed();
        });
    object_->registerSignal("NotificationClosed")
        .onInterface(kInterface)
        .withParameters<std::uint32_t, std::uint32_t>();
    object_->registerSignal("ActionInvoked")
        .onInterface(kInterface)
        .withParameters<std::uint32_t, std::string>();
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~NotificationServer() { connection_->leaveEventLoop(); }
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  Arrivals& arrivals() { return arrivals_; }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
  Arrivals arrivals_;
  std::uint32_t last_id_ = 0;
};

// In place of the system's notifier: notes when the mirror asks for each toast, to tell the
// link's and the backend's share from the bus's.
class RecordingToasts final : public notify::Toasts {
 public:
  explicit RecordingToasts(std::shared_ptr<Arrivals> arrivals) : arrivals_(std::move(arrivals)) {}
  tl::expected<void, std::string> show(const std::string&,
                                       const notify::ToastContent& content) override {
    arrivals_->arrived(Clock::now(), content.title);
    return {};
  }
  void remove(const std::string&) override { arrivals_->closed(); }

 private:
  std::shared_ptr<Arrivals> arrivals_;
};

// A chat message as a phone posts it: distinct key, a reply button, a short body.
proto::Envelope posted(std::size_t n) {
  proto::Notification note;
  note.set_key("0|com.chat|" + std::to_string(n) + "|null|10123");
  note.set_package("com.chat");
  note.set_app_name("Chat");
  note.set_title(title(n));
  note.set_text("See you at 5 & bring the <b>slides</b>, message " + std::to_string(n));
  note.set_category("msg");
  note.set_posted_at_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  auto* reply = note.add_actions();
  reply->set_title("Reply");
  reply->set_accepts_reply(true);
  auto* read = note.add_actions();
  read->set_title("Mark as read");
  return proto::wrap(std::move(note));
}

proto::Envelope removed(std::size_t n) {
  proto::NotificationRemoved gone;
  gone.set_key("0|com.chat|" + std::to_string(n) + "|null|10123");
  return proto::wrap(std::move(gone));
}

// Writes the envelopes one after another, noting the time just before each write.
rt::Task<bool> send_timed(Phone& phone, std::vector<proto::Envelope> envelopes,
                          std::vector<Clock::time_point>& sent) {
  for (auto& env : envelopes) {
    auto op = phone.send(std::move(env));
    sent.push_back(Clock::now());
    if (!co_await std::move(op)) co_return false;
  }
  co_return true;
}

rt::Task<bool> send_all(Phone& phone, std::vector<proto::Envelope> envelopes) {
  for (auto& env : envelopes) {
    auto op = phone.send(std::move(env));
    if (!co_await std::move(op)) co_return false;
  }
  co_return true;
}

// When each notification of a batch was written by the phone and reached the server.
struct Trip {
  std::vector<Clock::time_point> sent;
  std::vector<Clock::time_point> arrived;

  std::vector<Clock::duration> latencies() const {
    std::vector<Clock::duration> out;
    for (std::size_t i = 0; i < sent.size(); ++i) out.push_back(arrived[i] - sent[i]);
    return out;
  }
  // From the first write to the last arrival.
  Clock::duration span() const {
    return *std::max_element(arrived.begin(), arrived.end()) - sent.front();
  }
};

// A private session bus with the notification server on it, and the log, in a folder of their
// own. The bus's address is set in this process's environment for the notifier to find.
class PrivateBus {
 public:
  PrivateBus() {
    log::init_file(dir_.path() / "olvane.log");
    test::SessionBus bus = test::start_session_bus(dir_.path(), dir_.path() / "bus.log");
    daemon_ = std::move(bus.daemon);
    if (bus.address.empty()) throw std::runtime_error("dbus-daemon gave no address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
    server_.emplace();
  }
  ~PrivateBus() {
    server_.reset();
    daemon_.stop();
    log::shutdown();
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  NotificationServer& server() { return *server_; }

 private:
  link::test::TempDir dir_;
  test::Child daemon_;
  std::optional<NotificationServer> server_;
};

// Which notifier the backend's mirror uses.
enum class Notifier { System, Recording };

// The whole path: the private bus, the backend with the system notifier (or the recording
// one), and a paired companion app connected over TLS.
class World {
 public:
  explicit World(Notifier notifier = Notifier::System) {
    if (notifier == Notifier::Recording) {
      recorded_ = std::make_shared<Arrivals>();
      arrivals_ = recorded_.get();
    }
    start_backend();
    pair_and_connect();
  }
  ~World() {
    phone_.reset();
    phone_rt_.shutdown(2s);
    backend_.reset();
    rt_.shutdown(2s);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Posts notifications [first, first + count) back to back; nothing when one of them did
  // not reach the server in time.
  std::optional<Trip> post(std::size_t first, std::size_t count) {
    std::vector<proto::Envelope> envs;
    for (std::size_t i = first; i < first + count; ++i) envs.push_back(posted(i));
    Trip trip;
    if (!await(send_timed(*phone_, std::move(envs), trip.sent))) return std::nullopt;
    auto arrived = arrivals_->wait(first, count);
    if (!arrived) return std::nullopt;
    trip.arrived = std::move(*arrived);
    return trip;
  }

  // Takes them off the desktop again, so that the mirror's bound on toasts never removes one
  // inside a measurement; returns once the server was told of every one.
  bool remove(std::size_t first, std::size_t count) {
    std::vector<proto::Envelope> envs;
    for (std::size_t i = first; i < first + count; ++i) envs.push_back(removed(i));
    closes_ += count;
    return await(send_all(*phone_, std::move(envs))) && arrivals_->wait_closed(closes_);
  }

 private:
  static std::uint16_t free_port() { return e2e::free_port(); }

  void start_backend() {
    config::Config cfg;
    cfg.link.port = free_port();
    link_port_ = cfg.link.port;
    BackendOptions o;
    o.config_file = bus_.dir() / "config" / "config.toml";
    o.downloads = bus_.dir() / "Downloads";
    o.icon_folder = bus_.dir() / "icons";
    o.computer_name = "Bench PC";
    o.announce = false;
    o.supervisor.browser = [] {
      return tl::expected<discovery::Browser, std::string>(tl::unexpect, "none");
    };
    o.pc_clipboard = [] { return std::make_unique<clipboard::MemoryClipboard>(); };
    o.updater.site = std::nullopt;
    if (recorded_) {
      o.toasts = [r = recorded_](rt::UnboundedSender<notify::ToastEvent>) -> notify::ToastsResult {
        return std::make_unique<RecordingToasts>(r);
      };
    }
    auto ui = rt::unbounded_channel<ui_channel::UiRequest>();
    ui_ = std::move(ui.rx);
    // No ADB server, and none started (a "program" that fails): only the companion app.
    const auto adb =
        adb::AdbServer(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), free_port()))
            .with_program("/bin/false");
    backend_.emplace(Backend::start(
        rt_.handle(), adb, std::move(cfg), std::make_shared<const core::OwnedArtifacts>(),
        ui_channel::UiSender(ui.tx, ui_channel::Waker::for_current_thread()), o));
  }

  void pair_and_connect() {
    auto offer = backend_->open_link_pairing();
    if (!offer) throw std::runtime_error("no link server");
    auto pairing = await(Phone::connect(link_port_));
    if (!pairing) throw std::runtime_error("no TLS connection for pairing");
    await(pairing->send(link::test::pair_request(offer->code, kPhoneId, "Bench Phone")));
    auto answer = await(pairing->recv());
    const auto* result = answer ? proto::get_if<proto::PairResult>(*answer) : nullptr;
    if (result == nullptr || !result->ok()) throw std::runtime_error("pairing refused");
    const link::Bytes secret(result->secret().begin(), result->secret().end());
    pairing.reset();

    phone_ = await(Phone::connect(link_port_));
    if (!phone_) throw std::runtime_error("no TLS connection");
    await(phone_->send(link::test::hello(kPhoneId, secret, "Bench Phone")));
    auto greeting = await(phone_->recv_skipping_pings());
    if (!greeting || !proto::holds<proto::Hello>(*greeting))
      throw std::runtime_error("no Hello from the desktop");
  }

  template <class T>
  T await(rt::Task<T> task) {
    return link::test::await_within(phone_rt_, std::move(task), kPatience);
  }

  PrivateBus bus_;                      // first: the notifier connects to it on the first toast
  std::shared_ptr<Arrivals> recorded_;  // with the recording notifier
  Arrivals* arrivals_ = &bus_.server().arrivals();
  rt::Runtime rt_;  // the backend's
  // The phone is another device: its TLS work does not take the backend's workers.
  rt::Runtime phone_rt_{rt::RuntimeOptions{.workers = 1}};
  rt::Receiver<ui_channel::UiRequest> ui_;
  std::optional<Backend> backend_;
  std::unique_ptr<Phone> phone_;
  std::uint16_t link_port_ = 0;
  std::size_t closes_ = 0;
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The q-quantile of `samples` (nearest rank), in microseconds.
double quantile_us(std::vector<Clock::duration> samples, double q) {
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
  return micros(samples[rank]);
}

// What one benchmark run needs; nothing (and the run marked failed) when it cannot be set up.
template <class T, class... Args>
std::unique_ptr<T> make(benchmark::State& state, Args... args) {
  try {
    return std::make_unique<T>(args...);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// The processor time of this process (phone, backend and server; not dbus-daemon) per
// notification, in microseconds.
double cpu_us(std::clock_t total, std::size_t count) {
  return 1e6 * static_cast<double>(total) / CLOCKS_PER_SEC / static_cast<double>(count);
}

void report(benchmark::State& state, const std::vector<Clock::duration>& samples) {
  state.counters["p50_us"] = quantile_us(samples, 0.5);
  state.counters["p99_us"] = quantile_us(samples, 0.99);
  state.counters["max_us"] = quantile_us(samples, 1.0);
  state.counters["samples"] = static_cast<double>(samples.size());
}

// Toasts are taken off again in batches of this many, untimed: below the mirror's bound on
// toasts at once (which would close the oldest inside a measurement) and below the link's
// queue of notification events (a burst beyond it loses events), and seldom enough that the
// closing's tail of D-Bus traffic overlaps few measurements.
constexpr std::size_t kBatch = 48;
static_assert(kBatch < notify::kMaxShown && kBatch < link::kNotificationCapacity);

// One notification at a time: each iteration posts one and waits for its Notify; every
// kBatch notifications they are removed again. The first toast, which also connects the
// notifier, is reported apart. With the recording notifier ("to_show"), the time ends where
// the mirror calls show().
void BM_NotifyLatency(benchmark::State& state, Notifier notifier) {
  const auto world = make<World>(state, notifier);
  if (!world) return;
  std::size_t next = 0;
  const auto first = world->post(next, 1);
  if (!first || !world->remove(next++, 1)) {
    state.SkipWithError("the first notification never reached the server");
    return;
  }
  std::size_t removed = next;  // notifications before this one are gone again
  std::vector<Clock::duration> samples;
  std::clock_t cpu = 0;
  for (auto _ : state) {
    const std::clock_t before = std::clock();
    const auto trip = world->post(next, 1);
    cpu += std::clock() - before;
    if (!trip) {
      state.SkipWithError("a notification never reached the server");
      return;
    }
    samples.push_back(trip->latencies().front());
    state.SetIterationTime(std::chrono::duration<double>(samples.back()).count());
    if (++next - removed == kBatch) {
      if (!world->remove(removed, kBatch)) {
        state.SkipWithError("a notification was never closed");
        return;
      }
      removed = next;
    }
  }
  report(state, samples);
  state.counters["cpu_us"] = cpu_us(cpu, samples.size());
  state.counters["first_us"] = micros(first->latencies().front());
}
BENCHMARK_CAPTURE(BM_NotifyLatency, dbus, Notifier::System)
    ->Iterations(400)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_NotifyLatency, to_show, Notifier::Recording)
    ->Iterations(400)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The toast of notification `n` as the mirror makes it.
notify::ToastContent toast(std::size_t n) {
  notify::ToastContent c;
  c.attribution = "Chat · Bench Phone";
  c.title = title(n);
  c.body = "See you at 5 & bring the <b>slides</b>, message " + std::to_string(n);
  c.actions = {{"Reply", "r0", true}, {"Mark as read", "a1", false}};
  c.placeholder = "Reply…";
  return c;
}

// The system notifier alone on the same bus, called as the mirror calls it: from show() until
// the Notify arrives, and until show() returns with the server's answer (call_p50_us). What
// the link and the backend add is the difference to BM_NotifyLatency.
void BM_ToastShow(benchmark::State& state) {
  const auto bus = make<PrivateBus>(state);
  if (!bus) return;
  auto events = rt::unbounded_channel<notify::ToastEvent>();
  auto toasts = notify::system_toasts(events.tx);
  if (!toasts) {
    state.SkipWithError(toasts.error().c_str());
    return;
  }
  std::vector<Clock::duration> samples;
  std::vector<Clock::duration> calls;
  std::size_t n = 0;
  std::clock_t cpu = 0;
  for (auto _ : state) {
    const std::string tag = std::to_string(n);
    const auto content = toast(n);
    const std::clock_t before = std::clock();
    const auto start = Clock::now();
    const auto shown = (*toasts)->show(tag, content);
    calls.push_back(Clock::now() - start);
    const auto arrived = bus->server().arrivals().wait(n, 1);
    cpu += std::clock() - before;
    if (!shown || !arrived) {
      state.SkipWithError("a toast never reached the server");
      return;
    }
    samples.push_back(arrived->front() - start);
    state.SetIterationTime(std::chrono::duration<double>(samples.back()).count());
    if (++n % kBatch == 0) {
      for (std::size_t i = n - kBatch; i < n; ++i) (*toasts)->remove(std::to_string(i));
      if (!bus->server().arrivals().wait_closed(n)) {
        state.SkipWithError("a toast was never closed");
        return;
      }
    }
  }
  report(state, samples);
  state.counters["cpu_us"] = cpu_us(cpu, samples.size());
  state.counters["call_p50_us"] = quantile_us(calls, 0.5);
}
BENCHMARK(BM_ToastShow)->Iterations(400)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Bursts of `range(0)` notifications written back to back (fewer than the link queues for the
// mirror): the time from the first write to the last Notify, and each one's latency in the
// queue. Removed between bursts, untimed.
void BM_NotifyBurst(benchmark::State& state) {
  const auto burst = static_cast<std::size_t>(state.range(0));
  const auto world = make<World>(state);
  if (!world) return;
  std::size_t next = 0;
  if (!world->post(next, 1) || !world->remove(next++, 1)) {
    state.SkipWithError("the first notification never reached the server");
    return;
  }
  std::vector<Clock::duration> samples;
  for (auto _ : state) {
    const auto trip = world->post(next, burst);
    if (!trip) {
      state.SkipWithError("a notification of the burst never reached the server");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(trip->span()).count());
    const auto latencies = trip->latencies();
    samples.insert(samples.end(), latencies.begin(), latencies.end());
    if (!world->remove(next, burst)) {
      state.SkipWithError("a notification was never closed");
      return;
    }
    next += burst;
  }
  report(state, samples);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NotifyBurst)
    ->Arg(kBatch)
    ->Iterations(8)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace olvane::backend
