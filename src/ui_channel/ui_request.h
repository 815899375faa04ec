// Requests to the UI thread, and the handle through which any thread sends them.
#pragma once

#include <memory>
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

}  // namespace olvane::ui_channel
