// What a window drew, for tests and bug reports: with OLVANE_UI_TEXT_DIR set, each window
// writes after every frame the texts it drew (<key>.txt) and where its controls are
// (<key>.items: "x y width height label" per line, in window coordinates, after a line
// "pointer x y" while the pointer is over the window, and "frames N build_us total_us" with
// the frame times so far).
#pragma once

#include <string>
#include <string_view>

namespace olvane::ui::inspect {

// The folder to write to; empty when inspection is off.
const std::string& folder();
// Records the last drawn ImGui item under `label`.
void note_item(std::string_view label);
// Records a rectangle drawn without an item of its own (a picture).
void note_rect(float x, float y, float width, float height, std::string_view label);
// Records a line of the window's own state, "<word> values…" (a mirror's picture statistics).
void note_line(std::string line);
// How long a window's frames took so far: building them (ImGui) and in all (with drawing and
// the buffer swap).
struct FrameTimes {
  long long frames = 0;
  long long build_us = 0;
  long long total_us = 0;
};
// Writes and clears the items recorded since the last call, with the window's frame times.
void write_items(const std::string& key, const FrameTimes& times);

}  // namespace olvane::ui::inspect
