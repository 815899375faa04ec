// The updater's state as the settings window shows it.
#pragma once

#include <optional>
#include <string>

namespace olvane::update {

// What the settings window shows.
struct UpdateState {
  std::optional<std::string> available;  // the version found
  std::optional<std::string> message;    // already translated
  bool busy = false;                     // a check or an installation runs
  bool installed = false;                // this copy can install updates itself
  // Where to send the user when this copy cannot install (the site's front page).
  std::optional<std::string> download_page;
};

}  // namespace olvane::update
