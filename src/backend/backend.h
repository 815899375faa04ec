// The desktop backend: the hub between the phones and the user interface. It keeps the
// settings, one keeper per phone in full mode, the registries of running screen sessions and
// connected companion apps, the device supervisor, the LAN link, the clipboard hub, the
// notification mirror and the updater. Every call is short, never waits on the network and
// may come from any thread; the backend reaches the UI only through the UiSender.
//
// This header is what windows see of it: plain types only, no runtime, network or wire
// message headers. Starting a backend takes its options (backend/options.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.h"
#include "control/sender.h"
#include "discovery/device_status.h"
#include "discovery/pairing_qr.h"
#include "link/pairing_offer.h"
#include "media/nv12.h"
#include "update/state.h"

namespace olvane::rt {
class Handle;
template <class T>
class Guarded;
}  // namespace olvane::rt
namespace olvane::adb {
class AdbServer;
}  // namespace olvane::adb
namespace olvane::core {
struct OwnedArtifacts;
}  // namespace olvane::core
namespace olvane::ui_channel {
class UiSender;
}  // namespace olvane::ui_channel
namespace olvane::notify {
class Notes;
}  // namespace olvane::notify

namespace olvane::backend {

// The local ports a running full-mode session forwards to the phone's screen server.
struct PhonePorts {
  std::uint16_t video = 0;
  std::uint16_t audio = 0;
  std::uint16_t camera = 0;
  std::uint16_t microphone = 0;

  bool operator==(const PhonePorts&) const = default;
};

// One running full-mode session, as the registry keeps it.
struct Phone {
  std::string name;
  control::Sender control;
  PhonePorts ports;
};

// One row of the phone list the UI shows.
struct PhoneEntry {
  std::string serial;  // the configured serial, or the key of a link-only phone
  std::string name;
  std::optional<std::string> status;  // why a full-mode phone is not up yet (untranslated)
  bool online = false;
  bool screen = false;
  bool link = false;
  bool known = false;
  bool full_mode = false;

  bool operator==(const PhoneEntry&) const = default;
};

// What a companion app last reported about the permissions it needs.
struct AppPermissions {
  bool notification_access = false;
  bool post_notifications = false;
  bool battery_unrestricted = false;
  bool sms = false;

  bool operator==(const AppPermissions&) const = default;
};

// One row per paired companion app.
struct LinkStatus {
  std::string key;  // the name it paired under
  bool connected = false;
  std::optional<AppPermissions> status;  // none until the app has reported

  bool operator==(const LinkStatus&) const = default;
};

// How the user pairs a phone by wireless debugging.
struct PairCode {
  std::string code;
  std::optional<std::string> address;  // host:port typed by the user; found by mDNS without
};
using PairMethod = std::variant<discovery::PairingQr, PairCode>;

// The status text of a known phone in full mode whose session is not up. `failure` is the
// status the keeper keeps of a failed start the user has to act on ("полный режим: нет файла
// server.jar рядом с программой"): it stands in for the status of an online phone, whose start
// is what failed.
std::string status_text(const std::optional<discovery::DeviceStatus>& status,
                        const std::optional<std::string>& failure = std::nullopt);

// The phone's sound playing on a desktop output device. Dropping it stops the sound.
class SoundPlayer {
 public:
  SoundPlayer(SoundPlayer&&) noexcept;
  SoundPlayer& operator=(SoundPlayer&&) noexcept;
  ~SoundPlayer();
  // False once the phone's sound stream ended (the device then plays silence).
  bool running() const;

  struct Impl;
  explicit SoundPlayer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// One decoded picture of a phone's screen.
struct ScreenPicture {
  media::Frame frame;
  // When its access unit arrived from the phone, and how long decoding and turning it into
  // RGBA took.
  std::chrono::steady_clock::time_point received;
  std::chrono::microseconds decode{0};
  std::chrono::microseconds convert{0};
};

// A phone's screen as pictures: its video stream is read on the runtime (the network read
// stalls while 32 access units wait) and decoded on a thread of its own, "decoder", which
// keeps only the newest picture, so a slow reader skips pictures instead of queueing them.
// Dropping the feed ends the stream and the thread.
class ScreenFeed {
 public:
  ScreenFeed(ScreenFeed&&) noexcept;
  ScreenFeed& operator=(ScreenFeed&&) noexcept;
  ~ScreenFeed();

  // The newest picture since the last call; nothing when no new one came.
  std::optional<ScreenPicture> take();
  // Hands a taken picture's memory back for a later picture, which then needs no new
  // allocation of its size.
  void recycle(media::Frame frame);
  // True once the stream is over (the phone went away, the stream closed or failed).
  bool ended() const;
  // Why no picture can come although the stream runs (no H.264 decoder); nothing otherwise.
  std::optional<std::string> problem() const;

  struct Impl;
  explicit ScreenFeed(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// A slow job the settings window starts and shows: a busy indicator while it runs, then its
// error, if any.
struct JobState {
  bool running = false;
  std::optional<std::string> message;

  bool operator==(const JobState&) const = default;
};

// Whether the phone's camera can become the desktop's webcam here.
enum class WebcamSetup : std::uint8_t {
  Unsupported = 0,   // no camera service (on Linux: no PipeWire sound server runs)
  NotInstalled = 1,  // the camera host program is missing beside this one
  NeedsInstall = 2,  // the mode file cannot be written
  Ready = 3,
};

// Whether the virtual microphone exists in the sound server.
enum class CablePresence : std::uint8_t { Absent = 0, Present = 1, Unknown = 2 };

// A paired Bluetooth device that can send its sound to this computer.
struct BtDevice {
  std::string id;
  std::string name;

  bool operator==(const BtDevice&) const = default;
};

struct BackendOptions;  // backend/options.h

namespace detail {
struct Inner;
}

class Backend {
 public:
  // Starts everything in order; returns once the link server is up or has failed. Call it
  // once, from any thread.
  static Backend start(rt::Handle runtime, adb::AdbServer adb, config::Config config,
                       std::shared_ptr<const core::OwnedArtifacts> artifacts,
                       ui_channel::UiSender ui);
  static Backend start(rt::Handle runtime, adb::AdbServer adb, config::Config config,
                       std::shared_ptr<const core::OwnedArtifacts> artifacts,
                       ui_channel::UiSender ui, BackendOptions options);

  // ---- queries ----
  std::shared_ptr<rt::Guarded<config::Config>> config() const;
  // Asks for the settings file to be written and returns at once; a burst of changes is
  // written once or twice, the last state always. A failure is logged, the settings in
  // memory stay.
  void save_config() const;
  rt::Handle runtime() const;
  std::vector<PhoneEntry> phones() const;
  // The running session of `serial`; "" means the only one, when exactly one runs.
  std::optional<std::pair<std::string, Phone>> phone(std::string_view serial) const;
  std::vector<std::string> connected() const;
  std::vector<std::pair<std::string, std::optional<discovery::DeviceStatus>>> adb_statuses() const;
  // One row per paired companion app, in the order they were paired.
  std::vector<LinkStatus> link_statuses() const;
  std::vector<std::pair<std::string, std::string>> seen_apps() const;
  // The port the link server listens on; nothing when it could not start.
  std::optional<std::uint16_t> link_port() const;

  // ---- checks that wait on outside programs: call them from a worker thread, never from the
  // UI thread or the runtime ----
  // Whether the ADB server answers its version query within a few seconds.
  bool adb_answers() const;
  // Why the program's desktop notifications cannot appear; nothing when they can.
  std::optional<std::string> notifications_problem() const;

  // ---- commands: all return at once ----
  void start_phone(const std::string& serial) const;
  void remove_phone(const std::string& serial) const;
  void set_full_mode(const std::string& serial, bool on) const;
  void restart_phone(const std::string& serial) const;
  void show_screen(const std::string& serial) const;
  bool find_phone(std::string_view id, bool ring) const;
  void pair(PairMethod method) const;
  std::optional<link::PairingOffer> open_link_pairing() const;
  void close_link_pairing() const;
  void send_file(std::string_view id, std::filesystem::path path) const;
  // Plays the sound of the running session `serial` on the default output device. Errors:
  // no such session, "no audio output device", the device's own refusal.
  tl::expected<SoundPlayer, std::string> play_sound(std::string_view serial) const;
  // Streams the screen of the running session `serial` with the video settings. `changed` is
  // called from other threads whenever a new picture is ready or the stream ended. Error: no
  // such session.
  tl::expected<ScreenFeed, std::string> watch_screen(std::string_view serial,
                                                     std::function<void()> changed) const;
  update::UpdateState update_state() const;
  // Whether this build knows an update site at all.
  bool update_site_configured() const;
  void check_update_now() const;
  void install_update() const;

  // ---- the phone's camera as the desktop's webcam; all return at once unless said ----
  // Whether `serial` has a webcam that runs.
  bool webcam_on(std::string_view serial) const;
  // Switches the phone's webcam on or off on a job thread; ignored while a job runs. There is
  // one camera to offer: a phone's webcam that starts ends any other phone's.
  void toggle_webcam(const std::string& serial) const;
  // Restarts every running webcam with the current settings on a job thread; ignored while a
  // job runs.
  void restart_webcams() const;
  JobState webcam_job_state() const;
  // Checks what the webcam needs (a file check and a socket connect: call it at most about
  // once a second from the UI thread).
  WebcamSetup webcam_setup() const;
  // Prepares what the webcam needs on a thread.
  void install_webcam() const;
  JobState webcam_setup_state() const;
  // The synchronous toggle the jobs run (blocks for seconds): the error text, or nothing.
  std::optional<std::string> toggle_webcam_now(const std::string& serial) const;

  // ---- the virtual microphone the phone's microphone plays into ----
  // Cached for 5 seconds; a check runs on a thread of its own, at most one at a time.
  CablePresence cable_present() const;
  // Creates the virtual microphone on a thread (and keeps it at later starts).
  void install_cable() const;
  // Removes it on a thread (and no longer makes it at start).
  void remove_cable() const;
  JobState cable_setup_state() const;

  // ---- the desktop as a Bluetooth speaker ----
  // The paired devices that can send sound; blocks: call it from a worker.
  tl::expected<std::vector<BtDevice>, std::string> bt_devices() const;
  // Blocks while the phone is asked (about 45 s at most when it does not answer): true when
  // the phone connected, false when it is enabled but did not answer; an error text changes
  // nothing.
  tl::expected<bool, std::string> bt_audio_enable(const std::string& id) const;
  void bt_audio_disable(const std::string& id) const;
  // (enabled, playing); quick, for every frame.
  std::pair<bool, bool> bt_audio_state(const std::string& id) const;

  // For the mirror window and tests: the notification mirror.
  std::shared_ptr<notify::Notes> notes() const;

 private:
  explicit Backend(std::shared_ptr<detail::Inner> inner) : inner_(std::move(inner)) {}
  friend struct detail::Inner;

  std::shared_ptr<detail::Inner> inner_;
};

}  // namespace olvane::backend
