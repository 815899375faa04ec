#include "ui/wm.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl2.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "core/icon.h"
#include "log/log.h"
#include "ui/inspect.h"
#include "ui/repaint.h"
#include "ui/style.h"
#include "ui/wm_native.h"

namespace olvane::ui {
namespace {

using Clock = std::chrono::steady_clock;

// Once OpenGL 3 failed in this process, later windows go straight to OpenGL 2.
bool g_legacy_gl = false;

enum class Renderer { None, Gl3, Gl2 };

struct ContextDeleter {
  void operator()(SDL_GLContext c) const { SDL_GL_DeleteContext(c); }
};
struct WindowDeleter {
  void operator()(SDL_Window* w) const { SDL_DestroyWindow(w); }
};
struct SurfaceDeleter {
  void operator()(SDL_Surface* s) const { SDL_FreeSurface(s); }
};

void set_gl_attributes(bool legacy) {
  SDL_GL_ResetAttributes();
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, legacy ? 2 : 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, legacy ? 1 : 0);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, 0);
}

}  // namespace

struct WindowManager::Native {
  std::string key;
  std::unique_ptr<View> view;
  std::unique_ptr<SDL_Window, WindowDeleter> window;
  std::unique_ptr<void, ContextDeleter> gl;
  ImGuiContext* imgui = nullptr;
  Renderer renderer = Renderer::None;
  bool platform = false;  // ImGui's SDL back end is set up
  std::uint32_t id = 0;
  // Frames to draw now (input settles over two frames: hover, then the click's result).
  int frames = 2;
  std::optional<Clock::time_point> next;  // a frame asked for later
  float drag_right = 0;                   // the title bar is a drag area left of this
  std::optional<ImVec2> pointer;          // where the window's last pointer event was
  inspect::FrameTimes times;
  bool close_requested = false;
  std::optional<std::pair<int, int>> resize;  // an inner size the view asked for
  // For double clicks on the title bar, which SDL's hit test keeps from the window.
  SDL_HitTestResult last_hit = SDL_HITTEST_NORMAL;
  std::optional<std::uint32_t> bar_pressed_at;

  ~Native() {
    if (imgui != nullptr) {
      SDL_GL_MakeCurrent(window.get(), gl.get());
      ImGui::SetCurrentContext(imgui);
      // The view's textures belong to this window's GL context: they go while it is current.
      view.reset();
      if (renderer == Renderer::Gl3) ImGui_ImplOpenGL3_Shutdown();
      if (renderer == Renderer::Gl2) ImGui_ImplOpenGL2_Shutdown();
      if (platform) ImGui_ImplSDL2_Shutdown();
      ImGui::DestroyContext(imgui);
    }
  }

  bool maximised() const { return (SDL_GetWindowFlags(window.get()) & SDL_WINDOW_MAXIMIZED) != 0; }
};

namespace {

thread_local WindowManager::Native* g_drawing = nullptr;

SDL_HitTestResult hit_test_of(SDL_Window* window, const SDL_Point* p,
                              const WindowManager::Native* w) {
  int width = 0, height = 0;
  SDL_GetWindowSize(window, &width, &height);
  const int e = static_cast<int>(style::kResizeEdge);
  if (!w->maximised()) {
    const bool left = p->x < e, right = p->x >= width - e;
    const bool top = p->y < e, bottom = p->y >= height - e;
    if (top && left) return SDL_HITTEST_RESIZE_TOPLEFT;
    if (top && right) return SDL_HITTEST_RESIZE_TOPRIGHT;
    if (bottom && left) return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    if (bottom && right) return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    if (left) return SDL_HITTEST_RESIZE_LEFT;
    if (right) return SDL_HITTEST_RESIZE_RIGHT;
    if (top) return SDL_HITTEST_RESIZE_TOP;
    if (bottom) return SDL_HITTEST_RESIZE_BOTTOM;
  }
  if (p->y < static_cast<int>(style::kTitleBarHeight) && p->x < static_cast<int>(w->drag_right))
    return SDL_HITTEST_DRAGGABLE;
  return SDL_HITTEST_NORMAL;
}

SDL_HitTestResult hit_test(SDL_Window* window, const SDL_Point* p, void* data) {
  auto* w = static_cast<WindowManager::Native*>(data);
  w->last_hit = hit_test_of(window, p, w);
  return w->last_hit;
}

// Two presses on the title bar within this many milliseconds are a double click.
constexpr std::uint32_t kDoubleClickMs = 500;

void toggle_maximised(WindowManager::Native& w) {
  if (w.maximised()) {
    SDL_RestoreWindow(w.window.get());
  } else {
    SDL_MaximizeWindow(w.window.get());
  }
}

// Resizes the window's inside to `width` × `height` around its present centre, kept on the
// usable part of its monitor.
void resize_around_centre(SDL_Window* window, int width, int height) {
  int x = 0, y = 0, old_w = 0, old_h = 0;
  SDL_GetWindowPosition(window, &x, &y);
  SDL_GetWindowSize(window, &old_w, &old_h);
  int nx = x + (old_w - width) / 2;
  int ny = y + (old_h - height) / 2;
  SDL_Rect usable{};
  const int display = SDL_GetWindowDisplayIndex(window);
  if (display >= 0 && SDL_GetDisplayUsableBounds(display, &usable) == 0 && usable.w > 0) {
    nx = std::clamp(nx, usable.x, std::max(usable.x, usable.x + usable.w - width));
    ny = std::clamp(ny, usable.y, std::max(usable.y, usable.y + usable.h - height));
  }
  SDL_SetWindowSize(window, width, height);
  SDL_SetWindowPosition(window, nx, ny);
}

std::uint32_t event_window(const SDL_Event& e) {
  switch (e.type) {
    case SDL_WINDOWEVENT:
      return e.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      return e.key.windowID;
    case SDL_TEXTEDITING:
      return e.edit.windowID;
    case SDL_TEXTINPUT:
      return e.text.windowID;
    case SDL_MOUSEMOTION:
      return e.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return e.button.windowID;
    case SDL_MOUSEWHEEL:
      return e.wheel.windowID;
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPBEGIN:
    case SDL_DROPCOMPLETE:
      return e.drop.windowID;
    default:
      return 0;
  }
}

}  // namespace

void request_frame(double after_seconds) {
  auto* w = g_drawing;
  if (w == nullptr) return;
  const auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::max(0.0, after_seconds)));
  if (!w->next || when < *w->next) w->next = when;
}

std::optional<MonitorSize> monitor_size() {
  auto* w = g_drawing;
  if (w == nullptr) return std::nullopt;
  const int display = SDL_GetWindowDisplayIndex(w->window.get());
  SDL_Rect bounds{};
  if (display < 0 || SDL_GetDisplayBounds(display, &bounds) != 0 || bounds.w <= 0 || bounds.h <= 0)
    return std::nullopt;
  return MonitorSize{bounds.w, bounds.h};
}

void resize_window(int width, int height) {
  if (g_drawing != nullptr) g_drawing->resize = std::pair(width, height);
}

WindowManager::WindowManager() = default;

WindowManager::~WindowManager() {
  windows_.clear();
  if (alive_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

tl::expected<std::unique_ptr<WindowManager>, std::string> WindowManager::create() {
  if (auto why = native::no_display_reason()) return tl::unexpected(*why);
  // A connection that broke under us stays broken: SDL still holds it.
  if (!native::display_alive()) return tl::unexpected(std::string("the display connection broke"));
  // The program decides when it ends, not the last window.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_APP_NAME, "Olvane");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return tl::unexpected(std::string(SDL_GetError()));
  // From here on a display that goes away (even while the first window is being made) is
  // noticed, not the end of the program.
  native::keep_guard();
  return std::unique_ptr<WindowManager>(new WindowManager());
}

bool WindowManager::open(const std::string& key, const std::function<std::unique_ptr<View>()>& make,
                         WindowSize size) {
  if (focus(key)) return true;
  auto w = std::make_unique<Native>();
  w->key = key;
  w->view = make();
  const std::string title = w->view->title();
  set_gl_attributes(g_legacy_gl);
  w->window.reset(SDL_CreateWindow(
      title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, size.width, size.height,
      SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_BORDERLESS | SDL_WINDOW_ALLOW_HIGHDPI |
          SDL_WINDOW_HIDDEN));
  if (!w->window) {
    log::error(std::string("can't open windows: ") + SDL_GetError());
    return false;
  }
  const auto [min_width, min_height] = w->view->min_size();
  SDL_SetWindowMinimumSize(w->window.get(), min_width, min_height);
  {
    auto icon = core::app_icon_rgba(64);
    std::unique_ptr<SDL_Surface, SurfaceDeleter> surface(SDL_CreateRGBSurfaceWithFormatFrom(
        icon.data(), 64, 64, 32, 64 * 4, SDL_PIXELFORMAT_ABGR8888));
    if (surface) SDL_SetWindowIcon(w->window.get(), surface.get());
  }
  SDL_SetWindowHitTest(w->window.get(), hit_test, w.get());
  w->id = SDL_GetWindowID(w->window.get());

  w->imgui = ImGui::CreateContext();
  ImGui::SetCurrentContext(w->imgui);
  style::apply();
  // A GL context and ImGui's renderer for it; nothing when they run.
  const auto start_renderer = [&](bool legacy) -> std::optional<std::string> {
    // SDL's GL set-up does not survive a display that went away under it.
    if (!native::display_alive()) return std::string("the display connection broke");
    set_gl_attributes(legacy);
    w->gl.reset(SDL_GL_CreateContext(w->window.get()));
    if (!w->gl) return std::string(SDL_GetError());
    SDL_GL_MakeCurrent(w->window.get(), w->gl.get());
    // Frames are drawn on demand; waiting for the display's refresh would stall the other
    // windows and the requests behind them.
    SDL_GL_SetSwapInterval(0);
    if (legacy) {
      if (!ImGui_ImplOpenGL2_Init()) return std::string("the OpenGL 2 renderer did not start");
      w->renderer = Renderer::Gl2;
      return std::nullopt;
    }
    // ImGui's OpenGL 3 renderer needs the 3.0 functions, which an older context lacks even
    // when the driver hands one out for the 3.0 request.
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
      const auto* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
      return std::string("the context offers OpenGL ") + (version != nullptr ? version : "?");
    }
    w->renderer = Renderer::Gl3;
    return std::nullopt;
  };
  std::optional<std::string> failed;
  if (!g_legacy_gl) {
    failed = start_renderer(false);
    if (failed) {
      log::warn("OpenGL 3: " + *failed + "; rendering switches to OpenGL 2");
      g_legacy_gl = true;
    }
  }
  if (g_legacy_gl) failed = start_renderer(true);
  if (failed) {
    log::error("can't open windows: " + *failed);
    return false;
  }
  w->platform = ImGui_ImplSDL2_InitForOpenGL(w->window.get(), w->gl.get());
  if (fd_ < 0) fd_ = native::display_fd(w->window.get());
  // Shown once it can draw: until then there is nothing to see, and nothing to break.
  SDL_ShowWindow(w->window.get());
  log::info("window opened", {{"window", key}});
  windows_.push_back(std::move(w));
  return true;
}

bool WindowManager::focus(const std::string& key) {
  for (auto& w : windows_) {
    if (w->key != key) continue;
    SDL_RestoreWindow(w->window.get());
    SDL_RaiseWindow(w->window.get());
    w->frames = std::max(w->frames, 1);
    return true;
  }
  return false;
}

View* WindowManager::find(const std::string& key) {
  for (auto& w : windows_)
    if (w->key == key) return w->view.get();
  return nullptr;
}

std::size_t WindowManager::count() const { return windows_.size(); }

void WindowManager::close(const std::string& key) {
  std::erase_if(windows_, [&](const auto& w) {
    if (w->key != key) return false;
    log::info("window closed", {{"window", key}});
    return true;
  });
}

void WindowManager::close_all() { windows_.clear(); }

void WindowManager::handle_events() {
  if (fd_ >= 0) native::keep_guard();
  SDL_Event e;
  while (alive_ && SDL_PollEvent(&e)) {
    const std::uint32_t id = event_window(e);
    for (auto& w : windows_) {
      if (id != 0 && w->id != id) continue;
      ImGui::SetCurrentContext(w->imgui);
      ImGui_ImplSDL2_ProcessEvent(&e);
      if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)
        w->close_requested = true;
      if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_HIT_TEST &&
          w->last_hit == SDL_HITTEST_DRAGGABLE && w->view->can_maximise()) {
        const std::uint32_t now = SDL_GetTicks();
        if (w->bar_pressed_at && now - *w->bar_pressed_at <= kDoubleClickMs) {
          toggle_maximised(*w);
          w->bar_pressed_at.reset();
        } else {
          w->bar_pressed_at = now;
        }
      }
      w->view->on_event(e);
      if (e.type == SDL_MOUSEMOTION) {
        w->pointer = ImVec2(static_cast<float>(e.motion.x), static_cast<float>(e.motion.y));
      } else if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) {
        w->pointer = ImVec2(static_cast<float>(e.button.x), static_cast<float>(e.button.y));
      } else if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_LEAVE) {
        w->pointer.reset();
      }
      // Pointer motion over a still window changes at most a hover; two frames settle it.
      w->frames = 2;
      if (id != 0) break;
    }
  }
  if (!native::display_alive()) {
    // The display is gone: its windows cannot even be destroyed cleanly, so they are let go.
    log::warn("windows: the display connection broke; running in the tray only");
    for (auto& w : windows_) {
      (void)w->window.release();
      (void)w->gl.release();
      w->imgui = nullptr;
    }
    windows_.clear();
    alive_ = false;
    return;
  }
  std::vector<std::string> closing;
  for (auto& w : windows_) {
    if (w->close_requested || w->view->ended()) closing.push_back(w->key);
    if (w->view->take_news()) w->frames = std::max(w->frames, 1);
  }
  for (const auto& key : closing) close(key);
}

void WindowManager::repaint_all() {
  for (auto& w : windows_) w->frames = std::max(w->frames, 1);
}

int WindowManager::timeout_ms() const {
  // Drawing talks to the display, and Xlib may have read events into its own queue then;
  // those would never make the connection readable again. SDL takes them into its queue.
  if (fd_ >= 0) native::keep_guard();
  SDL_PumpEvents();
  if (SDL_HasEvents(SDL_FIRSTEVENT, SDL_LASTEVENT) == SDL_TRUE) return 0;
  int best = -1;
  const auto now = Clock::now();
  for (const auto& w : windows_) {
    if (w->frames > 0) return 0;
    if (!w->next) continue;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*w->next - now).count();
    const int t = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
    if (best < 0 || t < best) best = t;
  }
  return best;
}

int WindowManager::display_fd() const { return fd_; }
bool WindowManager::alive() const { return alive_; }

void WindowManager::draw_due() {
  if (fd_ >= 0) native::keep_guard();
  const auto now = Clock::now();
  for (auto& w : windows_) {
    const bool due = w->frames > 0 || (w->next && *w->next <= now);
    if (!due) continue;
    if (w->frames > 0) --w->frames;
    w->next.reset();
    if ((SDL_GetWindowFlags(w->window.get()) & SDL_WINDOW_MINIMIZED) != 0) continue;

    const auto started = Clock::now();
    SDL_GL_MakeCurrent(w->window.get(), w->gl.get());
    ImGui::SetCurrentContext(w->imgui);
    if (w->renderer == Renderer::Gl3) {
      ImGui_ImplOpenGL3_NewFrame();
    } else {
      ImGui_ImplOpenGL2_NewFrame();
    }
    // The renderer has made its font texture by now; the atlas's own copies of the pixels
    // (several MiB for the program's fonts and sizes) are no longer needed.
    if (ImGui::GetIO().Fonts->TexPixelsAlpha8 != nullptr ||
        ImGui::GetIO().Fonts->TexPixelsRGBA32 != nullptr)
      ImGui::GetIO().Fonts->ClearTexData();
    ImGui_ImplSDL2_NewFrame();
    // The SDL backend follows the pointer only in the window with the keyboard focus, and
    // through SDL's global pointer state, which goes stale where the server sends no raw
    // input events. The window under the pointer must react too (a first click into a
    // window without focus, a hover over a second window): the window's own motion events
    // say where the pointer is.
    if (w->pointer) ImGui::GetIO().MousePos = *w->pointer;
    ImGui::NewFrame();
    g_drawing = w.get();
    const bool inspecting = !inspect::folder().empty();
    if (inspecting) ImGui::LogToFile(-1, (inspect::folder() + "/" + w->key + ".txt.tmp").c_str());

    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::Begin("##window", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoScrollWithMouse);
    style::backdrop();
    const bool maximised = w->maximised();
    const auto actions =
        style::title_bar(w->view->title(), w->view->can_maximise(), maximised, &w->drag_right);
    w->view->draw();
    style::window_edges(maximised);
    ImGui::End();

    if (inspecting) {
      ImGui::LogFinish();
      const std::string file = inspect::folder() + "/" + w->key + ".txt";
      std::rename((file + ".tmp").c_str(), file.c_str());
      inspect::write_items(w->key, w->times);
    }
    // A blinking text cursor needs its blink.
    if (ImGui::GetIO().WantTextInput) request_frame(0.5);
    // What a click or a drag changed shows in the next frame: a button acts on release,
    // after this frame drew it.
    bool released = false;
    for (bool r : ImGui::GetIO().MouseReleased) released = released || r;
    if (released || ImGui::IsAnyItemActive() || ImGui::IsAnyMouseDown()) request_frame(0);
    g_drawing = nullptr;
    ImGui::Render();
    const auto built = Clock::now();
    const ImGuiIO& io = ImGui::GetIO();
    glViewport(0, 0, static_cast<int>(io.DisplaySize.x * io.DisplayFramebufferScale.x),
               static_cast<int>(io.DisplaySize.y * io.DisplayFramebufferScale.y));
    const auto bg = style::kBackground;
    glClearColor(bg.x, bg.y, bg.z, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (w->renderer == Renderer::Gl3) {
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    } else {
      ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    }
    SDL_GL_SwapWindow(w->window.get());
    const auto us = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    ++w->times.frames;
    w->times.build_us += us(built - started);
    w->times.total_us += us(Clock::now() - started);

    if (actions.minimise) SDL_MinimizeWindow(w->window.get());
    if (actions.toggle_maximise) toggle_maximised(*w);
    if (auto size = std::exchange(w->resize, std::nullopt); size && !w->maximised())
      resize_around_centre(w->window.get(), size->first, size->second);
    if (actions.close) w->close_requested = true;
  }
  std::vector<std::string> closing;
  for (auto& w : windows_)
    if (w->close_requested) closing.push_back(w->key);
  for (const auto& key : closing) close(key);
}

}  // namespace olvane::ui
