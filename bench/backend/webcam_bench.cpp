// What the whole webcam path costs: the simulated phone's 1080p camera at 30 frames per
// second, read, decoded, shaped and written into the frame channel by the backend, offered
// by olvane-vcam as a PipeWire camera in a private sound server, and taken by a GStreamer
// capture that throws the pictures away. The processor time of this process (the feeder) and
// of the camera host over ten seconds, as a share of one core.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend/options.h"
#include "bench_options.h"
#include "client.h"
#include "clipboard/memory_clipboard.h"
#include "log/log.h"
#include "rt/rt.h"
#include "support/child_process.h"

namespace olvane::backend {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system time of another process, from /proc (clock ticks).
double process_cpu_seconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processor time of this process's threads named `name`.
double thread_cpu_seconds(const std::string& name) {
  double total = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n == name) total += process_cpu_seconds("self/task/" + task.path().filename().string());
  }
  return total;
}

std::string pid_of(const std::string& pattern) {
  const auto out = olvane::test::run({"pgrep", "-f", pattern}, "/dev/null");
  return out.text.substr(0, out.text.find('\n'));
}

void BM_WebcamPathAt1080p30(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("olvane-webcam-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  log::init_stderr(log::Level::Warn);
  olvane::test::Child sound(
      {"/usr/bin/python3", OLVANE_SOUND_SERVER, "serve", (dir / "sound").string()},
      dir / "sound.log", true);
  std::istringstream lines(sound.text_until_line("ready"));
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos)
      ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  auto sim = sim::PhoneSim::start({"--phone", "BENCH1,usb,model=Bench"});
  if (!sim) {
    state.SkipWithError(sim.error().c_str());
    return;
  }
  rt::Runtime runtime;
  config::Config cfg;
  cfg.devices["BENCH1"] = config::DeviceConfig{{}, true};
  cfg.link.port = bench::free_port();
  cfg.webcam.height = 1080;
  cfg.webcam.max_fps = 30;
  cfg.webcam.front = false;
  cfg.webcam.mic = false;
  auto o = bench::quiet_options(dir);
  o.supervisor.tick = 100ms;
  o.webcam_folder = dir / "webcam";
  o.camera_host = OLVANE_VCAM_PROGRAM;
  core::OwnedArtifacts artifacts;
  artifacts.server_jar.assign(5000, 7);
  artifacts.companion_apk = std::vector<std::uint8_t>(2000, 0x5a);
  auto ui = rt::unbounded_channel<ui_channel::UiRequest>();
  auto backend = Backend::start(
      runtime.handle(),
      adb::AdbServer(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim->adb_port())),
      cfg, std::make_shared<const core::OwnedArtifacts>(std::move(artifacts)),
      ui_channel::UiSender(ui.tx, ui_channel::Waker::for_current_thread()), o);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!backend.phone("BENCH1") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  if (auto error = backend.toggle_webcam_now("BENCH1")) {
    state.SkipWithError(error->c_str());
    return;
  }
  // A camera application taking every picture.
  olvane::test::Child capture({"gst-launch-1.0", "-q", "pipewiresrc", "target-object=olvane_camera",
                               "!", "video/x-raw,format=NV12", "!", "fakesink"},
                              dir / "gst.log");
  const std::string host = pid_of("olvane-vcam --mode-dir " + (dir / "webcam").string());
  // The pictures settle first: the capture connects, the decoder warms up.
  std::this_thread::sleep_for(3s);
  for (auto _ : state) {
    const double own = own_cpu_seconds(), host_before = process_cpu_seconds(host),
                 decoder = thread_cpu_seconds("webcam-decoder");
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(10s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["feeder_core_pct"] = 100 * (own_cpu_seconds() - own) / seconds;
    state.counters["decoder_thread_core_pct"] =
        100 * (thread_cpu_seconds("webcam-decoder") - decoder) / seconds;
    state.counters["host_core_pct"] = 100 * (process_cpu_seconds(host) - host_before) / seconds;
  }
  capture.stop();
  (void)backend.toggle_webcam_now("BENCH1");
  runtime.shutdown(2s);
  sound.stop();
  fs::remove_all(dir);
}
BENCHMARK(BM_WebcamPathAt1080p30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace olvane::backend

BENCHMARK_MAIN();
