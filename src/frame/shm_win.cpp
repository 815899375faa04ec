#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <memory>
#include <string>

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

namespace {

// Full access for Local System, Local Service (the camera frame server), Administrators and
// Authenticated Users: the frame server makes the global mapping, and the user's desktop
// program, which may not make global objects itself, opens it.
constexpr wchar_t kChannelAccess[] = L"D:(A;;GA;;;SY)(A;;GA;;;LS)(A;;GA;;;BA)(A;;GA;;;AU)";

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};

HANDLE create_global(const std::wstring& name) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kChannelAccess, SDDL_REVISION_1, &raw,
                                                            nullptr)) {
    return nullptr;
  }
  std::unique_ptr<void, LocalFreeDeleter> descriptor(raw);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  return CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                            static_cast<DWORD>(kMappingSize), name.c_str());
}

HANDLE create_local(const std::wstring& name) {
  return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                            static_cast<DWORD>(kMappingSize), name.c_str());
}

HANDLE open_existing(const std::wstring& name) {
  return OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
}

}  // namespace

tl::expected<Mapping, std::string> Mapping::open(const std::string& name, bool create) {
  const std::wstring global = sys::to_wide("Global\\" + name);
  const std::wstring local = sys::to_wide("Local\\" + name);
  auto impl = std::make_unique<Impl>();
  // The camera's side makes the mapping: the global one with its access list, else opens the
  // global one another made, else the session's own. The feeder only opens, global first.
  impl->handle = create ? create_global(global) : open_existing(global);
  if (impl->handle == nullptr) impl->handle = create ? open_existing(global) : open_existing(local);
  if (impl->handle == nullptr && create) impl->handle = create_local(local);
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
