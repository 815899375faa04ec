// The phone list the UI asks for every frame: ten configured phones, half of them in full
// mode with a status each, and companion apps connected.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <filesystem>

#include "backend/options.h"
#include "bench_options.h"
#include "clipboard/memory_clipboard.h"
#include "rt/rt.h"

namespace olvane::backend {
namespace {

void BM_PhonesWithTenPhones(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "olvane-phones-bench";
  std::filesystem::create_directories(dir);
  rt::Runtime runtime;
  config::Config cfg;
  for (int i = 0; i < 10; ++i) {
    config::DeviceConfig d;
    d.name = "Phone " + std::to_string(9 - i);
    d.full_mode = i % 2 == 0;
    cfg.devices["SERIAL" + std::to_string(i)] = d;
  }
  cfg.link.port = bench::free_port();
  auto o = bench::quiet_options(dir);
  auto ui = rt::unbounded_channel<ui_channel::UiRequest>();
  // Nothing listens on the ADB port and none is started (a "program" that fails): the keepers
  // wait, every phone has a status row, and no ADB server outlives the benchmark.
  const auto adb =
      adb::AdbServer(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), bench::free_port()))
          .with_program("/bin/false");
  auto backend =
      Backend::start(runtime.handle(), adb, cfg, std::make_shared<const core::OwnedArtifacts>(),
                     ui_channel::UiSender(ui.tx, ui_channel::Waker::for_current_thread()), o);
  for (auto _ : state) benchmark::DoNotOptimize(backend.phones());
  state.counters["rows"] = static_cast<double>(backend.phones().size());
  runtime.shutdown(std::chrono::seconds(1));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PhonesWithTenPhones)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace olvane::backend

BENCHMARK_MAIN();
