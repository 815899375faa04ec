// The build defines NOMINMAX and WIN32_LEAN_AND_MEAN for every Windows file.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "sys/process.h"
#include "sys/win_text.h"

namespace olvane::sys {
namespace fs = std::filesystem;

namespace {

constexpr DWORD kCreateNoWindow = 0x08000000;  // CREATE_NO_WINDOW: no console flashes up

bool is_file(const fs::path& p) {
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// `p` itself, or with ".exe" when it has no extension: the names a program may have.
std::optional<fs::path> existing_program(const fs::path& p) {
  if (!p.has_extension()) {
    fs::path exe = p;
    exe += L".exe";
    if (is_file(exe)) return exe;
  }
  if (is_file(p)) return p;
  return std::nullopt;
}

// The program's full name. A bare name is looked up in the folders of PATH only: letting
// CreateProcessW search would also try the current folder, where anyone could plant an
// "adb.exe".
std::optional<fs::path> find_program(const fs::path& program) {
  if (program.has_parent_path()) return existing_program(program);
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring path(n, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), n));
  std::wstring_view rest = path;
  while (!rest.empty()) {
    const auto end = rest.find(L';');
    std::wstring_view dir = rest.substr(0, end);
    rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 1);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (auto found = existing_program(fs::path(dir) / program)) return found;
  }
  return std::nullopt;
}

// Appends `arg` so that CommandLineToArgvW (and the C runtime) read it back unchanged:
// backslashes are literal except before a quote, where each is doubled and the quote escaped.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // they stand before the closing quote
  line += L'"';
}

std::wstring command_line(const fs::path& program, const std::vector<std::string>& args) {
  // The program's own name is read without escapes, up to the next quote; a path cannot
  // hold a quote, so plain quotes around it are enough.
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const auto& a : args) {
    line += L' ';
    append_quoted(line, to_wide(a));
  }
  return line;
}

ProcessError failure(DWORD code) {
  const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
  return {missing ? ProcessError::Kind::NotFound : ProcessError::Kind::Failed, error_text(code)};
}

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using OwnedHandle = std::unique_ptr<void, HandleCloser>;

// Undoes InitializeProcThreadAttributeList; the memory itself belongs to its buffer.
struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
  }
};
using AttributeList =
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

// A pipe whose write end the child inherits; the read end stays ours alone.
struct CapturePipe {
  OwnedHandle read;
  OwnedHandle write;
};

tl::expected<CapturePipe, ProcessError> make_capture_pipe() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return tl::unexpected(failure(::GetLastError()));
  CapturePipe pipe{OwnedHandle(r), OwnedHandle(w)};
  if (!::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0))
    return tl::unexpected(failure(::GetLastError()));
  return pipe;
}

// Reads `h` to its end, keeping up to kMaxCapturedOutput.
std::string read_all(HANDLE h) {
  std::string text;
  std::array<char, 4096> buf{};
  DWORD n = 0;
  while (::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n > 0) {
    const auto keep = std::min<std::size_t>(n, kMaxCapturedOutput - text.size());
    text.append(buf.data(), keep);
  }
  return text;
}

}  // namespace

std::string ExitStatus::to_string() const {
  // Exit codes with the high bit set are exception codes (0xC0000005), recognisable in hex.
  const auto code = static_cast<std::uint32_t>(value_);
  char buf[32];
  std::snprintf(buf, sizeof buf, (code & 0x80000000u) ? "exit code: %#x" : "exit code: %u",
                static_cast<unsigned>(code));
  return buf;
}

tl::expected<ExitStatus, ProcessError> run_process(const fs::path& program,
                                                   const std::vector<std::string>& args) {
  const auto found = find_program(program);
  if (!found) return tl::unexpected(failure(ERROR_FILE_NOT_FOUND));
  std::wstring line = command_line(*found, args);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(found->c_str(), line.data(), nullptr, nullptr, FALSE, kCreateNoWindow,
                        nullptr, nullptr, &si, &pi))
    return tl::unexpected(failure(::GetLastError()));
  const OwnedHandle process(pi.hProcess);
  const OwnedHandle thread(pi.hThread);

  DWORD code = 0;
  if (::WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(pi.hProcess, &code))
    return tl::unexpected(ProcessError{ProcessError::Kind::Failed, error_text(::GetLastError())});
  return ExitStatus::exited(static_cast<int>(code));
}

tl::expected<ProcessOutput, ProcessError> run_process_output(const fs::path& program,
                                                             const std::vector<std::string>& args) {
  const auto found = find_program(program);
  if (!found) return tl::unexpected(failure(ERROR_FILE_NOT_FOUND));
  std::wstring line = command_line(*found, args);

  auto out = make_capture_pipe();
  if (!out) return tl::unexpected(out.error());
  auto err = make_capture_pipe();
  if (!err) return tl::unexpected(err.error());
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  const HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                   OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return tl::unexpected(failure(::GetLastError()));
  const OwnedHandle input(nul);

  // Only these three handles are inherited: any other inheritable handle of ours (a socket)
  // would live on in the child, as on Linux.
  std::array<HANDLE, 3> inherited{input.get(), out->write.get(), err->write.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attribute_memory(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
    return tl::unexpected(failure(::GetLastError()));
  const AttributeList attributes(list);
  if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), sizeof(HANDLE) * inherited.size(), nullptr,
                                   nullptr))
    return tl::unexpected(failure(::GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = input.get();
  si.StartupInfo.hStdOutput = out->write.get();
  si.StartupInfo.hStdError = err->write.get();
  si.lpAttributeList = attributes.get();
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(found->c_str(), line.data(), nullptr, nullptr, TRUE,
                        kCreateNoWindow | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &si.StartupInfo, &pi))
    return tl::unexpected(failure(::GetLastError()));
  const OwnedHandle process(pi.hProcess);
  const OwnedHandle thread(pi.hThread);
  // Our copies of the write ends go, so that the reads end with the child's.
  out->write.reset();
  err->write.reset();

  // Both pipes are read at once: a child that fills one while we wait on the other would
  // block for good.
  std::string err_text;
  std::thread err_reader([&] { err_text = read_all(err->read.get()); });
  std::string out_text = read_all(out->read.get());
  err_reader.join();

  DWORD code = 0;
  if (::WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !::GetExitCodeProcess(pi.hProcess, &code))
    return tl::unexpected(ProcessError{ProcessError::Kind::Failed, error_text(::GetLastError())});
  return ProcessOutput{ExitStatus::exited(static_cast<int>(code)), std::move(out_text),
                       std::move(err_text)};
}

}  // namespace olvane::sys
