/*
 * Shows one phone's screen in a window and sends the user's input back to it. Each draw() takes
 * the newest picture from the feed into the texture, lays out the toolbar, then fits the picture
 * into the space left and stores that rectangle in picture_. on_event() runs between draws and
 * maps the pointer through the stored rectangles, so input is read against the last frame drawn.
 * Touches, keys and text go to the phone at once, while wheel movement is summed until the next
 * draw. A window that got no feed reports itself as ended.
 */
#include "ui/mirror.h"

#include <SDL_events.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "i18n/i18n.h"
#include "log/log.h"
#include "ui/inspect.h"
#include "ui/repaint.h"
#include "ui/settings.h"
#include "ui/style.h"

namespace olvane::ui {
namespace {

namespace st = style;
using i18n::tr;
using i18n::trf;

// The toolbar: the strip between the title bar and the picture.
constexpr float kToolbarHeight = mirror::kChromeHeight - st::kTitleBarHeight;
// Used twice: toolbar() pushes it as the frame padding and names_fit() adds it by hand. The two
// must agree, or the names are judged to fit when they don't.
const ImVec2 kButtonPadding{10, 4};
constexpr float kToolbarGap = 6;
// Latencies kept for the statistics a test or a bug report reads.
constexpr std::size_t kLatencyWindow = 600;

// The toolbar's buttons show their names while they fit; a narrow window (a tall phone on a
// small monitor) shows the same buttons as icons, with the names in their tooltips.
enum class Glyph { Back, Home, Recent, Sound, Power, Rotate };

// A small line drawing of `glyph` centred at `c`.
void draw_glyph(ImDrawList* dl, Glyph glyph, ImVec2 c, ImU32 colour) {
  // Offsets are pixels from `c`. Y grows downwards, so angle 0 points right, -kPi / 2 points up,
  // and arcs with growing angles run clockwise.
  constexpr float kPi = 3.14159265f;
  const float t = 1.5f;  // line thickness
  switch (glyph) {
    case Glyph::Back:
      dl->AddTriangle({c.x - 5, c.y}, {c.x + 4, c.y - 5.5f}, {c.x + 4, c.y + 5.5f}, colour, t);
      break;
    case Glyph::Home:
      dl->AddCircle(c, 5.5f, colour, 20, t);
      break;
    case Glyph::Recent:
      dl->AddRect({c.x - 5, c.y - 5}, {c.x + 5, c.y + 5}, colour, 1.5f, 0, t);
      break;
    case Glyph::Sound: {
      const ImVec2 body[] = {{c.x - 7, c.y - 2.5f}, {c.x - 4, c.y - 2.5f}, {c.x, c.y - 6},
                             {c.x, c.y + 6},        {c.x - 4, c.y + 2.5f}, {c.x - 7, c.y + 2.5f}};
      dl->AddConvexPolyFilled(body, 6, colour);
      // Two sound waves of radius 4 and 7, each spanning 45 degrees to either side of the
      // rightward direction.
      dl->PathArcTo({c.x, c.y}, 4, -kPi / 4, kPi / 4, 8);
      dl->PathStroke(colour, 0, t);
      dl->PathArcTo({c.x, c.y}, 7, -kPi / 4, kPi / 4, 10);
      dl->PathStroke(colour, 0, t);
      break;
    }
    case Glyph::Power:
      // A circle left open at the top: 0.7 rad is cut on each side of straight up, a gap of 1.4
      // rad through which the vertical line passes.
      dl->PathArcTo(c, 6, -kPi / 2 + 0.7f, 3 * kPi / 2 - 0.7f, 20);
      dl->PathStroke(colour, 0, t);
      dl->AddLine({c.x, c.y - 7.5f}, {c.x, c.y - 1}, colour, t);
      break;
    case Glyph::Rotate:
      // Three quarters of a circle, from the top clockwise to the left. The arrowhead sits on the
      // arc's starting end, 6 pixels above the centre, and points right.
      dl->PathArcTo(c, 6, -kPi / 2, kPi, 20);
      dl->PathStroke(colour, 0, t);
      dl->AddTriangleFilled({c.x - 1, c.y - 9.5f}, {c.x + 3.5f, c.y - 6}, {c.x - 1, c.y - 2.5f},
                            colour);
      break;
  }
}

// The texts are keys for tr(), looked up at each draw, which lets the table itself be constexpr.
struct ToolButton {
  const char* text;     // untranslated
  const char* tooltip;  // untranslated
  Glyph glyph;
};

constexpr float kIconWidth = 30;

// Draws one button and returns true in the frame it is pressed. It leaves the cursor on the same
// line, one gap to the right, so the caller has to end the row.
bool tool_button(const ToolButton& b, bool icons, bool selected) {
  if (selected) {
    ImGui::PushStyleColor(ImGuiCol_Button, st::kAccent);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, st::rgb(122, 84, 247));
  }
  bool pressed = false;
  if (icons) {
    // Measured in the button font with the same sum as toolbar()'s button_height, so the icons are
    // as tall as the row was centred for.
    ImGui::PushFont(st::font(st::Font::Button));
    const float height = ImGui::GetFontSize() + 2 * kButtonPadding.y;
    ImGui::PopFont();
    // "##" hides the label but keeps it as the ImGui ID. The untranslated text differs for each
    // tool and doesn't depend on the language.
    pressed = ImGui::Button((std::string("##") + b.text).c_str(), {kIconWidth, height});
    const ImVec2 a = ImGui::GetItemRectMin(), z = ImGui::GetItemRectMax();
    draw_glyph(ImGui::GetWindowDrawList(), b.glyph, {(a.x + z.x) / 2, (a.y + z.y) / 2},
               ImGui::ColorConvertFloat4ToU32(selected ? st::rgb(255, 255, 255) : st::kText));
    // Has to come before another item is submitted, as it records the last item's rectangle. The
    // name is passed separately because the "##" label would be cut to an empty string.
    inspect::note_item(tr(b.text));
  } else {
    pressed = st::button(tr(b.text));
  }
  // Matches the two pushes made under the same condition above.
  if (selected) ImGui::PopStyleColor(2);
  st::tooltip(tr(b.tooltip));
  ImGui::SameLine(0, kToolbarGap);
  return pressed;
}

constexpr ToolButton kBack{"Назад", "Назад", Glyph::Back};
constexpr ToolButton kHome{"Домой", "Домой", Glyph::Home};
constexpr ToolButton kRecent{"Недавние", "Недавние приложения", Glyph::Recent};
constexpr ToolButton kSound{"Звук", "Звук телефона на ПК (динамик телефона в это время молчит)",
                            Glyph::Sound};
constexpr ToolButton kPower{"Экран", "Экран телефона вкл/выкл", Glyph::Power};
constexpr ToolButton kRotate{"Повернуть",
                             "Повернуть экран телефона: портрет ↔ альбом (в приложениях, которые "
                             "это умеют; экран блокировки и рабочий стол HyperOS всегда "
                             "портретные)",
                             Glyph::Rotate};
// Read only by names_fit(); toolbar() draws the buttons one by one. A button added there has to be
// added here too, or the measured width falls short.
constexpr const ToolButton* kTools[] = {&kBack, &kHome, &kRecent, &kSound, &kPower, &kRotate};
constexpr float kToolbarMargin = 12;
constexpr float kSeparatorWidth = 5;

// Whether the buttons' names fit in `width`.
bool names_fit(float width) {
  ImGui::PushFont(st::font(st::Font::Button));
  // The fixed part is 2 * 12 + 5 + 6 = 35 pixels. Each button then adds its text, 20 pixels of
  // padding and a gap of 6, so six buttons need 191 pixels plus their texts.
  float needed = 2 * kToolbarMargin + kSeparatorWidth + kToolbarGap;
  for (const ToolButton* b : kTools)
    needed += ImGui::CalcTextSize(tr(b->text)).x + 2 * kButtonPadding.x + kToolbarGap;
  ImGui::PopFont();
  return needed <= width;
}

// `dy` shifts the text down from the middle, or up when negative, so that two lines can share one
// area.
void centred(const std::string& text, const mirror::Rect& area, float dy, const ImVec4& colour) {
  const ImVec2 size = ImGui::CalcTextSize(text.c_str());
  ImGui::SetCursorScreenPos(
      {area.x + (area.width - size.x) / 2, area.y + (area.height - size.y) / 2 + dy});
  ImGui::TextColored(colour, "%s", text.c_str());
}

}  // namespace

MirrorWindow::MirrorWindow(const backend::Backend& backend, std::string serial,
                           ui_channel::UiSender ui, ui_channel::Waker waker,
                           std::function<bool()> sound_on)
    : serial_(std::move(serial)), ui_(std::move(ui)), sound_on_(std::move(sound_on)) {
  // If the phone is gone or its feed can't be started, the constructor returns early with feed_
  // empty, and ended() is true from the start.
  auto phone = backend.phone(serial_);
  title_ = "Olvane — " + one_line(phone ? phone->second.name : serial_);
  if (!phone) {
    log::warn("no connected phone to show", {{"serial", serial_}});
    return;
  }
  control_ = phone->second.control;
  // The callback holds its own copies of news_ and the waker and not `this`. The flag is set
  // before the wake, so the woken loop already finds it.
  auto feed = backend.watch_screen(serial_, [news = news_, waker = std::move(waker)] {
    *news = true;
    (void)waker.wake();
  });
  if (!feed) {
    log::warn("video: " + feed.error());
    return;
  }
  feed_ = std::move(*feed);
}

MirrorWindow::~MirrorWindow() = default;

bool MirrorWindow::ended() const { return !feed_ || feed_->ended(); }

// The order matters: the new picture comes first so that this frame shows it, and toolbar() leaves
// the cursor where screen() starts its area.
void MirrorWindow::draw() {
  show_newest();
  toolbar();
  screen();
}

// Uploads the newest picture, if one came, and fits the window to a picture of a new size.
void MirrorWindow::show_newest() {
  if (!feed_) return;
  // Asked only while no problem is held; a later successful upload clears it.
  if (!problem_) {
    if (auto why = feed_->problem()) problem_ = trf("Декодер H.264 недоступен: {}", *why);
  }
  auto picture = feed_->take();
  if (!picture) return;
  const auto width = static_cast<int>(picture->frame.width);
  const auto height = static_cast<int>(picture->frame.height);
  const auto uploading = std::chrono::steady_clock::now();
  // On failure the frame still goes back to the feed, and neither the picture count nor last_size_
  // changes.
  if (!texture_.upload(width, height, picture->frame.rgba, false)) {
    problem_ = trf("Картинка телефона слишком велика для видеокарты: {} × {}", width, height);
    feed_->recycle(std::move(picture->frame));
    return;
  }
  problem_.reset();
  const auto shown = std::chrono::steady_clock::now();
  // Only the frame is moved away; the picture's times are still read below. `shown` is taken
  // before this, so recycling isn't counted as latency.
  feed_->recycle(std::move(picture->frame));
  ++pictures_;
  if (!inspect::folder().empty()) {
    // Kept only for the inspection output: nothing else reads them.
    if (timings_.size() == kLatencyWindow) timings_.pop_front();
    const auto us = [](auto d) {
      return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    };
    // Latency runs from `received` to the end of the upload; the last value is the upload alone.
    timings_.push_back({us(shown - picture->received), picture->decode.count(),
                        picture->convert.count(), us(shown - uploading)});
  }

  const mirror::Size size{static_cast<float>(width), static_cast<float>(height)};
  // The window is resized only when the picture's size changes, as from 1080 × 2400 to 2400 × 1080
  // on a rotation. Otherwise a size chosen by the user would be undone at every picture.
  if (last_size_ && last_size_->width == size.width && last_size_->height == size.height) return;
  last_size_ = size;
  std::optional<mirror::Size> monitor;
  if (auto m = monitor_size())
    monitor = mirror::Size{static_cast<float>(m->width), static_cast<float>(m->height)};
  const mirror::Size inner = mirror::window_size(size, monitor);
  resize_window(static_cast<int>(std::lround(inner.width)),
                static_cast<int>(std::lround(inner.height)));
  log::info("phone picture", {{"serial", serial_}, {"width", width}, {"height", height}});
}

void MirrorWindow::toolbar() {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetMainViewport()->Size.x;
  ImGui::GetWindowDrawList()->AddLine({origin.x, origin.y + kToolbarHeight - 0.5f},
                                      {origin.x + width, origin.y + kToolbarHeight - 0.5f},
                                      st::kTintPremul15, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, kButtonPadding);
  ImGui::PushFont(st::font(st::Font::Button));
  const float button_height = ImGui::GetFontSize() + 2 * kButtonPadding.y;
  ImGui::PopFont();
  ImGui::SetCursorScreenPos(
      {origin.x + kToolbarMargin, origin.y + (kToolbarHeight - button_height) / 2});
  // Decided once per frame for the whole row, so names and icons are never mixed.
  const bool icons = !names_fit(width);
  if (tool_button(kBack, icons, false)) key(mirror::kKeyBack);
  if (tool_button(kHome, icons, false)) key(mirror::kKeyHome);
  if (tool_button(kRecent, icons, false)) key(mirror::kKeyAppSwitch);
  {
    // The separator: a thin vertical line between the navigation and the phone's controls.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine({at.x + 2, at.y + 3}, {at.x + 2, at.y + button_height - 3},
                                        st::kTintPremul31, 1);
    // Lines in the draw list take no room in the layout. This reserves the 5 pixels that
    // names_fit() counts for the separator.
    ImGui::Dummy({kSeparatorWidth, button_height});
    ImGui::SameLine(0, kToolbarGap);
  }
  // The press only sends a request. The highlight comes from sound_on_, asked anew each frame, so
  // it shows whether sound is really on and not what was clicked.
  if (tool_button(kSound, icons, sound_on_ && sound_on_()))
    ui_.send(ui_channel::ToggleAudio{serial_});
  if (tool_button(kPower, icons, false)) key(mirror::kKeyPower);
  if (tool_button(kRotate, icons, false)) control_.rotate_screen();
  ImGui::NewLine();
  ImGui::PopStyleVar();
  // Set from the origin, so the picture starts exactly kToolbarHeight below it whatever height the
  // buttons took.
  ImGui::SetCursorScreenPos({origin.x, origin.y + kToolbarHeight});
}

void MirrorWindow::screen() {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  // All from the cursor to the window's lower right corner: with the cursor at (0, 80) in a 420 ×
  // 860 window, 420 × 780.
  area_ = {at.x, at.y, vp->Pos.x + vp->Size.x - at.x, vp->Pos.y + vp->Size.y - at.y};
  if (area_.width <= 0 || area_.height <= 0) return;
  if (texture_.empty()) {
    // No picture is drawn, so no rectangle may be left over for the pointer to be mapped through.
    picture_ = {};
    centred(tr("Подключение к экрану телефона…"), area_, problem_ ? -12.0f : 0.0f, st::kMuted);
    if (problem_) centred(*problem_, area_, 14, st::kError);
    return;
  }
  picture_ = mirror::letterbox(
      area_, {static_cast<float>(texture_.width()), static_cast<float>(texture_.height())});
  ImGui::GetWindowDrawList()->AddImage(texture_.handle(), {picture_.x, picture_.y},
                                       {picture_.x + picture_.width, picture_.y + picture_.height});
  inspect::note_rect(picture_.x, picture_.y, picture_.width, picture_.height, "image:phone");
  // Drawn after the image, since the draw list paints in call order and the picture would
  // otherwise cover the text.
  if (problem_) centred(*problem_, area_, 0, st::kError);

  // A release the window never saw (the pointer was grabbed elsewhere) still ends the touch.
  if (touch_.active() && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) touch(touch_.release());

  // Everything the wheel turned since the last draw goes out as one scroll at the pointer's place
  // in the picture.
  if (wheel_h_ != 0 || wheel_v_ != 0) {
    const ImVec2 m = ImGui::GetIO().MousePos;
    const mirror::Point hover{m.x, m.y};
    if (ImGui::IsMousePosValid(&m) && picture_.contains(hover)) {
      const mirror::Point f = mirror::fraction(picture_, hover);
      control_.scroll(f.x, f.y, wheel_h_, wheel_v_);
      if (!first_scroll_logged_) {
        first_scroll_logged_ = true;
        log::info("first wheel scroll sent to the phone",
                  {{"x", f.x}, {"y", f.y}, {"h", wheel_h_}, {"v", wheel_v_}});
      }
    }
    // Cleared even when nothing was sent; otherwise turns made outside the picture would be sent
    // once the pointer entered it.
    wheel_h_ = wheel_v_ = 0;
  }

  if (!timings_.empty()) {
    // "mirror pictures width height", then the median and 99th percentile of the latency and
    // the medians of decoding, conversion and upload.
    const auto pick = [&](long long Timing::*field, std::size_t percent) {
      // Works on a copy because nth_element reorders it, while timings_ must stay in arrival order
      // for the oldest to be dropped first. With 600 entries the median is index 300 and the 99th
      // percentile index 594; with one entry both are index 0. A percent below 100 keeps the index
      // inside the vector.
      std::vector<long long> v;
      for (const auto& t : timings_) v.push_back(t.*field);
      const auto at = v.begin() + static_cast<std::ptrdiff_t>(v.size() * percent / 100);
      std::nth_element(v.begin(), at, v.end());
      return std::to_string(*at);
    };
    inspect::note_line("mirror " + std::to_string(pictures_) + ' ' +
                       std::to_string(texture_.width()) + ' ' + std::to_string(texture_.height()) +
                       ' ' + pick(&Timing::latency, 50) + ' ' + pick(&Timing::latency, 99) + ' ' +
                       pick(&Timing::decode, 50) + ' ' + pick(&Timing::convert, 50) + ' ' +
                       pick(&Timing::upload, 50));
  }
}

// A full tap without modifiers. Both halves are needed, or the phone would take the key as held
// down.
void MirrorWindow::key(int keycode) {
  control_.key(control::KeyAction::Down, keycode, 0);
  control_.key(control::KeyAction::Up, keycode, 0);
}

// An empty message means the touch state has nothing to report, so callers pass its results on
// unchecked.
void MirrorWindow::touch(const std::optional<mirror::TouchMessage>& m) const {
  if (m) control_.touch(m->action, m->x, m->y);
}

void MirrorWindow::on_event(const SDL_Event& e) {
  switch (e.type) {
    case SDL_MOUSEBUTTONDOWN: {
      const mirror::Point at{static_cast<float>(e.button.x), static_cast<float>(e.button.y)};
      // Presses before the first picture are ignored, as there is nothing to map them to.
      if (e.button.button == SDL_BUTTON_LEFT && !texture_.empty())
        touch(touch_.press(picture_, at));
      break;
    }
    case SDL_MOUSEBUTTONUP: {
      const mirror::Point at{static_cast<float>(e.button.x), static_cast<float>(e.button.y)};
      if (e.button.button == SDL_BUTTON_LEFT) {
        // Not tied to a position: a drag may end outside the picture and must still lift the
        // finger.
        touch(touch_.release());
      } else if (e.button.button == SDL_BUTTON_RIGHT && area_.contains(at)) {
        // Acts on release and only within area_, which includes the empty bars beside the picture
        // but not the toolbar.
        key(mirror::kKeyBack);
      } else if (e.button.button == SDL_BUTTON_MIDDLE && area_.contains(at)) {
        key(mirror::kKeyHome);
      }
      break;
    }
    case SDL_MOUSEMOTION:
      // Motion without a touch in progress isn't sent; the phone gets no hover.
      if (touch_.active())
        touch(touch_.move(picture_,
                          {static_cast<float>(e.motion.x), static_cast<float>(e.motion.y)}));
      break;
    case SDL_MOUSEWHEEL: {
      // Lines, positive to the right and away from the user, as the phone's scroll axes are.
      const float flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
      // Several events may arrive before one draw, so they add up: 0.25 and 0.5 become a single
      // scroll of 0.75.
      wheel_h_ += flip * e.wheel.preciseX;
      wheel_v_ += flip * e.wheel.preciseY;
      break;
    }
    case SDL_TEXTINPUT:
      // A typed letter raises both a key event and this one. If key_messages() also returned that
      // letter, the phone would get it twice.
      control_.inject_text(e.text.text);
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const auto mod = e.key.keysym.mod;
      mirror::KeyEvent k;
      k.key = e.key.keysym.sym;
      k.scancode = e.key.keysym.scancode;
      k.pressed = e.type == SDL_KEYDOWN;
      // Each mask covers the left and the right key, so either one counts.
      k.ctrl = (mod & KMOD_CTRL) != 0;
      k.alt = (mod & KMOD_ALT) != 0;
      k.shift = (mod & KMOD_SHIFT) != 0;
      // One key event may give several messages or none; they are sent in the order returned.
      for (const auto& m : mirror::key_messages(k)) control_.key(m.action, m.keycode, m.meta_state);
      break;
    }
    default:
      break;
  }
}

}  // namespace olvane::ui
