// A PC clipboard held in memory: tests copy text into it as the user would and see what the
// hub wrote.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/pc_clipboard.h"
#include "rt/task.h"

namespace olvane::clipboard {

// Behaves like a system clipboard: a read sees each change once, whether the user copied or
// the hub wrote, and a clipboard with CR LF line endings stores text as Windows does.
// Copies share one clipboard (the hub owns one, a test keeps another); every call may come
// from any thread.
class MemoryClipboard final : public PcClipboard {
 public:
  enum class LineEndings { Lf, CrLf };
  // Whether the clipboard announces its changes (as X11 does) or must be polled (as the
  // Win32 clipboard's sequence number is).
  enum class Changes { Polled, Announced };

  explicit MemoryClipboard(LineEndings endings = LineEndings::Lf,
                           Changes changes = Changes::Polled);

  ReadResult read() override;
  WriteResult write(std::string_view text) override;
  bool watch(std::function<void()> changed) override;

  // The user copies `text`, given in the clipboard's own line endings.
  void copy(std::string text);
  // The user copies something that is not text (a picture): there is no text to read.
  void copy_picture();
  // The clipboard's text as stored (in its own line endings); nothing when it holds none.
  std::optional<std::string> text() const;

  // From now on read() (write()) fails with `message`; nothing makes it work again. A failed
  // read leaves the change to be seen by the next read that works.
  void fail_reads(std::optional<std::string> message);
  void fail_writes(std::optional<std::string> message);

  // How many reads have finished.
  std::size_t reads() const;
  // The texts passed to write() so far, failed writes included, in order.
  std::vector<std::string> writes() const;
  // Wait until at least `n` reads (writes) have finished. Once read k has finished and read
  // k + 1 too, a hub has acted on everything read k returned.
  rt::Task<void> wait_reads(std::size_t n) const;
  rt::Task<void> wait_writes(std::size_t n) const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace olvane::clipboard
