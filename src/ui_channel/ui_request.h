// Requests to the UI thread, and the handle through which any thread sends them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ui_channel/waker.h"

namespace olvane::rt {
template <class T>
class UnboundedSender;
}  // namespace olvane::rt

namespace olvane::ui_channel {

struct Settings {};
struct Mirror {
  std::string serial;  // empty: every connected phone
};
struct Activate {};
struct RefreshTray {};
struct PairStatus {
  bool ok = false;
  std::string text;          // the new phone's serial on success, the failure text otherwise
  unsigned char method = 0;  // 0 QR code, 1 code form
};
struct LinkPaired {
  std::string name;
};
struct ToggleAudio {
  std::string serial;
};
struct FindPhone {
  std::string serial;
};
struct Quit {};

using UiRequest = std::variant<Settings, Mirror, Activate, RefreshTray, PairStatus, LinkPaired,
                               ToggleAudio, FindPhone, Quit>;

// The request's name for log lines ("settings", "mirror", ...).
std::string_view name_of(const UiRequest& r);

// Cheap to clone, usable from any thread: queues a request and wakes the UI thread.
class UiSender {
 public:
  UiSender(rt::UnboundedSender<UiRequest> tx, Waker waker);

  // Queues the request (dropped silently once the UI thread has gone) and wakes the UI.
  void send(UiRequest request) const;

 private:
  struct Queue;
  std::shared_ptr<const Queue> queue_;
};

// The UI thread's end of the channel: it takes what waits after its Waker woke it.
class UiInbox {
 public:
  // The next request waiting, without blocking; nothing when none waits.
  std::optional<UiRequest> try_take();
  // True once every UiSender is gone; what was queued before can still be taken.
  bool closed() const;

  struct Queue;
  explicit UiInbox(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

 private:
  std::shared_ptr<Queue> queue_;
};

struct UiChannel {
  UiSender sender;
  UiInbox inbox;
};

// A new channel to the UI thread whose requests wake `waker`.
UiChannel make_ui_channel(Waker waker);

}  // namespace olvane::ui_channel
