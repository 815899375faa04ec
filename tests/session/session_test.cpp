// Sessions against the phone simulator, a separate process reached over loopback exactly as a
// real ADB server and phone would be: what the desktop did is read from the simulator's log.
#include "session/session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "bootstrap/bootstrap.h"
#include "clipboard/hub.h"
#include "clipboard/memory_clipboard.h"
#include "log/log.h"
#include "stream/audio.h"
#include "stream/video.h"
#include "support.h"

namespace olvane::session {
namespace {

using namespace test;

// Lists the message names of the control events in log order, so that a test can compare a whole
// sequence at once. Events from all phones are mixed, and an event without a name gives an empty
// string.
std::vector<std::string> msgs_of(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events)
    if (e.value("event", "") == "control") out.push_back(e.value("msg", ""));
  return out;
}

TEST_F(SessionTest, AnEmptyPhoneGetsEverythingAndTakesInputInOrder) {
  auto s = start_sim({"--phone", "R58M123,usb,model=Pixel 7"});
  auto session = start(s, "R58M123");
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->serial(), "R58M123");
  EXPECT_EQ(session->name(), "Pixel 7");

  auto events = s.events();
  EXPECT_EQ(matching(events, {{"event", "install"},
                              {"package", "kestrune.olvane.companion"},
                              {"result", "Success"}})
                .size(),
            1u);
  EXPECT_FALSE(matching(events, {{"event", "grant"}}).empty()) << "the companion is granted";
  // The mode is logged as a decimal number: 420 is 0644 in octal. Comparing the size with the jar
  // in memory shows that the file arrived whole, and the count of one that it was sent once.
  EXPECT_EQ(matching(events, {{"event", "push"},
                              {"path", "/data/local/tmp/olvane/server.jar"},
                              {"mode", 420},
                              {"size", art_.server_jar.size()},
                              {"ok", true}})
                .size(),
            1u);
  EXPECT_EQ(matching(events, {{"event", "push"},
                              {"path", "/data/local/tmp/olvane/version"},
                              {"text", server_version_}})
                .size(),
            1u);
  EXPECT_EQ(matching(events, {{"event", "push"},
                              {"path", "/data/local/tmp/olvane/companion.version"},
                              {"text", companion_version_}})
                .size(),
            1u);
  EXPECT_EQ(matching(events, {{"event", "server_start"}, {"version", server_version_}}).size(), 1u);

  proto::Touch touch;
  touch.set_x(10);
  proto::Key key;
  key.set_keycode(4);
  proto::InjectText text;
  text.set_text("привет");
  session->control().send(touch);
  session->control().send(key);
  session->control().send(text);
  session->control().send(proto::RotateScreen());
  // RotateScreen was sent last, so when messages keep their order the other three are in the log
  // by now. Reading the log without this wait could miss some of them.
  ASSERT_TRUE(s.wait_event(sim::PhoneSim::has({{"event", "control"}, {"msg", "RotateScreen"}})));
  auto sent = msgs_of(s.events());
  // Pings are not input and can fall anywhere between the messages, so they are dropped before the
  // order is compared.
  std::erase(sent, "Ping");
  EXPECT_EQ(sent, (std::vector<std::string>{"Touch", "Key", "InjectText", "RotateScreen"}));

  // A second session finds everything current and the server answering: nothing is pushed,
  // installed or restarted.
  const std::size_t before = s.events().size();
  // The first session stays open here. Closing it would stop the server, and this start would then
  // have to launch another one. The checks below pass `before` so that the first start's pushes,
  // install and server start are left out.
  auto again = start(s, "R58M123");
  ASSERT_TRUE(again) << again.error().text();
  auto later = s.events();
  EXPECT_TRUE(matching(later, {{"event", "push"}}, before).empty());
  EXPECT_TRUE(matching(later, {{"event", "install"}}, before).empty());
  EXPECT_TRUE(matching(later, {{"event", "server_start"}}, before).empty());
  close(*again);
  close(*session);
}

// The start has to recover by itself: the first install is refused, the companion is uninstalled
// once, and the second install succeeds.
TEST_F(SessionTest, ACompanionOfAnotherSignatureIsReinstalledOnce) {
  auto s = start_sim({"--phone", "R58M123,usb,install-fail"});
  auto session = start(s, "R58M123");
  ASSERT_TRUE(session) << session.error().text();
  auto events = s.events();
  EXPECT_EQ(
      matching(events, {{"event", "uninstall"}, {"package", "kestrune.olvane.companion"}}).size(),
      1u);
  auto installs =
      matching(events, {{"event", "install"}, {"package", "kestrune.olvane.companion"}});
  // The entries are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(installs.size(), 2u);
  EXPECT_NE(installs[0].value("result", "").find("INSTALL_FAILED_UPDATE_INCOMPATIBLE"),
            std::string::npos);
  EXPECT_EQ(installs[1].value("result", ""), "Success");
  close(*session);
}

// A server that answers a Ping without its Hello is not ours: the next start replaces it
// without pushing anything again.
TEST_F(SessionTest, AServerWithoutHelloIsReplaced) {
  auto s = start_sim({"--phone", "R58M123,usb,fault=control-no-hello"});
  auto adb = adb_of(s);
  // Put our files on the phone and start a server that has the fault, as an older desktop
  // would have left it.
  auto made = await(rt_, adb.shell("R58M123", "mkdir -p /data/local/tmp/olvane"));
  ASSERT_TRUE(made);
  ASSERT_TRUE(
      await(rt_, adb.push("R58M123", art_.server_jar, "/data/local/tmp/olvane/server.jar", 420)));
  std::vector<std::uint8_t> v(server_version_.begin(), server_version_.end());
  // The jar and its matching version are both in place, so the next start has no reason to push
  // the jar. What is left to find wrong is the running server.
  ASSERT_TRUE(await(rt_, adb.push("R58M123", v, "/data/local/tmp/olvane/version", 420)));
  auto old = await(rt_, adb.shell_stream("R58M123", bootstrap::start_command(server_version_)));
  ASSERT_TRUE(old);
  // The old server must be up before the fault is switched off, or it could start without it. Its
  // server_start must also be in the log before `before` is taken, or it would be counted as the
  // replacement.
  ASSERT_TRUE(s.wait_event(sim::PhoneSim::has({{"event", "server_start"}})));
  // The running server is expected to keep the fault, while one started from now on answers
  // properly. Left on, the fault would break the replacement as well.
  ASSERT_EQ(s.command("fault R58M123 control-no-hello off"), "ok");

  const std::size_t before = s.events().size();
  auto session = start(s, "R58M123");
  ASSERT_TRUE(session) << session.error().text();
  auto events = s.events();
  EXPECT_EQ(matching(events, {{"event", "server_start"}}, before).size(), 1u);
  EXPECT_TRUE(
      matching(events, {{"event", "push"}, {"path", "/data/local/tmp/olvane/server.jar"}}, before)
          .empty());
  close(*session);
}

// Here the fault stays on, so a freshly started server gives no Hello either and the start has to
// give up.
TEST_F(SessionTest, AServerThatNeverAnswersIsReportedAndItsForwardTakenBack) {
  auto s = start_sim({"--phone", "R58M123,usb,fault=control-no-hello"});
  auto session = start(s, "R58M123");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(),
            "server did not respond on localabstract:olvane after starting it (its output is "
            "logged above)");
  auto status = s.command("status");
  ASSERT_TRUE(status.starts_with("ok ")) << status;
  // The reply is "ok " followed by a JSON object, so substr(3) leaves just the JSON. The prefix is
  // asserted first because an error reply would not parse.
  auto forwards =
      nlohmann::json::parse(status.substr(3)).value("forwards", nlohmann::json::array());
  EXPECT_TRUE(forwards.empty()) << forwards.dump();
}

// Each case starts a simulator with one phone and resolves the name a user might ask for. The
// result is a transport serial, or an error when no online transport matches.
TEST_F(SessionTest, ThePhoneIsFoundUnderItsTransportsUsbFirst) {
  struct Case {
    const char* spec;
    const char* asked;
    std::string want;  // the transport serial, or the error text
  } cases[] = {
      {"R58M123,tcp=192.168.1.5:5555", "R58M123", "192.168.1.5:5555"},
      {"R58M123,tcp=192.168.1.5:5555,usb,prop.ro.serialno=HW-1", "HW-1", "R58M123"},
      {"R58M123,mdns=AbCdEf", "R58M123", "adb-R58M123-AbCdEf._adb-tls-connect._tcp"},
      {"R58M123,usb/offline", "R58M123",
       "R58M123 is not online; plug it in via USB or run `olvane connect`"},
      {"R58M123,usb", "OTHER", "OTHER is not online; plug it in via USB or run `olvane connect`"},
  };
  // In the second case the phone is asked for by its ro.serialno, HW-1, and has both a TCP and a
  // USB transport. The USB one wins although TCP is listed first, so the answer is R58M123.
  for (const Case& c : cases) {
    auto s = start_sim({"--phone", c.spec});
    auto got = await(rt_, resolve(adb_of(s), c.asked));
    // A failure is turned into its text, so one comparison covers both outcomes and a mismatch
    // prints what came back.
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.spec;
  }
}

TEST_F(SessionTest, AnOfflinePhoneFailsBeforeAnythingIsPushed) {
  auto s = start_sim({"--phone", "R58M123,usb/offline"});
  auto session = start(s, "R58M123");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(),
            "R58M123 is not online; plug it in via USB or run `olvane connect`");
  auto events = s.events();
  // No shell command may have run either, so the phone's state is checked before any work on the
  // device.
  EXPECT_TRUE(matching(events, {{"event", "push"}}).empty());
  EXPECT_TRUE(matching(events, {{"event", "shell"}}).empty());
}

TEST_F(SessionTest, AnInstallationWithoutTheServerFailsAtOnceNamingTheFile) {
  auto s = start_sim({"--phone", "R58M123,usb"});
  // An empty jar in the fixture's artifacts counts as a missing file. It is cleared before the
  // start, which must then fail without touching the phone.
  art_.server_jar.clear();
  auto session = start(s, "R58M123");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "server.jar is missing beside the program");
  // The bootstrap alone refuses too, before it forwards anything.
  auto booted = await(rt_, bootstrap::run(adb_of(s), "R58M123", art_, kQuick));
  ASSERT_FALSE(booted);
  // The error is compared as a value, so both its kind and the file it names have to match.
  EXPECT_EQ(booted.error(), bootstrap::BootstrapError(bootstrap::MissingArtifact{"server.jar"}));
  auto events = s.events();
  EXPECT_TRUE(matching(events, {{"event", "push"}}).empty());
  EXPECT_TRUE(matching(events, {{"event", "shell"}}).empty());
  auto status = s.command("status");
  ASSERT_TRUE(status.starts_with("ok ")) << status;
  EXPECT_TRUE(
      nlohmann::json::parse(status.substr(3)).value("forwards", nlohmann::json::array()).empty());
}

// Covers the phone vanishing under a live session, then the same serial coming back and accepting
// a new session.
TEST_F(SessionTest, UnpluggingEndsTheControlTasksAndCloseStillSucceeds) {
  auto s = start_sim({"--phone", "R58M123,usb"});
  auto session = start(s, "R58M123");
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_EQ(s.command("unplug R58M123"), "ok");
  // Waiting for the end first makes sure that the close below runs on a connection already known
  // to be gone.
  auto end = await(rt_, session->closed().ended());
  EXPECT_FALSE(end) << "the connection's end is an error";
  // The unplug took the forwards already; closing still ends (it counts them as removed).
  close(*session);
  ASSERT_EQ(s.command("plug R58M123"), "ok");
  auto back = start(s, "R58M123");
  EXPECT_TRUE(back) << back.error().text();
  if (back) close(*back);
}

TEST_F(SessionTest, CloseRemovesAllFiveForwardsAndStopsTheServer) {
  auto s = start_sim({"--phone", "R58M123,usb"});
  auto session = start(s, "R58M123");
  ASSERT_TRUE(session) << session.error().text();
  auto ports = session->ports();
  // A port of 0 would mean a forward without a local port, so none of the entries may be zero.
  EXPECT_EQ(std::count(ports.begin(), ports.end(), 0), 0);
  close(*session);
  // Removals that failed are filtered out by the ok field, so five means that every forward was
  // really taken down.
  auto killed = matching(s.events(), {{"event", "killforward"}, {"ok", true}});
  EXPECT_EQ(killed.size(), 5u);
  // The server may exit a little after close returns, so this waits for the event instead of
  // reading the log once.
  EXPECT_TRUE(s.wait_event(sim::PhoneSim::has({{"event", "server_exit"}})));
}

TEST_F(SessionTest, VideoAndSoundArriveThroughTheForwards) {
  auto s = start_sim({"--phone", "R58M123,usb"});
  auto session = start(s, "R58M123");
  ASSERT_TRUE(session) << session.error().text();

  auto video = await(
      rt_, stream::VideoClient::connect(session->port(Port::Video),
                                        {.max_size = 1280, .bit_rate = 8000000, .max_fps = 30}));
  ASSERT_TRUE(video) << video.error().text();
  auto first = await(rt_, video->next());
  ASSERT_TRUE(first) << first.error().text();
  // The stream opens with a packet that is both configuration and key frame. The next one is no
  // longer configuration and must have a later timestamp.
  EXPECT_TRUE(first->config);
  EXPECT_TRUE(first->key_frame);
  auto second = await(rt_, video->next());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->config);
  EXPECT_GT(second->pts, first->pts);

  // Half a second of sound: a 440 Hz tone read as 48 kHz stereo crosses zero about 880 times
  // a second in each channel, and both channels carry the same tone.
  auto audio = await(rt_, stream::AudioClient::connect(session->port(Port::Audio)));
  ASSERT_TRUE(audio) << audio.error().text();
  std::vector<std::int16_t> samples;
  // Samples of both channels are interleaved, so 48000 of them are 24000 stereo frames, or half a
  // second at 48 kHz. Blocks are appended whole, so the vector may end up longer than that.
  while (samples.size() < 48000) {
    auto block = await(rt_, audio->next());
    ASSERT_TRUE(block) << block.error().text();
    samples.insert(samples.end(), block->begin(), block->end());
  }
  int crossings = 0;
  // Stepping by two and comparing with i - 2 stays within the first channel; neighbouring samples
  // belong to different channels. The fixed bound ignores any surplus from the last block, which
  // would add crossings.
  for (std::size_t i = 2; i + 1 < 48000; i += 2)
    if ((samples[i - 2] < 0) != (samples[i] < 0)) ++crossings;
  // Each of the 220 periods changes sign twice, which gives 440. The margin of 20 allows for where
  // the tone starts and ends.
  EXPECT_NEAR(crossings, 440, 20) << "24000 frames at 48 kHz hold 220 periods of 440 Hz";
  close(*session);
}

// Text copied on one phone reaches the PC and the other phone, and nobody gets it back.
TEST_F(SessionTest, ClipboardGoesPhoneToPcToTheOtherPhoneWithoutEchoes) {
  auto s = start_sim({"--phone", "R58M123,usb", "--phone", "XYZ987,usb"});
  auto memory = std::make_unique<clipboard::MemoryClipboard>();
  // The reference is taken before the pointer is moved into the hub. The move hands over ownership
  // and leaves the object where it is, so the test can go on using it while the hub keeps it.
  clipboard::MemoryClipboard& pc = *memory;
  auto hub = clipboard::Hub::spawn(rt_.handle(), 20ms, std::move(memory));
  auto a = start(s, "R58M123", hub);
  ASSERT_TRUE(a) << a.error().text();
  auto b = start(s, "XYZ987", hub);
  ASSERT_TRUE(b) << b.error().text();

  // Builds a matcher for one exact text arriving at one phone. The lambda captures copies, because
  // it outlives the parameters of this call.
  auto clipboard_to = [](std::string phone, std::string text) -> sim::PhoneSim::Match {
    return [=](const Event& e) {
      return e.value("event", "") == "control" && e.value("phone", "") == phone &&
             e.value("msg", "") == "ClipboardUpdate" && e.contains("body") &&
             e["body"].value("text", "") == text;
    };
  };
  ASSERT_EQ(s.command("clipboard R58M123 from the phone"), "ok");
  EXPECT_TRUE(s.wait_event(clipboard_to("XYZ987", "from the phone")));
  // The hub writes to the PC on its own schedule, so the text is read only after the first write
  // is known to have happened.
  await(rt_, pc.wait_writes(1));
  EXPECT_EQ(pc.text(), "from the phone");

  pc.copy("from the pc");
  EXPECT_TRUE(s.wait_event(clipboard_to("R58M123", "from the pc")));
  EXPECT_TRUE(s.wait_event(clipboard_to("XYZ987", "from the pc")));
  // Two more polls: the hub has seen its own write and the phones' state by then.
  const std::size_t reads = pc.reads();
  // An echo would show up only after the hub has polled again, so checking the log at once would
  // prove nothing.
  await(rt_, pc.wait_reads(reads + 2));
  auto events = s.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), clipboard_to("R58M123", "from the phone")),
            0)
      << "the phone that copied is not sent its own text";
  // Exactly one: the other phone gets the text from the hub, and the hub's own write to the PC
  // must not be taken for a new copy and sent again.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), clipboard_to("XYZ987", "from the phone")),
            1);
  // The text copied on the PC is absent from this list, so the hub did not write it back to where
  // it came from.
  EXPECT_EQ(pc.writes(), std::vector<std::string>{"from the phone"});
  close(*a);
  close(*b);
}

}  // namespace
}  // namespace olvane::session
