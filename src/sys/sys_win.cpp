// The build defines NOMINMAX and WIN32_LEAN_AND_MEAN for every Windows file.
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "sys/sys.h"
#include "sys/win_text.h"

namespace olvane::sys {
namespace fs = std::filesystem;

namespace {

// An environment variable read in UTF-16: the narrow C runtime would give it in the ANSI
// code page, which cannot hold every user name (and so every profile path).
std::optional<std::wstring> wide_env(const wchar_t* name) {
  std::wstring value(64, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return std::nullopt;  // not set, or set to the empty text
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n is the size needed, with the terminating NUL
  }
}

std::optional<fs::path> env_path(const wchar_t* name) {
  if (auto v = wide_env(name)) return fs::path(*v);
  return std::nullopt;
}

fs::path temp_dir() {
  std::error_code ec;
  return fs::temp_directory_path(ec);
}

}  // namespace

std::string to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int len = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring to_wide(std::string_view text) {
  if (text.empty()) return {};
  const int len = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), len, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), len, out.data(), n);
  return out;
}

std::string error_text(unsigned long code) {
  if ((code & 0xFFFF0000) == 0x80070000) code = HRESULT_CODE(code);  // a Win32 error as HRESULT
  wchar_t* raw = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(raw, &::LocalFree);
  std::wstring_view text(raw, raw ? n : 0);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.remove_suffix(1);
  if (text.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "Windows error %#lx", code);
    return buf;
  }
  return to_utf8(text);
}

std::optional<std::string> env(const char* name) {
  if (auto v = wide_env(to_wide(name).c_str())) return to_utf8(*v);
  return std::nullopt;
}

std::optional<fs::path> home() { return env_path(L"USERPROFILE"); }

fs::path config_base() { return env_path(L"APPDATA").value_or(fs::path(".")); }

fs::path data_base() {
  if (auto p = env_path(L"LOCALAPPDATA")) return *p;
  return temp_dir();
}

// The instance lock and pipe are named kernel objects on Windows, so nothing of them lives in
// a folder; the temporary folder serves whatever else asks for a runtime folder.
fs::path runtime_dir() { return temp_dir(); }

fs::path exe() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fs::path("olvane.exe");
    // A full buffer means the path was cut short (long paths exceed MAX_PATH).
    if (n < buf.size()) return fs::path(std::wstring(buf.data(), n));
    if (buf.size() >= 32768) return fs::path("olvane.exe");  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
}

std::string host_name() {
  if (auto name = wide_env(L"COMPUTERNAME")) return to_utf8(*name);
  return "localhost";
}

// The per-user folders (APPDATA, LOCALAPPDATA, the user's temporary folder) are already
// reachable only by their user and the administrators; new folders inherit that.
std::error_code create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec;
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

// A folder under the user's profile inherits an access list that already keeps others out.
std::error_code make_private_dir(const fs::path& dir) { return create_private_dirs(dir); }

std::error_code ensure_private_dir(const fs::path& dir) {
  if (auto ec = create_private_dirs(dir)) return ec;
  std::error_code ec;
  // A link in place of the folder could lead anywhere; only a real folder is taken.
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory)
    return ec ? ec : std::make_error_code(std::errc::permission_denied);
  return {};
}

// Windows has no per-process descriptor limit to raise for sockets.
std::uint64_t raise_open_file_limit() { return 0; }

void name_this_thread(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set != nullptr) (void)set(GetCurrentThread(), to_wide(name).c_str());
}

std::uint64_t process_id() { return GetCurrentProcessId(); }

}  // namespace olvane::sys
