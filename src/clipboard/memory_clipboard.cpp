/*
 * Keeps the content, counters and injected errors in one mutex-guarded state shared by copies of
 * the clipboard. A write or copy replaces the content and bumps a sequence number; a read returns
 * text only when that number has moved since the last read that worked. The change callback is
 * copied out under the lock and called after it is released, so it may call back into the
 * clipboard without deadlock. Finished reads and writes are also published as counts, which the
 * wait tasks follow.
 */
#include "clipboard/memory_clipboard.h"

#include <functional>
#include <mutex>
#include <utility>

#include "rt/watch.h"

namespace olvane::clipboard {

struct MemoryClipboard::State {
  State(LineEndings e, Changes c) : endings(e), changes(c) {}

  // Under mu: a change for the next read to see. Gives what to call about it, once the lock
  // is let go.
  std::function<void()> change(std::optional<std::string> text) {
    content = std::move(text);
    ++sequence;
    return changed;
  }

  const LineEndings endings;
  const Changes changes;
  std::function<void()> changed;
  mutable std::mutex mu;
  std::optional<std::string> content;
  // Like the Win32 clipboard's sequence number: bumped by every change, remembered by reads.
  std::uint64_t sequence = 0;
  // Equal to sequence when nothing is new; both start at 0, so a read before the first change
  // returns nothing.
  std::uint64_t seen = 0;
  std::optional<std::string> read_error;
  std::optional<std::string> write_error;
  std::vector<std::string> written;
  std::size_t read_count = 0;
  rt::Watch<std::size_t> reads{0};
  rt::Watch<std::size_t> writes{0};
};

namespace {

rt::Task<void> wait_count(rt::WatchReceiver<std::size_t> count, std::size_t n) {
  auto op = count.wait_for([n](std::size_t c) { return c >= n; });
  co_await std::move(op);
}

// Tells the watcher, if there is one, outside the clipboard's lock.
void tell(const std::function<void()>& changed) {
  // Empty until watch() stores one, and calling an empty std::function throws.
  if (changed) changed();
}

}  // namespace

MemoryClipboard::MemoryClipboard(LineEndings endings, Changes changes)
    : st_(std::make_shared<State>(endings, changes)) {}

ReadResult MemoryClipboard::read() {
  ReadResult result;
  std::lock_guard lk(st_->mu);
  // Checked before seen is touched, so a failing read does not use up the change: with sequence 3
  // and seen 2, the next working read still finds it.
  if (st_->read_error) {
    result = tl::unexpected(ClipboardError{*st_->read_error});
  } else if (std::exchange(st_->seen, st_->sequence) != st_->sequence && st_->content) {
    result = st_->endings == LineEndings::CrLf ? from_crlf(*st_->content) : *st_->content;
  }
  // Counted under the lock so that counts are published in order.
  st_->reads.set(++st_->read_count);
  return result;
}

WriteResult MemoryClipboard::write(std::string_view text) {
  WriteResult result;
  std::function<void()> changed;
  {
    std::lock_guard lk(st_->mu);
    // Recorded before the error check: a failed write counts too, but leaves content and sequence
    // alone.
    st_->written.emplace_back(text);
    if (st_->write_error) {
      result = tl::unexpected(ClipboardError{*st_->write_error});
    } else {
      changed = st_->change(st_->endings == LineEndings::CrLf ? to_crlf(text) : std::string(text));
    }
    st_->writes.set(st_->written.size());
  }
  tell(changed);
  return result;
}

bool MemoryClipboard::watch(std::function<void()> changed) {
  if (st_->changes != Changes::Announced) return false;
  std::lock_guard lk(st_->mu);
  st_->changed = std::move(changed);
  return true;
}

void MemoryClipboard::copy(std::string text) {
  std::function<void()> changed;
  {
    std::lock_guard lk(st_->mu);
    changed = st_->change(std::move(text));
  }
  tell(changed);
}

void MemoryClipboard::copy_picture() {
  std::function<void()> changed;
  {
    std::lock_guard lk(st_->mu);
    // Still bumps the sequence, so the next working read marks the change seen and returns
    // nothing.
    changed = st_->change(std::nullopt);
  }
  tell(changed);
}

std::optional<std::string> MemoryClipboard::text() const {
  std::lock_guard lk(st_->mu);
  return st_->content;
}

void MemoryClipboard::fail_reads(std::optional<std::string> message) {
  std::lock_guard lk(st_->mu);
  st_->read_error = std::move(message);
}

void MemoryClipboard::fail_writes(std::optional<std::string> message) {
  std::lock_guard lk(st_->mu);
  st_->write_error = std::move(message);
}

std::size_t MemoryClipboard::reads() const {
  std::lock_guard lk(st_->mu);
  return st_->read_count;
}

std::vector<std::string> MemoryClipboard::writes() const {
  std::lock_guard lk(st_->mu);
  return st_->written;
}

rt::Task<void> MemoryClipboard::wait_reads(std::size_t n) const {
  // The receiver and n go in by value, so the task keeps no reference to this object.
  return wait_count(st_->reads.subscribe(), n);
}

rt::Task<void> MemoryClipboard::wait_writes(std::size_t n) const {
  return wait_count(st_->writes.subscribe(), n);
}

}  // namespace olvane::clipboard
