// The user interface thread: the tray icon, the windows, and every request other threads
// send to the UI.
#pragma once

#include "backend/backend.h"
#include "ui_channel/ui_request.h"
#include "ui_channel/waker.h"

namespace olvane::ui {

// Runs the UI on the calling thread until the user quits (or every sender is gone). Idle,
// it sleeps in one wait for its waker and the tray; windows open when a request wants one.
void run(backend::Backend backend, ui_channel::UiInbox& inbox, const ui_channel::Waker& waker,
         ui_channel::UiSender sender);

}  // namespace olvane::ui
