/*
 * Turns the start and end symbols of each embedded font into a pointer and a byte count. The bytes
 * are part of the program image, so a Blob only borrows them and must not be freed.
 */
#include "ui/fonts.h"

extern "C" {
extern const unsigned char olvane_font_inter[], olvane_font_inter_end[];
extern const unsigned char olvane_font_inter_medium[], olvane_font_inter_medium_end[];
extern const unsigned char olvane_font_manrope[], olvane_font_manrope_end[];
extern const unsigned char olvane_font_mono[], olvane_font_mono_end[];
}

namespace olvane::ui::fonts {
namespace {
Blob blob(const unsigned char* begin, const unsigned char* end) {
  // `end` lies one past the last byte, so the difference is the size itself.
  return {begin, static_cast<std::size_t>(end - begin)};
}
}  // namespace

Blob inter() { return blob(olvane_font_inter, olvane_font_inter_end); }
Blob inter_medium() { return blob(olvane_font_inter_medium, olvane_font_inter_medium_end); }
Blob manrope() { return blob(olvane_font_manrope, olvane_font_manrope_end); }
Blob mono() { return blob(olvane_font_mono, olvane_font_mono_end); }

}  // namespace olvane::ui::fonts
