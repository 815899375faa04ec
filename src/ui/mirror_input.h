// How a mirror window lays out a phone's picture and turns the user's mouse, wheel and keys
// into the phone's input: plain functions and a small touch state, free of any window.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "control/sender.h"

namespace olvane::ui::mirror {

// What the title bar and the toolbar take above the picture, in points.
inline constexpr float kChromeHeight = 78.0f;

struct Size {
  float width = 0;
  float height = 0;
};

struct Point {
  float x = 0;
  float y = 0;
};

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  // Edges included.
  bool contains(Point p) const {
    return p.x >= x && p.y >= y && p.x <= x + width && p.y <= y + height;
  }
};

// The inner size of a window that shows a picture of `picture` size on a monitor of
// `monitor` size (when known): the picture scaled down (never up) to fit 85 % of the
// monitor, plus the title bar and toolbar.
Size window_size(Size picture, std::optional<Size> monitor);

// The largest rectangle of the texture's shape centred in `area`.
Rect letterbox(Rect area, Size texture);

// Where `p` lies in `picture` as fractions of its width and height, each clamped to 0…1.
Point fraction(Rect picture, Point p);

// Android's meta-state bits for the held modifiers.
int meta_state(bool ctrl, bool alt, bool shift);

struct KeyMessage {
  control::KeyAction action = control::KeyAction::Down;
  int keycode = 0;
  int meta_state = 0;
  bool operator==(const KeyMessage&) const = default;
};

// The keys a mirror window passes on, by their SDL key code.
struct KeyEvent {
  std::int32_t key = 0;       // SDL_Keycode: the key as the keyboard layout names it
  std::int32_t scancode = 0;  // SDL_Scancode: where the key is
  bool pressed = false;       // a release otherwise
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
};

// What one key event sends to the phone: the navigation and editing keys as they are (a
// press and its release), Ctrl with a letter as that letter's Android key pressed and
// released at once (which also makes Ctrl+C, Ctrl+X and Ctrl+V copy, cut and paste on the
// phone; with a layout without Latin letters, such as Russian, the letter is the one at that
// place on a US keyboard); nothing for other keys, whose characters arrive as typed text.
std::vector<KeyMessage> key_messages(const KeyEvent& e);

// Android key codes of the toolbar.
inline constexpr int kKeyBack = 4;
inline constexpr int kKeyHome = 3;
inline constexpr int kKeyAppSwitch = 187;
inline constexpr int kKeyPower = 26;

struct TouchMessage {
  control::TouchAction action = control::TouchAction::Down;
  float x = 0;
  float y = 0;
  bool operator==(const TouchMessage&) const = default;
};

// One finger on the phone's screen, driven by the primary mouse button: a press on the
// picture starts a touch, a drag moves it (pinned to the picture's edges once it leaves),
// the release ends it where it last was.
class Touch {
 public:
  std::optional<TouchMessage> press(Rect picture, Point at);
  std::optional<TouchMessage> move(Rect picture, Point at);
  std::optional<TouchMessage> release();
  bool active() const { return active_; }

 private:
  bool active_ = false;
  Point last_;
};

}  // namespace olvane::ui::mirror
