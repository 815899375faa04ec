// The desktop backend: the hub between the phones and the user interface. It keeps the
// settings, one keeper per phone in full mode, the registries of running screen sessions and
// connected companion apps, the device supervisor, the LAN link, the clipboard hub, the
// notification mirror and the updater. Every call is short, never waits on the network and
// may come from any thread; the backend reaches the UI only through the UiSender.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "adb/adb.h"
#include "bootstrap/bootstrap.h"
#include "clipboard/pc_clipboard.h"
#include "config/config.h"
#include "control/sender.h"
#include "core/artifacts.h"
#include "discovery/pairing.h"
#include "discovery/supervisor.h"
#include "link/files.h"
#include "link/pairing.h"
#include "link/server.h"
#include "notify/notes.h"
#include "rt/channel.h"
#include "rt/guarded.h"
#include "rt/runtime.h"
#include "ui_channel/ui_request.h"
#include "update/updater.h"

namespace olvane::backend {

// One running full-mode session, as the registry keeps it.
struct Phone {
  std::string name;
  control::Sender control;
  std::array<std::uint16_t, 4> ports{};  // video, audio, camera, microphone
};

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

// How the user pairs a phone by wireless debugging.
struct PairCode {
  std::string code;
  std::optional<std::string> address;  // host:port typed by the user; found by mDNS without
};
using PairMethod = std::variant<discovery::PairingQr, PairCode>;

// The status text of a known phone in full mode whose session is not up.
std::string status_text(const std::optional<discovery::DeviceStatus>& status);

// What the program passes in; tests shorten the times and replace the system's parts.
struct BackendOptions {
  std::filesystem::path config_file = config::path();
  std::filesystem::path downloads = link::downloads_folder();
  std::filesystem::path icon_folder;  // empty: icons in the per-user runtime folder
  std::string computer_name;          // empty: the host name
  rt::Duration keeper_pause = std::chrono::seconds(3);
  rt::Duration clipboard_poll = std::chrono::milliseconds(500);
  bootstrap::Limits bootstrap_limits;
  discovery::SupervisorOptions supervisor;
  link::ServerOptions link;  // without an announcer: the platform's mDNS responder
  bool announce = true;
  // The computer's clipboard; none runs the hub without one.
  std::function<std::unique_ptr<clipboard::PcClipboard>()> pc_clipboard;
  std::function<notify::ToastsResult(rt::UnboundedSender<notify::ToastEvent>)> toasts =
      notify::system_toasts;
  update::UpdaterOptions updater;
};

namespace detail {
struct Inner;
}

class Backend {
 public:
  // Starts everything in order; returns once the link server is up or has failed. Call it
  // once, from any thread.
  static Backend start(rt::Handle runtime, adb::AdbServer adb, config::Config config,
                       std::shared_ptr<const core::OwnedArtifacts> artifacts,
                       ui_channel::UiSender ui, BackendOptions options = {});

  // ---- queries ----
  std::shared_ptr<rt::Guarded<config::Config>> config() const;
  // Writes the settings file; a failure is logged, the settings in memory stay.
  void save_config() const;
  rt::Handle runtime() const;
  std::vector<PhoneEntry> phones() const;
  // The running session of `serial`; "" means the only one, when exactly one runs.
  std::optional<std::pair<std::string, Phone>> phone(std::string_view serial) const;
  std::vector<std::string> connected() const;
  std::vector<std::pair<std::string, std::optional<discovery::DeviceStatus>>> adb_statuses() const;
  // One row per paired companion app: name (as key), connected, last status.
  std::vector<link::LinkEntry> link_statuses() const;
  std::vector<std::pair<std::string, std::string>> seen_apps() const;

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
  update::UpdateState update_state() const;
  void check_update_now() const;
  void install_update() const;

  // For the mirror window and tests: the notification mirror.
  std::shared_ptr<notify::Notes> notes() const;

 private:
  explicit Backend(std::shared_ptr<detail::Inner> inner) : inner_(std::move(inner)) {}
  friend struct detail::Inner;

  std::shared_ptr<detail::Inner> inner_;
};

}  // namespace olvane::backend
