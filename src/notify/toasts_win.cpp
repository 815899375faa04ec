#include <string>

#include "notify/toasts.h"

namespace olvane::notify {

namespace {
constexpr const char* kNotBuilt = "toasts are not built into this Windows build yet";
}

// The WinRT notifier needs C++/WinRT, which the mingw toolchain does not ship; until the
// Windows build has it, the program runs without toasts and says why.
ToastsResult system_toasts(rt::UnboundedSender<ToastEvent>) {
  return tl::unexpected(std::string(kNotBuilt));
}

std::optional<std::string> check_enabled() { return std::string(kNotBuilt); }

}  // namespace olvane::notify
