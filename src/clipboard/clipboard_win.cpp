// The Win32 clipboard (CF_UNICODETEXT). Reads are driven by the clipboard's sequence number;
// the clipboard is opened without an owner window and retried briefly while another
// program holds it open.
// The build defines NOMINMAX and WIN32_LEAN_AND_MEAN for every Windows file.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <utility>

#include "clipboard/pc_clipboard.h"
#include "sys/win_text.h"

namespace olvane::clipboard {
namespace {

constexpr int kOpenAttempts = 10;
constexpr DWORD kOpenRetryMs = 10;

// Opens the clipboard for this thread; another program may hold it open for a moment.
bool open_clipboard() {
  for (int attempt = 1;; ++attempt) {
    if (::OpenClipboard(nullptr)) return true;
    if (attempt == kOpenAttempts) return false;
    ::Sleep(kOpenRetryMs);
  }
}

// Closes the clipboard when the scope ends.
struct ClipboardOpen {
  ~ClipboardOpen() { ::CloseClipboard(); }
};

ClipboardError system_error(DWORD code) { return {sys::error_text(code)}; }

class WinClipboard final : public PcClipboard {
 public:
  ReadResult read() override {
    // Every change, ours included, bumps the sequence number; an unchanged one means there
    // is nothing new to read.
    const DWORD sequence = ::GetClipboardSequenceNumber();
    if (std::exchange(seen_, sequence) == sequence) return std::nullopt;
    if (!::IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::nullopt;
    if (!open_clipboard()) return std::nullopt;
    ClipboardOpen open;
    HANDLE data = ::GetClipboardData(CF_UNICODETEXT);
    if (data == nullptr) return std::nullopt;
    const auto* chars = static_cast<const wchar_t*>(::GlobalLock(data));
    if (chars == nullptr) return std::nullopt;
    // Up to the terminating NUL, and never past the memory block.
    const std::size_t limit = ::GlobalSize(data) / sizeof(wchar_t);
    // to_utf8 replaces invalid UTF-16 (a lone surrogate) with U+FFFD.
    std::string text = sys::to_utf8(std::wstring_view(chars, ::wcsnlen(chars, limit)));
    ::GlobalUnlock(data);
    return from_crlf(text);
  }

  WriteResult write(std::string_view text) override {
    const std::wstring wide = sys::to_wide(to_crlf(text));
    const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == nullptr) return tl::unexpected(system_error(::GetLastError()));
    // Owned here until the clipboard takes it.
    std::unique_ptr<void, decltype(&::GlobalFree)> owned(memory, &::GlobalFree);
    void* target = ::GlobalLock(memory);
    if (target == nullptr) return tl::unexpected(ClipboardError{"GlobalLock failed"});
    std::memcpy(target, wide.c_str(), bytes);  // with the terminating NUL
    ::GlobalUnlock(memory);

    if (!open_clipboard()) return tl::unexpected(ClipboardError{"clipboard busy"});
    ClipboardOpen open;
    if (!::EmptyClipboard()) return tl::unexpected(system_error(::GetLastError()));
    if (::SetClipboardData(CF_UNICODETEXT, memory) == nullptr)
      return tl::unexpected(system_error(::GetLastError()));
    (void)owned.release();  // the system owns it now
    return {};
  }

 private:
  DWORD seen_ = 0;  // the sequence number of the last read
};

}  // namespace

tl::expected<std::unique_ptr<PcClipboard>, ClipboardError> system_clipboard() {
  return std::make_unique<WinClipboard>();
}

}  // namespace olvane::clipboard
