#include <string>
#include <vector>

#include "notify/notes.h"
#include "sys/process.h"

namespace olvane::notify {

tl::expected<void, std::string> open_file(const std::filesystem::path& path) {
  auto status = sys::run_process("xdg-open", {path.string()});
  if (!status) return tl::unexpected(status.error().message);
  // xdg-open reports with its exit status when no application could take the file.
  if (!status->success()) return tl::unexpected(status->to_string());
  return {};
}

}  // namespace olvane::notify
