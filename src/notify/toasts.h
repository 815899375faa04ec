// Desktop notifications ("toasts"): what one shows, the user's answers to it, and the
// notifier of the system (freedesktop.org notifications over D-Bus on Linux, WinRT toasts on
// Windows) behind a small interface that tests can replace.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "rt/channel.h"

namespace olvane::notify {

struct ToastAction {
  std::string content;    // button caption
  std::string arguments;  // "a{i}" or "r{i}"
  bool reply = false;     // this button sends the inline reply
};

struct ToastContent {
  std::string attribution;
  std::string title;
  std::string body;  // may be empty
  std::vector<ToastAction> actions;
  std::string placeholder;          // text shown in an empty reply box
  std::optional<std::string> icon;  // path of a PNG file
  bool call = false;                // an incoming call: shown as urgent

  bool operator==(const ToastContent&) const = default;
};

// The toast or one of its buttons was clicked; `reply` is the inline reply's text (empty when
// there is none).
struct Activated {
  std::string tag;
  std::string arguments;
  std::string reply;
};
// The user dismissed the toast (not: it expired, or the program removed it).
struct Dismissed {
  std::string tag;
};
using ToastEvent = std::variant<Activated, Dismissed>;

// Shows and removes toasts. A toast is named by its tag: showing a tag that is on screen
// replaces that toast. The user's answers arrive as ToastEvents on the sender given at
// creation; callbacks never block.
class Toasts {
 public:
  virtual ~Toasts() = default;
  virtual tl::expected<void, std::string> show(const std::string& tag,
                                               const ToastContent& content) = 0;
  // Takes the toast off the screen and out of the history; unknown tags are ignored.
  virtual void remove(const std::string& tag) = 0;
};

using ToastsResult = tl::expected<std::unique_ptr<Toasts>, std::string>;

// The system's notifier; fails (with a reason) when the desktop has none.
ToastsResult system_toasts(rt::UnboundedSender<ToastEvent> events);

// Whether the program's toasts can appear: nothing when they can, else the reason in the
// user's language.
std::optional<std::string> check_enabled();

// The toast as the Windows notifier takes it: one line of XML.
std::string toast_xml(const ToastContent& content);
// `text` with & < > " ' as XML entities.
std::string escape(std::string_view text);

}  // namespace olvane::notify
