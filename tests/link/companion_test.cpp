// The link server against the simulated phone's companion app, run as a separate process:
// pairing by code and over ADB, the session it then keeps, and the messages both ways.
#include <asio/ip/tcp.hpp>
#include <fstream>

#include "client.h"
#include "link/files.h"
#include "link/server.h"
#include "support.h"

namespace olvane::link::test {
namespace {

using sim::PhoneSim;
using Json = nlohmann::json;

// The serial opens the arguments of the phone commands, by way of phone(), and the Paired and
// Connected events must bring it back.
constexpr const char* kSerial = "R58M123";
constexpr const char* kPhoneName = "Galaxy S23";
// One limit serves both a command's answer and an awaited event; it applies to each wait by
// itself, not to a whole test.
constexpr auto kSimPatience = std::chrono::milliseconds(15000);

// Each test gets a new identity, a new simulator process and, once it calls start(), a server.
// Steps go in as text commands to the simulator. Results are read in three places: the command's
// answer, the simulator's event log, and the desktop's own events and session channels.
class Companion : public ::testing::Test {
 protected:
  // The server is left to start(), so that a test can choose its limits first. A failed ASSERT in
  // SetUp keeps the test body from running.
  void SetUp() override {
    // The identity is kept in the test's own temporary folder, so none carries over to another
    // test. The name has a space and Cyrillic letters, which an address can't hold unencoded.
    auto id = Identity::load_or_create(dir.path() / "config", "Мой ПК");
    ASSERT_TRUE(id) << id.error().text();
    identity = std::move(*id);
    auto s =
        PhoneSim::start({"--phone", std::string(kSerial) + ",usb,companion,name=" + kPhoneName});
    ASSERT_TRUE(s) << s.error();
    sim.emplace(std::move(*s));
  }

  // Has to run before a test touches server, port() or events: the optional is empty until then.
  // The port is known only once the server is up, so the address told to the phone is built from
  // port() afterwards.
  void start(Limits limits = {}) {
    auto started = Server::start(rt.handle(), identity, {}, 0, {limits, nullptr});
    ASSERT_TRUE(started) << started.error().text();
    server.emplace(std::move(started->server));
    events = std::move(started->events);
    // The desktop's own addresses leave loopback out; the phone is told where to look.
    ASSERT_EQ(command("companion-address " + phone("127.0.0.1:" + std::to_string(port()))), "ok");
  }

  std::uint16_t port() const { return server->port(); }
  // The serial comes first and the rest follows after a space; commands without further arguments
  // pass an empty string.
  static std::string phone(const std::string& rest) { return std::string(kSerial) + " " + rest; }
  std::string command(const std::string& line) { return sim->command(line, kSimPatience); }
  // Pairs by the explicit form: address, fingerprint, code.
  std::string pair_with(const std::string& code, const std::string& fp = "") {
    // An empty fp means the desktop's real fingerprint; a test passes a different one to play a
    // desktop whose certificate is not the expected one. The offer's url is the other form of the
    // same command, with everything in one argument.
    return command("companion-pair " +
                   phone("127.0.0.1:" + std::to_string(port()) + " " +
                         (fp.empty() ? identity.fingerprint : fp) + " " + code));
  }
  // Looks through the event log from index `from` on, so with the default of 0 an event logged
  // before the call counts too. A test that could match an older event takes sim_events() before
  // its command and passes that here.
  std::optional<Json> sim_event(Json fields, std::size_t from = 0) {
    return sim->wait_event(PhoneSim::has(std::move(fields)), kSimPatience, from);
  }

  // ASSERT needs a function returning void, so the helpers that return a value throw instead;
  // GoogleTest reports the exception as a failure of the test.
  LinkEvent next_event() {
    auto e = await_within(rt, events.recv());
    if (!e) throw std::runtime_error("event stream ended");
    return std::move(*e);
  }
  // Strict about order: the very next event has to be the pairing, and anything else fails the
  // test.
  Paired next_paired() {
    auto e = next_event();
    if (auto* p = std::get_if<Paired>(&e)) return std::move(*p);
    throw std::runtime_error("expected a Paired event");
  }
  // Passes over events of other kinds, and those are gone for good. A test that wants the Paired
  // event has to take it before calling this.
  Connected next_connected() {
    for (;;) {
      auto e = next_event();
      if (auto* c = std::get_if<Connected>(&e)) return std::move(*c);
    }
  }
  // Pairs by code and returns the session the companion then opens.
  Connected paired_session() {
    // The Paired event is taken first and the Connected event after it, and both must name the
    // same phone. The notification snapshot that opens the session is still unread in the returned
    // channels; callers take it before they wait for a notification of their own.
    const auto offer = server->open_pairing();
    EXPECT_EQ(command("companion-pair " + phone(offer.url)), "ok");
    const Paired paired = next_paired();
    Connected c = next_connected();
    EXPECT_EQ(c.id, paired.id);
    return c;
  }
  template <class T>
  T recv(rt::Receiver<T>& rx) {
    // An empty result means that the sending side has gone, which here is a failure and not an
    // ordinary end.
    auto v = await_within(rt, rx.recv());
    if (!v) throw std::runtime_error("channel ended");
    return std::move(*v);
  }
  // The log's present length, which is the index the next event will get.
  std::size_t sim_events() { return sim->events().size(); }

  // Members are destroyed in reverse order, so the runtime goes last, after the server and the
  // event receiver that were made with it.
  rt::Runtime rt;
  TempDir dir;
  Identity identity;
  std::optional<PhoneSim> sim;
  std::optional<Server> server;
  rt::Receiver<LinkEvent> events;
};

TEST_F(Companion, PairsByCodeAndThenHoldsASession) {
  start();
  const auto offer = server->open_pairing();
  ASSERT_EQ(command("companion-pair " + phone(offer.url)), "ok");

  const Paired paired = next_paired();
  // The id the desktop gives the phone is 16 characters long, and the session's Connected event
  // below has to repeat it.
  EXPECT_EQ(paired.id.size(), 16u);
  EXPECT_EQ(paired.name, kPhoneName);
  EXPECT_EQ(paired.serial, std::optional<std::string>(kSerial));
  EXPECT_TRUE(server->is_paired(paired.id));

  Connected c = next_connected();
  EXPECT_EQ(c.id, paired.id);
  EXPECT_EQ(c.name, kPhoneName);
  EXPECT_EQ(c.serial, std::optional<std::string>(kSerial));
  // As a real app does, the session starts with the phone's (here empty) notifications.
  auto first = recv(c.notifications);
  ASSERT_TRUE(std::holds_alternative<Snapshot>(first));
  EXPECT_TRUE(std::get<Snapshot>(first).notifications.empty());

  // The desktop's name came percent-encoded in the address, Cyrillic and all.
  EXPECT_TRUE(sim_event({{"event", "link_pairing"},
                         {"pc_id", identity.id},
                         {"pc_name", "Мой ПК"},
                         {"fp", identity.fingerprint}}));
  // link_pair reports how the pairing ended, while link_hello belongs to the session opened after
  // it. Both must show the same desktop id and name.
  EXPECT_TRUE(sim_event(
      {{"event", "link_pair"}, {"ok", true}, {"pc_id", identity.id}, {"pc_name", "Мой ПК"}}));
  EXPECT_TRUE(sim_event({{"event", "link_hello"},
                         {"pc_id", identity.id},
                         {"pc_name", "Мой ПК"},
                         {"protocol_version", 1}}));
  // The answer is "ok", a space and then JSON, so three characters are cut off. After an error
  // answer the rest would not be JSON, and parse would throw.
  const auto status = Json::parse(command("status").substr(3));
  const auto& app = status["phones"][0]["companion"];
  EXPECT_EQ(app["pc_id"], identity.id);
  EXPECT_EQ(app["connected"], true);
}

TEST_F(Companion, ShowsTheDesktopsRefusals) {
  start();
  auto offer = server->open_pairing();
  // The offered code may happen to be 000000; then 000001 is the wrong one.
  const std::string wrong = offer.code == "000000" ? "000001" : "000000";
  // The simulator puts "error: " before the desktop's reason; the link_pair event carries the same
  // reason without it.
  EXPECT_EQ(pair_with(wrong), "error: неверный код");
  EXPECT_TRUE(sim_event({{"event", "link_pair"}, {"ok", false}, {"error", "неверный код"}}));
  // The window is still open for the right code; it pairs one phone only.
  EXPECT_EQ(pair_with(offer.code), "ok");
  EXPECT_EQ(pair_with(offer.code), "error: на ПК не открыто окно «Добавить телефон»");

  // Ten wrong codes close the window.
  offer = server->open_pairing();
  // The last of these tries still gets the plain wrong-code answer; only the next one, with the
  // right code, finds the window closed. The wrong code given to the first window doesn't count
  // here, or the tenth try would already be answered differently.
  for (int i = 0; i < kMaxWrongCodes; ++i) EXPECT_EQ(pair_with(wrong), "error: неверный код");
  EXPECT_EQ(pair_with(offer.code), "error: на ПК не открыто окно «Добавить телефон»");
}

TEST_F(Companion, ShowsThatTheCodeExpired) {
  Limits limits;
  // Limits are handed to the server when it starts, so they are set before start().
  limits.pairing_window = 0s;  // expired the moment it opens
  start(limits);
  const auto offer = server->open_pairing();
  // A code that ran out has its own message, different from the one for a window that isn't open.
  EXPECT_EQ(command("companion-pair " + phone(offer.url)),
            "error: код устарел — откройте «Добавить телефон» на ПК заново");
}

TEST_F(Companion, RefusesADesktopWithAnotherCertificate) {
  start();
  const auto offer = server->open_pairing();
  std::string other = identity.fingerprint;
  // Changes one character and keeps the length, so the fingerprint is well formed and simply
  // belongs to another certificate: "a…" becomes "b…", and any other first character becomes "a".
  other[0] = other[0] == 'a' ? 'b' : 'a';
  const std::string answer = pair_with(offer.code, other);
  // The phone's side makes this refusal, so its wording is the simulator's and not one of the
  // desktop's messages.
  EXPECT_TRUE(answer.starts_with("error: ") && answer.find("does not match") != std::string::npos)
      << answer;
  // The failure shows twice: as a connection that did not come about, marked as one made for
  // pairing, and as the outcome of the pairing itself.
  EXPECT_TRUE(sim_event({{"event", "link_connect"}, {"ok", false}, {"pairing", true}}));
  EXPECT_TRUE(sim_event({{"event", "link_pair"}, {"ok", false}}));
  // Nothing reached the desktop: its window still takes the code.
  EXPECT_EQ(pair_with(offer.code), "ok");
}

TEST_F(Companion, PairsOverAdbAndConnectsWithTheNewSecret) {
  start();
  // The simulator plays the ADB server as well, on a loopback port of its own.
  const adb::AdbServer adb(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim->adb_port()));
  await_within(rt, server->pair_over_adb(adb, kSerial));
  EXPECT_TRUE(sim_event(
      {{"event", "broadcast"}, {"action", "kestrune.olvane.companion.IDENTITY"}, {"result", -1}}));
  EXPECT_TRUE(sim_event({{"event", "companion_paired"}, {"pc_id", identity.id}}));
  // Pairing over ADB gives the same pair of events as pairing by code, Paired and then Connected.
  const Paired paired = next_paired();
  EXPECT_EQ(paired.name, kPhoneName);
  Connected c = next_connected();
  EXPECT_EQ(c.id, paired.id);
  EXPECT_EQ(c.serial, std::optional<std::string>(kSerial));

  // Paired already: a second pass leaves the phone alone.
  const auto pair_broadcasts = [&] {
    // Counts over the whole log. Events without an "action" field read as an empty string and are
    // not counted.
    std::size_t n = 0;
    for (const auto& e : sim->events())
      n += e.value("action", "") == "kestrune.olvane.companion.PAIR" ? 1 : 0;
    return n;
  };
  await_within(rt, server->pair_over_adb(adb, kSerial));
  // The one broadcast is from the first pass. The second pass was awaited to its end, so a
  // broadcast of its own would make the count 2.
  EXPECT_EQ(pair_broadcasts(), 1u);
}

TEST_F(Companion, RefusingTheAdbPairingLeavesTheDesktopsRecord) {
  start();
  // From here on the simulated companion turns the pairing down when it arrives over ADB.
  ASSERT_EQ(command("fault " + phone("companion-refuse on")), "ok");
  const adb::AdbServer adb(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), sim->adb_port()));
  await_within(rt, server->pair_over_adb(adb, kSerial));
  EXPECT_TRUE(sim_event(
      {{"event", "broadcast"}, {"action", "kestrune.olvane.companion.PAIR"}, {"data", "refused"}}));
  // The desktop keeps the pairing it made although the phone turned it down, so the two sides
  // disagree: is_paired() is true here, and the phone's status below says false.
  const Paired paired = next_paired();
  EXPECT_TRUE(server->is_paired(paired.id));
  const auto status = Json::parse(command("status").substr(3));
  EXPECT_EQ(status["phones"][0]["companion"]["paired"], false);
}

TEST_F(Companion, CarriesNotificationsClipboardAndFilesToTheDesktop) {
  start();
  Connected c = paired_session();
  (void)recv(c.notifications);  // the opening snapshot

  ASSERT_EQ(command("notify " + phone(R"({"key": "k1", "title": "Привет", "actions": [)"
                                      R"({"title": "Reply", "acceptsReply": true}]})")),
            "ok");
  auto posted = recv(c.notifications);
  ASSERT_TRUE(std::holds_alternative<Posted>(posted));
  const auto& n = std::get<Posted>(posted).notification;
  EXPECT_EQ(n.key(), "k1");
  EXPECT_EQ(n.title(), "Привет");
  EXPECT_TRUE(n.actions(0).accepts_reply());
  // The command gave no time, so the value was filled in on the way. A time in seconds would be
  // about a thousand times smaller and fail here.
  EXPECT_GT(n.posted_at_ms(), 1600000000000);

  // The phone's status goes before the next notification, so it is stored when that arrives.
  ASSERT_EQ(command("phone-status " + phone(R"({"notificationAccess": true, "sms": true})")), "ok");
  ASSERT_EQ(command("notify-remove " + phone("k1")), "ok");
  auto removed = recv(c.notifications);
  ASSERT_TRUE(std::holds_alternative<Removed>(removed));
  EXPECT_EQ(std::get<Removed>(removed).key, "k1");
  ASSERT_TRUE(server->phone_status(c.id));
  EXPECT_TRUE(server->phone_status(c.id)->notification_access());
  EXPECT_TRUE(server->phone_status(c.id)->sms());

  // In a raw string this is a backslash and the letter n, which keeps the command on one line; the
  // desktop must receive a real line break.
  ASSERT_EQ(command("clipboard " + phone(R"(two\nlines)")), "ok");
  const auto clip = recv(c.clipboard);
  EXPECT_EQ(clip.text(), "two\nlines");
  EXPECT_NE(clip.content_hash(), 0u);

  // A file, stored by the desktop's own receiver, which answers the phone.
  const auto source = dir.path() / "source.bin";
  std::string data(600000, '\0');
  // The pattern repeats every 251 bytes, and 251 doesn't divide the chunk size of 262144: byte 0
  // is 0, while byte 262144 is 88. Chunks stored in the wrong order would therefore change the
  // contents.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  // The unnamed stream is closed at the end of the statement, so the whole file is on disk before
  // the phone reads it.
  std::ofstream(source, std::ios::binary) << data;
  const auto inbox = dir.path() / "inbox";
  // receive() takes over the files channel and answers through a copy of the outgoing sender. The
  // wrapper aborts the task when the test leaves this scope, also after a failed ASSERT.
  rt::AbortOnDrop receiving(
      rt.handle().spawn(receive(std::move(c.files), c.outgoing, inbox, [](const auto&) {})));
  const auto from = sim_events();
  ASSERT_EQ(command("send-file " + phone(source.string() + " фото.bin")), "ok");
  // The positive answer is awaited before the inbox is read: it tells that the file has been
  // stored.
  EXPECT_TRUE(sim_event({{"event", "link_received"}, {"type", "FileResult"}, {"ok", true}}, from));
  std::ifstream stored(inbox / "фото.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), data);
  std::size_t chunks = 0;
  for (const auto& e : sim->events())
    chunks += e.value("event", "") == "link_sent" && e.value("type", "") == "FileChunk" ? 1 : 0;
  // 600000 bytes make two chunks of 262144 and one of 75712.
  EXPECT_EQ(chunks, 3u);
}

TEST_F(Companion, CarriesOutWhatTheDesktopAsks) {
  start();
  Connected c = paired_session();
  (void)recv(c.notifications);
  ASSERT_EQ(command("notify " + phone(R"({"key": "k1", "actions": [{"title": "Reply"}]})")), "ok");
  (void)recv(c.notifications);

  proto::NotificationAction action;
  action.set_key("k1");
  action.set_reply_text("на месте");
  c.outgoing.send(action);
  // The action index was left unset and reads as 0, so the phone names the notification's first
  // action.
  EXPECT_TRUE(sim_event({{"event", "link_received"},
                         {"type", "NotificationAction"},
                         {"key", "k1"},
                         {"reply_text", "на месте"},
                         {"known", true},
                         {"title", "Reply"}}));
  action.set_action_index(5);  // out of range: the phone notices
  c.outgoing.send(action);
  EXPECT_TRUE(sim_event({{"event", "link_received"},
                         {"type", "NotificationAction"},
                         {"action_index", 5},
                         {"known", false}}));

  proto::FindPhone ring;
  ring.set_ring(true);
  c.outgoing.send(ring);
  EXPECT_TRUE(sim_event({{"event", "link_received"}, {"type", "FindPhone"}, {"ring", true}}));

  proto::ClipboardUpdate clip;
  clip.set_text("с ПК");
  c.outgoing.send(clip);
  EXPECT_TRUE(
      sim_event({{"event", "link_received"}, {"type", "ClipboardUpdate"}, {"text", "с ПК"}}));

  proto::DismissNotification dismiss;
  dismiss.set_key("k1");
  c.outgoing.send(dismiss);
  // The phone confirms the dismissal by reporting the removal. Waiting for it makes sure that the
  // status below already counts no notifications.
  auto removed = recv(c.notifications);
  ASSERT_TRUE(std::holds_alternative<Removed>(removed));
  EXPECT_EQ(std::get<Removed>(removed).key, "k1");

  const auto status = Json::parse(command("status").substr(3));
  EXPECT_EQ(status["phones"][0]["clipboard"], "с ПК");
  EXPECT_EQ(status["phones"][0]["companion"]["ringing"], true);
  EXPECT_EQ(status["phones"][0]["companion"]["notifications"], 0);

  // A file from the desktop lands in the phone's Download folder and is answered.
  const auto source = dir.path() / "отчёт.txt";
  std::ofstream(source) << "hello phone";
  // The phone's answer comes back on c.files, the channel that also brings files from the phone.
  // The test reads it itself, so no receive() task may hold that channel here.
  auto sent = await_within(rt, send(c.file_out, source));
  EXPECT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(sim_event({{"event", "link_file"},
                         {"direction", "received"},
                         {"path", "/sdcard/Download/отчёт.txt"},
                         {"size", 11},
                         {"ok", true}}));
  const auto answer = recv(c.files);
  ASSERT_TRUE(proto::holds<proto::FileResult>(answer));
  EXPECT_TRUE(answer.file_result().ok());
}

TEST_F(Companion, ReconnectsUnlessSwitchedOff) {
  start();
  Connected c = paired_session();
  const std::string id = c.id;

  // A malformed frame: the desktop drops the session, the phone comes back.
  ASSERT_EQ(command("link-send-raw " + phone("00000003 ffffff")), "ok");
  (void)await_within(rt, c.closed.recv());
  EXPECT_TRUE(sim_event({{"event", "link_closed"}, {"reason", "closed by the desktop"}}));
  // No command asks for this: the phone opens the new session by itself, under the same id.
  Connected again = next_connected();
  EXPECT_EQ(again.id, id);

  ASSERT_EQ(command("companion-disconnect " + phone("")), "ok");
  // The reason tells this end from the one above: here the phone's user side closed the session,
  // and a command is needed to bring it back.
  EXPECT_TRUE(sim_event({{"event", "link_closed"}, {"reason", "switched off"}}));
  (void)await_within(rt, again.closed.recv());
  ASSERT_EQ(command("companion-connect " + phone("")), "ok");
  EXPECT_EQ(next_connected().id, id);
}

}  // namespace
}  // namespace olvane::link::test
