// What the program passes to Backend::start; tests shorten the times and replace the
// system's parts. Start-up and tests include this; windows need only backend/backend.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "adb/adb.h"
#include "backend/backend.h"
#include "bootstrap/bootstrap.h"
#include "clipboard/pc_clipboard.h"
#include "config/config.h"
#include "core/artifacts.h"
#include "discovery/supervisor.h"
#include "link/files.h"
#include "link/server.h"
#include "notify/notes.h"
#include "rt/guarded.h"
#include "rt/runtime.h"
#include "ui_channel/ui_request.h"
#include "update/updater.h"

namespace olvane::backend {

struct BackendOptions {
  std::filesystem::path config_file = config::path();
  std::filesystem::path downloads = link::downloads_folder();
  std::filesystem::path icon_folder;  // empty: icons in the per-user runtime folder
  std::string computer_name;          // empty: the host name
  rt::Duration keeper_pause = std::chrono::seconds(3);
  rt::Duration clipboard_poll = std::chrono::milliseconds(500);
  bootstrap::Limits bootstrap_limits;
  discovery::SupervisorOptions supervisor;
  link::ServerOptions link;  // without an announcer: the platform's mDNS responder
  bool announce = true;
  // The computer's clipboard; none runs the hub without one.
  std::function<std::unique_ptr<clipboard::PcClipboard>()> pc_clipboard;
  std::function<notify::ToastsResult(rt::UnboundedSender<notify::ToastEvent>)> toasts =
      notify::system_toasts;
  update::UpdaterOptions updater;
  // The webcam's mode file goes here (empty: the program's data folder), and the program that
  // offers the camera (empty: olvane-vcam beside this program).
  std::filesystem::path webcam_folder;
  std::filesystem::path camera_host;
};

}  // namespace olvane::backend
