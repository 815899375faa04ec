// A phone that misbehaves: a screen server sending garbage, closing early or announcing more
// than a stream may carry, and clipboard texts at the size limit. Each failure ends only what
// it broke, with its own text, and leaves no forward on the ADB server.
#include <gtest/gtest.h>

#include <string>

#include "bootstrap/bootstrap.h"
#include "clipboard/hub.h"
#include "clipboard/memory_clipboard.h"
#include "control/control.h"
#include "log/log.h"
#include "session/session.h"
#include "stream/audio.h"
#include "stream/video.h"
#include "support.h"

namespace olvane::session {
namespace {

using namespace test;

constexpr std::size_t kClipboardLimit = 1048576;

// The forwards the simulated ADB server still holds.
nlohmann::json forwards_of(sim::PhoneSim& s) {
  auto status = s.command("status");
  if (!status.starts_with("ok ")) return {{"status", status}};
  return nlohmann::json::parse(status.substr(3)).value("forwards", nlohmann::json::array());
}

// A ClipboardUpdate that reached the control socket of `phone`, with a text of `size` bytes.
sim::PhoneSim::Match clipboard_of_size(std::string phone, std::size_t size) {
  return [=](const Event& e) {
    return e.value("event", "") == "control" && e.value("phone", "") == phone &&
           e.value("msg", "") == "ClipboardUpdate" && e.contains("body") &&
           e["body"].value("text", "").size() == size;
  };
}

class BadInputTest : public SessionTest {
 protected:
  // The phone's session joined to a clipboard hub that polls an in-memory PC clipboard.
  struct WithClipboard {
    clipboard::MemoryClipboard& pc;
    clipboard::Hub hub;
    tl::expected<Session, SessionError> session;
  };
  WithClipboard start_with_clipboard(const sim::PhoneSim& s) {
    auto memory = std::make_unique<clipboard::MemoryClipboard>();
    clipboard::MemoryClipboard& pc = *memory;
    auto hub = clipboard::Hub::spawn(rt_.handle(), 20ms, std::move(memory));
    auto session = start(s, "R58M123", hub);
    return {pc, std::move(hub), std::move(session)};
  }
};

// The probe of a server that never sends a frame we can read gets no answer, so the start
// reports the server as not responding and takes its control forward back.
TEST_F(BadInputTest, AControlSocketThatNeverFramesFailsTheStartWithoutAForward) {
  for (const char* fault : {"control-garbage", "control-close"}) {
    SCOPED_TRACE(fault);
    auto s = start_sim({"--phone", std::string("R58M123,usb,fault=") + fault});
    auto session = start(s);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text(),
              "server did not respond on localabstract:olvane after starting it (its output is "
              "logged above)");
    EXPECT_FALSE(matching(s.events(), {{"event", "server_start"}}).empty())
        << "the server was started and then given up";
    EXPECT_TRUE(forwards_of(s).empty()) << forwards_of(s).dump();
  }
}

// A server restarted with the fault behind a live session's control forward: a control
// connection to it ends with the fault's text, and closing the session removes every forward.
TEST_F(BadInputTest, AControlConnectionEndsWithTheTextOfWhatBrokeIt) {
  struct Case {
    const char* fault;
    std::string want;
  } cases[] = {
      // "garb", the first four bytes of a line of text, read as a frame length.
      {"control-garbage", "protocol: frame of 1734439522 bytes exceeds limit of 16777216"},
      {"control-close", "connection to server closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto s = start_sim({"--phone", "R58M123,usb"});
    auto session = start(s);
    ASSERT_TRUE(session) << session.error().text();

    ASSERT_EQ(s.command(std::string("fault R58M123 ") + c.fault + " on"), "ok");
    const std::size_t before = s.events().size();
    auto adb = adb_of(s);
    auto faulty =
        await(rt_, adb.shell_stream("R58M123", bootstrap::start_command(server_version_)));
    ASSERT_TRUE(faulty) << faulty.error().text();
    ASSERT_TRUE(s.wait_event(sim::PhoneSim::has({{"event", "server_start"}}),
                             sim::PhoneSim::kPatience, before));

    // The session's own connection went with the server it was started with.
    auto old_end = await(rt_, session->closed().ended());
    ASSERT_FALSE(old_end);
    EXPECT_EQ(old_end.error().text(), "connection to server closed");

    auto conn = await(rt_, control::connect(session->port(Port::Control)));
    ASSERT_TRUE(conn) << conn.error().text();
    auto end = await(rt_, conn->closed.ended());
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text(), c.want);
    // Sending after the end neither blocks nor fails.
    conn->sender.send(proto::RotateScreen());

    close(*session);
    EXPECT_TRUE(forwards_of(s).empty()) << forwards_of(s).dump();
  }
}

// A broken media stream ends that stream with its text; the session's control connection is
// untouched, and closing the session leaves no forward.
TEST_F(BadInputTest, ABrokenStreamEndsOnlyThatStream) {
  struct Case {
    const char* fault;
    bool video;
    std::string want;  // the whole text, or its start for an I/O error
    bool prefix_only;
  } cases[] = {
      {"video-oversize", true, "video protocol: video packet of 17825792 bytes", false},
      {"video-cut", true, "video: ", true},
      {"audio-close", false, "audio stream closed by the phone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto s = start_sim({"--phone", std::string("R58M123,usb,fault=") + c.fault});
    auto session = start(s);
    ASSERT_TRUE(session) << session.error().text();

    std::string text;
    if (c.video) {
      auto video = await(rt_, stream::VideoClient::connect(
                                  session->port(Port::Video),
                                  {.max_size = 1280, .bit_rate = 8000000, .max_fps = 30}));
      ASSERT_TRUE(video) << video.error().text();
      auto first = await(rt_, video->next());
      ASSERT_FALSE(first) << "no picture comes before the fault";
      text = first.error().text();
      if (c.prefix_only) {
        EXPECT_EQ(first.error().kind(), stream::VideoError::Kind::Io);
      }
      // The stream is over: the same error again, without reading.
      auto again = await(rt_, video->next());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), first.error());
    } else {
      auto audio = await(rt_, stream::AudioClient::connect(session->port(Port::Audio)));
      ASSERT_TRUE(audio) << audio.error().text();
      auto first = await(rt_, audio->next());
      ASSERT_FALSE(first) << "no sound comes before the fault";
      text = first.error().text();
      auto again = await(rt_, audio->next());
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), first.error());
    }
    if (c.prefix_only) {
      EXPECT_TRUE(text.starts_with(c.want) && text.size() > c.want.size()) << text;
    } else {
      EXPECT_EQ(text, c.want);
    }

    const std::size_t before = s.events().size();
    proto::Key key;
    key.set_keycode(4);
    session->control().send(key);
    EXPECT_TRUE(s.wait_event(sim::PhoneSim::has({{"event", "control"}, {"msg", "Key"}}),
                             sim::PhoneSim::kPatience, before))
        << "the control connection still carries input";

    close(*session);
    EXPECT_TRUE(forwards_of(s).empty()) << forwards_of(s).dump();
  }
}

// Texts over 1 MiB never leave the PC; a text of exactly 1 MiB does. The phone must have
// joined the hub first, or the absence of an update would prove nothing.
TEST_F(BadInputTest, APcClipboardTextOverOneMebibyteNeverReachesThePhone) {
  auto s = start_sim({"--phone", "R58M123,usb"});
  auto [pc, hub, session] = start_with_clipboard(s);
  ASSERT_TRUE(session) << session.error().text();
  pc.copy("joined");
  ASSERT_TRUE(s.wait_event(clipboard_of_size("R58M123", 6)));

  pc.copy(std::string(kClipboardLimit + 1, 'x'));
  // Two polls see the copy and act on it; the third shows the hub has moved on.
  await(rt_, pc.wait_reads(pc.reads() + 3));
  auto events = s.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          clipboard_of_size("R58M123", kClipboardLimit + 1)),
            0);

  pc.copy(std::string(kClipboardLimit, 'y'));
  EXPECT_TRUE(s.wait_event(clipboard_of_size("R58M123", kClipboardLimit)));
  close(*session);
  EXPECT_TRUE(forwards_of(s).empty()) << forwards_of(s).dump();
}

// The other direction: a phone's text over 1 MiB is never written to the PC.
TEST_F(BadInputTest, APhoneClipboardTextOverOneMebibyteNeverReachesThePc) {
  auto s = start_sim({"--phone", "R58M123,usb"});
  auto [pc, hub, session] = start_with_clipboard(s);
  ASSERT_TRUE(session) << session.error().text();

  ASSERT_EQ(s.command("clipboard R58M123 " + std::string(kClipboardLimit + 1, 'x')), "ok");
  ASSERT_EQ(s.command("clipboard R58M123 " + std::string(kClipboardLimit, 'y')), "ok");
  // The phone's updates arrive in order, so once the second is written the first was seen.
  await(rt_, pc.wait_writes(1));
  EXPECT_EQ(pc.writes(), std::vector<std::string>{std::string(kClipboardLimit, 'y')});
  close(*session);
}

}  // namespace
}  // namespace olvane::session
