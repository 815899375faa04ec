// What the settings window shows while a companion app may pair by code.
#pragma once

#include <chrono>
#include <string>

namespace olvane::link {

// What the desktop shows when it opens a window.
struct PairingOffer {
  std::string code;
  std::string url;
  std::chrono::steady_clock::time_point expiry;
};

}  // namespace olvane::link
