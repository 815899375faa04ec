#include "sys/sys.h"

#include <cstdlib>

namespace olvane::sys {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::filesystem::path program_folder() {
  std::filesystem::path p = exe();
  return p.is_absolute() ? p.parent_path() : std::filesystem::path();
}

}  // namespace olvane::sys
