#include <SDL.h>
#include <SDL_syswm.h>

#include <atomic>
#include <cstdlib>

#include "ui/wm_native.h"

namespace olvane::ui::native {
namespace {

std::atomic<bool> g_broken{false};

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

#if defined(SDL_VIDEO_DRIVER_X11)
// Xlib ends the process after a lost connection unless this handler returns; the display is
// then dead and every later call on it does nothing.
void on_io_error_exit(Display*, void*) { g_broken = true; }
#endif

}  // namespace

std::optional<std::string> no_display_reason() {
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY"))
    return std::string("no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  return std::nullopt;
}

void guard_display(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window != nullptr && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11)
    XSetIOErrorExitHandler(info.info.x11.display, on_io_error_exit, nullptr);
#else
  (void)window;
#endif
}

bool display_alive() { return !g_broken; }

int display_fd(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window == nullptr || !SDL_GetWindowWMInfo(window, &info)) return -1;
#if defined(SDL_VIDEO_DRIVER_X11)
  if (info.subsystem == SDL_SYSWM_X11) return ConnectionNumber(info.info.x11.display);
#endif
  return -1;
}

}  // namespace olvane::ui::native
