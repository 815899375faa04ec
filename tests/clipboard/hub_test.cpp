#include "clipboard/hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"
#include "clipboard/memory_clipboard.h"
#include "rt/rt.h"
#include "support.h"

namespace olvane::clipboard::test {
namespace {

using Strings = std::vector<std::string>;

// Short, so that the tests see many ticks; they never wait for a tick's time, only for the
// hub's reads.
constexpr auto kTick = 5ms;

class HubTest : public ::testing::Test {
 protected:
  void start(MemoryClipboard::LineEndings endings = MemoryClipboard::LineEndings::Lf,
             MemoryClipboard::Changes changes = MemoryClipboard::Changes::Polled,
             rt::Duration tick = kTick) {
    pc = MemoryClipboard(endings, changes);
    hub = Hub::spawn(rt.handle(), tick, std::make_unique<MemoryClipboard>(pc));
  }

  Phone join(std::string serial) { return test::join(rt, hub, std::move(serial)); }
  void phone_copies(Phone& p, std::string text, std::uint64_t hash = 42) {
    test::phone_copies(rt, p, std::move(text), hash);
  }
  proto::ClipboardUpdate next(Phone& p) { return test::next(rt, p); }
  std::string next_text(Phone& p) { return next(p).text(); }

  // Returns once the hub has handled every event queued before the call and has acted on a
  // whole read of the PC clipboard made after it: the read after the one in flight.
  void settle() { await_within(rt, pc.wait_reads(pc.reads() + 2)); }

  // Nothing waits for the phone (call after settle()).
  static bool quiet(Phone& p) { return !p.outbox.try_recv(); }

  LogToFile log;
  rt::Runtime rt;
  MemoryClipboard pc;
  Hub hub;
};

TEST_F(HubTest, PcTextGoesToEveryPhoneOnce) {
  start();
  Phone a = join("A");
  Phone b = join("B");
  settle();  // both joined before the copy
  pc.copy("abc");
  for (Phone* p : {&a, &b}) {
    const proto::ClipboardUpdate u = next(*p);
    EXPECT_EQ(u.text(), "abc");
    EXPECT_EQ(u.content_hash(), 0xe71fa2190541574bu);
    EXPECT_FALSE(u.is_sensitive());
  }
  settle();
  EXPECT_TRUE(quiet(a)) << "the next tick sends nothing";
  EXPECT_TRUE(quiet(b));
  EXPECT_TRUE(pc.writes().empty());
  EXPECT_TRUE(log.has("DEBUG clipboard from PC hash=16654208175385433931 phones=2")) << log.text();
  EXPECT_TRUE(log.has("INFO clipboard: phone joined phone=A"));
  EXPECT_TRUE(log.has("INFO clipboard: phone joined phone=B"));
}

TEST_F(HubTest, PhoneTextGoesToThePcAndTheOtherPhonesOnly) {
  start();
  Phone a = join("A");
  Phone b = join("B");
  Phone c = join("C");
  phone_copies(a, "from A", 42);
  await_within(rt, pc.wait_writes(1));
  EXPECT_EQ(pc.writes(), Strings{"from A"});
  for (Phone* p : {&b, &c}) {
    const proto::ClipboardUpdate u = next(*p);
    EXPECT_EQ(u.text(), "from A");
    EXPECT_EQ(u.content_hash(), content_hash("from A")) << "our own hash, not the phone's";
    EXPECT_FALSE(u.is_sensitive());
  }
  settle();
  // The PC clipboard now reads "from A" back (a change like any other): not sent again.
  EXPECT_TRUE(quiet(a)) << "nothing goes back to the phone it came from";
  EXPECT_TRUE(quiet(b));
  EXPECT_TRUE(quiet(c));
  EXPECT_EQ(pc.writes().size(), 1u);
  EXPECT_TRUE(log.has("DEBUG clipboard from phone phone=A hash=42"))
      << "the hash as the phone sent it\n"
      << log.text();
}

TEST_F(HubTest, EchoesAreDropped) {
  start();
  Phone a = join("A");
  Phone b = join("B");
  settle();
  pc.copy("abc");
  EXPECT_EQ(next_text(a), "abc");
  EXPECT_EQ(next_text(b), "abc");

  // A phone sends the PC's text back; the marker after it shows when it was handled.
  phone_copies(a, "abc");
  phone_copies(a, "marker");
  await_within(rt, pc.wait_writes(1));
  EXPECT_EQ(pc.writes(), Strings{"marker"}) << "the echo was not written to the PC";
  EXPECT_EQ(next_text(b), "marker") << "nor sent to the other phone";

  // A phone echoes what another phone sent.
  phone_copies(b, "marker");
  phone_copies(b, "second marker");
  await_within(rt, pc.wait_writes(2));
  EXPECT_EQ(pc.writes(), (Strings{"marker", "second marker"}));
  EXPECT_EQ(next_text(a), "second marker");
  settle();
  EXPECT_TRUE(quiet(a));
  EXPECT_TRUE(quiet(b));
}

TEST_F(HubTest, ALateJoinerGetsTheStoredTextAtOnce) {
  start();
  Phone early = join("early");
  settle();
  EXPECT_TRUE(quiet(early)) << "nothing is stored yet";

  pc.copy("xyz");
  EXPECT_EQ(next_text(early), "xyz");
  Phone late = join("late");
  EXPECT_EQ(next_text(late), "xyz");

  phone_copies(early, "from a phone");
  EXPECT_EQ(next_text(late), "from a phone");
  Phone later = join("later");
  EXPECT_EQ(next_text(later), "from a phone") << "a phone's text is stored as well";
  settle();
  EXPECT_TRUE(quiet(later)) << "once";
}

TEST_F(HubTest, AClipboardThatAnnouncesItsChangesIsReadOnlyThen) {
  // A timer this short would read many times over while the test runs.
  start(MemoryClipboard::LineEndings::Lf, MemoryClipboard::Changes::Announced, 1ms);
  Phone a = join("A");
  await_within(rt, pc.wait_reads(1));  // the look at the start

  pc.copy("abc");
  EXPECT_EQ(next_text(a), "abc");
  Phone b = join("B");
  EXPECT_EQ(next_text(b), "abc");
  phone_copies(b, "from B");
  EXPECT_EQ(next_text(a), "from B");
  // Our own write is a change too; its read finds the text already synced.
  await_within(rt, pc.wait_reads(3));
  Phone c = join("C");
  EXPECT_EQ(next_text(c), "from B");
  EXPECT_EQ(pc.reads(), 3u) << "read at the start and after each change, never on a timer";
  EXPECT_TRUE(quiet(a));
  EXPECT_TRUE(quiet(b));
}

TEST_F(HubTest, OnlyTextsUpToOneMebibyteAreSynced) {
  const std::string mib(kMaxTextBytes, 'm');
  const std::string too_long(kMaxTextBytes + 1, 'l');
  start();
  Phone a = join("A");
  Phone b = join("B");
  settle();

  // From the PC.
  pc.copy("");
  settle();
  pc.copy(too_long);
  settle();
  EXPECT_TRUE(quiet(a)) << "neither an empty nor a too long text";
  pc.copy(mib);
  EXPECT_EQ(next(a).text().size(), kMaxTextBytes);
  EXPECT_EQ(next(b).text().size(), kMaxTextBytes);

  // From a phone: the marker shows when the earlier ones were handled.
  phone_copies(a, too_long);
  phone_copies(a, "");
  phone_copies(a, "marker");
  await_within(rt, pc.wait_writes(1));
  EXPECT_EQ(pc.writes(), Strings{"marker"});
  EXPECT_EQ(next_text(b), "marker");
  phone_copies(a, std::string(kMaxTextBytes, 'p'));
  await_within(rt, pc.wait_writes(2));
  EXPECT_EQ(next(b).text(), std::string(kMaxTextBytes, 'p'));
  settle();
  EXPECT_TRUE(quiet(a));
  EXPECT_TRUE(quiet(b));
}

TEST_F(HubTest, LineEndingsOfACrLfClipboard) {
  start(MemoryClipboard::LineEndings::CrLf);
  Phone a = join("A");
  settle();
  pc.copy("a\r\nb");
  const proto::ClipboardUpdate u = next(a);
  EXPECT_EQ(u.text(), "a\nb");
  EXPECT_EQ(u.content_hash(), content_hash("a\nb"));

  phone_copies(a, "c\nd");
  await_within(rt, pc.wait_writes(1));
  EXPECT_EQ(pc.text(), "c\r\nd");
  settle();
  EXPECT_TRUE(quiet(a)) << "the text read back with CR LF is the same text";
}

TEST_F(HubTest, NothingOrAFailedReadIsSkipped) {
  start();
  Phone a = join("A");
  settle();
  pc.copy_picture();
  settle();
  EXPECT_TRUE(quiet(a));

  pc.fail_reads("busy");
  pc.copy("later");
  settle();
  EXPECT_TRUE(quiet(a));
  pc.fail_reads(std::nullopt);
  EXPECT_EQ(next_text(a), "later") << "read at the next tick that works";
}

TEST_F(HubTest, AFailedWriteIsLoggedAndTheTextStillGoesOn) {
  start();
  Phone a = join("A");
  Phone b = join("B");
  pc.fail_writes("denied");
  phone_copies(a, "t");
  EXPECT_EQ(next_text(b), "t");
  EXPECT_EQ(pc.writes(), Strings{"t"});
  EXPECT_TRUE(log.has("WARN clipboard: can't set PC clipboard: denied")) << log.text();
}

TEST_F(HubTest, APhoneLeavesWhenItsConnectionEnds) {
  start();
  Phone a = join("A");
  Phone b = join("B");
  b.clipboard = rt::Sender<proto::ClipboardUpdate>();  // B's connection ends
  EXPECT_EQ(await_within(rt, b.outbox.recv()), std::nullopt) << "the hub let go of B";
  EXPECT_TRUE(await_within(rt, b.forwarding.join()));
  EXPECT_TRUE(log.has("INFO clipboard: phone left phone=B")) << log.text();
  pc.copy("after");
  EXPECT_EQ(next_text(a), "after");
}

// A phone reached twice (screen server and companion app) is one member: each text reaches
// it once, through the connection that joined last, and its own text never comes back.
TEST_F(HubTest, APhoneWithTwoConnectionsGetsEachTextOnceAndNoEcho) {
  start();
  Phone screen = join("A");
  Phone app = join("A");
  Phone other = join("B");
  settle();  // all three have joined
  pc.copy("to everyone");
  EXPECT_EQ(next_text(app), "to everyone");
  EXPECT_EQ(next_text(other), "to everyone");
  phone_copies(screen, "from A");
  EXPECT_EQ(next_text(other), "from A");
  settle();
  EXPECT_EQ(pc.text(), "from A");
  EXPECT_TRUE(quiet(screen)) << "nothing went to the older connection";
  EXPECT_TRUE(quiet(app)) << "the phone's own text did not come back";

  // When the newer connection ends, the older one is fed again; the phone is still a member.
  app.clipboard = rt::Sender<proto::ClipboardUpdate>();
  EXPECT_TRUE(await_within(rt, app.forwarding.join()));
  settle();  // the hub has handled the app's leaving
  pc.copy("after the app left");
  EXPECT_EQ(next_text(screen), "after the app left");
}

TEST_F(HubTest, TheHubEndsWithItsLastHandle) {
  start();
  rt::JoinHandle<> task = hub.task();
  hub = Hub();
  EXPECT_TRUE(await_within(rt, task.join()));
}

TEST_F(HubTest, AttachingToAHubThatIsGoneLetsGoAtOnce) {
  start();
  Phone before = join("before");
  rt::JoinHandle<> task = hub.task();
  task.abort();
  (void)await_within(rt, task.join());

  Phone after = join("after");
  EXPECT_TRUE(await_within(rt, after.forwarding.join()));
  EXPECT_TRUE(after.clipboard.receiver_gone()) << "the connection's reader is not held back";

  phone_copies(before, "nobody listens");
  EXPECT_TRUE(await_within(rt, before.forwarding.join()));
  EXPECT_TRUE(before.clipboard.receiver_gone());

  auto out = rt::unbounded_channel<proto::Envelope>();
  auto in = rt::channel<proto::ClipboardUpdate>(16);
  rt::JoinHandle<> none =
      await_within(rt, Hub().attach("X", control::Sender(std::move(out.tx)), std::move(in.rx)));
  EXPECT_FALSE(none) << "no hub at all";
  EXPECT_TRUE(in.tx.receiver_gone());
}

}  // namespace
}  // namespace olvane::clipboard::test
