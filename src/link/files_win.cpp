// The downloads folder on Windows: "Downloads" in the user's profile folder; moving a
// received file to its name without replacing another; reading a file that is sent.
// The build defines NOMINMAX and WIN32_LEAN_AND_MEAN for every Windows file.
#include <windows.h>

#include <cerrno>
#include <fstream>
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

// No read that is sure not to wait for the disk here: every chunk is read on the blocking
// pool.
struct SourceFile::Impl {
  std::ifstream in;
};

SourceFile::SourceFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SourceFile::SourceFile(SourceFile&&) noexcept = default;
SourceFile& SourceFile::operator=(SourceFile&&) noexcept = default;
SourceFile::~SourceFile() = default;

tl::expected<SourceFile, std::string> SourceFile::open(const std::filesystem::path& path) {
  auto impl = std::make_unique<Impl>();
  impl->in.open(path, std::ios::binary);
  if (!impl->in) return tl::unexpected(std::error_code(errno, std::generic_category()).message());
  return SourceFile(std::move(impl));
}

tl::expected<std::size_t, std::string> SourceFile::read(std::span<char> buf) {
  impl_->in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  if (impl_->in.bad())
    return tl::unexpected(std::error_code(errno, std::generic_category()).message());
  return static_cast<std::size_t>(impl_->in.gcount());
}

SourceFile::Cached SourceFile::read_cached(std::span<char>) { return {}; }

}  // namespace detail

std::filesystem::path downloads_folder() {
  if (auto profile = sys::env("USERPROFILE")) return std::filesystem::path(*profile) / "Downloads";
  std::error_code ec;
  return std::filesystem::temp_directory_path(ec);
}

}  // namespace olvane::link
