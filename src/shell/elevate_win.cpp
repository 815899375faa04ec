// The build defines NOMINMAX and WIN32_LEAN_AND_MEAN for every Windows file.
#include <windows.h>

#include <filesystem>

#include "i18n/i18n.h"
#include "log/log.h"
#include "shell/elevate.h"
#include "sys/process.h"

namespace olvane::shell {
namespace {

// What the elevation script exits with when UAC did not let the program run.
constexpr int kCancelled = 1223;  // ERROR_CANCELLED

// Windows PowerShell from the system folder: a powershell.exe found first on PATH would run
// with the rights the user is about to grant.
std::filesystem::path powershell() {
  wchar_t dir[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return L"powershell.exe";
  return std::filesystem::path(dir) / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

}  // namespace

tl::expected<void, std::string> run_elevated(const std::vector<std::string>& argv) {
  const auto script = elevation_script(argv);
  if (!script) {
    log::warn("elevate: " + script.error());
    return tl::unexpected(script.error());
  }
  // Encoded, the script reaches PowerShell without another round of command-line quoting.
  const auto ran =
      sys::run_process(powershell(), {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-EncodedCommand", powershell_encoded(*script)});
  if (!ran) {
    log::warn("elevate: PowerShell cannot run", {{"error", ran.error().message}});
    return tl::unexpected(i18n::trf("не удалось запустить PowerShell: {}", ran.error().message));
  }
  if (ran->success()) return {};
  log::warn("elevate: elevated program failed",
            {{"program", argv[0]}, {"status", ran->to_string()}});
  if (ran->code() == kCancelled)
    return tl::unexpected(std::string(i18n::tr("отменено или нет прав администратора")));
  return tl::unexpected(
      i18n::trf("команда с правами администратора не удалась ({})", ran->to_string()));
}

}  // namespace olvane::shell
