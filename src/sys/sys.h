// Facts about the machine and the user that the rest of the program asks the system for:
// environment variables, the per-user folders, the running executable, the host name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace olvane::sys {

// The value of an environment variable; nothing when it is not set.
std::optional<std::string> env(const char* name);

// The folder under which the settings folder "Olvane" lives (APPDATA on Windows;
// XDG_CONFIG_HOME, else ~/.config on Linux). "." when none can be determined.
std::filesystem::path config_base();

// The folder under which the data folder "Olvane" (log, icon) lives (LOCALAPPDATA on
// Windows; XDG_STATE_HOME, else ~/.local/state on Linux). The temporary folder when none
// can be determined.
std::filesystem::path data_base();

// The folder for per-session runtime files: the instance lock and socket
// (XDG_RUNTIME_DIR on Linux, else a per-user folder in the temporary folder).
std::filesystem::path runtime_dir();

// The user's home folder; nothing when unknown.
std::optional<std::filesystem::path> home();

// The running program's full path; the relative path "olvane" ("olvane.exe") when unknown.
std::filesystem::path exe();

// The folder that holds the running executable; the empty path when unknown.
std::filesystem::path program_folder();

// The computer's name (COMPUTERNAME on Windows, the host name on Linux).
std::string host_name();

// Creates `dir` with all missing parents; on Linux the folders created get mode 0700
// (private to the user). Returns the system error when the folder does not exist afterwards.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Makes a folder of our own private: creates it like `create_private_dirs`, and on Linux takes
// the group's and others' rights off it when it exists already (a folder made by an older
// version or by hand with mode 0755 may hold a private key). A folder of another user is
// left alone and refused.
std::error_code make_private_dir(const std::filesystem::path& dir);

// Makes sure `dir` is a folder that only this user can reach: created (0700) when missing,
// and refused when it is a symbolic link, belongs to someone else or is open to others
// (a shared temporary folder is where such a trap would be laid).
std::error_code ensure_private_dir(const std::filesystem::path& dir);

// Raises the limit on open descriptors to the most the system allows this process (Linux:
// the soft RLIMIT_NOFILE up to the hard one), as a server that holds many connections does.
// Returns the limit now in force; 0 when there is none to raise (Windows).
std::uint64_t raise_open_file_limit();

// Names the calling thread, as debuggers and the system's process lists show it (Linux keeps
// the first 15 bytes).
void name_this_thread(const std::string& name);

// This process's identifier.
std::uint64_t process_id();

}  // namespace olvane::sys
