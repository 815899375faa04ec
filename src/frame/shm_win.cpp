#include <windows.h>

#include "frame/shared_frame.h"
#include "frame/shm.h"
#include "sys/win_text.h"

namespace olvane::frame {

struct Mapping::Impl {
  HANDLE handle = nullptr;
  void* address = nullptr;
  ~Impl() {
    if (address != nullptr) UnmapViewOfFile(address);
    if (handle != nullptr) CloseHandle(handle);
  }
};

Mapping::Mapping(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mapping::Mapping(Mapping&&) noexcept = default;
Mapping& Mapping::operator=(Mapping&&) noexcept = default;
Mapping::~Mapping() = default;

std::span<std::uint8_t> Mapping::bytes() const {
  return {static_cast<std::uint8_t*>(impl_->address), kMappingSize};
}

// The camera's frame server runs as another account: the global name first, the session's
// own as the fallback.
std::string Mapping::channel_name() { return "OlvaneVirtualCamera2"; }

tl::expected<Mapping, std::string> Mapping::open(const std::string& name, bool create) {
  auto impl = std::make_unique<Impl>();
  for (const char* prefix : {"Global\\", "Local\\"}) {
    const std::wstring full = sys::to_wide(prefix + name);
    impl->handle = create ? CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                               static_cast<DWORD>(kMappingSize), full.c_str())
                          : OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, full.c_str());
    if (impl->handle != nullptr) break;
  }
  if (impl->handle == nullptr)
    return tl::unexpected("frame channel " + name + ": " + sys::error_text(GetLastError()));
  impl->address = MapViewOfFile(impl->handle, FILE_MAP_ALL_ACCESS, 0, 0, kMappingSize);
  if (impl->address == nullptr)
    return tl::unexpected("frame channel " + name + ": " + sys::error_text(GetLastError()));
  return Mapping(std::move(impl));
}

// A file mapping goes with its last handle.
void Mapping::remove(const std::string&) {}

}  // namespace olvane::frame
