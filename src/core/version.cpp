#include "core/version.h"

namespace olvane::core {

// Set by the build from the project's version, so the label cannot drift from it.
std::string_view version_label() { return OLVANE_VERSION; }

}  // namespace olvane::core
