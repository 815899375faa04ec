// The look every window shares: fonts, palette and the small widget helpers the settings and
// mirror windows draw with. Sizes are in ImGui points; everything works on the current ImGui
// context.
#pragma once

#include <imgui.h>

#include <string_view>

namespace olvane::ui::style {

// ---- palette ----
inline ImVec4 rgb(int r, int g, int b, int a = 255) {
  return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
}
inline const ImVec4 kBackground = rgb(5, 6, 15);
inline const ImVec4 kText = rgb(209, 228, 250);
inline const ImVec4 kSecondary = rgb(199, 211, 234);
inline const ImVec4 kHeading = rgb(216, 236, 248);
inline const ImVec4 kMuted = rgb(157, 167, 186);
inline const ImVec4 kAccent = rgb(102, 58, 243);
inline const ImVec4 kSuccess = rgb(63, 191, 168);
inline const ImVec4 kError = rgb(242, 104, 126);
inline const ImVec4 kDotOn = rgb(38, 150, 132);
inline const ImVec4 kDotOff = rgb(47, 52, 62);
inline const ImVec4 kCloseHover = rgb(196, 43, 28);
// The status colours of the pages.
inline const ImVec4 kGreen = kSuccess;
inline const ImVec4 kRed = kError;
inline const ImVec4 kGrey = kMuted;
// The light tint (186, 215, 247) as the places that use it need it.
inline const ImVec4 kTint15 = rgb(186, 215, 247, 15);
inline const ImVec4 kTint20 = rgb(186, 215, 247, 20);
inline constexpr ImU32 kTintPremul15 = IM_COL32(11, 13, 15, 15);
inline constexpr ImU32 kTintPremul31 = IM_COL32(22, 26, 30, 31);

// ---- fonts ----
enum class Font { Small, Body, Button, Mono, Heading, Title, Code };
ImFont* font(Font f);

// Installs the fonts and the theme into the current context; once per context, before its
// first frame.
void apply();

// ---- helpers ----
// Fills the whole window with the background colour.
void backdrop();
void heading(std::string_view text);
// A wrapped label in the muted colour.
void muted(std::string_view text);
// A wrapped label in `color`.
void colored(std::string_view text, const ImVec4& color);
// A label in the normal text colour, not wrapped.
void label(std::string_view text);
// A label in the medium font.
void strong(std::string_view text);
void spacing(float points);

// Draws `content` inside a card: a 1-point outline, corner radius 12, inner margins 20 × 16,
// as wide as the space left.
void begin_card();
void end_card();
template <class F>
void card(F&& content) {
  begin_card();
  content();
  end_card();
}
// The right edge the current card's content may reach (for right-aligned controls).
float content_right();

// A small dot, filled when `on`; `beside_buttons` centres it on a row of buttons.
void status_dot(bool on, bool beside_buttons = false);
bool primary_button(const char* text, bool enabled = true);
bool danger_button(const char* text);
bool checkbox(const char* text, bool* value);
bool button(const char* text, bool enabled = true);
// "v" and the program's version, muted.
void version();
bool nav_item(bool selected, const char* text);
void thin_scrollbar(ImGuiStyle& style);
// A spinner of the body text's height; asks for the next frame while it is drawn.
void spinner();
// A tooltip for the last item while it is hovered, wrapped to fit the window.
void tooltip(const char* text);

enum class Caption { Minimise, Maximise, Restore, Close };
bool caption_button(Caption kind);

// What the title bar asks of its window this frame.
struct TitleBarActions {
  bool minimise = false;
  bool toggle_maximise = false;
  bool close = false;
};
// The window's own title bar, 38 points high; `drag_right` is where the caption buttons
// begin (the window manager makes the bar left of it a drag area).
inline constexpr float kTitleBarHeight = 38.0f;
TitleBarActions title_bar(std::string_view title, bool can_maximise, bool maximised,
                          float* drag_right);

// The outline of a frameless window (and the resize cursors near its edges, whose dragging
// the window manager turns into a resize). Nothing while maximised.
inline constexpr float kResizeEdge = 6.0f;
void window_edges(bool maximised);

}  // namespace olvane::ui::style
