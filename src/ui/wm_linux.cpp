#include <SDL.h>
#include <SDL_syswm.h>

#include <atomic>
#include <cstdlib>

#include "log/log.h"
#include "ui/wm_native.h"

namespace olvane::ui::native {
namespace {

std::atomic<bool> g_broken{false};

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

#if defined(SDL_VIDEO_DRIVER_X11)
// Xlib ends the process after a lost connection unless the display's exit handler returns;
// the display is then dead and every later call on it does nothing.
void on_io_error_exit(Display*, void*) { g_broken = true; }

// SDL and the GL driver open connections of their own; whichever breaks first reports here,
// and gets the exit handler that lets the program go on.
// A request the server refused (a window gone while its frame was swapped, a server on its
// way down) is no reason to end the program, as Xlib's default handler would.
int on_error(Display*, XErrorEvent* e) {
  log::warn("windows: the X server refused a request",
            {{"error", static_cast<int>(e->error_code)},
             {"request", static_cast<int>(e->request_code)},
             {"minor", static_cast<int>(e->minor_code)}});
  return 0;
}

int on_io_error(Display* display) {
  g_broken = true;
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  return 0;
}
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
  if (window != nullptr && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
    XSetIOErrorExitHandler(info.info.x11.display, on_io_error_exit, nullptr);
    keep_guard();
  }
#else
  (void)window;
#endif
}

void keep_guard() {
#if defined(SDL_VIDEO_DRIVER_X11)
  // SDL installs handlers of its own that end in Xlib's defaults; between its calls ours are
  // put back, so that whatever breaks next reaches them.
  XSetIOErrorHandler(on_io_error);
  XSetErrorHandler(on_error);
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
