// olvane-phone-sim: Android phones and their ADB server on the same wires as the real ones,
// for Olvane's integration tests and as a demo phone for a newcomer without one.
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "adb_host.h"
#include "control.h"
#include "options.h"
#include "screen/screen_server.h"
#include "sim.h"

namespace olvane::sim {
namespace {

constexpr std::uint16_t kAdbPort = 5037;
constexpr std::string_view kDemoSerial = "OLVANE-DEMO";

int fail(const std::string& why) {
  std::fprintf(stderr, "olvane-phone-sim: %s\n", why.c_str());
  return 2;
}

PhoneSpec demo_phone() {
  PhoneSpec p;
  p.serial = std::string(kDemoSerial);
  p.props = {{"ro.product.marketname", "Olvane Demo Phone"}, {"ro.product.model", "Olvane Demo"}};
  p.transports.push_back({});
  return p;
}

rt::Task<void> quit_on_signal(std::shared_ptr<Sim> sim) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
  sim->quit();
}

rt::Task<void> until_quit(std::shared_ptr<Sim> sim) {
  auto rx = sim->quitting();
  auto op = rx.wait_for([](bool q) { return q; });
  co_await std::move(op);
}

// The ADB port: the one asked for; else 5037 when it is free, as a real server takes it; a
// demo never takes 5037, so that it stays out of the way of a user's real server.
tl::expected<std::unique_ptr<AdbHost>, std::string> listen(const Options& o, rt::Handle rt,
                                                           const std::shared_ptr<Sim>& sim) {
  if (o.adb_port) return AdbHost::start(rt, sim, *o.adb_port);
  if (!o.demo) {
    if (auto host = AdbHost::start(rt, sim, kAdbPort)) return host;
    std::fprintf(stderr, "olvane-phone-sim: port %u is taken, using a free one\n",
                 unsigned{kAdbPort});
  }
  return AdbHost::start(rt, sim, 0);
}

// On standard error: standard output carries only the first line and command replies.
void tell_demo(std::uint16_t port) {
  std::fprintf(stderr,
               "Demo phone %s (\"Olvane Demo Phone\") is ready to be mirrored.\n"
               "Point Olvane at it from another terminal:\n"
               "  ANDROID_ADB_SERVER_PORT=%u olvane\n"
               "Type \"quit\" or press Ctrl+C to stop it.\n",
               std::string(kDemoSerial).c_str(), unsigned{port});
}

int run(const std::vector<std::string>& args) {
  auto options = parse_options(args);
  if (!options) return fail(options.error());
  if (options->help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  if (options->demo) {
    if (options->adb_port == kAdbPort)
      return fail("--demo keeps port 5037 free for a real ADB server");
    options->phones.insert(options->phones.begin(), demo_phone());
  }
  ignore_broken_pipes();

  SimConfig config;
  if (!options->events.empty()) {
    auto log = EventLog::open(options->events);
    if (!log) return fail(log.error());
    config.events = *log;
  }
  config.clips = options->clips.empty() ? default_clips_folder() : options->clips;
  config.state_dir = options->state;
  config.old_adb = options->old_adb;

  rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
  auto sim = Sim::create(runtime.handle(), std::move(config));
  for (const auto& phone : options->phones)
    if (auto r = sim->add_phone(phone); !r) return fail(r.error());

  auto host = listen(*options, runtime.handle(), sim);
  if (!host) return fail(host.error());
  say("adb server listening on 127.0.0.1:" + std::to_string((*host)->port()));
  if (options->demo) tell_demo((*host)->port());

  rt::AbortOnDrop control;
  if (!options->control.empty()) {
    auto served = serve_control_socket(runtime.handle(), sim, options->control);
    if (!served) return fail(served.error());
    control = rt::AbortOnDrop(std::move(*served));
  }
  rt::AbortOnDrop signals(runtime.handle().spawn(quit_on_signal(sim)));
  {
    StdinCommands commands(sim);
    (void)runtime.block_on(until_quit(sim));
  }
  runtime.shutdown(std::chrono::seconds(1));
  return 0;
}

}  // namespace
}  // namespace olvane::sim

int main(int argc, char** argv) {
  return olvane::sim::run(std::vector<std::string>(argv + 1, argv + argc));
}
