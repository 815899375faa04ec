// The downloads folder on Linux: the user's XDG download folder, else ~/Downloads.
#include <fstream>
#include <sstream>

#include "link/files.h"
#include "sys/sys.h"

namespace olvane::link {

std::filesystem::path downloads_folder() {
  const auto home = sys::home();
  std::error_code ec;
  if (!home) return std::filesystem::temp_directory_path(ec);
  std::ifstream in(sys::config_base() / "user-dirs.dirs");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    if (auto dir = download_dir_from_user_dirs(text.str(), *home)) return *dir;
  }
  return *home / "Downloads";
}

}  // namespace olvane::link
