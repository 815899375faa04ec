#include "sys/sys.h"

namespace olvane::sys {

std::filesystem::path program_folder() {
  std::filesystem::path p = exe();
  return p.is_absolute() ? p.parent_path() : std::filesystem::path();
}

}  // namespace olvane::sys
