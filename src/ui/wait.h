// The UI thread's one blocking wait: for its waker, the tray's bus connection and the
// display, whichever comes first, or a frame that is due.
#pragma once

namespace olvane::ui {

struct WaitFor {
  int waker = -1;
  int tray = -1;
  short tray_events = 0;
  int display = -1;
  int timeout_ms = -1;  // -1: until something happens
};

struct Woken {
  bool waker = false;
  bool tray = false;
  bool display = false;
};

Woken wait_any(const WaitFor& what);

}  // namespace olvane::ui
