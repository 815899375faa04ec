// The build defines NOMINMAX and WIN32_LEAN_AND_MEAN for every Windows file.
#include <objbase.h>
#include <propkey.h>
#include <propsys.h>
#include <shellapi.h>
#include <shobjidl.h>
#include <windows.h>
#include <wrl/client.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <type_traits>

#include "i18n/i18n.h"
#include "log/log.h"
#include "shell/shell.h"
#include "sys/process.h"
#include "sys/sys.h"
#include "sys/thread.h"
#include "sys/win_text.h"

namespace olvane::shell {
namespace fs = std::filesystem;
using Microsoft::WRL::ComPtr;
namespace {

using sys::error_text;
using sys::to_utf8;
using sys::to_wide;

constexpr wchar_t kAppId[] = L"kestrune.Olvane";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"Olvane";

// WM_APP + 1: a thread message of the program's own range, never sent by the system.
constexpr UINT kWakeMessage = 0x8001;

tl::expected<void, std::string> check(HRESULT hr) {
  if (SUCCEEDED(hr)) return {};
  return tl::unexpected(error_text(static_cast<DWORD>(hr)));
}

struct KeyCloser {
  void operator()(HKEY key) const { ::RegCloseKey(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

// Opens `path` under HKEY_CURRENT_USER for writing, creating it when missing.
tl::expected<Key, std::string> create_key(const wchar_t* path) {
  HKEY raw = nullptr;
  const LSTATUS s = ::RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_WRITE, nullptr, &raw, nullptr);
  if (s != ERROR_SUCCESS) return tl::unexpected(error_text(static_cast<DWORD>(s)));
  return Key(raw);
}

// Writes a REG_SZ value (`name` null: the key's default value) under HKEY_CURRENT_USER.
tl::expected<void, std::string> set_string(const wchar_t* key, const wchar_t* name,
                                           std::wstring_view text) {
  auto k = create_key(key);
  if (!k) return tl::unexpected(k.error());
  const std::wstring data(text);  // with its terminating NUL, which the size counts
  const auto size = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
  const LSTATUS s = ::RegSetValueExW(k->get(), name, 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(data.c_str()), size);
  if (s != ERROR_SUCCESS) return tl::unexpected(error_text(static_cast<DWORD>(s)));
  return {};
}

// A VT_LPWSTR property value, its text in CoTaskMemAlloc memory as PropVariantClear expects.
class PropString {
 public:
  explicit PropString(std::wstring_view text) {
    ::PropVariantInit(&value_);
    auto* p = static_cast<wchar_t*>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (p == nullptr) return;
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = L'\0';
    value_.vt = VT_LPWSTR;
    value_.pwszVal = p;
  }
  ~PropString() { ::PropVariantClear(&value_); }
  PropString(const PropString&) = delete;
  PropString& operator=(const PropString&) = delete;

  bool ok() const { return value_.vt == VT_LPWSTR; }
  const PROPVARIANT& get() const { return value_; }

 private:
  PROPVARIANT value_;
};

const char* comment() { return i18n::tr("Телефон Android на рабочем столе"); }

// Writes the shell link at `file`: the running executable, its icon, and the app identity
// that lets its notifications be shown under the program's name.
tl::expected<void, std::string> write_shortcut(const fs::path& file) {
  const fs::path program = exe();
  const std::wstring description = to_wide(comment());
  const PropString app_id(kAppId);
  ComPtr<IShellLinkW> link;
  ComPtr<IPropertyStore> store;
  ComPtr<IPersistFile> persist;
  HRESULT hr =
      ::CoCreateInstance(__uuidof(ShellLink), nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&link));
  if (SUCCEEDED(hr)) hr = link->SetPath(program.c_str());
  if (SUCCEEDED(hr)) hr = link->SetIconLocation(program.c_str(), 0);
  if (SUCCEEDED(hr)) hr = link->SetDescription(description.c_str());
  if (SUCCEEDED(hr)) hr = link.As(&store);
  if (SUCCEEDED(hr))
    hr = app_id.ok() ? store->SetValue(PKEY_AppUserModel_ID, app_id.get()) : E_OUTOFMEMORY;
  if (SUCCEEDED(hr)) hr = store->Commit();
  if (SUCCEEDED(hr)) hr = link.As(&persist);
  if (SUCCEEDED(hr)) hr = persist->Save(file.c_str(), TRUE);
  return check(hr);
}

}  // namespace

fs::path exe() { return sys::exe(); }

std::string ui_language() {
  return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_RUSSIAN ? "ru" : "en";
}

bool claim_single_instance() {
  // The handle is never closed: the mutex, and with it the claim, lasts as long as this
  // process, and Windows releases it however the process ends.
  const HANDLE mutex = ::CreateMutexW(nullptr, TRUE, L"Local\\Olvane");
  if (mutex == nullptr) return true;
  return ::GetLastError() != ERROR_ALREADY_EXISTS;
}

void register_app_identity(const fs::path& icon) {
  const std::wstring key = std::wstring(L"Software\\Classes\\AppUserModelId\\") + kAppId;
  // Through UTF-8 and back, so that a path that is not valid UTF-16 is stored with its
  // broken parts replaced.
  const std::wstring icon_text = to_wide(to_utf8(icon.native()));
  for (const auto& r : {set_string(key.c_str(), L"DisplayName", L"Olvane"),
                        set_string(key.c_str(), L"IconUri", icon_text)}) {
    if (!r) log::warn("registering app identity: " + r.error());
  }
  if (auto r = check(::SetCurrentProcessExplicitAppUserModelID(kAppId)); !r)
    log::warn("SetCurrentProcessExplicitAppUserModelID: " + r.error());
}

void ensure_start_menu_shortcut() {
  if (auto appdata = sys::env("APPDATA"); !appdata || appdata->empty()) return;
  const fs::path file =
      sys::config_base() / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Olvane.lnk";
  if (auto r = write_shortcut(file); !r) log::warn("start menu shortcut: " + r.error());
}

void set_autostart(bool on) {
  tl::expected<void, std::string> r;
  if (on) {
    r = set_string(kRunKey, kRunValue, L"\"" + exe().native() + L"\"");
  } else if (auto key = create_key(kRunKey); !key) {
    r = tl::unexpected(key.error());
  } else if (LSTATUS s = ::RegDeleteValueW(key->get(), kRunValue);
             s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) {  // a missing entry is no failure
    r = tl::unexpected(error_text(static_cast<DWORD>(s)));
  }
  if (!r) log::warn("autostart: " + r.error());
}

tl::expected<void, std::string> open_uri(const std::string& uri) {
  if (uri.rfind("https://", 0) != 0 && uri.rfind("http://", 0) != 0)
    return tl::unexpected("not a web address: " + uri);
  const auto wide = sys::to_wide(uri);
  const auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return tl::unexpected("ShellExecute failed (" + std::to_string(r) + ")");
  return {};
}

bool bluetooth_settings_available() { return true; }

void open_bluetooth_settings() {
  sys::spawn_detached("bluetooth settings",
                      [] { (void)sys::run_process("explorer", {"ms-settings:bluetooth"}); });
}

bool camera_app_available() { return true; }

void open_camera_app() {
  sys::spawn_detached("camera app",
                      [] { (void)sys::run_process("explorer", {"microsoft.windows.camera:"}); });
}

bool autostart_on() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  const LSTATUS s = ::RegQueryValueExW(key, kRunValue, nullptr, &type, nullptr, nullptr);
  ::RegCloseKey(key);
  return s == ERROR_SUCCESS && type == REG_SZ;
}

// Backend tasks call COM-based Windows interfaces from any worker, so every worker joins the
// multi-threaded apartment.
void init_ui_thread() { (void)::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }

void init_worker_thread() { (void)::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

// A wake-up is a thread message, so the UI thread's message loop sees it among its window
// messages.

}  // namespace olvane::shell
