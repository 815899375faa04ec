// Windows only: text between the program's UTF-8 and the system's UTF-16, and the system's
// text for an error code. Included by *_win.cpp files alone.
#pragma once

#include <string>
#include <string_view>

namespace olvane::sys {

std::string to_utf8(std::wstring_view text);
std::wstring to_wide(std::string_view text);

// The system's message for a Win32 error code (or a Win32 error wrapped in an HRESULT), in
// UTF-8; "Windows error 0x…" when the system has none.
std::string error_text(unsigned long code);

}  // namespace olvane::sys
