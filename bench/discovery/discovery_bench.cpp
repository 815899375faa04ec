// The supervisor against the phone simulator, with real mDNS on loopback: how long from a
// phone's announcement (python3-zeroconf registering it) until the supervisor publishes it
// Online, and how much CPU an idle supervisor with five online phones uses in a minute.
//
// It needs a network namespace of its own, like the network tests; run it as root through
//   sh tests/mdns/in_netns.sh build/<release>/bench/discovery/olvane_discovery_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "discovery/supervisor.h"
#include "rt/rt.h"
#include "support/zeroconf_peer.h"

namespace olvane::discovery {
namespace {

using namespace std::chrono_literals;
using sim::PhoneSim;

constexpr rt::Duration kPatience = 30s;

std::string shown(const StatusMap& statuses) {
  std::string out;
  for (const auto& [serial, status] : statuses) out += serial + "=" + to_string(status) + " ";
  return out;
}

// The simulator and a supervisor for `known` running against it, browsing loopback only.
struct Rig {
  explicit Rig(std::vector<std::string> sim_args, std::set<std::string> known)
      : sim(start_sim(std::move(sim_args))) {
    SupervisorOptions options;
    options.browser = []() {
      return Browser::start(rt::Handle::current(), mdns::Options{.only_loopback = true});
    };
    const adb::AdbServer adb =
        adb::AdbServer(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim.adb_port()))
            .with_program("/bin/false");
    task = rt::AbortOnDrop(rt.handle().spawn(
        run(adb, std::move(known), rt::channel<std::string>(1).rx, statuses, options)));
  }
  ~Rig() {
    task = {};
    rt.shutdown(2s);
  }

  static PhoneSim start_sim(std::vector<std::string> args) {
    auto sim = PhoneSim::start(std::move(args));
    if (!sim) throw std::runtime_error("the phone simulator did not start: " + sim.error());
    return std::move(*sim);
  }

  // Waits until the published map reads `want`; false after the patience.
  bool wait_statuses(const std::string& want) {
    auto rx = statuses.subscribe();
    auto wait =
        rt::timeout(kPatience, rx.wait_for([&](const StatusMap& m) { return shown(m) == want; }));
    const auto r = rt.block_on(std::move(wait));
    return r && *r && **r;
  }

  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  PhoneSim sim;
  rt::Watch<StatusMap> statuses{StatusMap{}};
  rt::AbortOnDrop task;
};

bool isolated(benchmark::State& state) {
  if (auto why = olvane::test::not_isolated()) {
    state.SkipWithError(("needs a network namespace of its own: " + *why).c_str());
    return false;
  }
  return true;
}

// From the peer's register command to Online(Tcp); each repetition a fresh simulator,
// supervisor and peer. The time includes zeroconf's own probing before it announces.
void BM_AnnouncementToOnline(benchmark::State& state) {
  if (!isolated(state)) return;
  for (auto _ : state) {
    Rig rig({"--old-adb", "--phone", "R58M123,suffix=AbCdEf,wireless=127.0.0.1:37123"},
            {"R58M123"});
    if (rig.sim.command("remove-transport R58M123") != "ok" ||
        !rig.wait_statuses("R58M123=Absent ")) {
      state.SkipWithError("the phone did not start absent");
      return;
    }
    olvane::test::ZeroconfPeer peer;
    const auto start = std::chrono::steady_clock::now();
    peer.send({{"op", "register"},
               {"type", std::string(kConnectType)},
               {"name", "adb-R58M123-AbCdEf." + std::string(kConnectType)},
               {"port", 37123},
               {"server", "Android.local."},
               {"addresses", {"127.0.0.1"}},
               {"txt", olvane::test::json::object()}});
    const bool online = rig.wait_statuses("R58M123=Online(Tcp) ");
    const auto end = std::chrono::steady_clock::now();
    if (!online) {
      state.SkipWithError("the phone did not come online");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_AnnouncementToOnline)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

// CPU time of this process (the supervisor, its mDNS browser and runtime) over a minute of
// idling with five online USB phones; the simulator is another process and not counted.
void BM_IdleSupervisorCpu(benchmark::State& state) {
  if (!isolated(state)) return;
  const std::vector<std::string> serials{"PHONE1", "PHONE2", "PHONE3", "PHONE4", "PHONE5"};
  std::vector<std::string> args;
  std::string want;
  for (const auto& s : serials) {
    args.insert(args.end(), {"--phone", s + ",usb"});
    want += s + "=Online(Usb) ";
  }
  for (auto _ : state) {
    Rig rig(args, {serials.begin(), serials.end()});
    if (!rig.wait_statuses(want)) {
      state.SkipWithError("the phones did not come online");
      return;
    }
    const double before = cpu_seconds();
    std::this_thread::sleep_for(60s);  // the idle minute being measured
    const double used = cpu_seconds() - before;
    state.SetIterationTime(60.0);
    state.counters["cpu_ms_per_min"] = used * 1000;
    state.counters["cpu_percent"] = used / 60.0 * 100;
  }
}
BENCHMARK(BM_IdleSupervisorCpu)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace olvane::discovery

BENCHMARK_MAIN();
