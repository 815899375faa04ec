/*
 * Pins down how the in-memory clipboard behaves, since it stands in for the PC's clipboard in
 * tests. A copy or a successful write marks a change, and the next read that works uses that mark
 * up. Copies of the object share the content, the recorded calls and their counts, so a test can
 * keep one and hand over another.
 */
#include "clipboard/memory_clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "rt/rt.h"

namespace olvane::clipboard {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Fails the test when the read failed, and then returns the same empty value as a read without
// news. The error is only touched on failure, as the message is not evaluated otherwise.
std::optional<std::string> text_of(const ReadResult& r) {
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::nullopt;
}

TEST(MemoryClipboard, AReadSeesEachChangeOnce) {
  MemoryClipboard clip;
  EXPECT_EQ(text_of(clip.read()), std::nullopt) << "nothing copied yet";

  clip.copy("one");
  EXPECT_EQ(text_of(clip.read()), "one");
  EXPECT_EQ(text_of(clip.read()), std::nullopt) << "no change since";

  ASSERT_TRUE(clip.write("two"));
  EXPECT_EQ(text_of(clip.read()), "two") << "our own write is a change like any other";
  EXPECT_EQ(text_of(clip.read()), std::nullopt);

  clip.copy("one");
  EXPECT_EQ(text_of(clip.read()), "one") << "the same text copied again is a change";

  clip.copy_picture();
  EXPECT_EQ(text_of(clip.read()), std::nullopt) << "a picture is no text";
  EXPECT_EQ(clip.text(), std::nullopt);
  // Every call counts, including the four that returned no text.
  EXPECT_EQ(clip.reads(), 7u);
  EXPECT_EQ(clip.writes(), Strings{"two"});
}

// Conversion happens at the edges: CR LF is what the clipboard holds, LF is what read returns and
// write accepts.
TEST(MemoryClipboard, ACrLfClipboardStoresTextAsWindowsDoes) {
  MemoryClipboard clip(MemoryClipboard::LineEndings::CrLf);
  clip.copy("a\r\nb");
  EXPECT_EQ(text_of(clip.read()), "a\nb");
  ASSERT_TRUE(clip.write("c\nd"));
  EXPECT_EQ(clip.text(), "c\r\nd");
  EXPECT_EQ(clip.writes(), Strings{"c\nd"}) << "as the hub passed it";
  EXPECT_EQ(text_of(clip.read()), "c\nd");
}

TEST(MemoryClipboard, FailuresAreErrorsAndLoseNothing) {
  MemoryClipboard clip;
  clip.copy("kept");
  clip.fail_reads("busy");
  // A failed read leaves the change pending; were it used up here, the read after the failure ends
  // would find nothing and "kept" would be lost.
  const ReadResult r = clip.read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "busy");
  clip.fail_reads(std::nullopt);
  EXPECT_EQ(text_of(clip.read()), "kept") << "the change waited for a read that works";

  clip.fail_writes("denied");
  const WriteResult w = clip.write("lost");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "denied");
  EXPECT_EQ(clip.text(), "kept");
  // The earlier read took "kept", so any text here could only come from the failed write.
  EXPECT_EQ(text_of(clip.read()), std::nullopt) << "a failed write changes nothing";
  EXPECT_EQ(clip.writes(), Strings{"lost"}) << "failed writes are recorded too";
}

TEST(MemoryClipboard, CopiesShareOneClipboard) {
  MemoryClipboard user;
  MemoryClipboard hub = user;
  user.copy("shared");
  EXPECT_EQ(text_of(hub.read()), "shared");
  ASSERT_TRUE(hub.write("back"));
  EXPECT_EQ(user.text(), "back");
  EXPECT_EQ(user.reads(), 1u);
  EXPECT_EQ(user.writes(), Strings{"back"});
}

TEST(MemoryClipboard, WaitsForCountsOfCalls) {
  rt::Runtime rt;
  MemoryClipboard clip;
  // Both waits start before the calls they count. The 10 s limit keeps a count that is never
  // reached from blocking the joins below for good.
  auto reads = rt.handle().spawn(rt::timeout(10s, clip.wait_reads(2)));
  auto writes = rt.handle().spawn(rt::timeout(10s, clip.wait_writes(1)));
  (void)clip.read();
  EXPECT_FALSE(reads.finished()) << "one read of two";
  (void)clip.read();
  (void)clip.write("x");
  EXPECT_EQ(reads.join_blocking(), true);
  EXPECT_EQ(writes.join_blocking(), true);
  // A count already reached needs no wait.
  EXPECT_EQ(rt.block_on(rt::timeout(10s, clip.wait_reads(1))), true);
}

}  // namespace
}  // namespace olvane::clipboard
