// Companion apps through the backend: pairing by code, the phone list, ringing, files both
// ways and notifications — with a TLS client in the test playing the app.
#include <gmock/gmock.h>

#include "support.h"

namespace olvane::backend::test {
namespace {

using link::Bytes;
using link::test::Phone;
using ::testing::HasSubstr;

// Fixture in which the test itself plays the companion app. The helpers build on each other:
// start() must have run first because pair() asks backend_ for a code, and connect() needs the
// secret pair() returned. Failures throw std::runtime_error instead of using ASSERT macros, which
// can't be used in functions that return a value; an uncaught throw fails the test.
class LinkTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // The simulator gets no phones, so the rows these tests see come from the configuration and
    // from link sessions alone.
    start_sim({});
  }

  // Pairs a companion app through the window the panel opens; returns its secret.
  Bytes pair(const std::string& id, const std::string& name, const std::string& serial = "") {
    // Empty when the link has no port to listen on, as the last test shows.
    auto offer = backend_->open_link_pairing();
    if (!offer) throw std::runtime_error("no link");
    code_ = offer->code;
    return pair_with(code_, id, name, serial);
  }
  // Takes the code as a parameter so that a test can try a code again without opening a new
  // window. The connection made here serves the pairing only and ends on return; the session is a
  // separate connect().
  Bytes pair_with(const std::string& code, const std::string& id, const std::string& name,
                  const std::string& serial = "") {
    auto phone = await(Phone::connect(link_port_));
    if (!phone) throw std::runtime_error("no TLS connection");
    proto::PairRequest r;
    r.set_code(code);
    r.set_device_id(id);
    r.set_device_name(name);
    r.set_serial(serial);
    await(phone->send(proto::wrap(std::move(r))));
    auto answer = await(phone->recv());
    // No answer, an answer of another type and a result that isn't ok all end in the same
    // exception, which is what a test of a refused pairing expects.
    const auto* result = answer ? proto::get_if<proto::PairResult>(*answer) : nullptr;
    if (result == nullptr || !result->ok()) throw std::runtime_error("pairing refused");
    return Bytes(result->secret().begin(), result->secret().end());
  }

  // Opens the app's session; returns once the desktop greeted it.
  std::unique_ptr<Phone> connect(const std::string& id, const Bytes& secret,
                                 const std::string& name, const std::string& serial = "") {
    auto phone = await(Phone::connect(link_port_));
    if (!phone) throw std::runtime_error("no TLS connection");
    await(phone->send(link::test::hello(id, secret, name, serial)));
    auto greeting = await(phone->recv_skipping_pings());
    if (!greeting || !proto::holds<proto::Hello>(*greeting))
      throw std::runtime_error("no Hello from the desktop");
    return phone;
  }

  // The next message the desktop sends to `phone` that is not a Ping.
  proto::Envelope next(Phone& phone) {
    // Pings may arrive between any two messages, so they are skipped here; otherwise a test would
    // take one for the answer it waits for.
    auto env = await(phone.recv_skipping_pings());
    if (!env) throw std::runtime_error("the desktop closed the session");
    return *env;
  }

  // Set by pair() alone; pair_with() leaves it as it is.
  std::string code_;  // of the last window opened
};

TEST_F(LinkTest, APairedAppIsAnnouncedToThePanelOnceAndListedWhileConnected) {
  config::Config cfg;
  cfg.devices["B"] = config::DeviceConfig{"Zeta", false};
  cfg.devices["A"] = config::DeviceConfig{std::nullopt, false};
  auto& b = start(cfg);

  const Bytes secret = pair("0123456789abcdef", "Alpha");
  const auto announced = next_request<ui_channel::LinkPaired>();
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->name, "Alpha");
  const auto paired = b.config()->get().link.paired;
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].id, "0123456789abcdef");
  // The file is written on another thread, so it may lag behind the configuration in memory that
  // was just checked.
  EXPECT_TRUE(eventually([&] {
    auto saved = config::Config::load(options().config_file);
    return saved && saved->link.paired == paired;
  }));

  auto phone = connect("0123456789abcdef", secret, "Alpha");
  // Two configured phones plus the app. Its name falls between theirs, so the checks below also
  // show that the list is sorted as a whole and the app isn't just appended.
  ASSERT_TRUE(eventually([&] { return b.phones().size() == 3; }));
  // Byte-wise by name; a phone without one by its serial, and "A" comes before "Alpha".
  const auto rows = b.phones();
  EXPECT_EQ(rows[0].serial, "A");
  // The app reported no serial, so its row is keyed by "link:" and its device id.
  EXPECT_EQ(rows[1], (PhoneEntry{"link:0123456789abcdef", "Alpha", std::nullopt, true, false, true,
                                 false, false}));
  EXPECT_EQ(rows[2].name, "Zeta");
  const auto links = b.link_statuses();
  ASSERT_EQ(links.size(), 1u);
  // A link status is keyed by the app's name here, not by the "link:" key of its row.
  EXPECT_EQ(links[0].key, "Alpha");
  EXPECT_TRUE(links[0].connected);

  // A second app with the same code is refused: the window paired one phone.
  EXPECT_THROW(pair_with(code_, "fedcba9876543210", "Beta"), std::runtime_error);
  b.close_link_pairing();

  phone.reset();  // the app goes away
  // The configured phones keep their rows without a connection, but this app has one only while
  // its session lasts, so 3 rows become 2 and its key can no longer be rung.
  EXPECT_TRUE(eventually([&] { return b.phones().size() == 2; }));
  EXPECT_FALSE(b.find_phone("link:0123456789abcdef", true));
}

TEST_F(LinkTest, AnAppReportingAConfiguredSerialSharesThatPhonesRow) {
  config::Config cfg;
  cfg.devices["R58M123"] = config::DeviceConfig{std::nullopt, false};
  auto& b = start(cfg);
  const Bytes secret = pair("0123456789abcdef", "Pixel 7", "R58M123");
  auto phone = connect("0123456789abcdef", secret, "Pixel 7", "R58M123");
  ASSERT_TRUE(eventually([&] {
    auto rows = b.phones();
    return rows.size() == 1 && rows[0].link;
  }));
  const auto row = b.phones()[0];
  EXPECT_EQ(row.serial, "R58M123");
  EXPECT_EQ(row.name, "Pixel 7");  // from the app: the configuration has no name
  // No adb device exists in this test, so the link session alone makes the phone online, while the
  // screen still needs full mode.
  EXPECT_TRUE(row.online);
  EXPECT_FALSE(row.screen);

  // Ringing reaches it by serial and by key alike; an unknown phone is not rung.
  EXPECT_TRUE(b.find_phone("R58M123", true));
  auto ring = next(*phone);
  ASSERT_TRUE(proto::holds<proto::FindPhone>(ring));
  EXPECT_TRUE(proto::get_if<proto::FindPhone>(ring)->ring());
  EXPECT_FALSE(b.find_phone("nobody", true));
  EXPECT_THAT(log_text(), HasSubstr("find phone phone=R58M123 ring=true"));
}

TEST_F(LinkTest, FilesTravelBothWaysWithAMessageForEach) {
  auto& b = start({});
  const Bytes secret = pair("0123456789abcdef", "Alpha");
  auto phone = connect("0123456789abcdef", secret, "Alpha");
  ASSERT_TRUE(eventually([&] { return b.phones().size() == 1; }));

  // Desktop → phone.
  const auto file = dir_.path() / "report.pdf";
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before send_file() opens it.
  std::ofstream(file) << std::string(300000, 'r');
  b.send_file("link:0123456789abcdef", file);
  std::size_t bytes = 0;
  // Adds up the chunk sizes instead of expecting a certain split, and relies on FileEnd coming
  // after the last chunk.
  for (;;) {
    auto m = next(*phone);
    if (const auto* start = proto::get_if<proto::FileStart>(m)) {
      EXPECT_EQ(start->name(), "report.pdf");
      EXPECT_EQ(start->size(), 300000u);
    } else if (const auto* chunk = proto::get_if<proto::FileChunk>(m)) {
      bytes += chunk->data().size();
    } else if (proto::holds<proto::FileEnd>(m)) {
      break;
    }
  }
  EXPECT_EQ(bytes, 300000u);
  ASSERT_TRUE(eventually([&] { return !shown().empty(); }));
  EXPECT_EQ(shown().back().content.body, "report.pdf");
  EXPECT_THAT(shown().back().content.title, HasSubstr("Alpha"));

  // Phone → desktop.
  proto::FileStart start;
  start.set_id(7);
  // Only the last part of the name counts: the file is expected as photo.jpg directly in the
  // downloads folder.
  start.set_name("../../photo.jpg");
  start.set_size(5);
  await(phone->send(proto::wrap(start)));
  proto::FileChunk chunk;
  // The id ties start, chunk and end together, so all three must carry the same one.
  chunk.set_id(7);
  chunk.set_data("hello");
  await(phone->send(proto::wrap(chunk)));
  proto::FileEnd end;
  end.set_id(7);
  await(phone->send(proto::wrap(end)));
  // The answer comes once the file has its final name, so its existence is checked below without
  // polling; the message is shown separately and has to be waited for.
  auto result = next(*phone);
  ASSERT_TRUE(proto::holds<proto::FileResult>(result));
  EXPECT_TRUE(proto::get_if<proto::FileResult>(result)->ok());
  const auto saved = options().downloads / "photo.jpg";
  EXPECT_TRUE(std::filesystem::exists(saved));
  ASSERT_TRUE(eventually([&] { return shown().size() == 2; }));
  EXPECT_THAT(shown().back().content.title, HasSubstr("photo.jpg"));

  // Sending to a phone without a companion connection does nothing.
  b.send_file("R58M123", file);
  EXPECT_EQ(shown().size(), 2u);
}

TEST_F(LinkTest, WhatAKilledProgramLeftGoesBeforeTheFirstFileArrives) {
  const auto dl = options().downloads;
  std::filesystem::create_directories(dl);
  // Leftovers are recognised by a leading dot and a number before ".part". The third name has
  // neither, so it must survive although it ends in ".part".
  const struct {
    std::string name;
    bool removed;
  } files[] = {
      {".photo.jpg.12345678901234567890.part", true},
      {".a.txt.7.part", true},    // the name the transfer below gets while it arrives
      {"photo.jpg.part", false},  // a browser's
      {"notes.txt", false},
  };
  // Must happen before start(), whose cleaning is under test.
  for (const auto& f : files) std::ofstream(dl / f.name) << "left";
  start({});
  const Bytes secret = pair("0123456789abcdef", "Alpha");
  auto phone = connect("0123456789abcdef", secret, "Alpha");

  // The phone's receiver starts after the folder was cleaned: an answer means it was.
  proto::FileStart start;
  // Id 7 with the name a.txt leads to .a.txt.7.part, so a cleaning that ran too late could take
  // away the file that is just arriving.
  start.set_id(7);
  start.set_name("a.txt");
  start.set_size(2);
  await(phone->send(proto::wrap(start)));
  proto::FileChunk chunk;
  chunk.set_id(7);
  chunk.set_data("ok");
  await(phone->send(proto::wrap(chunk)));
  proto::FileEnd end;
  end.set_id(7);
  await(phone->send(proto::wrap(end)));
  auto result = next(*phone);
  ASSERT_TRUE(proto::holds<proto::FileResult>(result));
  EXPECT_TRUE(proto::get_if<proto::FileResult>(result)->ok());

  for (const auto& f : files) EXPECT_EQ(std::filesystem::exists(dl / f.name), !f.removed) << f.name;
  EXPECT_TRUE(std::filesystem::exists(dl / "a.txt"));
  // The count matters: .a.txt.7.part could also have vanished through the transfer itself, so only
  // count=2 shows that the cleaning removed both leftovers.
  EXPECT_THAT(log_text(),
              HasSubstr("INFO removed stale partial files folder=" + dl.string() + " count=2\n"));
}

TEST_F(LinkTest, NotificationsBecomeToastsAndTheAnswersGoBack) {
  auto& b = start({});
  const Bytes secret = pair("0123456789abcdef", "Alpha");
  auto phone = connect("0123456789abcdef", secret, "Alpha");

  proto::Notification n;
  n.set_key("0|com.chat|1");
  n.set_package("com.chat");
  n.set_app_name("Chat");
  n.set_title("Ann");
  // Characters special to XML are included on purpose: the body has to reach the toast content
  // exactly as sent, with no escaping at this level.
  n.set_text("See you <at> 5 & bring \"it\"");
  n.set_posted_at_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count());
  // The message owns the action; the pointer only fills it in. As the first one added, it has
  // index 0.
  auto* reply = n.add_actions();
  reply->set_title("Reply");
  reply->set_accepts_reply(true);
  // Passed without std::move because n.text() and n.key() are compared with the results further
  // down.
  await(phone->send(proto::wrap(n)));
  ASSERT_TRUE(eventually([&] { return !shown().empty(); }));
  const auto toast = shown().back();
  EXPECT_EQ(toast.content.title, "Ann");
  EXPECT_EQ(toast.content.body, n.text());
  EXPECT_EQ(toast.content.attribution, "Chat · Alpha");
  // The tag is made from the phone's key and the notification's key, and it is all an answer
  // carries to find its way back to both.
  EXPECT_EQ(toast.tag, notify::tag("link:0123456789abcdef", n.key()));
  EXPECT_THAT(b.seen_apps(),
              ::testing::ElementsAre(std::pair<std::string, std::string>("com.chat", "Chat")));

  // The argument "r0" belongs to the reply action at index 0, and the typed text has to come back
  // as reply_text.
  answer(notify::Activated{toast.tag, "r0", "on my way"});
  auto action = next(*phone);
  ASSERT_TRUE(proto::holds<proto::NotificationAction>(action));
  EXPECT_EQ(proto::get_if<proto::NotificationAction>(action)->reply_text(), "on my way");
  EXPECT_EQ(proto::get_if<proto::NotificationAction>(action)->action_index(), 0);

  answer(notify::Dismissed{toast.tag});
  auto dismiss = next(*phone);
  ASSERT_TRUE(proto::holds<proto::DismissNotification>(dismiss));
  EXPECT_EQ(proto::get_if<proto::DismissNotification>(dismiss)->key(), n.key());
}

TEST_F(LinkTest, WithoutItsPortTheProgramRunsWithoutLink) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens from construction, without io
  // running, and holds the port until the test ends.
  asio::ip::tcp::acceptor busy(io, {asio::ip::address_v4::any(), 0});
  config::Config cfg;
  cfg.link.port = busy.local_endpoint().port();
  // With a paired phone configured, the empty status list below comes from the missing link and
  // not from having nothing to list.
  cfg.link.paired.push_back({"0123456789abcdef", "Alpha", std::string(64, 'a'), std::nullopt});
  auto& b = start(cfg);
  // Checked without waiting, so the attempt to open the port must be over when start() returns.
  EXPECT_THAT(log_text(), HasSubstr("own link unavailable (port busy?): "));
  EXPECT_FALSE(b.open_link_pairing());
  EXPECT_TRUE(b.link_statuses().empty());
  EXPECT_FALSE(b.find_phone("link:0123456789abcdef", true));
  b.close_link_pairing();  // only clears the flag
}

}  // namespace
}  // namespace olvane::backend::test
