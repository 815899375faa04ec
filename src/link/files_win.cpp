// The downloads folder on Windows: "Downloads" in the user's profile folder; moving a
// received file to its name without replacing another.
// The build defines NOMINMAX and WIN32_LEAN_AND_MEAN for every Windows file.
#include <windows.h>

#include <system_error>

#include "link/files.h"
#include "sys/sys.h"
#include "sys/win_text.h"

namespace olvane::link {

namespace detail {

tl::expected<bool, std::string> rename_no_replace(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails, as one step, when the name is taken.
  if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
  const DWORD code = ::GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) return false;
  return tl::unexpected(sys::error_text(code));
}

}  // namespace detail

std::filesystem::path downloads_folder() {
  if (auto profile = sys::env("USERPROFILE")) return std::filesystem::path(*profile) / "Downloads";
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec);
}

}  // namespace olvane::link
