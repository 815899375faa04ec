// The notification mirror: the phones' notifications as desktop toasts, kept in step with the
// phones, the user's answers sent back, and the program's own short messages.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "control/sender.h"
#include "link/server.h"
#include "notify/toasts.h"
#include "notify/worker.h"
#include "proto/envelope.h"
#include "rt/channel.h"
#include "rt/guarded.h"
#include "rt/task.h"
#include "ui_channel/ui_request.h"

namespace olvane::notify {

// Bounds on what a phone can make the desktop keep: far above what a real phone sends
// (Android itself keeps a few dozen notifications per app and a few hundred in all).
inline constexpr std::size_t kMaxRemembered = 500;  // notifications remembered per phone
inline constexpr std::size_t kMaxShown = 200;       // toasts on the desktop at once
inline constexpr std::size_t kMaxInfos = 100;       // file messages waiting for a click
inline constexpr std::size_t kMaxApps = 1000;       // apps listed for the mute list
inline constexpr std::size_t kMaxText = 4096;       // bytes of a notification's body text
inline constexpr std::size_t kMaxLabel = 512;       // bytes of its other texts (title, buttons)
inline constexpr std::size_t kMaxActions = 16;      // actions kept per notification
inline constexpr std::size_t kMaxKey = 4096;        // longer notification keys are ignored
inline constexpr std::size_t kMaxIcon = 512 << 10;  // bytes of an icon written to a file
inline constexpr std::size_t kMaxIconFiles = 1000;  // icon files written per run

// The tag of a phone notification's toast: 16 hex digits of SipHash-1-3 (keys 0) over the
// phone key, 0xFF, the notification key, 0xFF.
std::string tag(std::string_view phone_key, std::string_view notification_key);

// The file name an icon is stored under: 16 hex digits of SipHash-1-3 (keys 0) over the
// byte count (64-bit little-endian) and the bytes, then ".png".
std::string icon_file_name(std::string_view png);

// Starts the desktop's handler for `path` (Windows shows it in its application). The error
// is the system's words.
tl::expected<void, std::string> open_file(const std::filesystem::path& path);

struct NotesOptions {
  using Open = std::function<tl::expected<void, std::string>(const std::filesystem::path&)>;

  // Where icons are stored; made by the caller.
  std::filesystem::path icon_folder;
  // Makes the notifier on the first toast; when it fails, called again on a toast a minute or
  // more later.
  std::function<ToastsResult(rt::UnboundedSender<ToastEvent>)> toasts = system_toasts;
  // Whether notifications of `package` are muted; null mutes nothing.
  std::function<bool(const std::string& package)> muted;
  // The wall clock in milliseconds since 1970; null reads the system clock.
  std::function<std::int64_t()> now_ms;
  // Opens a received file that the user clicked on; runs on the blocking pool.
  Open open = open_file;
};

namespace detail {
struct NotesState;
}

// The mirror's state, shared by the backend, the feeds, the file receiver, the updater and
// the toast handler; every method takes the "notes" lock for a short map operation only, and
// talks to the notifier outside it.
class Notes {
 public:
  // `events` is where the notifier's callbacks send the user's answers (see
  // handle_toast_events).
  Notes(ui_channel::UiSender ui, rt::UnboundedSender<ToastEvent> events, NotesOptions options);
  ~Notes();
  Notes(const Notes&) = delete;
  Notes& operator=(const Notes&) = delete;

  // A message of the program itself; clicking it opens `path` when one is given. Returns at
  // once: the toast is shown on the mirror's own thread.
  void info(std::string title, std::string body, std::optional<std::filesystem::path> path);
  // The message that a newer version is available; clicking it opens the settings. Returns
  // at once, as info does.
  void update_available(const std::string& version);
  // A notification was posted or updated on the phone: remembered, and shown unless its
  // app is muted. Waits for the notifier: the feed calls it on the mirror's own thread.
  void posted(const std::string& phone_key, const proto::Notification& notification);
  // A notification went away on the phone: forgotten, and its toast taken off the desktop.
  // Waits for the notifier, as posted does.
  void removed(const std::string& phone_key, const std::string& key);
  // Queues a message to the phone whose feed runs (or ran) under `phone_key`; dropped when
  // there is none.
  void send(const std::string& phone_key, proto::Envelope message);
  // Every app seen posting since start: (package, app name), ordered by package.
  std::vector<std::pair<std::string, std::string>> seen_apps() const;
  // How many notifications of the phone are remembered.
  std::size_t remembered(const std::string& phone_key) const;

 private:
  friend rt::Task<void> feed(std::shared_ptr<Notes>, std::string, std::string, control::Sender,
                             rt::Receiver<link::NotificationEvent>);
  friend rt::Task<void> handle_toast_events(std::shared_ptr<Notes>, rt::Receiver<ToastEvent>);

  void connected(const std::string& phone_key, std::string name, control::Sender sender);
  void snapshot(const std::string& phone_key, std::vector<proto::Notification> list);
  void dismissed(const std::string& tag);
  void activated(const Activated& event);
  std::int64_t now_ms() const;
  std::optional<std::string> store_icon(const std::string& png, const std::string& name);
  // The notifier, made on first use under the lock (nothing when there is none);
  // made_notifier never makes it.
  Toasts* notifier();
  Toasts* made_notifier();

  ui_channel::UiSender ui_;
  NotesOptions options_;
  std::unique_ptr<rt::Guarded<detail::NotesState>> state_;
  std::atomic<std::size_t> icons_written_{0};
  // Last: its end waits for the running job, which uses everything above.
  std::unique_ptr<Worker> worker_;
};

// The feed of one companion app connection: takes the phone's notification events until the
// session ends. `to_phone` carries the user's answers back.
rt::Task<void> feed(std::shared_ptr<Notes> notes, std::string phone_key, std::string phone_name,
                    control::Sender to_phone, rt::Receiver<link::NotificationEvent> events);

// Acts on the user's answers to toasts until every sender of `events` is gone.
rt::Task<void> handle_toast_events(std::shared_ptr<Notes> notes, rt::Receiver<ToastEvent> events);

}  // namespace olvane::notify
