// The virtual microphone and the Bluetooth sink as the settings window switches them: their
// slow work runs on plain threads, and what the window reads back is kept between frames.
#include <algorithm>
#include <chrono>
#include <thread>

#include "backend/backend.h"
#include "backend/inner.h"
#include "bluetooth/bt_audio.h"
#include "i18n/i18n.h"
#include "log/log.h"
#include "sys/sys.h"
#include "sys/thread.h"
#include "vmic/vmic.h"

namespace olvane::backend {
using detail::Inner;
using i18n::tr;
using i18n::trf;

namespace {

// How long a presence answer is trusted.
constexpr auto kCableRecheck = std::chrono::seconds(5);

CablePresence presence_now() {
  auto found = vmic::present();
  if (!found) return CablePresence::Absent;
  return *found ? CablePresence::Present : CablePresence::Absent;
}

// Stores a fresh answer; the window hears of a change.
void store_presence(Inner& in, CablePresence now) {
  const bool changed = in.cable.with([&](detail::CableCheck& c) {
    const bool differs = c.present != now;
    c.present = now;
    c.checked_at = std::chrono::steady_clock::now();
    c.checking = false;
    return differs;
  });
  if (changed) in.refresh_tray();
}

}  // namespace

namespace detail {

// Makes the virtual microphone when the settings keep one; run at start on a thread.
void restore_devices(std::shared_ptr<Inner> in) {
  const auto [keep_mic, bt_ids] = in->config->with(
      [](const config::Config& c) { return std::pair(c.webcam.virtual_mic, c.bluetooth_audio); });
  if (keep_mic) {
    if (auto mic = vmic::VirtualMic::create()) {
      in->mic.with([&](auto& m) { m = std::make_shared<vmic::VirtualMic>(std::move(*mic)); });
    } else {
      log::warn("virtual microphone: " + mic.error());
    }
  }
  for (const auto& id : bt_ids) {
    auto enabled = in->bt->enable(id);
    if (!enabled) log::warn("bluetooth audio: " + enabled.error(), {{"id", id}});
  }
}

}  // namespace detail

CablePresence Backend::cable_present() const {
  const auto now = std::chrono::steady_clock::now();
  const auto [present, start] = inner_->cable.with([&](detail::CableCheck& c) {
    if (c.checked_at && now - *c.checked_at <= kCableRecheck) return std::pair(c.present, false);
    if (c.checking) return std::pair(c.present, false);
    c.checking = true;
    return std::pair(c.present, true);
  });
  if (start) {
    sys::spawn_detached("cable-check", [in = inner_] { store_presence(*in, presence_now()); });
  }
  return present;
}

void Backend::install_cable() const {
  inner_->cable_setup.with([](JobState& j) {
    j = JobState{true, tr("Создаём виртуальный микрофон…")};
  });
  sys::spawn_detached("mic-create", [in = inner_] {
    std::optional<std::string> message;
    auto mic = in->mic.with([](const auto& m) { return m; });
    if (!mic) {
      if (auto made = vmic::VirtualMic::create()) {
        mic = std::make_shared<vmic::VirtualMic>(std::move(*made));
        in->mic.with([&](auto& m) { m = mic; });
      } else {
        message = trf("Не получилось: {}", made.error());
      }
    }
    if (mic) {
      in->config->with([](config::Config& c) { c.webcam.virtual_mic = true; });
      in->save_config();
      // A new microphone was given its moment to appear by create().
      if (!mic->connected()) {
        message = tr("Микрофон создан, но звуковой сервер его пока не показывает.");
      }
      log::info("virtual microphone on");
    }
    store_presence(*in, presence_now());
    in->cable_setup.with([&](JobState& j) { j = JobState{false, std::move(message)}; });
    // A running webcam takes the microphone when it starts.
    in->handle().restart_webcams();
    in->refresh_tray();
  });
}

void Backend::remove_cable() const {
  inner_->cable_setup.with([](JobState& j) {
    j = JobState{true, tr("Удаляем виртуальный микрофон…")};
  });
  sys::spawn_detached("mic-remove", [in = inner_] {
    in->config->with([](config::Config& c) { c.webcam.virtual_mic = false; });
    in->save_config();
    std::shared_ptr<vmic::VirtualMic> gone;
    in->mic.with([&](auto& m) { gone.swap(m); });
    gone.reset();
    // A running webcam holds the microphone until it starts again without it.
    in->handle().restart_webcams();
    log::info("virtual microphone off");
    store_presence(*in, presence_now());
    in->cable_setup.with([](JobState& j) { j = JobState{}; });
    in->refresh_tray();
  });
}

JobState Backend::cable_setup_state() const { return inner_->cable_setup.get(); }

tl::expected<std::vector<BtDevice>, std::string> Backend::bt_devices() const {
  auto found = inner_->bt->devices();
  if (!found) return tl::unexpected(found.error());
  std::vector<BtDevice> out;
  for (auto& d : *found) out.push_back(BtDevice{std::move(d.id), std::move(d.name)});
  return out;
}

tl::expected<bool, std::string> Backend::bt_audio_enable(const std::string& id) const {
  auto connected = inner_->bt->enable(id);
  if (!connected) return connected;
  inner_->config->with([&](config::Config& c) {
    if (std::find(c.bluetooth_audio.begin(), c.bluetooth_audio.end(), id) ==
        c.bluetooth_audio.end()) {
      c.bluetooth_audio.push_back(id);
    }
  });
  inner_->save_config();
  return connected;
}

void Backend::bt_audio_disable(const std::string& id) const {
  inner_->bt->disable(id);
  inner_->config->with([&](config::Config& c) { std::erase(c.bluetooth_audio, id); });
  inner_->save_config();
}

std::pair<bool, bool> Backend::bt_audio_state(const std::string& id) const {
  return {inner_->bt->enabled(id), inner_->bt->playing(id)};
}

}  // namespace olvane::backend
