#include "ui/wm_native.h"

namespace olvane::ui::native {

std::optional<std::string> no_display_reason() { return std::nullopt; }
void keep_guard() {}
bool display_alive() { return true; }
// The UI thread waits in MsgWaitForMultipleObjects, which sees the windows' messages itself.
int display_fd(SDL_Window*) { return -1; }

}  // namespace olvane::ui::native
