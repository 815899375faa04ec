// The phone-side programs that ship beside the desktop program, read once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace olvane::core {

struct OwnedArtifacts {
  std::vector<std::uint8_t> server_jar;                    // possibly empty
  std::optional<std::vector<std::uint8_t>> companion_apk;  // absent when not shipped
};

}  // namespace olvane::core
