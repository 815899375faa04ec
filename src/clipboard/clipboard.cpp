/*
 * Builds the outgoing clipboard message and drops repeats by comparing each text with the last
 * accepted one.
 */
#include "clipboard/clipboard.h"

#include <utility>

#include "text/text.h"

namespace olvane::clipboard {

std::uint64_t content_hash(std::string_view text) { return text::fnv1a(text); }

proto::ClipboardUpdate update(std::string text) {
  proto::ClipboardUpdate u;
  // Must precede the move below, which leaves `text` unspecified.
  u.set_content_hash(content_hash(text));
  u.set_text(std::move(text));
  u.set_is_sensitive(false);
  return u;
}

bool SyncState::take(std::string_view text) {
  // A refused text leaves `last_` untouched: after A, an empty text, then A again is still
  // dropped.
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  if (last_ && *last_ == text) return false;
  last_ = std::string(text);
  return true;
}

}  // namespace olvane::clipboard
