// What the settings window shows while a companion app may pair by code.
#pragma once

#include <string>

#include "rt/duration.h"

namespace olvane::link {

// What the desktop shows when it opens a window.
struct PairingOffer {
  std::string code;
  std::string url;
  rt::Clock::time_point expiry;
};

}  // namespace olvane::link
