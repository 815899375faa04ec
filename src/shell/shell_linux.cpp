#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "i18n/i18n.h"
#include "log/log.h"
#include "shell/shell.h"
#include "sys/process.h"
#include "sys/sys.h"
#include "sys/thread.h"

namespace olvane::shell {
namespace fs = std::filesystem;
namespace {

// The icon that the menu entry shows, recorded by register_app_identity.
std::mutex icon_mu;
fs::path icon_path;

fs::path data_home() {
  if (auto v = sys::env("XDG_DATA_HOME"); v && fs::path(*v).is_absolute()) return *v;
  return sys::home().value_or(fs::path(".")) / ".local/share";
}

fs::path menu_entry_path() { return data_home() / "applications/olvane.desktop"; }
fs::path autostart_path() { return sys::config_base() / "autostart/olvane.desktop"; }

const char* comment() { return i18n::tr("Телефон Android на рабочем столе"); }

}  // namespace

fs::path exe() { return sys::exe(); }

std::string ui_language() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = sys::env(var); v && !v->empty())
      return i18n::from_locale(*v) == i18n::Lang::Ru ? "ru" : "en";
  }
  return "en";
}

bool claim_single_instance() {
  fs::path dir = sys::runtime_dir();
  if (sys::ensure_private_dir(dir)) return true;
  // The descriptor stays open, and the lock held, until the process ends; the kernel drops
  // the lock of a killed instance, so a lock file left behind never blocks a start.
  int fd = ::open((dir / "olvane.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  int err = errno;
  ::close(fd);
  return err != EWOULDBLOCK;
}

void register_app_identity(const fs::path& icon) {
  // Notifications name the program through its menu entry ("olvane.desktop"), which
  // ensure_start_menu_shortcut writes with this icon.
  std::lock_guard lk(icon_mu);
  icon_path = icon;
}

void ensure_start_menu_shortcut() {
  fs::path icon;
  {
    std::lock_guard lk(icon_mu);
    icon = icon_path;
  }
  auto r = write_file_atomically(menu_entry_path(), desktop_entry(exe(), icon, comment(), false));
  if (!r) log::warn("start menu shortcut: " + r.error());
}

void set_autostart(bool on) {
  if (!on) {
    std::error_code ec;
    fs::remove(autostart_path(), ec);  // a missing entry is not a failure
    if (ec) log::warn("autostart: " + ec.message());
    return;
  }
  fs::path icon;
  {
    std::lock_guard lk(icon_mu);
    icon = icon_path;
  }
  auto r = write_file_atomically(autostart_path(), desktop_entry(exe(), icon, comment(), true));
  if (!r) log::warn("autostart: " + r.error());
}

tl::expected<void, std::string> open_uri(const std::string& uri) {
  // Only web addresses: the text comes from the update site.
  if (uri.rfind("https://", 0) != 0 && uri.rfind("http://", 0) != 0)
    return tl::unexpected("not a web address: " + uri);
  auto status = sys::run_process("xdg-open", {uri});
  if (!status) return tl::unexpected(status.error().message);
  if (!status->success()) return tl::unexpected("xdg-open: " + status->to_string());
  return {};
}

bool autostart_on() {
  std::error_code ec;
  return fs::exists(autostart_path(), ec);
}

namespace {

// The desktops' own Bluetooth pages, the first found on the search path is used.
const std::vector<std::vector<std::string>>& bluetooth_pages() {
  static const std::vector<std::vector<std::string>> pages{
      {"gnome-control-center", "bluetooth"},
      {"kcmshell6", "kcm_bluetooth"},
      {"kcmshell5", "kcm_bluetooth"},
      {"blueman-manager"},
  };
  return pages;
}

// Camera programs that show the sound server's cameras (the virtual one among them).
const std::vector<std::vector<std::string>>& camera_apps() {
  static const std::vector<std::vector<std::string>> apps{{"snapshot"}};
  return apps;
}

// The first of `commands` whose program is on the search path.
std::optional<std::vector<std::string>> first_on_path(
    const std::vector<std::vector<std::string>>& commands) {
  const std::string path = sys::env("PATH").value_or("/usr/bin:/bin");
  for (const auto& command : commands) {
    std::size_t from = 0;
    while (from <= path.size()) {
      const auto end = std::min(path.find(':', from), path.size());
      const fs::path dir = path.substr(from, end - from);
      std::error_code ec;
      if (!dir.empty() && fs::is_regular_file(dir / command.front(), ec)) return command;
      from = end + 1;
    }
  }
  return std::nullopt;
}

// Starts `command`, which runs until the user closes it, off the caller's thread.
void start_program(std::optional<std::vector<std::string>> command, const char* what) {
  if (!command) return;
  sys::spawn_detached(what, [command = std::move(*command), what] {
    auto status = sys::run_process(command.front(), {command.begin() + 1, command.end()});
    if (!status) log::warn(std::string(what) + ": " + status.error().message);
  });
}

}  // namespace

bool bluetooth_settings_available() {
  static const bool available = first_on_path(bluetooth_pages()).has_value();
  return available;
}

void open_bluetooth_settings() {
  start_program(first_on_path(bluetooth_pages()), "bluetooth settings");
}

bool camera_app_available() {
  static const bool available = first_on_path(camera_apps()).has_value();
  return available;
}

void open_camera_app() { start_program(first_on_path(camera_apps()), "camera app"); }

void init_ui_thread() {}

void init_worker_thread() {}

}  // namespace olvane::shell
