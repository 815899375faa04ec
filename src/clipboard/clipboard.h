// The clipboard texts that travel between the PC and the phones: their hash, the message
// that carries them, and the one rule that keeps them from going round in circles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/envelope.h"

namespace olvane::clipboard {

// Longer texts are never synced, in either direction.
inline constexpr std::size_t kMaxTextBytes = 1048576;

// 64-bit FNV-1a over the text's UTF-8 bytes; the empty text gives the offset basis.
std::uint64_t content_hash(std::string_view text);

// The outgoing message for `text`: its hash, and never marked sensitive.
proto::ClipboardUpdate update(std::string text);

// The last text synced, shared by both directions. A text is passed on only if it differs
// from the last one passed on in any direction: a text just written to the PC and read back,
// or echoed by another phone, is dropped here.
class SyncState {
 public:
  // True, and `text` becomes the last text synced, when the text is not empty, at most
  // kMaxTextBytes long and differs from the stored one; false otherwise.
  bool take(std::string_view text);

  const std::optional<std::string>& last() const { return last_; }

 private:
  std::optional<std::string> last_;
};

}  // namespace olvane::clipboard
