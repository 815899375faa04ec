// The program's version as shown to the user (settings window, tray tooltip).
#pragma once

#include <string_view>

namespace olvane::core {

// The version label, "0.1.0.110".
std::string_view version_label();

}  // namespace olvane::core
