#include "ui/inspect.h"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace olvane::ui::inspect {
namespace {
thread_local std::vector<std::string> g_items;
thread_local std::vector<std::string> g_lines;
}  // namespace

const std::string& folder() {
  static const std::string dir = [] {
    const char* v = std::getenv("OLVANE_UI_TEXT_DIR");
    return std::string(v != nullptr ? v : "");
  }();
  return dir;
}

void note_item(std::string_view label) {
  if (folder().empty()) return;
  const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
  note_rect(a.x, a.y, b.x - a.x, b.y - a.y, label);
}

void note_rect(float x, float y, float width, float height, std::string_view label) {
  if (folder().empty()) return;
  char head[64];
  std::snprintf(head, sizeof head, "%d %d %d %d ", static_cast<int>(x), static_cast<int>(y),
                static_cast<int>(width), static_cast<int>(height));
  // Labels carry ImGui's "##id" suffixes; only what the user sees is kept.
  g_items.push_back(head + std::string(label.substr(0, label.find("##"))));
}

void note_line(std::string line) {
  if (folder().empty()) return;
  g_lines.push_back(std::move(line));
}

void write_items(const std::string& key, const FrameTimes& times) {
  if (folder().empty()) return;
  // Written aside and renamed, so that a reader never sees half a frame.
  const std::string file = folder() + "/" + key + ".items";
  {
    std::ofstream out(file + ".tmp", std::ios::trunc);
    // Where the frame saw the pointer: a driver of the window knows when a move arrived.
    const ImVec2 m = ImGui::GetIO().MousePos;
    if (ImGui::IsMousePosValid(&m))
      out << "pointer " << static_cast<int>(m.x) << ' ' << static_cast<int>(m.y) << '\n';
    out << "frames " << times.frames << ' ' << times.build_us << ' ' << times.total_us << '\n';
    for (const auto& line : g_lines) out << line << '\n';
    for (const auto& line : g_items) out << line << '\n';
  }
  std::rename((file + ".tmp").c_str(), file.c_str());
  g_items.clear();
  g_lines.clear();
}

}  // namespace olvane::ui::inspect
