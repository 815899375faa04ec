#include <string>
#include <vector>

#include "notify/notes.h"
#include "sys/process.h"

namespace olvane::notify {

tl::expected<void, std::string> open_file(const std::filesystem::path& path) {
  const auto utf8 = path.u8string();
  auto status = sys::run_process("explorer", {std::string(utf8.begin(), utf8.end())});
  // explorer's exit code says nothing (it is 1 after a successful start); only a failed
  // start is an error.
  if (!status) return tl::unexpected(status.error().message);
  return {};
}

}  // namespace olvane::notify
