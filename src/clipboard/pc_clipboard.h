// The PC's own clipboard as the clipboard hub sees it: read the plain text after a change,
// write a text; one implementation per platform and one in memory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace olvane::clipboard {

// Why the PC clipboard could not be read or written, in the system's words.
struct ClipboardError {
  std::string message;

  const std::string& text() const { return message; }
  bool operator==(const ClipboardError&) const = default;
};

// Nothing (no change since the last read, or no text on the clipboard), or the text.
using ReadResult = tl::expected<std::optional<std::string>, ClipboardError>;
using WriteResult = tl::expected<void, ClipboardError>;

// The PC clipboard. Its calls block (the system may make them wait and retry), so the hub
// makes them on a blocking worker, one at a time; an implementation needs no locking of its
// own against concurrent calls.
class PcClipboard {
 public:
  virtual ~PcClipboard() = default;

  // The clipboard's text if it changed since the previous read, with LF line endings. A
  // change made by our own write counts as a change too: the hub's comparison with the last
  // synced text is what keeps it from going back out.
  virtual ReadResult read() = 0;
  // Puts `text` (LF line endings) on the clipboard.
  virtual WriteResult write(std::string_view text) = 0;
  // Asks for `changed` to be called, from any thread, after every change of the clipboard
  // (our own writes included) for as long as the clipboard lives; the hub then reads only
  // when told. False when this clipboard cannot tell, and must be read on a timer.
  virtual bool watch(std::function<void()> changed) {
    (void)changed;
    return false;
  }
};

// The platform's clipboard: the Win32 clipboard on Windows; on Linux the X11 CLIPBOARD
// selection of the display named by DISPLAY, served from a background thread with its own
// connection, so it works while no window of ours is open. An error when there is none.
tl::expected<std::unique_ptr<PcClipboard>, ClipboardError> system_clipboard();

// `text` with every CR LF pair replaced by a single LF (text read from a CR LF clipboard).
std::string from_crlf(std::string_view text);
// `text` with every LF replaced by CR LF (text written to a CR LF clipboard).
std::string to_crlf(std::string_view text);

}  // namespace olvane::clipboard
