// What the backend asks of the system it runs on (platform files).
#pragma once

#include <optional>
#include <string>

namespace olvane::backend::detail {

// Why camera applications cannot be offered a virtual camera here, in the user's words;
// nothing when they can. Quick (a socket connect): fine once a second on the UI thread.
std::optional<std::string> camera_service_problem();

}  // namespace olvane::backend::detail
