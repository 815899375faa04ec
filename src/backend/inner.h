// The backend's shared state and the tasks that work on it (private to the module).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "backend/backend.h"
#include "backend/options.h"
#include "clipboard/hub.h"
#include "config/writer.h"
#include "control/sender.h"
#include "discovery/pairing.h"
#include "link/pairing.h"
#include "proto/envelope.h"
#include "rt/channel.h"
#include "rt/watch.h"

namespace olvane::backend {

// One connected companion app.
struct LinkPhone {
  std::string key;  // the configured serial, or "link:" + the link id
  std::string name;
  std::optional<std::string> serial;
  control::Sender out;
  rt::Sender<proto::Envelope> files;  // capacity 4
  std::uint64_t session = 0;          // tells a newer session of the same phone apart

  bool is(std::string_view id) const { return id == key || (serial && *serial == id); }
};

}  // namespace olvane::backend

namespace olvane::bluetooth {
class BtAudio;
}
namespace olvane::vmic {
class VirtualMic;
}

namespace olvane::backend::detail {

class Webcam;      // a running webcam (webcam.cpp)
class CameraHost;  // the camera host program while webcams run (webcam.cpp)

// Whether the virtual microphone is there, as last checked.
struct CableCheck {
  std::optional<std::chrono::steady_clock::time_point> checked_at;
  CablePresence present = CablePresence::Unknown;
  bool checking = false;
};

struct Inner : std::enable_shared_from_this<Inner> {
  rt::Handle runtime;
  ui_channel::UiSender ui;
  adb::AdbServer adb;
  std::shared_ptr<const core::OwnedArtifacts> artifacts;
  clipboard::Hub clipboard;
  rt::Guarded<std::map<std::string, Phone>> registry{"registry"};
  rt::WatchReceiver<discovery::StatusMap> statuses;
  rt::Sender<std::string> known;  // newly added phones, for the supervisor (capacity 4)
  std::shared_ptr<rt::Guarded<config::Config>> config;
  std::unique_ptr<config::Writer> config_writer;  // writes the settings off the caller's thread
  std::shared_ptr<notify::Notes> notes;
  rt::Guarded<std::map<std::string, rt::JoinHandle<>>> tasks{"tasks"};
  // Serial → the status of why its last session could not start, for a failure the user has
  // to act on (an installation without the screen server); gone once a start succeeds.
  rt::Guarded<std::map<std::string, std::string>> start_failures{"start failures"};
  std::shared_ptr<link::Server> link;  // null when the link could not start
  rt::Guarded<std::map<std::string, LinkPhone>> link_phones{"link phones"};
  std::optional<update::Updater> updater;
  std::atomic<bool> pairing_open{false};
  std::atomic<std::uint64_t> link_sessions{0};  // numbers the companion sessions
  std::filesystem::path downloads;
  rt::Duration keeper_pause;
  bootstrap::Limits bootstrap_limits;

  // The webcam, the virtual microphone and the Bluetooth sink (webcam.cpp, devices.cpp).
  std::filesystem::path webcam_folder;  // holds the mode file
  std::filesystem::path camera_host_program;
  rt::Guarded<std::map<std::string, std::shared_ptr<Webcam>>> webcams{"webcams"};
  rt::Guarded<JobState> webcam_job{"webcam job"};
  rt::Guarded<JobState> webcam_setup{"webcam setup"};
  rt::Guarded<std::weak_ptr<CameraHost>> camera_host{"camera host"};
  rt::Guarded<CableCheck> cable{"cable"};
  rt::Guarded<JobState> cable_setup{"cable setup"};
  rt::Guarded<std::shared_ptr<vmic::VirtualMic>> mic{"virtual mic"};
  std::shared_ptr<bluetooth::BtAudio> bt;

  Inner(rt::Handle rt, ui_channel::UiSender ui, rt::WatchReceiver<discovery::StatusMap> statuses)
      : runtime(std::move(rt)), ui(std::move(ui)), statuses(std::move(statuses)) {}

  Backend handle() { return Backend(shared_from_this()); }
  void refresh_tray() const { ui.send(ui_channel::RefreshTray{}); }
  // Asks for the settings file to be written; returns at once.
  void save_config();
  // Removes and aborts the keeper of `serial`, and its registry entry.
  void stop_keeper(const std::string& serial);
  discovery::StatusMap current_statuses() const {
    auto rx = statuses;
    return rx.get();
  }
};

// The keeper of one phone in full mode: waits for it to be online, runs a session while it
// lasts, and starts over after a pause. Ends only when the supervisor is gone.
rt::Task<void> keep_phone(std::shared_ptr<Inner> inner, std::string serial);

// Makes again what the settings keep on: the virtual microphone and the Bluetooth sinks.
// Blocks; run it on a thread of its own.
void restore_devices(std::shared_ptr<Inner> in);

// Removes what interrupted receives left in the downloads folder, then takes the link
// server's events until the server goes.
rt::Task<void> link_events(std::shared_ptr<Inner> inner, rt::Receiver<link::LinkEvent> events);

}  // namespace olvane::backend::detail
