// The downloads folder on Windows: "Downloads" in the user's profile folder.
#include <system_error>

#include "link/files.h"
#include "sys/sys.h"

namespace olvane::link {

std::filesystem::path downloads_folder() {
  if (auto profile = sys::env("USERPROFILE")) return std::filesystem::path(*profile) / "Downloads";
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec);
}

}  // namespace olvane::link
