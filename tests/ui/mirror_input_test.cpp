// The mirror window's arithmetic and input rules, without a window.
#include "ui/mirror_input.h"

#include <SDL_keycode.h>
#include <SDL_scancode.h>
#include <gmock/gmock.h>

namespace olvane::ui::mirror {
namespace {

using control::KeyAction;
using control::TouchAction;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(MirrorLayout, TheWindowFitsThePictureOnItsMonitor) {
  struct Case {
    Size picture;
    std::optional<Size> monitor;
    Size inner;
  };
  const Case cases[] = {
      // A tall phone on a full-HD monitor: 1632 × 840 of room, scale 0.35.
      {{1080, 2400}, Size{1920, 1080}, {378, 918}},
      // No monitor known: 1632 × 840 of room, scale 0.7778.
      {{1920, 1080}, std::nullopt, {1493.33f, 918}},
      // Never scaled up.
      {{360, 800}, Size{3840, 2160}, {360, 878}},
      // A tiny monitor still leaves 200 points of height.
      {{1080, 2400}, Size{320, 240}, {90, 278}},
  };
  for (const auto& c : cases) {
    const Size got = window_size(c.picture, c.monitor);
    EXPECT_NEAR(got.width, c.inner.width, 0.01) << c.picture.width << "x" << c.picture.height;
    EXPECT_NEAR(got.height, c.inner.height, 0.01) << c.picture.width << "x" << c.picture.height;
  }
}

TEST(MirrorLayout, ThePictureIsLetterboxedAndPositionsAreFractionsOfIt) {
  // A portrait picture in a wide area: bars left and right.
  const Rect area{0, 78, 600, 400};
  const Rect r = letterbox(area, {200, 400});
  EXPECT_FLOAT_EQ(r.x, 200);
  EXPECT_FLOAT_EQ(r.y, 78);
  EXPECT_FLOAT_EQ(r.width, 200);
  EXPECT_FLOAT_EQ(r.height, 400);
  // A landscape picture in a tall area: bars above and below.
  const Rect l = letterbox({0, 0, 100, 300}, {200, 100});
  EXPECT_FLOAT_EQ(l.y, 125);
  EXPECT_FLOAT_EQ(l.height, 50);

  EXPECT_TRUE(r.contains({200, 78}));   // edges included
  EXPECT_TRUE(r.contains({400, 478}));  // the far corner too
  EXPECT_FALSE(r.contains({199.5f, 100}));
  const Point mid = fraction(r, {300, 278});
  EXPECT_FLOAT_EQ(mid.x, 0.5f);
  EXPECT_FLOAT_EQ(mid.y, 0.5f);
  const Point out = fraction(r, {-50, 900});
  EXPECT_FLOAT_EQ(out.x, 0);
  EXPECT_FLOAT_EQ(out.y, 1);
}

TEST(MirrorInput, ATouchStartsOnThePictureFollowsTheDragPinnedAndEndsWhereItLastWas) {
  const Rect picture{100, 100, 200, 400};
  Touch t;
  // A press in the letterbox bars starts nothing, and nothing follows from it.
  EXPECT_EQ(t.press(picture, {50, 300}), std::nullopt);
  EXPECT_EQ(t.move(picture, {150, 300}), std::nullopt);
  EXPECT_EQ(t.release(), std::nullopt);

  EXPECT_EQ(t.press(picture, {150, 200}), (TouchMessage{TouchAction::Down, 0.25f, 0.25f}));
  EXPECT_EQ(t.press(picture, {160, 200}), std::nullopt);  // one finger only
  EXPECT_EQ(t.move(picture, {150, 200}), std::nullopt);   // no change, nothing sent
  EXPECT_EQ(t.move(picture, {200, 300}), (TouchMessage{TouchAction::Move, 0.5f, 0.5f}));
  // Leaving the picture pins the finger to its edges.
  EXPECT_EQ(t.move(picture, {-40, 900}), (TouchMessage{TouchAction::Move, 0, 1}));
  EXPECT_EQ(t.move(picture, {-80, 950}), std::nullopt);
  EXPECT_EQ(t.release(), (TouchMessage{TouchAction::Up, 0, 1}));
  EXPECT_FALSE(t.active());
}

TEST(MirrorInput, KeysBecomeAndroidKeys) {
  const auto key = [](SDL_Keycode k, bool pressed, bool ctrl = false, bool alt = false,
                      bool shift = false, SDL_Scancode scancode = SDL_SCANCODE_UNKNOWN) {
    KeyEvent e;
    e.key = k;
    e.scancode = scancode;
    e.pressed = pressed;
    e.ctrl = ctrl;
    e.alt = alt;
    e.shift = shift;
    return key_messages(e);
  };
  struct Table {
    SDL_Keycode key;
    int android;
  };
  const Table table[] = {{SDLK_DOWN, 20},      {SDLK_LEFT, 21},      {SDLK_RIGHT, 22},
                         {SDLK_UP, 19},        {SDLK_ESCAPE, 4},     {SDLK_TAB, 61},
                         {SDLK_BACKSPACE, 67}, {SDLK_RETURN, 66},    {SDLK_DELETE, 112},
                         {SDLK_HOME, 122},     {SDLK_END, 123},      {SDLK_PAGEUP, 92},
                         {SDLK_PAGEDOWN, 93}};
  for (const auto& t : table) {
    EXPECT_THAT(key(t.key, true), ElementsAre(KeyMessage{KeyAction::Down, t.android, 0}));
    EXPECT_THAT(key(t.key, false), ElementsAre(KeyMessage{KeyAction::Up, t.android, 0}));
  }
  // Shift+Tab: the meta state on the press and on the release.
  EXPECT_THAT(key(SDLK_TAB, true, false, false, true),
              ElementsAre(KeyMessage{KeyAction::Down, 61, 0x1}));
  EXPECT_THAT(key(SDLK_TAB, false, false, false, true),
              ElementsAre(KeyMessage{KeyAction::Up, 61, 0x1}));
  EXPECT_THAT(key(SDLK_LEFT, true, true, true, true),
              ElementsAre(KeyMessage{KeyAction::Down, 21, 0x1003}));

  // Ctrl+A: keycode 29 down and up, on the press only.
  EXPECT_THAT(key(SDLK_a, true, true), ElementsAre(KeyMessage{KeyAction::Down, 29, 0x1000},
                                                   KeyMessage{KeyAction::Up, 29, 0x1000}));
  EXPECT_THAT(key(SDLK_a, false, true), IsEmpty());
  EXPECT_THAT(key(SDLK_z, true, true), ElementsAre(KeyMessage{KeyAction::Down, 54, 0x1000},
                                                   KeyMessage{KeyAction::Up, 54, 0x1000}));
  // Copy, cut and paste are Ctrl with their letters.
  EXPECT_EQ(key(SDLK_c, true, true).front().keycode, 31);
  EXPECT_EQ(key(SDLK_x, true, true).front().keycode, 52);
  EXPECT_EQ(key(SDLK_v, true, true).front().keycode, 50);
  // With a Russian layout Ctrl+С (the key of C) still copies.
  EXPECT_EQ(key(0x441, true, true, false, false, SDL_SCANCODE_C).front().keycode, 31);

  // Letters, digits, space and Insert go as typed text, not as keys.
  EXPECT_THAT(key(SDLK_a, true), IsEmpty());
  EXPECT_THAT(key(SDLK_SPACE, true), IsEmpty());
  EXPECT_THAT(key(SDLK_INSERT, true), IsEmpty());
  EXPECT_THAT(key(SDLK_1, true, true), IsEmpty());
  EXPECT_THAT(key(0x441, true, false, false, false, SDL_SCANCODE_C), IsEmpty());
}

}  // namespace
}  // namespace olvane::ui::mirror
