#include <windows.h>

#include <system_error>

#include "i18n/i18n.h"
#include "sys/sys.h"
#include "sys/win_text.h"
#include "update/install.h"
#include "update/site.h"

namespace olvane::update {

std::string_view package_name() { return "windows"; }

bool installed_copy() {
  // The installer lays its uninstaller beside the program; a copy unpacked by hand has none.
  static const bool installed = [] {
    std::error_code ec;
    const auto folder = sys::program_folder();
    return !folder.empty() && std::filesystem::exists(folder / "uninstall.exe", ec);
  }();
  return installed;
}

tl::expected<void, std::string> run_installer(const std::filesystem::path& installer) {
  const std::filesystem::path program = sys::exe();
  if (!program.is_absolute()) return tl::unexpected(sys::error_text(ERROR_FILE_NOT_FOUND));
  // One raw argument for cmd: run the installer silently, wait for it, then start the new
  // program. cmd strips the outer quotes of /c itself, so nothing may quote it again.
  std::wstring command =
      L"cmd /c \"\"" + installer.wstring() + L"\" /S & start \"\" \"" + program.wstring() + L"\"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const DWORD flags = DETACHED_PROCESS | CREATE_NO_WINDOW;
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                        &startup, &process))
    return tl::unexpected(
        i18n::trf("установщик не запустился: {}", sys::error_text(::GetLastError())));
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

}  // namespace olvane::update
