// Start-up times against the phone simulator, a separate process on loopback: from "phone
// online" to a server that answers (bootstrap::run) and to a live control channel
// (Session::start), for a phone with nothing installed (cold) and for one with everything
// current and its server answering (warm), next to a plain ADB shell round trip in the same
// run. Each repetition is one start; compare the medians.
#include <benchmark/benchmark.h>

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bootstrap/bootstrap.h"
#include "client.h"
#include "log/log.h"
#include "rt/rt.h"
#include "session/session.h"

namespace olvane::session {
namespace {

using namespace std::chrono_literals;

constexpr int kRepetitions = 15;
constexpr rt::Duration kPatience = 60s;
constexpr const char* kWarmPhone = "WARM-1";

// Artifacts of about the size the desktop ships: a small server, a larger companion.
core::OwnedArtifacts artifacts() {
  core::OwnedArtifacts a;
  a.server_jar.resize(96 << 10);
  for (std::size_t i = 0; i < a.server_jar.size(); ++i)
    a.server_jar[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> apk(3 << 20);
  for (std::size_t i = 0; i < apk.size(); ++i) apk[i] = static_cast<std::uint8_t>(i * 13 + 1);
  a.companion_apk = std::move(apk);
  return a;
}

// One simulator for the whole run, with the warm phone's first session kept open so that its
// server stays up and answering.
class Bench {
 public:
  static Bench& get() {
    static Bench bench;
    return bench;
  }

  template <class T>
  std::optional<T> await(rt::Task<T> task) {
    auto r = rt_.block_on(rt::timeout(kPatience, std::move(task)));
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
  }
  void finish(rt::Task<void> task) { rt_.block_on(rt::timeout(kPatience, std::move(task))); }

  adb::AdbServer adb() const {
    return adb::AdbServer(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim_->adb_port()));
  }
  const core::OwnedArtifacts& art() const { return art_; }
  sim::PhoneSim& sim() { return *sim_; }
  bool ready() const { return sim_.has_value() && warm_.has_value(); }

  // A new phone with nothing on it, online from now on; its serial.
  std::optional<std::string> add_cold_phone() {
    std::string serial = "COLD-" + std::to_string(++cold_phones_);
    if (sim_->command("add-phone " + serial + ",usb") != "ok") return std::nullopt;
    return serial;
  }
  void remove_phone(const std::string& serial) { sim_->command("remove-phone " + serial); }

  // The ADB requests the simulator saw since `from` (an index into its event log).
  std::size_t requests_since(std::size_t from) {
    auto events = sim_->events();
    std::size_t n = 0;
    for (std::size_t i = from; i < events.size(); ++i)
      if (events[i].value("event", "") == "request") ++n;
    return n;
  }

 private:
  Bench() {
    log::init_stderr(log::Level::Warn);
    auto s = sim::PhoneSim::start({"--phone", std::string(kWarmPhone) + ",usb"});
    if (!s) return;
    sim_.emplace(std::move(*s));
    auto first = await(Session::start(adb(), kWarmPhone, art_, clipboard::Hub()));
    if (first && *first) warm_.emplace(std::move(**first));
  }
  ~Bench() {
    if (warm_) finish(warm_->close());
  }

  rt::Runtime rt_{{.workers = 2}};
  core::OwnedArtifacts art_ = artifacts();
  std::optional<sim::PhoneSim> sim_;
  std::optional<Session> warm_;
  int cold_phones_ = 0;
};

// Removes the control forward a successful run left behind (outside the timed part).
void drop_forward(Bench& b, const std::string& serial, std::uint16_t port) {
  b.await(b.adb().remove_forward(serial, "tcp:" + std::to_string(port)));
}

void count_requests(benchmark::State& state, std::size_t requests) {
  state.counters["adb_requests"] = static_cast<double>(requests);
}

void BM_AdbShellRoundTrip(benchmark::State& state) {
  Bench& b = Bench::get();
  if (!b.ready()) return state.SkipWithError("phone simulator not ready");
  const std::size_t before = b.sim().events().size();
  for (auto _ : state) {
    auto r = b.await(b.adb().shell(kWarmPhone, "true"));
    if (!r || !*r) return state.SkipWithError("shell failed");
  }
  count_requests(state, b.requests_since(before) / state.iterations());
}

void BM_BootstrapCold(benchmark::State& state) {
  Bench& b = Bench::get();
  if (!b.ready()) return state.SkipWithError("phone simulator not ready");
  auto serial = b.add_cold_phone();
  if (!serial) return state.SkipWithError("add-phone failed");
  const std::size_t before = b.sim().events().size();
  std::optional<tl::expected<bootstrap::Bootstrapped, bootstrap::BootstrapError>> r;
  for (auto _ : state) r = b.await(bootstrap::run(b.adb(), *serial, b.art()));
  if (!r || !*r) return state.SkipWithError("bootstrap failed");
  count_requests(state, b.requests_since(before));
  (*r)->server.reset();
  drop_forward(b, *serial, (*r)->port);
  b.remove_phone(*serial);
}

void BM_BootstrapWarm(benchmark::State& state) {
  Bench& b = Bench::get();
  if (!b.ready()) return state.SkipWithError("phone simulator not ready");
  const std::size_t before = b.sim().events().size();
  std::optional<tl::expected<bootstrap::Bootstrapped, bootstrap::BootstrapError>> r;
  for (auto _ : state) r = b.await(bootstrap::run(b.adb(), kWarmPhone, b.art()));
  if (!r || !*r) return state.SkipWithError("bootstrap failed");
  if ((*r)->server) return state.SkipWithError("the warm server was restarted");
  count_requests(state, b.requests_since(before));
  drop_forward(b, kWarmPhone, (*r)->port);
}

void BM_SessionCold(benchmark::State& state) {
  Bench& b = Bench::get();
  if (!b.ready()) return state.SkipWithError("phone simulator not ready");
  auto serial = b.add_cold_phone();
  if (!serial) return state.SkipWithError("add-phone failed");
  const std::size_t before = b.sim().events().size();
  std::optional<tl::expected<Session, SessionError>> r;
  for (auto _ : state) r = b.await(Session::start(b.adb(), *serial, b.art(), clipboard::Hub()));
  if (!r || !*r) return state.SkipWithError("session failed");
  count_requests(state, b.requests_since(before));
  b.finish((*r)->close());
  b.remove_phone(*serial);
}

void BM_SessionWarm(benchmark::State& state) {
  Bench& b = Bench::get();
  if (!b.ready()) return state.SkipWithError("phone simulator not ready");
  const std::size_t before = b.sim().events().size();
  std::optional<tl::expected<Session, SessionError>> r;
  for (auto _ : state) r = b.await(Session::start(b.adb(), kWarmPhone, b.art(), clipboard::Hub()));
  if (!r || !*r) return state.SkipWithError("session failed");
  count_requests(state, b.requests_since(before));
  b.finish((*r)->close());
}

// One start per repetition, since a cold phone is cold only once; the round trip is short
// enough to take the mean of several per repetition.
void register_benchmarks() {
  auto each = [](benchmark::internal::Benchmark* bm, int iterations) {
    bm->Iterations(iterations)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  };
  each(benchmark::RegisterBenchmark("BM_AdbShellRoundTrip", BM_AdbShellRoundTrip), 20);
  each(benchmark::RegisterBenchmark("BM_BootstrapCold", BM_BootstrapCold), 1);
  each(benchmark::RegisterBenchmark("BM_BootstrapWarm", BM_BootstrapWarm), 1);
  each(benchmark::RegisterBenchmark("BM_SessionCold", BM_SessionCold), 1);
  each(benchmark::RegisterBenchmark("BM_SessionWarm", BM_SessionWarm), 1);
}

}  // namespace
}  // namespace olvane::session

int main(int argc, char** argv) {
  olvane::session::register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
