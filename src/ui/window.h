// What a window of the program draws: the window manager gives each View a native window of
// its own with the program's frame (title bar, caption buttons, edges) and calls it every
// frame it draws.
#pragma once

#include <string>
#include <utility>

#include "ui_channel/ui_request.h"

union SDL_Event;

namespace olvane::ui {

class View {
 public:
  virtual ~View() = default;
  // The text of the title bar (and of the native window).
  virtual std::string title() const = 0;
  virtual bool can_maximise() const { return false; }
  // The smallest inner size the user may give the window.
  virtual std::pair<int, int> min_size() const { return {360, 320}; }
  // Draws the window's content below its title bar into the current ImGui window.
  virtual void draw() = 0;
  // A request the window manager hands to this window (pairing results for the settings).
  virtual void on_request(const ui_channel::UiRequest&) {}
  // True once the window wants to close by itself (a mirror whose phone went away).
  virtual bool ended() const { return false; }
  // Each input event of this window, before the frame that follows it is drawn.
  virtual void on_event(const SDL_Event&) {}
  // True when something the window shows changed on another thread since the last call (a
  // new picture): the window then draws.
  virtual bool take_news() { return false; }
};

}  // namespace olvane::ui
