// Private files on Windows: the per-user profile folder already keeps them from other users;
// the temporary file and rename keep a crash from leaving a half-written file.
#include <fstream>

#include "link/identity.h"

namespace olvane::link::detail {

std::error_code write_private_file(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> data) {
  auto tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(tmp, ignored);
      return std::make_error_code(std::errc::io_error);
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return ec;
}

}  // namespace olvane::link::detail
