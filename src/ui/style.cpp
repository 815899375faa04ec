/*
 * Sets up ImGui's look (fonts, metrics, colours) and draws the shared pieces of a window, from
 * text and buttons to cards and the title bar. apply() fills the font table of the current ImGui
 * context, and the widgets fetch their fonts from it through font(). Text that wraps asks
 * content_right() for its limit, which depends on the stack of open cards that begin_card() and
 * end_card() keep. The widgets are immediate mode: they draw at the cursor, move it on and report
 * a click as their return value, so they need a current context with a frame in progress.
 */
#include "ui/style.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/version.h"
#include "ui/fonts.h"
#include "ui/inspect.h"
#include "ui/repaint.h"

namespace olvane::ui::style {
namespace {

// Latin, Latin-1, Cyrillic, and the punctuation the texts use (dashes, quotes, ellipsis,
// arrows, numero sign).
constexpr ImWchar kRanges[] = {0x0020, 0x00FF, 0x0400, 0x052F, 0x2010, 0x2027, 0x2030, 0x203A,
                               0x2116, 0x2116, 0x2190, 0x2199, 0x2212, 0x2212, 0};

// Indexed by the numeric value of Font, without a bounds check, so those values must stay below 7.
// A slot is null until apply() has filled it.
struct Fonts {
  std::array<ImFont*, 7> by_kind{};
};

// The reference points into a vector. The first call for another context may grow that vector and
// leave the reference dangling, so fetch it again after switching contexts.
Fonts& fonts_of_context() {
  // One table per ImGui context: each window has its own atlas.
  auto* ctx = ImGui::GetCurrentContext();
  // Each thread has its own list, so no lock is needed. The price is that apply() and the drawing
  // for a context must run on the same thread; elsewhere the slots are null and font() falls back.
  static thread_local std::vector<std::pair<ImGuiContext*, Fonts>> tables;
  for (auto& [c, f] : tables)
    if (c == ctx) return f;
  tables.emplace_back(ctx, Fonts{});
  return tables.back().second;
}

// ImGui keeps the pointer to the glyph ranges instead of copying them, so kRanges must have static
// storage. Characters outside those ranges are drawn as the fallback glyph.
ImFont* add(const fonts::Blob& blob, float size) {
  ImFontConfig cfg;
  cfg.FontDataOwnedByAtlas = false;  // the bytes live in the program image
  cfg.OversampleH = 2;
  cfg.OversampleV = 1;
  return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(
      const_cast<unsigned char*>(blob.data), static_cast<int>(blob.size), size, &cfg, kRanges);
}

// Passes both ends because a string_view need not end in a null byte. The text is not a format
// string, so a "%" in a phone's name prints as it is.
void text_span(std::string_view text) {
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

// content_right() is a screen coordinate while ImGui's wrap position is relative to the window,
// hence the subtraction: a right edge at 500 in a window at x = 100 wraps at 400.
void wrapped(std::string_view text, const ImVec4& color) {
  ImGui::PushStyleColor(ImGuiCol_Text, color);
  ImGui::PushTextWrapPos(content_right() - ImGui::GetWindowPos().x);
  text_span(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
}

// The cards being drawn, innermost last: their start and width.
struct CardFrame {
  // Top left corner of the outline in screen coordinates. The width runs from outline to outline,
  // padding included.
  ImVec2 start;
  float width;
};
// begin_card() pushes and end_card() pops, so an unmatched call shifts the wrap limit of all text
// that follows.
thread_local std::vector<CardFrame> g_cards;

constexpr float kCardPadX = 20, kCardPadY = 16;

}  // namespace

// Falls back to ImGui's current font where apply() has not filled the table, so the result can go
// straight to PushFont.
ImFont* font(Font f) {
  ImFont* chosen = fonts_of_context().by_kind[static_cast<std::size_t>(f)];
  return chosen != nullptr ? chosen : ImGui::GetFont();
}

// Needs the context to be current and must run outside a frame: clearing the atlas destroys its
// fonts, so pointers that font() returned earlier are no longer valid. Every slot is then filled
// anew.
void apply() {
  auto& table = fonts_of_context();
  auto& io = ImGui::GetIO();
  io.Fonts->Clear();
  // The body font first: ImGui draws with the atlas's first font unless told otherwise.
  table.by_kind[static_cast<std::size_t>(Font::Body)] = add(fonts::inter(), 14);
  table.by_kind[static_cast<std::size_t>(Font::Small)] = add(fonts::inter(), 12);
  table.by_kind[static_cast<std::size_t>(Font::Button)] = add(fonts::inter_medium(), 14);
  table.by_kind[static_cast<std::size_t>(Font::Mono)] = add(fonts::mono(), 12);
  table.by_kind[static_cast<std::size_t>(Font::Heading)] = add(fonts::manrope(), 26);
  table.by_kind[static_cast<std::size_t>(Font::Title)] = add(fonts::inter(), 12.5f);
  table.by_kind[static_cast<std::size_t>(Font::Code)] = add(fonts::mono(), 28);
  io.FontDefault = table.by_kind[static_cast<std::size_t>(Font::Body)];
  io.IniFilename = nullptr;  // nothing of the layout is kept between runs
  io.LogFilename = nullptr;

  // Writes the whole colour table, so it has to come before thin_scrollbar() and the assignments
  // below. Colours not named there keep the stock dark value.
  ImGui::StyleColorsDark();
  ImGuiStyle& s = ImGui::GetStyle();
  s.WindowPadding = {0, 0};
  s.WindowRounding = 0;
  s.WindowBorderSize = 0;
  s.ChildRounding = 0;
  s.ChildBorderSize = 0;
  s.FrameRounding = 8;
  s.GrabRounding = 6;
  s.PopupRounding = 8;
  // Gives frames and buttons a one-point outline; primary_button(), nav_item() and others that
  // want none push a 0 over it.
  s.FrameBorderSize = 1;
  s.ItemSpacing = {10, 10};
  s.FramePadding = {12, 5};
  s.ItemInnerSpacing = {6, 6};
  thin_scrollbar(s);

  auto* c = s.Colors;
  c[ImGuiCol_Text] = kText;
  c[ImGuiCol_TextDisabled] = rgb(157, 167, 186, 140);
  c[ImGuiCol_WindowBg] = kBackground;
  c[ImGuiCol_ChildBg] = rgb(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = rgb(14, 16, 28, 245);
  c[ImGuiCol_Border] = rgb(186, 215, 247, 28);
  c[ImGuiCol_BorderShadow] = rgb(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = rgb(186, 215, 247, 14);
  c[ImGuiCol_FrameBgHovered] = rgb(186, 215, 247, 26);
  c[ImGuiCol_FrameBgActive] = rgb(186, 215, 247, 36);
  c[ImGuiCol_Button] = rgb(186, 215, 247, 18);
  c[ImGuiCol_ButtonHovered] = rgb(186, 215, 247, 34);
  c[ImGuiCol_ButtonActive] = rgb(186, 215, 247, 48);
  c[ImGuiCol_Header] = rgb(102, 58, 243, 150);
  c[ImGuiCol_HeaderHovered] = rgb(102, 58, 243, 110);
  c[ImGuiCol_HeaderActive] = kAccent;
  c[ImGuiCol_CheckMark] = rgb(255, 255, 255);
  c[ImGuiCol_SliderGrab] = kAccent;
  c[ImGuiCol_SliderGrabActive] = rgb(130, 95, 250);
  c[ImGuiCol_TextSelectedBg] = rgb(102, 58, 243, 110);
  c[ImGuiCol_NavHighlight] = rgb(102, 58, 243, 200);
  c[ImGuiCol_Separator] = kTint20;
}

void backdrop() {
  auto* dl = ImGui::GetBackgroundDrawList();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  dl->AddRectFilled(vp->Pos, {vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y},
                    ImGui::ColorConvertFloat4ToU32(kBackground));
}

void heading(std::string_view text) {
  ImGui::PushFont(font(Font::Heading));
  ImGui::PushStyleColor(ImGuiCol_Text, kHeading);
  ImGui::PushTextWrapPos(content_right() - ImGui::GetWindowPos().x);
  text_span(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

void muted(std::string_view text) { wrapped(text, kMuted); }
void colored(std::string_view text, const ImVec4& color) { wrapped(text, color); }
void label(std::string_view text) { text_span(text); }

void strong(std::string_view text) {
  ImGui::PushFont(font(Font::Button));
  wrapped(text, kHeading);
  ImGui::PopFont();
}

// ImGui adds its item spacing after the dummy too, so that much is taken off first. With a spacing
// of 10, spacing(24) makes a dummy of 14 and moves the next item down by 24. Values under 10 still
// move it by 10.
void spacing(float points) {
  ImGui::Dummy({0, std::max(0.0f, points - ImGui::GetStyle().ItemSpacing.y)});
}

// Right limit for content, in screen coordinates. In a card that starts at 100 and is 400 wide it
// is 100 + 400 - 20 = 480. Outside cards, ImGui's region limit is relative to the window, so the
// window's position is added.
float content_right() {
  if (!g_cards.empty()) {
    const auto& c = g_cards.back();
    return c.start.x + c.width - kCardPadX;
  }
  return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
}

// The card's height is known only once its content is drawn, so the content goes to channel 1 and
// end_card() adds the outline to channel 0, beneath it. Each call needs its end_card() in the same
// window. A draw list cannot be split twice at once, so a card within a card needs a child window,
// which has its own list.
void begin_card() {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // Inside the clip rectangle: an outline on its edge would lose its right side.
  const float right =
      std::min(content_right(), ImGui::GetWindowDrawList()->GetClipRectMax().x - 1.5f);
  // Measured before the push, while content_right() still answers for the surroundings. The floor
  // of 60 keeps the width positive when hardly any room is left.
  const float width = std::max(60.0f, right - start.x);
  g_cards.push_back({start, width});
  ImGui::GetWindowDrawList()->ChannelsSplit(2);
  ImGui::GetWindowDrawList()->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos({start.x + kCardPadX, start.y + kCardPadY});
  // The group keeps following lines at the padded left edge and gives end_card() one rectangle
  // around all the content.
  ImGui::BeginGroup();
}

void end_card() {
  ImGui::EndGroup();
  const CardFrame c = g_cards.back();
  g_cards.pop_back();
  // The last item is now the whole group, so this is the lower edge of the content plus padding.
  // Content ending at 180 in a card that starts at 100 gives 196.
  const float bottom = ImGui::GetItemRectMax().y + kCardPadY;
  auto* dl = ImGui::GetWindowDrawList();
  dl->ChannelsSetCurrent(0);
  dl->AddRect(c.start, {c.start.x + c.width, bottom}, ImGui::ColorConvertFloat4ToU32(kTint20), 12);
  dl->ChannelsMerge();
  // Goes back to the corner and claims the full box as one item, 96 high in that example, so that
  // the layout continues below the outline and not below the content.
  ImGui::SetCursorScreenPos(c.start);
  ImGui::Dummy({c.width, bottom - c.start.y});
}

void status_dot(bool on, bool beside_buttons) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  // Centred on the text line it stands in, or on a row of buttons, whose text sits lower.
  const float line = beside_buttons ? ImGui::GetFrameHeight() : ImGui::GetTextLineHeight();
  // With the 14-point body font the centre is 7 below the cursor; beside buttons the frame is 14 +
  // 2 × 5 = 24 high and the centre is at 12.
  const ImVec2 centre{p.x + 4, p.y + line / 2};
  ImGui::Dummy({8, line});
  ImGui::GetWindowDrawList()->AddCircleFilled(
      centre, 3.5f, ImGui::ColorConvertFloat4ToU32(on ? kDotOn : kDotOff), 16);
}

// Belongs to the item drawn just before, so call it directly after that widget.
void tooltip(const char* text) {
  if (!ImGui::IsItemHovered()) return;
  // A tooltip cannot leave its window: long texts wrap at 28 em, or inside the window's width.
  const ImVec2 kPadding{10, 7};
  // In a window 420 wide this leaves 420 - 20 - 24 = 376, which is less than 28 × 14 = 392, so the
  // text wraps at 376.
  const float room = ImGui::GetMainViewport()->Size.x - 2 * kPadding.x - 24;
  // A window reads its padding when it begins, so the push has to precede BeginTooltip.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, kPadding);
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(std::min(ImGui::GetFontSize() * 28, std::max(room, 80.0f)));
  ImGui::TextUnformatted(text);
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
  ImGui::PopStyleVar();
}

// ImGui derives the button's identity from its text, so two buttons with the same text in one
// window need a PushID around them.
bool button(const char* text, bool enabled) {
  ImGui::PushFont(font(Font::Button));
  if (!enabled) ImGui::BeginDisabled();
  const bool pressed = ImGui::Button(text);
  inspect::note_item(text);
  if (!enabled) ImGui::EndDisabled();
  ImGui::PopFont();
  return pressed && enabled;
}

// Only recolours button(). The four colours and one style variable pushed here must match the
// pops, or the styling leaks into later widgets.
bool primary_button(const char* text, bool enabled) {
  ImGui::PushStyleColor(ImGuiCol_Button, kAccent);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(122, 84, 247));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(88, 46, 220));
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(255, 255, 255));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  const bool pressed = button(text, enabled);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(4);
  return pressed;
}

// True only in the frame of the click, when *value already holds the new state.
bool checkbox(const char* text, bool* value) {
  const bool changed = ImGui::Checkbox(text, value);
  inspect::note_item(text);
  return changed;
}

// Unlike primary_button() it keeps the outline and tints it, since the fill is transparent until
// hovered.
bool danger_button(const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Button, rgb(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(242, 104, 126, 30));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(242, 104, 126, 50));
  ImGui::PushStyleColor(ImGuiCol_Text, kError);
  ImGui::PushStyleColor(ImGuiCol_Border, rgb(242, 104, 126, 76));
  const bool pressed = button(text);
  ImGui::PopStyleColor(5);
  return pressed;
}

void version() {
  ImGui::PushStyleColor(ImGuiCol_Text, kMuted);
  const std::string v = "v" + std::string(core::version_label());
  text_span(v);
  ImGui::PopStyleColor();
}

// Fills the remaining width, with the text at the left and centred vertically.
bool nav_item(bool selected, const char* text) {
  ImGui::PushFont(font(Font::Button));
  ImGui::PushStyleColor(ImGuiCol_Text, selected ? rgb(255, 255, 255) : kSecondary);
  // The tint is a packed 32-bit colour, while both branches have to yield an ImVec4.
  const ImVec4 fill = selected ? ImGui::ColorConvertU32ToFloat4(kTintPremul15) : rgb(0, 0, 0, 0);
  ImGui::PushStyleColor(ImGuiCol_Button, fill);
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, rgb(186, 215, 247, 12));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, rgb(186, 215, 247, 20));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, {0.0f, 0.5f});
  const bool pressed = ImGui::Button(text, {ImGui::GetContentRegionAvail().x, 36});
  inspect::note_item(text);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(4);
  ImGui::PopFont();
  return pressed;
}

// Changes only the style it is given. GrabMinSize also sets the smallest grab of sliders.
void thin_scrollbar(ImGuiStyle& s) {
  s.ScrollbarSize = 3;
  s.GrabMinSize = 12;
  s.ScrollbarRounding = 3;
  s.Colors[ImGuiCol_ScrollbarBg] = rgb(0, 0, 0, 0);
  s.Colors[ImGuiCol_ScrollbarGrab] = rgb(186, 215, 247, 60);
  s.Colors[ImGuiCol_ScrollbarGrabHovered] = rgb(186, 215, 247, 90);
  s.Colors[ImGuiCol_ScrollbarGrabActive] = rgb(186, 215, 247, 120);
}

void spinner() {
  const float size = ImGui::GetTextLineHeight();
  const ImVec2 p = ImGui::GetCursorScreenPos();
  ImGui::Dummy({size, size});
  const ImVec2 c{p.x + size / 2, p.y + size / 2};
  const float t = static_cast<float>(ImGui::GetTime());
  // Six radians a second is a little under one turn (6.28). The arc spans 4.2 radians, about two
  // thirds of the circle.
  const float start = t * 6.0f;
  auto* dl = ImGui::GetWindowDrawList();
  dl->PathClear();
  dl->PathArcTo(c, size / 2 - 2, start, start + 4.2f, 24);
  dl->PathStroke(ImGui::ColorConvertFloat4ToU32(kSecondary), 0, 2);
  // A spinner moves: frames keep coming while one is visible, at a rate the eye needs.
  request_frame(1.0 / 30);
}

// An invisible button takes the clicks, and the background and icon are drawn by hand over its
// area.
bool caption_button(Caption kind) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const ImVec2 size{46, kTitleBarHeight};
  // All caption buttons share the label "caption"; the kind keeps their identities apart.
  ImGui::PushID(static_cast<int>(kind));
  const bool pressed = ImGui::InvisibleButton("caption", size);
  // Indexed by the value of Caption, so the order here must follow the enum.
  constexpr const char* kNames[] = {"caption:minimise", "caption:maximise", "caption:restore",
                                    "caption:close"};
  inspect::note_item(kNames[static_cast<int>(kind)]);
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  auto* dl = ImGui::GetWindowDrawList();
  // Set even when nothing is painted, because the Restore icon fills its front square with the
  // colour of the button beneath it.
  ImU32 fill = ImGui::ColorConvertFloat4ToU32(kBackground);
  if (hovered) {
    fill = kind == Caption::Close ? ImGui::ColorConvertFloat4ToU32(kCloseHover) : kTintPremul31;
    dl->AddRectFilled(p, {p.x + size.x, p.y + size.y}, fill);
  }
  const ImU32 icon = hovered ? IM_COL32_WHITE : ImGui::ColorConvertFloat4ToU32(kSecondary);
  // Snaps the centre to the middle of a pixel so that one-point lines stay sharp: 977.3 becomes
  // 977.5.
  const float cx = std::floor(p.x + size.x / 2) + 0.5f;
  const float cy = std::floor(p.y + size.y / 2) + 0.5f;
  switch (kind) {
    case Caption::Minimise:
      dl->AddLine({cx - 5, cy}, {cx + 5, cy}, icon, 1);
      break;
    case Caption::Maximise:
      dl->AddRect({cx - 5, cy - 5}, {cx + 5, cy + 5}, icon, 1, 0, 1);
      break;
    // The back square sits 3 right and 3 up of the front one. The order back, fill, front lets the
    // front square cover the overlap.
    case Caption::Restore:
      dl->AddRect({cx - 2, cy - 6}, {cx + 6, cy + 2}, icon, 1, 0, 1);
      dl->AddRectFilled({cx - 5, cy - 3}, {cx + 3, cy + 5}, fill, 1);
      dl->AddRect({cx - 5, cy - 3}, {cx + 3, cy + 5}, icon, 1, 0, 1);
      break;
    case Caption::Close:
      dl->AddLine({cx - 5, cy - 5}, {cx + 5, cy + 5}, icon, 1);
      dl->AddLine({cx - 5, cy + 5}, {cx + 5, cy - 5}, icon, 1);
      break;
  }
  return pressed;
}

// Draws the bar across the viewport and reports the clicks; acting on them is left to the caller.
// *drag_right, if wanted, receives the distance from the bar's left edge to the first button, and
// the cursor ends up just below the bar.
TitleBarActions title_bar(std::string_view title, bool can_maximise, bool maximised,
                          float* drag_right) {
  TitleBarActions actions;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = vp->Size.x;
  auto* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(origin, {origin.x + width, origin.y + kTitleBarHeight},
                    ImGui::ColorConvertFloat4ToU32(kBackground));
  dl->AddLine({origin.x, origin.y + kTitleBarHeight - 0.5f},
              {origin.x + width, origin.y + kTitleBarHeight - 0.5f}, kTintPremul15, 1);

  ImGui::PushFont(font(Font::Title));
  const float text_y = origin.y + (kTitleBarHeight - ImGui::GetTextLineHeight()) / 2;
  dl->AddText({origin.x + 16, text_y}, ImGui::ColorConvertFloat4ToU32(kMuted), title.data(),
              title.data() + title.size());
  ImGui::PopFont();

  const int buttons = can_maximise ? 3 : 2;
  // The 46 must equal the width in caption_button(). In a window 1000 wide, three buttons start at
  // 862 and two at 908.
  const float first = origin.x + width - 46.0f * static_cast<float>(buttons);
  if (drag_right != nullptr) *drag_right = first - origin.x;
  ImGui::SetCursorScreenPos({first, origin.y});
  // Without spacing the buttons touch, so they end exactly at the right edge.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  if (caption_button(Caption::Minimise)) actions.minimise = true;
  if (can_maximise) {
    ImGui::SameLine();
    if (caption_button(maximised ? Caption::Restore : Caption::Maximise))
      actions.toggle_maximise = true;
  }
  ImGui::SameLine();
  if (caption_button(Caption::Close)) actions.close = true;
  ImGui::PopStyleVar();
  ImGui::SetCursorScreenPos({origin.x, origin.y + kTitleBarHeight});
  return actions;
}

// Draws the outline over everything else and picks the resize cursor; the resizing itself does not
// happen here. The last cursor set in a frame wins, so a widget drawn later can replace this one.
void window_edges(bool maximised) {
  if (maximised) return;
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  auto* dl = ImGui::GetForegroundDrawList();
  dl->AddRect({vp->Pos.x + 0.5f, vp->Pos.y + 0.5f},
              {vp->Pos.x + vp->Size.x - 0.5f, vp->Pos.y + vp->Size.y - 0.5f}, kTintPremul31);
  const ImVec2 m = ImGui::GetIO().MousePos;
  // ImGui reports a missing mouse as a huge negative position, which would otherwise count as the
  // top left corner.
  if (m.x < vp->Pos.x || m.y < vp->Pos.y || m.x >= vp->Pos.x + vp->Size.x ||
      m.y >= vp->Pos.y + vp->Size.y)
    return;
  const bool left = m.x < vp->Pos.x + kResizeEdge;
  const bool right = m.x >= vp->Pos.x + vp->Size.x - kResizeEdge;
  const bool top = m.y < vp->Pos.y + kResizeEdge;
  const bool bottom = m.y >= vp->Pos.y + vp->Size.y - kResizeEdge;
  // Corners are tested before sides, since a pointer in a corner also satisfies the tests for a
  // single edge.
  if ((left && top) || (right && bottom)) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNWSE);
  } else if ((right && top) || (left && bottom)) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNESW);
  } else if (left || right) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  } else if (top || bottom) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
  }
}

}  // namespace olvane::ui::style
