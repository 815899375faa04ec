#include "app/startup.h"

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "adb/adb.h"
#include "app/pipe.h"
#include "config/config.h"
#include "core/icon.h"
#include "core/version.h"
#include "i18n/i18n.h"
#include "log/log.h"
#include "media/png.h"
#include "proto/envelope.h"
#include "rt/runtime.h"
#include "shell/shell.h"
#include "sys/sys.h"
#include "ui/ui.h"

namespace olvane::app {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

tl::expected<std::vector<std::uint8_t>, std::string> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return tl::unexpected(std::string("No such file or directory"));
    return tl::unexpected(std::string("cannot open ") + file.string());
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) return tl::unexpected(std::string("read error"));
  return bytes;
}

}  // namespace

fs::path data_folder() { return sys::data_base() / "Olvane"; }

fs::path write_icon(const fs::path& folder) {
  const fs::path file = folder / "icon.png";
  const auto png = media::encode_rgba(256, 256, core::app_icon_rgba(256));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return file;
}

core::OwnedArtifacts read_artifacts(const fs::path& program_folder) {
  core::OwnedArtifacts a;
  if (auto jar = read_bytes(program_folder / "server.jar")) {
    a.server_jar = std::move(*jar);
  } else {
    log::error("server.jar next to " + shell::exe().filename().string() + ": " + jar.error());
  }
  if (auto apk = read_bytes(program_folder / "companion.apk")) a.companion_apk = std::move(*apk);
  return a;
}

fs::path adb_program(const fs::path& program_folder) {
  std::error_code ec;
  // Named like the running program: "adb" beside "olvane", "adb.exe" beside "olvane.exe".
  const fs::path shipped = program_folder / ("adb" + shell::exe().extension().string());
  if (!program_folder.empty() && fs::exists(shipped, ec)) return shipped;
  return "adb";
}

// `signals` is made before the task runs: a signal that comes in between is kept for its
// wait, where it would otherwise end the program unclean.
rt::Task<void> quit_on_signal(std::unique_ptr<asio::signal_set> signals, UiSender sender) {
  const int sig = co_await signals->async_wait(asio::use_awaitable);
  log::info("stop requested", {{"signal", sig}});
  sender.send(ui_channel::Quit{});
}

int run(const std::vector<std::string>& args) {
  // 1–3: one instance per session; a later start hands its request over and ends.
  const std::string request = pipe::request_text(args);
  if (!shell::claim_single_instance()) {
    if (auto sent = pipe::send(request); !sent)
      std::fprintf(stderr, "Olvane is running but didn't answer: %s\n", sent.error().c_str());
    return 0;
  }

  // 4–5: the data folder and the log.
  const fs::path data = data_folder();
  (void)sys::make_private_dir(data);
  (void)log::init_file(data / "olvane.log");
  proto::route_library_log();

  // 6–10: program folder, the main thread's set-up, icon, identity and menu entry.
  const fs::path program_folder = sys::program_folder();
  shell::init_ui_thread();
  shell::register_app_identity(write_icon(data));
  shell::ensure_start_menu_shortcut();

  // 11–13: settings.
  config::migrate_legacy();
  std::error_code ec;
  const bool first_run = !fs::exists(config::path(), ec) && !ec;
  config::Config cfg;
  if (first_run) {
    shell::set_autostart(true);
    // The settings file marks that the first run is over: without it, every start until
    // the first saved change would switch autostart on again, even after the user turned
    // it off.
    if (auto saved = cfg.save(); !saved) log::warn("config: " + saved.error().text());
  } else if (auto loaded = config::Config::load()) {
    cfg = std::move(*loaded);
  } else {
    log::warn("config: " + loaded.error().text());
  }

  // 14: language, before any translated text is built.
  i18n::init(cfg.ui.language, shell::ui_language());

  // 15–16: what ships beside the program.
  auto artifacts = std::make_shared<const core::OwnedArtifacts>(read_artifacts(program_folder));
  const adb::AdbServer adb = adb::AdbServer().with_program(adb_program(program_folder));

  // 17–18: the runtime, and the ADB server that the phone keepers need. The backend retries
  // on its own when the server does not come up now. The link server holds a descriptor per
  // connection: the usual desktop limit of 1024 is no bound worth running into.
  log::debug("open file limit", {{"limit", sys::raise_open_file_limit()}});
  rt::Runtime runtime({.on_worker_start = shell::init_worker_thread});
  // From here on a request to stop (the session ending, Ctrl+C) waits for the UI loop, which
  // shuts down cleanly.
  auto signals = std::make_unique<asio::signal_set>(runtime.handle().executor(), SIGINT, SIGTERM);
  auto adb_started = runtime.block_on(adb.ensure_running());
  if (adb_started && !*adb_started) log::error("adb: " + adb_started->error().text());

  // 19–20: the UI channel, the backend and the instance pipe.
  const ui_channel::Waker waker = ui_channel::Waker::for_current_thread();
  auto [sender, inbox] = ui_channel::make_ui_channel(waker);
  // Held here so that it goes before the runtime: the backend's sockets belong to it.
  std::optional<backend::Backend> backend =
      backend::Backend::start(runtime.handle(), adb, std::move(cfg), artifacts, sender);
  (void)runtime.handle().spawn(pipe::serve(sender));
  (void)runtime.handle().spawn(quit_on_signal(std::move(signals), sender));

  // 21: open the settings at once on a first run or when no phone is known yet.
  if (first_run || backend->phones().empty()) {
    sender.send(ui_channel::Settings{});
  } else if (!args.empty()) {
    // What the command line asks for, as it would be asked of a running instance.
    sender.send(pipe::parse_request(request));
  }

  log::info("Olvane started", {{"version", core::version_label()}, {"folder", data.string()}});

  // 23–24: the UI until quit, then shut down with a short grace.
  ui::run(*backend, inbox, waker, sender);
  backend.reset();
  runtime.shutdown(2s);
  fs::remove(pipe::default_address(), ec);
  log::info("Olvane stopped");
  return 0;
}

}  // namespace olvane::app
