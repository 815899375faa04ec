// The texts that name a feature of the desktop system: each system says them in its own terms.
// Every function returns the untranslated (Russian) key; callers pass it through tr.
#pragma once

namespace olvane::ui::texts {

const char* autostart();
const char* tray_hint();
const char* firewall_checking();
const char* firewall_present();  // "{}": the firewall's name where the system has several
const char* firewall_missing();
const char* firewall_unknown();
const char* firewall_none();
const char* public_network();
const char* networks_unknown();
const char* toasts_checking();
const char* toasts_ok();
const char* bluetooth_step1();
const char* webcam_unavailable();
const char* webcam_unavailable_why();
const char* webcam_install_hint();
const char* webcam_check_hint();
const char* bluetooth_intro();
const char* webcam_intro();
const char* adb_not_visible();

}  // namespace olvane::ui::texts
