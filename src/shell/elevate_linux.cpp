#include "i18n/i18n.h"
#include "log/log.h"
#include "shell/elevate.h"
#include "sys/process.h"

namespace olvane::shell {
namespace {

// pkexec's own exit codes: the user dismissed its dialog (126), or the request was not
// authorised, no polkit agent could ask, or the program could not be started (127).
constexpr int kDismissed = 126;
constexpr int kNotAuthorised = 127;

}  // namespace

tl::expected<void, std::string> run_elevated(const std::vector<std::string>& argv) {
  if (argv.empty()) return tl::unexpected(std::string("no program to run"));
  // pkexec takes the program and its arguments as they are and runs them without a shell; it
  // starts them with a clean environment of its own.
  const auto ran = sys::run_process_output("pkexec", argv);
  if (!ran) {
    log::warn("elevate: pkexec cannot run", {{"program", argv[0]}, {"error", ran.error().message}});
    if (ran.error().kind == sys::ProcessError::Kind::NotFound)
      return tl::unexpected(std::string(i18n::tr("pkexec не найден: нужны права администратора")));
    return tl::unexpected(i18n::trf("не удалось запустить pkexec: {}", ran.error().message));
  }
  if (ran->status.success()) return {};
  log::warn("elevate: elevated program failed",
            {{"program", argv[0]}, {"status", ran->status.to_string()}, {"stderr", ran->err}});
  const auto code = ran->status.code();
  if (code == kDismissed || code == kNotAuthorised)
    return tl::unexpected(std::string(i18n::tr("отменено или нет прав администратора")));
  return tl::unexpected(
      i18n::trf("команда с правами администратора не удалась ({})", ran->status.to_string()));
}

}  // namespace olvane::shell
