// What the window being drawn may ask of its native window: its next frame, its size.
#pragma once

#include <optional>

namespace olvane::ui {

// Asks for another frame of the window being drawn, `after_seconds` from now (0: at once).
// Windows otherwise draw only when something happened to them.
void request_frame(double after_seconds = 0);

struct MonitorSize {
  int width = 0;
  int height = 0;
};
// The size of the monitor the window is on; nothing when the system does not say.
std::optional<MonitorSize> monitor_size();

// Gives the window this inner size after the frame, keeping its centre where it is and the
// window on its monitor. A maximised window keeps its size.
void resize_window(int width, int height);

}  // namespace olvane::ui
