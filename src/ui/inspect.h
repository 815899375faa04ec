// What a window drew, for tests and bug reports: with OLVANE_UI_TEXT_DIR set, each window
// writes after every frame the texts it drew (<key>.txt) and where its controls are
// (<key>.items: "x y width height label" per line, in window coordinates, after a line
// "pointer x y" while the pointer is over the window).
#pragma once

#include <string>
#include <string_view>

namespace olvane::ui::inspect {

// The folder to write to; empty when inspection is off.
const std::string& folder();
// Records the last drawn ImGui item under `label`.
void note_item(std::string_view label);
// Writes and clears the items recorded since the last call.
void write_items(const std::string& key);

}  // namespace olvane::ui::inspect
