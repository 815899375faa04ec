// Ties the program into the desktop: app identity and menu entry, autostart, the single
// instance and the UI language of the system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <tl/expected.hpp>

namespace olvane::shell {

// The running program's full path (sys::exe).
std::filesystem::path exe();

// "ru" when the user's UI language is Russian, otherwise "en" (on Linux from LC_ALL,
// LC_MESSAGES or LANG, the first one set).
std::string ui_language();

// True when this process is the first instance of the user's session. The claim lasts until
// the process ends; a claim that cannot be checked counts as first.
bool claim_single_instance();

// Registers the name and icon under which the program's notifications appear.
void register_app_identity(const std::filesystem::path& icon);

// Writes (again) the menu entry that starts the program, pointing at the running executable.
void ensure_start_menu_shortcut();

// Adds or removes the entry that starts the program when the user logs in.
void set_autostart(bool on);
// Whether that entry exists now.
bool autostart_on();

// Opens a web address with the desktop's default program; blocks until it was handed over.
tl::expected<void, std::string> open_uri(const std::string& uri);

// Whether the desktop has a Bluetooth settings page this program can open.
bool bluetooth_settings_available();
// Opens it and returns at once.
void open_bluetooth_settings();

// Whether the desktop has a camera program in which the user can pick and watch a camera.
bool camera_app_available();
// Opens it and returns at once.
void open_camera_app();

// Prepares the main thread, which runs the shell calls of start-up and then the UI (a COM
// single-threaded apartment on Windows).
void init_ui_thread();

// Runs on every runtime worker before it takes work (COM set-up on Windows).
void init_worker_thread();

// ---- portable helpers, shared by the platform files and tested on their own ----

// The text of a desktop entry (freedesktop.org) that starts `exe` with `icon`.
std::string desktop_entry(const std::filesystem::path& exe, const std::filesystem::path& icon,
                          std::string_view comment, bool autostart);

// One argument of a desktop entry's Exec key: quoted when it holds a reserved character,
// with '"', '`', '$' and '\' escaped inside the quotes and '%' doubled.
std::string exec_quote(std::string_view arg);

// Writes `text` to `file` through a temporary file and a rename; the folder is created.
tl::expected<void, std::string> write_file_atomically(const std::filesystem::path& file,
                                                      std::string_view text);

}  // namespace olvane::shell
