// The notification-area icon and its menu.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "ui_channel/ui_request.h"

namespace olvane::ui {

// One entry of the tray's menu.
struct TrayItem {
  enum class Kind { Action, Check, Disabled, Separator };
  Kind kind = Kind::Action;
  std::string label;
  bool checked = false;                          // Check items only
  std::optional<ui_channel::UiRequest> request;  // what a click sends; none for Disabled/Separator
};

struct TrayMenu {
  std::vector<TrayItem> items;
  std::string tooltip;
};

// What the tray knows of one connected phone.
struct TrayPhone {
  std::string serial;
  std::string name;
  bool screen = false;    // its screen can be shown (full-mode session up)
  bool ring = false;      // it can be rung (companion app connected)
  bool sound_on = false;  // its sound plays on the desktop now
};

// How many characters (code points) of a phone's name the menu shows, "…" included.
inline constexpr std::size_t kMaxShownName = 40;

// The menu and tooltip for the connected phones, in the order given. Names come from the
// phones: each is shown as valid UTF-8 on one line, without characters that reorder the text
// around it, and cut to kMaxShownName characters; a phone without a name shows its serial.
TrayMenu tray_menu(const std::vector<TrayPhone>& phones);

// What the UI thread polls for the tray's bus connection.
struct PollWait {
  int fd = -1;
  short events = 0;
  int timeout_ms = -1;  // -1: no time limit
};

// Lives on the UI thread: every call, and every click it passes on, happens there.
class Tray {
 public:
  // Puts the icon on the session bus. Fails (with a text the caller logs as "tray: {}") only
  // when there is no session bus at all; without a tray host it waits for one to appear.
  static tl::expected<std::unique_ptr<Tray>, std::string> create(ui_channel::UiSender sender);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Replaces the whole menu and the tooltip.
  void set_menu(TrayMenu menu);
  // Where the UI thread waits for the tray's connection, and what it calls when that is ready:
  // process() handles everything pending without blocking. A connection that broke gives fd -1
  // and no time limit, so that the loop simply stops waking for it.
  PollWait poll_wait() const;
  void process();

 private:
  struct Impl;
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
}  // namespace olvane::ui
