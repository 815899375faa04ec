/*
 * Maps between a mirror window and the phone in both directions, without touching a window itself.
 * window_size and letterbox decide where the picture goes; the rectangle they lead to is what
 * fraction uses to turn a mouse point into a share of the screen. Touch keeps the one piece of
 * state, whether the finger is down and where it last was, so that each Down is followed by Moves
 * and one Up. Keys take a separate path through key_messages, which keeps no state.
 */
#include "ui/mirror_input.h"

#include <SDL_keycode.h>
#include <SDL_scancode.h>

#include <algorithm>
#include <cmath>

namespace olvane::ui::mirror {
namespace {

// Room left for a window on a monitor of unknown size.
constexpr Size kDefaultBudget{1632, 840};
constexpr float kMonitorShare = 0.85f;
constexpr float kSmallest = 200;

struct TableKey {
  SDL_Keycode key;
  int android;
};

constexpr TableKey kTable[] = {
    {SDLK_DOWN, 20},     {SDLK_LEFT, 21},     {SDLK_RIGHT, 22},     {SDLK_UP, 19},
    {SDLK_ESCAPE, 4},    {SDLK_TAB, 61},      {SDLK_BACKSPACE, 67}, {SDLK_RETURN, 66},
    {SDLK_KP_ENTER, 66}, {SDLK_DELETE, 112},  {SDLK_HOME, 122},     {SDLK_END, 123},
    {SDLK_PAGEUP, 92},   {SDLK_PAGEDOWN, 93},
};

}  // namespace

// A 1080x2400 picture on a 1920x1080 monitor has a budget of 1632 by 918 - 78 = 840, so the scale
// is min(1.51, 0.35, 1) = 0.35 and the window 378x918.
Size window_size(Size picture, std::optional<Size> monitor) {
  Size budget = kDefaultBudget;
  if (monitor) {
    budget.width = kMonitorShare * monitor->width;
    budget.height = std::max(kMonitorShare * monitor->height - kChromeHeight, kSmallest);
  }
  const float by_width = std::max(budget.width, kSmallest) / picture.width;
  float by_height = budget.height / picture.height;
  if (std::isnan(by_height)) by_height = by_width;
  const float scale = std::min({by_width, by_height, 1.0f});
  return {picture.width * scale, picture.height * scale + kChromeHeight};
}

Rect letterbox(Rect area, Size texture) {
  // Avoids dividing by zero before the first picture; fraction answers 0 for such an empty
  // rectangle.
  if (texture.width <= 0 || texture.height <= 0) return {area.x, area.y, 0, 0};
  const float scale = std::min(area.width / texture.width, area.height / texture.height);
  const float w = texture.width * scale;
  const float h = texture.height * scale;
  return {area.x + (area.width - w) / 2, area.y + (area.height - h) / 2, w, h};
}

Point fraction(Rect picture, Point p) {
  const auto part = [](float v, float from, float size) {
    if (size <= 0) return 0.0f;
    return std::clamp((v - from) / size, 0.0f, 1.0f);
  };
  return {part(p.x, picture.x, picture.width), part(p.y, picture.y, picture.height)};
}

int meta_state(bool ctrl, bool alt, bool shift) {
  return (ctrl ? 0x1000 : 0) | (alt ? 0x2 : 0) | (shift ? 0x1 : 0);
}

std::vector<KeyMessage> key_messages(const KeyEvent& e) {
  const int meta = meta_state(e.ctrl, e.alt, e.shift);
  for (const auto& t : kTable) {
    if (t.key != e.key) continue;
    return {{e.pressed ? control::KeyAction::Down : control::KeyAction::Up, t.android, meta}};
  }
  if (!e.pressed || !e.ctrl) return {};
  int letter = -1;
  if (e.key >= SDLK_a && e.key <= SDLK_z) {
    letter = static_cast<int>(e.key - SDLK_a);
  } else if (e.key >= 0x80 && e.scancode >= SDL_SCANCODE_A && e.scancode <= SDL_SCANCODE_Z) {
    // The position decides when the layout gives no ASCII character. A Latin layout's punctuation
    // on a letter position stays below 0x80 and sends nothing.
    letter = static_cast<int>(e.scancode - SDL_SCANCODE_A);
  }
  if (letter < 0) return {};
  // Android numbers A to Z in a row from 29: Ctrl+C gives letter 2, code 31.
  const int code = 29 + letter;
  return {{control::KeyAction::Down, code, meta}, {control::KeyAction::Up, code, meta}};
}

std::optional<TouchMessage> Touch::press(Rect picture, Point at) {
  if (active_ || !picture.contains(at)) return std::nullopt;
  active_ = true;
  last_ = fraction(picture, at);
  return TouchMessage{control::TouchAction::Down, last_.x, last_.y};
}

std::optional<TouchMessage> Touch::move(Rect picture, Point at) {
  if (!active_) return std::nullopt;
  const Point f = fraction(picture, at);
  // A drag further outside the picture clamps to the same point and sends nothing.
  if (f.x == last_.x && f.y == last_.y) return std::nullopt;
  last_ = f;
  return TouchMessage{control::TouchAction::Move, f.x, f.y};
}

std::optional<TouchMessage> Touch::release() {
  if (!active_) return std::nullopt;
  active_ = false;
  return TouchMessage{control::TouchAction::Up, last_.x, last_.y};
}

}  // namespace olvane::ui::mirror
