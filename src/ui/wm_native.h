// What the window manager needs from the system beneath SDL.
#pragma once

#include <optional>
#include <string>

struct SDL_Window;

namespace olvane::ui::native {

// Why no window can open here (no graphical session); nothing when one may.
std::optional<std::string> no_display_reason();
// Puts the program's process-wide Xlib handlers back (SDL sets its own at times); call it
// between SDL calls, before waiting.
void keep_guard();
// False once the display connection broke.
bool display_alive();
// The display connection's descriptor, to wait on; -1 when there is none to wait on.
int display_fd(SDL_Window* window);

}  // namespace olvane::ui::native
