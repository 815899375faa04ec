// How a window being drawn asks for its next frame.
#pragma once

namespace olvane::ui {

// Asks for another frame of the window being drawn, `after_seconds` from now (0: at once).
// Windows otherwise draw only when something happened to them.
void request_frame(double after_seconds = 0);

}  // namespace olvane::ui
