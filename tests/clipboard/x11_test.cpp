// The X11 clipboard against a real X server (Xvfb) with xclip as the other program.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"
#include "clipboard/hub.h"
#include "clipboard/pc_clipboard.h"
#include "rt/rt.h"
#include "support.h"
#include "support/child_process.h"

// Last: Xlib defines macros (None, Bool, Status) that collide with ordinary names.
#include <X11/Xlib.h>

namespace olvane::clipboard::test {
namespace {

namespace fs = std::filesystem;
using olvane::test::on_path;
using olvane::test::spawn;
using olvane::test::wait_exit;
using olvane::test::Xvfb;

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// ---- the fixture: one X server for the suite, xclip as the other program ----

class X11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!on_path("Xvfb") || !on_path("xclip")) return;
    server_ = new Xvfb();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "needs Xvfb and xclip";
    ::setenv("DISPLAY", server_->name().c_str(), 1);
    fs::create_directories(dir_);
    peer_.reset(XOpenDisplay(server_->name().c_str()));
    ASSERT_TRUE(peer_);
    clipboard_atom_ = XInternAtom(peer_.get(), "CLIPBOARD", False);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::unique_ptr<PcClipboard> open() {
    auto c = system_clipboard();
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
  }

  // xclip takes the clipboard with `bytes` as `target`, like a user's copy in a program.
  // xclip's first process ends while the one it forks serves the clipboard, so its taking
  // the clipboard is awaited separately.
  void xclip_copies(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    const fs::path file = dir_ / "in";
    std::ofstream(file, std::ios::binary) << bytes;
    const Window before = owner();
    const pid_t pid = spawn({"xclip", "-selection", "clipboard", "-t", target, "-i", file});
    ASSERT_EQ(wait_exit(pid), 0);
    ASSERT_TRUE(owner_changes_from(before)) << "xclip did not take the clipboard";
  }

  // What xclip gets when it asks for the clipboard as `target`; nothing when it fails.
  std::optional<std::string> xclip_pastes(const std::string& target = "UTF8_STRING") {
    const fs::path file = dir_ / "out";
    const pid_t pid =
        spawn({"xclip", "-selection", "clipboard", "-o", "-t", target}, {.out = file.string()});
    if (wait_exit(pid) != 0) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  Window owner() { return XGetSelectionOwner(peer_.get(), clipboard_atom_); }

  // Polls the server every few milliseconds until another window owns the clipboard.
  bool owner_changes_from(Window before) {
    return olvane::test::eventually([&] { return owner() != before; });
  }

  // One read. It sees every change the server made before it, so a copy that xclip_copies
  // saw happen is seen here without waiting.
  static std::optional<std::string> read_once(PcClipboard& c) {
    const ReadResult r = c.read();
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }

  static Xvfb* server_;
  std::unique_ptr<Display, DisplayCloser> peer_;  // the test's own look at the server
  Atom clipboard_atom_ = 0;
  fs::path dir_ =
      fs::temp_directory_path() / ("olvane-x11-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(reinterpret_cast<std::uintptr_t>(this)));
};

Xvfb* X11Test::server_ = nullptr;

TEST(SystemClipboard, NeedsADisplay) {
  ::unsetenv("DISPLAY");
  auto none = system_clipboard();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no X display (DISPLAY is not set)");

  ::setenv("DISPLAY", ":4093", 1);  // nothing listens there
  auto unreachable = system_clipboard();
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().text(), "can't open X display :4093");
}

TEST_F(X11Test, ReadsTextAnotherProgramCopied) {
  auto clip = open();
  xclip_copies("hello\nw\xC3\xB6rld \xE2\x9C\x93");
  EXPECT_EQ(read_once(*clip), "hello\nw\xC3\xB6rld \xE2\x9C\x93");
  EXPECT_EQ(read_once(*clip), std::nullopt) << "no change since";

  xclip_copies("second");
  EXPECT_EQ(read_once(*clip), "second");
}

TEST_F(X11Test, TheFirstReadTakesTheClipboardAsItIs) {
  xclip_copies("there before us");
  auto clip = open();
  EXPECT_EQ(read_once(*clip), "there before us");
  EXPECT_EQ(read_once(*clip), std::nullopt);
}

TEST_F(X11Test, TextThatIsNotUtf8IsReplaced) {
  auto clip = open();
  xclip_copies("a\xFFz");
  EXPECT_EQ(read_once(*clip), "a\xEF\xBF\xBDz");
}

TEST_F(X11Test, AnOwnerOfferingOnlyStringIsReadAsLatin1) {
  auto clip = open();
  xclip_copies("caf\xE9", "STRING");
  EXPECT_EQ(read_once(*clip), "caf\xC3\xA9");
}

TEST_F(X11Test, LineEndsArriveAsLf) {
  const struct {
    std::string copied, target, read;
  } cases[] = {
      {"one\r\ntwo\r\n", "UTF8_STRING", "one\ntwo\n"},
      {"a\r\n\r\nb", "UTF8_STRING", "a\n\nb"},
      {"lone\rcr\n", "UTF8_STRING", "lone\rcr\n"},  // as the Windows clipboard gives it
      {"\r\r\n", "UTF8_STRING", "\r\n"},
      {"caf\xE9\r\nx", "STRING", "caf\xC3\xA9\nx"},
  };
  auto clip = open();
  for (const auto& c : cases) {
    xclip_copies(c.copied, c.target);
    EXPECT_EQ(read_once(*clip), c.read) << testing::PrintToString(c.copied);
  }
  // A phone's own text comes back as it was written: nothing new for the hub to send.
  ASSERT_TRUE(clip->write("from a phone\r\n"));
  EXPECT_EQ(read_once(*clip), "from a phone\r\n");
}

TEST_F(X11Test, APictureIsNotRead) {
  auto clip = open();
  xclip_copies("text first");
  EXPECT_EQ(read_once(*clip), "text first");
  xclip_copies(std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16), "image/png");
  EXPECT_EQ(read_once(*clip), std::nullopt) << "the picture's arrival is seen: no text";
  xclip_copies("text again");
  EXPECT_EQ(read_once(*clip), "text again");
}

TEST_F(X11Test, ALargeTextArrivesInPieces) {
  // Above xclip's limit for one piece (a quarter of the server's largest request), so it
  // sends the text incrementally.
  std::string big(3 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096)
    big[i] = static_cast<char>('a' + i / 4096 % 26);
  auto clip = open();
  xclip_copies(big);
  const auto got = read_once(*clip);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), big.size());
  EXPECT_TRUE(*got == big);
}

TEST_F(X11Test, WrittenTextIsServedToOtherPrograms) {
  auto clip = open();
  ASSERT_TRUE(clip->write("from a phone\nline 2 \xC3\xA9\xE2\x82\xAC"));
  EXPECT_EQ(xclip_pastes("UTF8_STRING"), "from a phone\nline 2 \xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(xclip_pastes("TEXT"), "from a phone\nline 2 \xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(xclip_pastes("STRING"), "from a phone\nline 2 \xE9?") << "Latin-1, '?' for the rest";
  const auto targets = xclip_pastes("TARGETS");
  ASSERT_TRUE(targets);
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING", "TEXT", "TIMESTAMP"})
    EXPECT_NE(targets->find(t), std::string::npos) << t << " in " << *targets;
  EXPECT_EQ(xclip_pastes("image/png"), std::nullopt) << "no other format";

  const std::string mib(kMaxTextBytes, 'm');
  ASSERT_TRUE(clip->write(mib));
  const auto pasted = xclip_pastes();
  ASSERT_TRUE(pasted);
  EXPECT_EQ(pasted->size(), mib.size());
}

TEST_F(X11Test, TheClipboardIsServedWhileNoWindowIsOpen) {
  auto clip = open();
  ASSERT_TRUE(clip->write("served"));
  const Window w = owner();
  ASSERT_NE(w, 0u);
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(peer_.get(), w, &attributes));
  EXPECT_EQ(attributes.map_state, IsUnmapped) << "the owner's window is never shown";
  EXPECT_EQ(xclip_pastes(), "served");
  EXPECT_EQ(xclip_pastes(), "served") << "and it keeps serving";
}

TEST_F(X11Test, OurOwnWriteIsAChangeLikeAnyOther) {
  // Like the Win32 clipboard's sequence number: the hub's last synced text is what keeps
  // our own write from going back out.
  auto clip = open();
  ASSERT_TRUE(clip->write("ours"));
  EXPECT_EQ(read_once(*clip), "ours");
  EXPECT_EQ(read_once(*clip), std::nullopt);
}

TEST_F(X11Test, OwnershipPassesBackAndForth) {
  auto clip = open();
  xclip_copies("theirs");
  EXPECT_EQ(read_once(*clip), "theirs");
  ASSERT_TRUE(clip->write("ours"));
  EXPECT_EQ(xclip_pastes(), "ours");
  xclip_copies("theirs again");
  EXPECT_EQ(read_once(*clip), "theirs again");
  ASSERT_TRUE(clip->write("ours again"));
  EXPECT_EQ(xclip_pastes(), "ours again");
}

TEST_F(X11Test, ClosingGivesTheClipboardUp) {
  auto clip = open();
  ASSERT_TRUE(clip->write("gone with us"));
  ASSERT_NE(owner(), 0u);
  clip.reset();
  EXPECT_EQ(owner(), 0u);
}

TEST_F(X11Test, AServerThatGoesAwayGivesErrorsNotAnEnd) {
  Xvfb own;
  ::setenv("DISPLAY", own.name().c_str(), 1);
  auto clip = open();
  ASSERT_TRUE(clip->write("before"));
  own.stop();
  const ReadResult r = clip->read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "lost the connection to the X server");
  const WriteResult w = clip->write("after");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "lost the connection to the X server");
  clip.reset();  // and closing does not hang
}

TEST_F(X11Test, TheHubSyncsTheX11ClipboardWithPhones) {
  {
    // Nobody owns the clipboard once we are gone: the hub starts with nothing to send.
    auto earlier = open();
    ASSERT_TRUE(earlier->write("earlier"));
  }
  ASSERT_EQ(owner(), 0u);
  LogToFile log;
  rt::Runtime rt;
  // No timer to fall back on: XFixes tells the hub of every change.
  Hub hub = Hub::spawn(rt.handle(), std::chrono::hours(1), open());
  Phone a = join(rt, hub, "A");
  Phone b = join(rt, hub, "B");

  xclip_copies("copied on the PC");
  EXPECT_EQ(next(rt, a).text(), "copied on the PC");
  EXPECT_EQ(next(rt, b).text(), "copied on the PC");

  phone_copies(rt, a, "copied on phone A");
  EXPECT_EQ(next(rt, b).text(), "copied on phone A");
  // B has it, so the hub has written it to the PC before.
  EXPECT_EQ(xclip_pastes(), "copied on phone A");
}

}  // namespace
}  // namespace olvane::clipboard::test
