// The four fonts compiled into the program.
#pragma once

#include <cstddef>

namespace olvane::ui::fonts {

struct Blob {
  const unsigned char* data;
  std::size_t size;
};

Blob inter();         // Inter Regular
Blob inter_medium();  // Inter Medium
Blob manrope();       // Manrope Medium
Blob mono();          // JetBrains Mono Regular

}  // namespace olvane::ui::fonts
