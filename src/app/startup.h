// The program's start-up and the pieces of it that tests run on their own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "core/artifacts.h"
#include "rt/channel.h"
#include "ui_channel/ui_request.h"

namespace olvane::app {

using ui_channel::UiRequest;
using ui_channel::UiSender;

// The folder for the log and the icon (sys::data_base() + "Olvane").
std::filesystem::path data_folder();

// Renders the application icon at 256 × 256 and writes it as icon.png into `folder`;
// returns its path either way (failures are ignored: the path is still registered).
std::filesystem::path write_icon(const std::filesystem::path& folder);

// Reads server.jar (logging an error and using nothing when unreadable) and companion.apk
// (silently absent) from the program folder.
core::OwnedArtifacts read_artifacts(const std::filesystem::path& program_folder);

// The adb program shipped beside the executable, or "adb" from the search path.
std::filesystem::path adb_program(const std::filesystem::path& program_folder);

// Sends Quit when the process is asked to stop (SIGINT, SIGTERM).
rt::Task<void> quit_on_signal(UiSender ui);

// The whole program: start-up, the UI loop, shut-down. Returns the exit code.
int run(const std::vector<std::string>& args);

}  // namespace olvane::app
