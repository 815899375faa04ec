// The window manager: one native SDL window with its own OpenGL context and ImGui context per
// View, every SDL event routed to the window it belongs to, frames drawn on demand only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "ui/window.h"

namespace olvane::ui {

struct WindowSize {
  int width = 960;
  int height = 720;
};

class WindowManager {
 public:
  // Opens the display; an error text (why no window can open) when there is none.
  static tl::expected<std::unique_ptr<WindowManager>, std::string> create();
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // Opens a window under `key`, or raises and focuses the one open under it. False (with
  // the reason logged) when the window could not be created.
  bool open(const std::string& key, const std::function<std::unique_ptr<View>()>& make,
            WindowSize size);
  bool focus(const std::string& key);
  View* find(const std::string& key);
  std::size_t count() const;
  void close(const std::string& key);
  void close_all();

  // Takes every SDL event waiting and routes it.
  void handle_events();
  // Draws every window whose frame is due.
  void draw_due();
  // Every window draws once more (something they show may have changed).
  void repaint_all();
  // Milliseconds until the next frame some window asked for; -1 when none is due.
  int timeout_ms() const;
  // A descriptor that becomes readable when the display has events; -1 when the system
  // offers none (the caller then waits with SDL).
  int display_fd() const;
  // False once the display connection broke: every window is gone.
  bool alive() const;

  struct Native;

 private:
  WindowManager();
  std::vector<std::unique_ptr<Native>> windows_;
  bool alive_ = true;
  int fd_ = -1;
};

}  // namespace olvane::ui
