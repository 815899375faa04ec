#include <SDL.h>
#include <SDL_syswm.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

#include "log/log.h"
#include "ui/wm_native.h"

namespace olvane::ui::native {

std::atomic<bool> g_broken{false};

#if defined(SDL_VIDEO_DRIVER_X11)
// Xlib ends the process after a lost connection unless the display's exit handler returns;
// the display is then dead and every later call on it does nothing.
void on_io_error_exit(Display*, void*) { g_broken = true; }
#endif

namespace {

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

#if defined(SDL_VIDEO_DRIVER_X11)
// A request the server refused (a window gone while its frame was swapped, a server on its
// way down) is no reason to end the program, as Xlib's default handler would.
int on_error(Display*, XErrorEvent* e) {
  log::warn("windows: the X server refused a request",
            {{"error", static_cast<int>(e->error_code)},
             {"request", static_cast<int>(e->request_code)},
             {"minor", static_cast<int>(e->minor_code)}});
  return 0;
}

int on_io_error(Display*) {
  g_broken = true;
  return 0;
}
#endif

}  // namespace
}  // namespace olvane::ui::native

#if defined(SDL_VIDEO_DRIVER_X11)
// Every connection to the X server the process opens (SDL keeps more than the one it shows,
// and Xlib reads a connection's exit handler before it calls the I/O error handler) gets the
// exit handler that lets the program go on; its owner may set another. Defined here, it takes
// the place of Xlib's for the libraries the program links.
extern "C" Display* XOpenDisplay(const char* name) {
  using Open = Display* (*)(const char*);
  static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "XOpenDisplay"));
  Display* display = real != nullptr ? real(name) : nullptr;
  if (display != nullptr)
    XSetIOErrorExitHandler(display, olvane::ui::native::on_io_error_exit, nullptr);
  return display;
}
#endif

namespace olvane::ui::native {

std::optional<std::string> no_display_reason() {
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY"))
    return std::string("no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)");
  return std::nullopt;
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
