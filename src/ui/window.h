// What a window of the program draws: the window manager gives each View a native window of
// its own with the program's frame (title bar, caption buttons, edges) and calls it every
// frame it draws.
#pragma once

#include <string>

#include "ui_channel/ui_request.h"

namespace olvane::ui {

class View {
 public:
  virtual ~View() = default;
  // The text of the title bar (and of the native window).
  virtual std::string title() const = 0;
  virtual bool can_maximise() const { return false; }
  // Draws the window's content below its title bar into the current ImGui window.
  virtual void draw() = 0;
  // A request the window manager hands to this window (pairing results for the settings).
  virtual void on_request(const ui_channel::UiRequest&) {}
  // True once the window wants to close by itself (a mirror whose phone went away).
  virtual bool ended() const { return false; }
};

}  // namespace olvane::ui
