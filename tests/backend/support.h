// The backend under test: started against the phone simulator (a child process) with its
// settings, log and downloads in a folder of the test's own, a toast notifier that records
// what it is asked to show, and the UI channel in the test's hands.
#pragma once

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/options.h"
#include "client.h"
#include "clipboard/memory_clipboard.h"
#include "link/support.h"  // tests/link: temporary folders and the companion app's TLS client
#include "log/log.h"
#include "rt/rt.h"
#include "support/await.h"
#include "support/patience.h"

namespace olvane::backend::test {

using namespace std::chrono_literals;
using link::test::TempDir;

// The backend works against the phone simulator, a child process.
inline constexpr auto kPatience = olvane::test::kProcessPatience;

// A free TCP port on 127.0.0.1 (free when asked; the link server binds it right after).
inline std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::any(), 0});
  return a.local_endpoint().port();
}

// Records the toasts the mirror shows and removes; the test plays the user's answers.
class FakeToasts final : public notify::Toasts {
 public:
  struct Shown {
    std::string tag;
    notify::ToastContent content;
  };
  struct Record {
    std::mutex mu;
    std::vector<Shown> shown;
    std::vector<std::string> removed;
    rt::UnboundedSender<notify::ToastEvent> events;
  };

  explicit FakeToasts(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  tl::expected<void, std::string> show(const std::string& tag,
                                       const notify::ToastContent& content) override {
    std::lock_guard lock(r_->mu);
    r_->shown.push_back({tag, content});
    return {};
  }
  void remove(const std::string& tag) override {
    std::lock_guard lock(r_->mu);
    r_->removed.push_back(tag);
  }

 private:
  std::shared_ptr<Record> r_;
};

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_file_ = dir_.path() / "olvane.log";
    log::init_file(log_file_);
  }
  void TearDown() override {
    backend_.reset();
    rt_.shutdown(2s);
    log::shutdown();
  }
  // From now on the debug lines are written too (where repeated failures go).
  void log_debug_lines() {
    ::setenv("OLVANE_LOG", "debug", 1);
    log::init_file(log_file_);
    ::unsetenv("OLVANE_LOG");
  }

  // The simulator with the given arguments ("--phone", SPEC, …).
  void start_sim(std::vector<std::string> args) {
    auto s = sim::PhoneSim::start(std::move(args));
    if (!s) throw std::runtime_error("phone simulator: " + s.error());
    sim_.emplace(std::move(*s));
  }

  adb::AdbServer adb() const {
    return adb::AdbServer(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim_->adb_port()));
  }

  BackendOptions options() {
    BackendOptions o;
    o.config_file = dir_.path() / "config" / "config.toml";
    o.downloads = dir_.path() / "Downloads";
    o.icon_folder = dir_.path() / "icons";
    o.computer_name = "Test PC";
    o.keeper_pause = 200ms;
    o.clipboard_poll = 50ms;
    o.supervisor.tick = 100ms;
    o.supervisor.browser = [] {
      return tl::expected<discovery::Browser, std::string>(tl::unexpect, "no mDNS in tests");
    };
    o.announce = false;
    // The simulated companion app connects where the pairing says: loopback only.
    o.link.addresses = [](std::uint16_t port) {
      return std::vector<std::string>{"127.0.0.1:" + std::to_string(port)};
    };
    o.pc_clipboard = [] { return std::make_unique<clipboard::MemoryClipboard>(); };
    o.toasts =
        [r = toasts_](rt::UnboundedSender<notify::ToastEvent> events) -> notify::ToastsResult {
      r->events = std::move(events);
      return std::make_unique<FakeToasts>(r);
    };
    o.updater.site = std::nullopt;
    return o;
  }

  // Starts the backend with `cfg` (its link on a free port unless `cfg` names one), shipping
  // `shipped` (artifacts() unless given).
  Backend& start(config::Config cfg, std::optional<BackendOptions> o = std::nullopt,
                 std::optional<core::OwnedArtifacts> shipped = std::nullopt) {
    if (cfg.link.port == 27190) cfg.link.port = free_port();
    link_port_ = cfg.link.port;
    auto ch = rt::unbounded_channel<ui_channel::UiRequest>();
    ui_ = std::move(ch.rx);
    backend_.emplace(Backend::start(
        rt_.handle(), adb(), std::move(cfg),
        std::make_shared<const core::OwnedArtifacts>(shipped ? std::move(*shipped) : artifacts()),
        ui_channel::UiSender(ch.tx, ui_channel::Waker::for_current_thread()),
        o ? std::move(*o) : options()));
    return *backend_;
  }

  static core::OwnedArtifacts artifacts() {
    core::OwnedArtifacts a;
    for (int i = 0; i < 5000; ++i) a.server_jar.push_back(static_cast<std::uint8_t>(i * 7));
    a.companion_apk = std::vector<std::uint8_t>(2000, 0x5a);
    return a;
  }

  template <class T>
  T await(rt::Task<T> task) {
    return olvane::test::await_within(rt_, std::move(task), kPatience);
  }

  // The log so far.
  std::string log_text() const {
    std::ifstream in(log_file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Waits until the log holds `text` `times` times; false when it does not in time.
  bool wait_log(std::string_view text, int times = 1) const {
    return eventually([&] { return count(log_text(), text) >= times; });
  }
  static int count(std::string_view hay, std::string_view needle) {
    int n = 0;
    for (auto at = hay.find(needle); at != std::string_view::npos;
         at = hay.find(needle, at + needle.size()))
      ++n;
    return n;
  }
  // Waits until `cond` holds (polling the backend's queries); false when it does not in time.
  template <class F>
  bool eventually(F cond) const {
    return olvane::test::eventually(std::move(cond), kPatience);
  }

  // The next UI request of type R, skipping others; nothing when none comes in time.
  template <class R>
  std::optional<R> next_request() {
    auto wait = [](rt::Receiver<ui_channel::UiRequest>& rx) -> rt::Task<std::optional<R>> {
      for (;;) {
        auto op = rx.recv();
        auto r = co_await std::move(op);
        if (!r) co_return std::nullopt;
        if (auto* want = std::get_if<R>(&*r)) co_return *want;
      }
    };
    auto r = rt_.block_on(rt::timeout(kPatience, wait(ui_)));
    if (!r || !*r) return std::nullopt;
    return **r;
  }

  std::vector<FakeToasts::Shown> shown() {
    std::lock_guard lock(toasts_->mu);
    return toasts_->shown;
  }
  void answer(notify::ToastEvent e) {
    std::lock_guard lock(toasts_->mu);
    toasts_->events.send(std::move(e));
  }

  TempDir dir_;
  std::filesystem::path log_file_;
  rt::Runtime rt_;
  std::optional<sim::PhoneSim> sim_;
  std::shared_ptr<FakeToasts::Record> toasts_ = std::make_shared<FakeToasts::Record>();
  rt::Receiver<ui_channel::UiRequest> ui_;
  std::optional<Backend> backend_;
  std::uint16_t link_port_ = 0;
};

}  // namespace olvane::backend::test
