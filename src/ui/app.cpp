#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "i18n/i18n.h"
#include "log/log.h"
#include "ui/mirror.h"
#include "ui/settings.h"
#include "ui/tray.h"
#include "ui/ui.h"
#include "ui/wait.h"
#include "ui/wm.h"

namespace olvane::ui {
namespace {

namespace uc = ui_channel;

constexpr WindowSize kSettingsSize{960, 720};
// A mirror window before its first picture; the picture then gives it its shape.
constexpr WindowSize kMirrorSize{420, 860};
// How long a mirror window asked for waits for its phone to connect.
constexpr auto kMirrorPatience = std::chrono::seconds(30);
using Clock = std::chrono::steady_clock;
const std::string kSettingsKey = "settings";

// Phone sound on the desktop, switched from the tray and the mirror windows. A phone's sound
// is on while its player's stream runs; one that ended by itself counts as off.
class Audio {
 public:
  bool is_on(const std::string& serial) const {
    const auto it = players_.find(serial);
    return it != players_.end() && it->second.running();
  }

  void toggle(const backend::Backend& backend, const std::string& serial) {
    if (!backend.phone(serial)) {
      log::warn("audio: no connected phone (several connected? use the screen window's button)",
                {{"serial", serial}});
      return;
    }
    if (auto it = players_.find(serial); it != players_.end()) {
      const bool was_running = it->second.running();
      players_.erase(it);
      if (was_running) return;
    }
    auto player = backend.play_sound(serial);
    if (!player) {
      log::warn("audio: " + player.error());
      return;
    }
    players_.insert_or_assign(serial, std::move(*player));
  }

 private:
  std::map<std::string, backend::SoundPlayer> players_;
};

class App {
 public:
  App(backend::Backend backend, uc::UiInbox& inbox, const uc::Waker& waker, uc::UiSender sender)
      : backend_(std::move(backend)), inbox_(inbox), waker_(waker), sender_(std::move(sender)) {}

  void run() {
    if (auto tray = Tray::create(sender_)) {
      tray_ = std::move(*tray);
    } else {
      log::warn("tray: " + tray.error());
    }
    refresh_tray();
    while (!quit_) {
      while (auto r = inbox_.try_take()) {
        handle(std::move(*r));
        if (quit_) break;
      }
      if (quit_) break;
      if (inbox_.closed()) break;
      if (wm_) {
        wm_->handle_events();
        if (!wm_->alive()) {
          // The display went away under the windows: go on as if none could open.
          wm_.reset();
          refresh_tray();
        }
      }
      if (wm_) wm_->draw_due();
      if (wm_ && wm_->count() == 0) {
        // The last window closed: back to the tray alone, with the display let go.
        wm_.reset();
        refresh_tray();
      }
      wait();
    }
    if (wm_) wm_->close_all();
    wm_.reset();
    tray_.reset();
  }

 private:
  void wait() {
    WaitFor what;
    what.waker = static_cast<int>(waker_.native_handle());
    int timeout = -1;
    if (tray_) {
      const PollWait p = tray_->poll_wait();
      what.tray = p.fd;
      what.tray_events = p.events;
      timeout = p.timeout_ms;
    }
    if (wm_) {
      what.display = wm_->display_fd();
      const int frame = wm_->timeout_ms();
      if (frame >= 0 && (timeout < 0 || frame < timeout)) timeout = frame;
      // Without a descriptor for the display its events are looked at often enough to feel
      // immediate.
      if (what.display < 0 && (timeout < 0 || timeout > 16)) timeout = 16;
    }
    what.timeout_ms = timeout;
    const Woken woken = wait_any(what);
    // What woke us is looked at by the loop: requests in the inbox, news of the windows
    // (a worker's result, a new picture), each window drawing only when its own changed.
    if (woken.waker) (void)waker_.wait(std::chrono::milliseconds(0));
    if (tray_) tray_->process();
  }

  void refresh_tray() {
    if (!tray_) return;
    std::vector<TrayPhone> phones;
    for (const auto& p : backend_.phones()) {
      if (!p.online) continue;
      phones.push_back({p.serial, p.name, p.screen, p.link, audio_.is_on(p.serial)});
    }
    tray_->set_menu(tray_menu(phones));
  }

  bool ensure_windows() {
    if (wm_) return true;
    auto wm = WindowManager::create();
    if (!wm) {
      if (why_no_windows_ != wm.error()) {
        why_no_windows_ = wm.error();
        log::warn("windows: " + wm.error() + "; running in the tray only");
      }
      return false;
    }
    wm_ = std::move(*wm);
    return true;
  }

  void open_settings() {
    if (!ensure_windows()) {
      log::warn("windows unavailable", {{"request", "settings"}});
      return;
    }
    wm_->open(
        kSettingsKey, [&] { return std::make_unique<SettingsWindow>(backend_, sender_, waker_); },
        kSettingsSize);
  }

  void open_mirror(const std::string& serial) {
    if (serial.empty()) {
      const auto connected = backend_.connected();
      if (connected.empty()) {
        log::warn("no connected phone to show");
        open_settings();
        return;
      }
      for (const auto& s : connected) open_mirror(s);
      return;
    }
    if (!backend_.phone(serial)) {
      // A known phone that is still connecting (the program was started to show it) gets
      // its window once it is up.
      const auto phones = backend_.phones();
      const bool known = std::any_of(phones.begin(), phones.end(),
                                     [&](const auto& p) { return p.serial == serial && p.known; });
      if (known) {
        waiting_mirrors_[serial] = Clock::now() + kMirrorPatience;
        log::info("mirror waits for the phone", {{"serial", serial}});
      } else {
        log::warn("no connected phone to show", {{"serial", serial}});
      }
      return;
    }
    waiting_mirrors_.erase(serial);
    if (!ensure_windows()) {
      log::warn("windows unavailable", {{"request", "mirror"}});
      return;
    }
    wm_->open(
        "mirror:" + serial,
        [&] {
          return std::make_unique<MirrorWindow>(backend_, serial, sender_, waker_,
                                                [this, serial] { return audio_.is_on(serial); });
        },
        kMirrorSize);
  }

  // Opens the windows of waiting phones that are up now; forgets those waited for too long.
  void open_waiting_mirrors() {
    const auto now = Clock::now();
    std::vector<std::string> ready;
    std::erase_if(waiting_mirrors_, [&](const auto& w) {
      if (backend_.phone(w.first)) {
        ready.push_back(w.first);
        return true;
      }
      return w.second < now;
    });
    for (const auto& serial : ready) open_mirror(serial);
  }

  void handle(uc::UiRequest r) {
    if (const auto* m = std::get_if<uc::Mirror>(&r)) {
      log::info("ui request", {{"request", name_of(r)}, {"serial", m->serial}});
    } else if (const auto* f = std::get_if<uc::FindPhone>(&r)) {
      log::info("ui request", {{"request", name_of(r)}, {"serial", f->serial}});
    } else if (!std::holds_alternative<uc::RefreshTray>(r)) {
      log::info("ui request", {{"request", name_of(r)}});
    }
    std::visit(
        [&](auto& req) {
          using T = std::decay_t<decltype(req)>;
          if constexpr (std::is_same_v<T, uc::Settings>) {
            open_settings();
          } else if constexpr (std::is_same_v<T, uc::Mirror>) {
            open_mirror(req.serial);
          } else if constexpr (std::is_same_v<T, uc::Activate>) {
            if (backend_.connected().empty()) {
              open_settings();
            } else {
              open_mirror("");
            }
          } else if constexpr (std::is_same_v<T, uc::RefreshTray>) {
            refresh_tray();
            open_waiting_mirrors();
            if (wm_) wm_->repaint_all();
          } else if constexpr (std::is_same_v<T, uc::PairStatus> ||
                               std::is_same_v<T, uc::LinkPaired>) {
            // Only the settings window shows pairing; with none open the news has no reader.
            if (View* v = wm_ ? wm_->find(kSettingsKey) : nullptr) {
              v->on_request(req);
              wm_->repaint_all();
            }
          } else if constexpr (std::is_same_v<T, uc::ToggleAudio>) {
            audio_.toggle(backend_, req.serial);
            refresh_tray();
            if (wm_) wm_->repaint_all();
          } else if constexpr (std::is_same_v<T, uc::FindPhone>) {
            backend_.find_phone(req.serial, true);
          } else if constexpr (std::is_same_v<T, uc::Quit>) {
            quit_ = true;
          }
        },
        r);
  }

  backend::Backend backend_;
  uc::UiInbox& inbox_;
  uc::Waker waker_;
  uc::UiSender sender_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<WindowManager> wm_;
  std::string why_no_windows_;
  Audio audio_;
  std::map<std::string, Clock::time_point> waiting_mirrors_;  // until when each is waited for
  bool quit_ = false;
};

}  // namespace

void run(backend::Backend backend, ui_channel::UiInbox& inbox, const ui_channel::Waker& waker,
         ui_channel::UiSender sender) {
  App app(std::move(backend), inbox, waker, std::move(sender));
  app.run();
}

}  // namespace olvane::ui
