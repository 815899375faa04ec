/*
 * Drives a real Server over loopback TLS with a test Phone and checks both ends: what the phone
 * receives, and what the desktop sees through events and the channels of a Connected. A typical
 * test calls start(), pairs a phone for its secret, opens a session with that secret, then sends
 * messages and waits for their effects. Messages of one session are handled in order, so several
 * tests send a file message last as a marker: once it arrives, what was sent before it has been
 * handled. The remaining tests cover hostile or stalled connections, heavy traffic, and the pure
 * helpers for addresses and device lists.
 */
#include "link/server.h"

#include <fmt/format.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "link/files.h"
#include "log/log.h"
#include "support.h"
#include "sys/sys.h"

namespace olvane::link::test {
namespace {

// Short enough to keep the stall test quick. That test accepts a close from 400ms on, which leaves
// some slack below the 500ms set here.
const Limits kShort{500ms, 500ms, 30s};

// Captures standard output only, so callers add 2>&1 to see errors. The exit status is not
// returned; a caller that needs it has the shell print it. If the shell cannot be started, the
// result is empty.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class ServerTest : public ::testing::Test {
 protected:
  // Makes the identity but does not start the server, so a test can first open a log file or
  // choose other limits.
  void SetUp() override {
    auto id = Identity::load_or_create(dir.path() / "config", "Мой ПК");
    ASSERT_TRUE(id) << id.error().text();
    identity = std::move(*id);
  }

  void start(Limits limits = kShort) {
    // Port 0 lets the system pick a free port, so runs do not collide. Clients must ask
    // server->port() for the real one.
    auto started = Server::start(rt.handle(), identity, {}, 0, {limits, nullptr});
    ASSERT_TRUE(started) << started.error().text();
    server.emplace(std::move(started->server));
    events = std::move(started->events);
  }

  // Throws at the end of the stream, because the ASSERT macros cannot be used in a function that
  // returns a value. GoogleTest reports the exception as a failure of the running test.
  LinkEvent next_event() {
    auto e = await_within(rt, events.recv());
    if (!e) throw std::runtime_error("event stream ended");
    return std::move(*e);
  }
  // Discards the events ahead of the Connected, such as the Paired that a Hello with changed
  // details causes. A test that needs those must call next_event() first.
  Connected next_connected() {
    for (;;) {
      auto e = next_event();
      if (auto* c = std::get_if<Connected>(&e)) return std::move(*c);
    }
  }

  // A paired phone; its Paired event is consumed.
  Bytes pair_phone(const std::string& id, std::optional<std::string> serial = std::nullopt) {
    // Pairs without a code exchange and returns the secret a later Hello has to present. If the
    // Paired event stayed queued, the test's next next_event() would get it instead of its own.
    Bytes secret = server->pair_direct(id, "Pixel", std::move(serial));
    EXPECT_TRUE(std::holds_alternative<Paired>(next_event()));
    return secret;
  }

  std::unique_ptr<Phone> connect() {
    auto phone = await_within(rt, Phone::connect(server->port()));
    if (!phone) throw std::runtime_error("TLS connection failed");
    return phone;
  }
  std::optional<proto::Envelope> recv(Phone& phone) { return await_within(rt, phone.recv()); }
  // Pings are mixed in with whatever else the desktop sends, so tests waiting for one certain
  // message use this instead of recv().
  std::optional<proto::Envelope> recv_skipping_pings(Phone& phone) {
    return await_within(rt, phone.recv_skipping_pings());
  }
  void send(Phone& phone, proto::Envelope env) {
    EXPECT_TRUE(await_within(rt, phone.send(std::move(env))));
  }
  // Connects, says Hello and reads the desktop's Hello.
  std::pair<std::unique_ptr<Phone>, Connected> open_session(const std::string& id,
                                                            const Bytes& secret) {
    // The caller must hold on to the returned Phone: destroying it drops the connection and ends
    // the session. The Connected that comes with it carries the desktop's ends of the channels.
    auto phone = connect();
    send(*phone, hello(id, secret));
    auto desktop = recv(*phone);
    EXPECT_TRUE(desktop && proto::holds<proto::Hello>(*desktop));
    return {std::move(phone), next_connected()};
  }

  // Declared first and so destroyed last, after the server and the event receiver that depend on
  // it.
  rt::Runtime rt;
  TempDir dir;
  Identity identity;
  // Empty until start() has run, so a test must not use it earlier.
  std::optional<Server> server;
  rt::Receiver<LinkEvent> events;
};

TEST_F(ServerTest, OpensslNegotiatesTls13AndIsRefusedTls12) {
  start();
  const std::string target = " -connect 127.0.0.1:" + std::to_string(server->port());
  // Input from /dev/null makes the client finish after the handshake, and timeout bounds a hang to
  // 20 seconds.
  const std::string tls13 =
      run_command("timeout 20 openssl s_client -brief -tls1_3" + target + " </dev/null 2>&1");
  EXPECT_NE(tls13.find("TLSv1.3"), std::string::npos) << tls13;
  // The echo puts the exit status into the captured text, as run_command() does not return it. A
  // client stopped by timeout exits with 124, so that does not count as success either.
  const std::string tls12 = run_command("timeout 20 openssl s_client -brief -tls1_2" + target +
                                        " </dev/null 2>&1; echo exit=$?");
  EXPECT_EQ(tls12.find("CONNECTION ESTABLISHED"), std::string::npos) << tls12;
  EXPECT_EQ(tls12.find("exit=0"), std::string::npos) << tls12;
}

TEST_F(ServerTest, ShowsTheIdentityCertificate) {
  start();
  auto phone = connect();
  // The first value is what the phone saw in the handshake, the second what the server reports;
  // both have to be the certificate made in SetUp().
  EXPECT_EQ(phone->server_fingerprint(), identity.fingerprint);
  EXPECT_EQ(server->fingerprint(), identity.fingerprint);
}

TEST_F(ServerTest, DropsClientsThatStallBeforeOrAfterTheHandshake) {
  start();
  // Never starts TLS.
  auto raw = await_within(rt, [](std::uint16_t port) -> rt::Task<bool> {
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    const auto began = rt::Clock::now();
    char c;
    // Nothing is ever sent on this socket, so the read returns only when the server closes it.
    // as_tuple delivers that as an error code instead of an exception.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(&c, 1),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    // The lower bound rules out a server that closes at once instead of granting the client its
    // time.
    co_return ec&& rt::Clock::now() - began >= 400ms;
  }(server->port()));
  EXPECT_TRUE(raw);
  // Completes TLS, then says nothing.
  auto phone = connect();
  const auto began = rt::Clock::now();
  EXPECT_TRUE(await_within(rt, phone->closed_by_peer()));
  EXPECT_GE(rt::Clock::now() - began, 400ms);
}

TEST_F(ServerTest, RefusesUnknownPhonesAndWrongSecrets) {
  start();
  Bytes secret = pair_phone("phone-1");
  Bytes wrong = secret;
  wrong[0] ^= 1;
  // First the right phone with a secret one bit off, then an unpaired id with a valid secret. Both
  // get the same answer, so a phone cannot learn which part was wrong.
  for (const auto& [id, presented] :
       {std::pair{std::string("phone-1"), wrong}, std::pair{std::string("stranger"), secret}}) {
    auto phone = connect();
    send(*phone, hello(id, presented));
    auto answer = recv(*phone);
    ASSERT_TRUE(answer && proto::holds<proto::Error>(*answer)) << id;
    EXPECT_EQ(answer->error().message(), "not paired with this PC");
    EXPECT_TRUE(await_within(rt, phone->closed_by_peer()));
  }
}

// The program's log in a file of the test's folder, read back once logging is off again.
class LogFile {
 public:
  // EXPECT and not ASSERT, since the latter returns from the function and a constructor does not
  // allow that.
  explicit LogFile(std::filesystem::path file) : file_(std::move(file)) {
    EXPECT_TRUE(log::init_file(file_));
  }
  ~LogFile() { log::shutdown(); }
  // Logging is switched on and off for the whole program, so a copy's destructor would end it
  // while the other object is still in use.
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // The lines written so far that hold `part`.
  std::vector<std::string> lines_with(const std::string& part) const {
    // Opened anew for every call, so a later call also finds the lines written in between.
    std::ifstream in(file_);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);)
      if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
  }

 private:
  std::filesystem::path file_;
};

TEST_F(ServerTest, RepeatedRefusalsFromOneAddressWriteOneLine) {
  LogFile log_file(dir.path() / "olvane.log");
  start();
  Bytes secret = pair_phone("phone-1");
  // One changed bit is enough for a refusal, while the id stays that of a paired phone and can be
  // looked for in the log.
  secret[0] ^= 1;
  for (int i = 0; i < 20; ++i) {
    auto phone = connect();
    send(*phone, hello("phone-1", secret));
    auto answer = recv(*phone);
    ASSERT_TRUE(answer && proto::holds<proto::Error>(*answer)) << i;
    EXPECT_TRUE(await_within(rt, phone->closed_by_peer()));
  }

  // The first refusal is written at once and therefore says attempts=1. The other 19 follow within
  // the quiet time and add no line.
  const auto lines = log_file.lines_with("unknown or unauthenticated phone");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("id=phone-1 address=127.0.0.1 attempts=1"), std::string::npos)
      << lines[0];
}

TEST_F(ServerTest, ASessionEndedByBadInputLogsWhy) {
  LogFile log_file(dir.path() / "olvane.log");
  start();
  Bytes secret = pair_phone("phone-1");
  auto [phone, c] = open_session("phone-1", secret);
  // The length 4 is given because the literal holds zero bytes and would otherwise end at the
  // first. The prefix announces 3 bytes and 3 follow, so the frame is complete and fails in
  // decoding, not in reading.
  const std::string malformed = std::string("\0\0\0\x03", 4) + "\xff\xff\xff";
  EXPECT_TRUE(await_within(rt, phone->send_raw(malformed)));
  (void)await_within(rt, c.closed.recv());

  const auto lines = log_file.lines_with("link: session ended on a read error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("id=phone-1 error=\"decode: "), std::string::npos) << lines[0];
  // A phone that closes its end properly is no error; one that drops the connection is.
  {
    auto [second, c2] = open_session("phone-1", secret);
    await_within(rt, second->shut_down());
    (void)await_within(rt, c2.closed.recv());
    // Still the one line from the malformed frame: the orderly close added none.
    EXPECT_EQ(log_file.lines_with("link: session ended on a read error").size(), 1u);
  }
  {
    auto [third, c3] = open_session("phone-1", secret);
    // Destroys the phone without shut_down(), so the desktop sees the connection break off.
    third.reset();
    (void)await_within(rt, c3.closed.recv());
    const auto after = log_file.lines_with("link: session ended on a read error");
    // The decode error from the start and now the dropped connection. New lines go to the end, so
    // the second entry is the recent one.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[1].find("id=phone-1 error=\"i/o: "), std::string::npos) << after[1];
  }
}

TEST_F(ServerTest, SessionRefreshesTheRecordThenPingsAndCarriesMessages) {
  start();
  Bytes secret = pair_phone("phone-1", "SER1");
  auto phone = connect();
  // The new name replaces "Pixel", but the empty serial must not wipe the stored "SER1". Both the
  // Paired and the Connected below show the merged record.
  send(*phone, hello("phone-1", secret, "New name", ""));
  auto desktop = recv(*phone);
  ASSERT_TRUE(desktop && proto::holds<proto::Hello>(*desktop));
  EXPECT_EQ(desktop->hello().role(), proto::Hello::ROLE_DAEMON);
  EXPECT_EQ(desktop->hello().device_id(), identity.id);
  EXPECT_EQ(desktop->hello().device_name(), "Мой ПК");
  EXPECT_EQ(desktop->hello().component_version(), "0.1.0.110");
  // The desktop does not send the secret back to the phone.
  EXPECT_TRUE(desktop->hello().auth_secret().empty());
  auto ping = recv(*phone);
  ASSERT_TRUE(ping && proto::holds<proto::Ping>(*ping));

  // The refreshed record is announced before the session. next_connected() would swallow this
  // event, so it is read by itself first.
  auto refreshed = next_event();
  ASSERT_TRUE(std::holds_alternative<Paired>(refreshed));
  EXPECT_EQ(std::get<Paired>(refreshed).name, "New name");
  EXPECT_EQ(std::get<Paired>(refreshed).serial, "SER1");
  Connected c = next_connected();
  EXPECT_EQ(c.name, "New name");
  EXPECT_EQ(c.serial, "SER1");

  proto::FindPhone ring;
  ring.set_ring(true);
  c.outgoing.send(ring);
  auto got = recv_skipping_pings(*phone);
  ASSERT_TRUE(got && proto::holds<proto::FindPhone>(*got));

  proto::Notification n;
  n.set_key("k1");
  send(*phone, proto::wrap(n));
  proto::PhoneStatus status;
  status.set_sms(true);
  send(*phone, proto::wrap(status));
  auto posted = await_within(rt, c.notifications.recv());
  ASSERT_TRUE(posted && std::holds_alternative<Posted>(*posted));
  EXPECT_EQ(std::get<Posted>(*posted).notification.key(), "k1");
  // Messages are handled in order: a file message after the status proves it was stored.
  send(*phone, [] {
    proto::FileEnd end;
    end.set_id(1);
    return proto::wrap(end);
  }());
  EXPECT_TRUE(await_within(rt, c.files.recv()));
  // Checked before the dereference below, as there is no status until the phone has sent one.
  ASSERT_TRUE(server->phone_status("phone-1"));
  EXPECT_TRUE(server->phone_status("phone-1")->sms());

  // Forgetting a phone also ends its running session, and both ends have to notice: the phone by
  // the closed connection, the desktop through c.closed.
  server->forget("phone-1");
  EXPECT_FALSE(server->is_paired("phone-1"));
  EXPECT_TRUE(await_within(rt, phone->closed_by_peer()));
  EXPECT_TRUE(await_within(rt, c.closed.recv()).has_value());
}

TEST_F(ServerTest, ASecondConnectionOfAPhoneReplacesTheFirst) {
  start();
  Bytes secret = pair_phone("phone-1");
  auto [first, c1] = open_session("phone-1", secret);
  auto [second, c2] = open_session("phone-1", secret);
  EXPECT_TRUE(await_within(rt, first->closed_by_peer()));
  (void)await_within(rt, c1.closed.recv());
  // A desktop part that still holds the old sender can tell from this that its messages lead
  // nowhere.
  EXPECT_TRUE(c1.outgoing.closed());
  // The first session's end left the second registered: forgetting the phone ends it.
  proto::FindPhone ring;
  c2.outgoing.send(ring);
  auto got = recv_skipping_pings(*second);
  ASSERT_TRUE(got && proto::holds<proto::FindPhone>(*got));
  // If the end of the first session had removed the entry by phone id alone, forget() would find
  // nothing to end and the second connection would stay open.
  server->forget("phone-1");
  EXPECT_TRUE(await_within(rt, second->closed_by_peer()));
}

TEST_F(ServerTest, UnreadClipboardUpdatesCoalesceToTheNewestInOrder) {
  start();
  Bytes secret = pair_phone("phone-1");
  auto [phone, c] = open_session("phone-1", secret);
  // Nobody reads c.clipboard meanwhile, so the 20 updates overfill the queue.
  for (int i = 0; i < 20; ++i) {
    proto::ClipboardUpdate u;
    u.set_text("text " + std::to_string(i));
    send(*phone, proto::wrap(u));
  }
  proto::FileEnd marker;
  marker.set_id(7);
  send(*phone, proto::wrap(marker));
  // The marker was sent last, so its arrival means all 20 updates have been through the queue and
  // try_recv() below sees the final state.
  auto file_msg = await_within(rt, c.files.recv());
  ASSERT_TRUE(file_msg);
  std::vector<std::string> kept;
  while (auto u = c.clipboard.try_recv()) kept.push_back(u->text());
  // The queue holds kClipboardCapacity; the newest text replaced the last queued one.
  ASSERT_EQ(kept.size(), kClipboardCapacity);
  // The oldest entries stay and only the last place is overwritten. With room for 4, the queue
  // would hold texts 0, 1, 2 and 19.
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) EXPECT_EQ(kept[i], "text " + std::to_string(i));
  EXPECT_EQ(kept.back(), "text 19");
  // The overflow must not have stalled or ended the session, so a message in the other direction
  // still has to get through.
  c.outgoing.send(proto::FindPhone());
  auto got = recv_skipping_pings(*phone);
  ASSERT_TRUE(got && proto::holds<proto::FindPhone>(*got));
}

// A "clear all" on the phone while the mirror is not reading: every removal still arrives,
// so no toast outlives its notification.
TEST_F(ServerTest, RemovalsAreNeverDroppedWhileTheMirrorLags) {
  start();
  Bytes secret = pair_phone("phone-1");
  auto [phone, c] = open_session("phone-1", secret);
  // With a post and a removal per key, 600 notification messages are sent before the test reads
  // the first event.
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) {
    proto::Notification n;
    n.set_key("k" + std::to_string(i));
    send(*phone, proto::wrap(n));
  }
  for (int i = 0; i < kCount; ++i) {
    proto::NotificationRemoved r;
    r.set_key("k" + std::to_string(i));
    send(*phone, proto::wrap(r));
  }
  proto::FileEnd marker;  // the files channel waits: once it arrives, all above were handled
  marker.set_id(1);
  send(*phone, proto::wrap(marker));
  ASSERT_TRUE(await_within(rt, c.files.recv()));
  // Replays the events as a mirror would. An empty `shown` alone would also result if nothing had
  // arrived, so `removed` proves that all 300 removals did.
  std::set<std::string> shown;
  std::set<std::string> removed;
  while (auto e = c.notifications.try_recv()) {
    if (auto* p = std::get_if<Posted>(&*e)) shown.insert(p->notification.key());
    if (auto* r = std::get_if<Removed>(&*e)) {
      // Erasing a key that was never shown does nothing, so the test does not insist that every
      // post arrived, only every removal.
      shown.erase(r->key);
      removed.insert(r->key);
    }
  }
  EXPECT_TRUE(shown.empty()) << shown.size() << " notifications left on the desktop";
  EXPECT_EQ(removed.size(), static_cast<std::size_t>(kCount));
}

TEST_F(ServerTest, PairsByCodeAndThenOpensASession) {
  start();
  PairingOffer offer = server->open_pairing();
  // The ampersand on both sides makes sure the whole code is matched, not the beginning of a
  // longer value.
  EXPECT_NE(offer.url.find("&c=" + offer.code + "&"), std::string::npos);
  // Uses a new connection per request, because the server closes it after answering. It throws
  // instead of asserting, as the lambda returns a value.
  const auto ask = [&](std::string code, std::string id, std::string name = "") {
    auto phone = connect();
    EXPECT_EQ(phone->server_fingerprint(), identity.fingerprint);
    send(*phone, pair_request(std::move(code), std::move(id), std::move(name)));
    auto answer = recv(*phone);
    EXPECT_TRUE(await_within(rt, phone->closed_by_peer()));
    if (!answer || !proto::holds<proto::PairResult>(*answer))
      throw std::runtime_error("no PairResult");
    return answer->pair_result();
  };
  std::string wrong = offer.code;
  // Changes the first digit but keeps six digits: 3 becomes 4 and 9 wraps to 0. The code is
  // therefore wrong in value, not in form.
  wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
  EXPECT_EQ(ask(wrong, "phone-1").error(), "неверный код");
  // The code is right here but an id of 65 characters is refused. The window stays open, since the
  // next request with the same code succeeds.
  EXPECT_EQ(ask(offer.code, std::string(65, 'x')).error(), "неверный id телефона");

  auto accepted = ask(" " + offer.code + " ", "phone-1");
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted.pc_id(), identity.id);
  EXPECT_EQ(accepted.pc_name(), "Мой ПК");
  ASSERT_EQ(accepted.secret().size(), 32u);
  auto paired = next_event();
  ASSERT_TRUE(std::holds_alternative<Paired>(paired));
  // A phone that gives no name is recorded as "Android".
  EXPECT_EQ(std::get<Paired>(paired).name, "Android");
  EXPECT_TRUE(server->is_paired("phone-1"));
  // A successful pairing closes the window, so the same code cannot admit a second phone.
  EXPECT_EQ(ask(offer.code, "phone-2").error(), "на ПК не открыто окно «Добавить телефон»");

  const Bytes secret(accepted.secret().begin(), accepted.secret().end());
  // Opening a session proves that the secret sent to the phone is the one the server keeps for it.
  auto [phone, c] = open_session("phone-1", secret);
  EXPECT_EQ(c.id, "phone-1");
}

TEST_F(ServerTest, TenWrongCodesCloseThePairingWindow) {
  start();
  PairingOffer offer = server->open_pairing();
  // A fixed guess could by chance be the real code, so in that case the other one is taken.
  std::string wrong = offer.code == "000000" ? "000001" : "000000";
  // The tenth attempt still gets the ordinary wrong code answer; the closed window shows only from
  // the next request on.
  for (int i = 0; i < 10; ++i) {
    auto phone = connect();
    send(*phone, pair_request(wrong, "phone-1"));
    auto answer = recv(*phone);
    ASSERT_TRUE(answer && proto::holds<proto::PairResult>(*answer));
    EXPECT_EQ(answer->pair_result().error(), "неверный код");
  }
  auto phone = connect();
  // Even the right code is refused now, and the text says that no window is open.
  send(*phone, pair_request(offer.code, "phone-1"));
  auto answer = recv(*phone);
  ASSERT_TRUE(answer && proto::holds<proto::PairResult>(*answer));
  EXPECT_FALSE(answer->pair_result().ok());
  EXPECT_EQ(answer->pair_result().error(), "на ПК не открыто окно «Добавить телефон»");
  // A new window works again.
  offer = server->open_pairing();
  auto again = connect();
  send(*again, pair_request(offer.code, "phone-1"));
  auto accepted = recv(*again);
  ASSERT_TRUE(accepted && proto::holds<proto::PairResult>(*accepted));
  EXPECT_TRUE(accepted->pair_result().ok());
}

// Reassembles the file the desktop sends on a phone.
rt::Task<std::string> receive_on_phone(Phone& phone, std::uint64_t* size) {
  std::string data;
  for (;;) {
    auto next = phone.recv_skipping_pings();
    auto env = co_await std::move(next);
    // The connection ended before the FileEnd. The empty result will not match the file the caller
    // expects.
    if (!env) co_return "";
    // Written only when a FileStart arrives, so the caller sets a starting value.
    if (auto* s = proto::get_if<proto::FileStart>(*env)) *size = s->size();
    if (auto* ch = proto::get_if<proto::FileChunk>(*env)) {
      EXPECT_LE(ch->data().size(), kChunkSize);
      data += ch->data();
    }
    if (proto::holds<proto::FileEnd>(*env)) co_return data;
  }
}

// A fixed seed gives the same bytes on every run, as the standard defines the sequence of mt19937.
// Different seeds keep the files of the two directions apart.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 gen(seed);
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST_F(ServerTest, FilesTravelBothWaysWithTheSameBytes) {
  start();
  Bytes secret = pair_phone("phone-1");
  auto [phone, c] = open_session("phone-1", secret);
  const auto downloads = dir.path() / "Downloads";
  // Shared with the callback, because the receive task runs on the fixture's runtime and may
  // outlive the local variables of the test.
  auto saved = std::make_shared<std::vector<std::filesystem::path>>();
  rt.handle().spawn(receive(std::move(c.files), c.outgoing, downloads,
                            [saved](const std::filesystem::path& p) { saved->push_back(p); }));

  // The shift binds tighter than the bitwise or, so this is 3 MiB plus 12345, or 3158073 bytes. In
  // pieces of 100000 that makes 32 chunks, the last with 58073 bytes, so an uneven end is covered.
  const std::string incoming = pattern(3 << 20 | 12345, 1);
  proto::FileStart start_msg;
  start_msg.set_id(42);
  // Only the last part of the path may survive, so the file must land in the downloads folder as
  // x.so and not two levels above it.
  start_msg.set_name("../../x.so");
  start_msg.set_size(incoming.size());
  send(*phone, proto::wrap(start_msg));
  for (std::size_t at = 0; at < incoming.size(); at += 100000) {
    proto::FileChunk chunk;
    chunk.set_id(42);
    chunk.set_data(incoming.substr(at, 100000));
    send(*phone, proto::wrap(chunk));
  }
  proto::FileEnd end_msg;
  end_msg.set_id(42);
  send(*phone, proto::wrap(end_msg));
  auto result = recv_skipping_pings(*phone);
  ASSERT_TRUE(result && proto::holds<proto::FileResult>(*result));
  EXPECT_TRUE(result->file_result().ok()) << result->file_result().error();
  EXPECT_EQ(result->file_result().id(), 42u);
  std::ifstream stored(downloads / "x.so", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  // Compared outside EXPECT_EQ so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(got == incoming);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0], downloads / "x.so");

  const std::string outgoing = pattern(2 << 20 | 777, 2);
  const auto path = dir.path() / "send.bin";
  std::ofstream(path, std::ios::binary) << outgoing;
  // Qualified because the fixture's own send() for phones hides the free function.
  auto sending = rt.handle().spawn(link::send(c.file_out, path));
  std::uint64_t announced = 0;
  const std::string arrived = await_within(rt, receive_on_phone(*phone, &announced));
  EXPECT_EQ(announced, outgoing.size());
  EXPECT_TRUE(arrived == outgoing);
  auto sent = await_within(rt, sending.join());
  // Two results in one: whether the task came to its end, and below, whether the sending itself
  // succeeded.
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
}

TEST_F(ServerTest, BadInputEndsOnlyItsOwnConnection) {
  start();
  Bytes secret = pair_phone("phone-1");
  // Read as a length, these four bytes announce 4294967295 bytes, while malformed has a fitting
  // length but bytes that do not decode.
  const std::string oversize("\xff\xff\xff\xff", 4);
  const std::string malformed = std::string("\0\0\0\x03", 4) + "\xff\xff\xff";
  for (const auto& bytes : {oversize, malformed}) {
    auto phone = connect();
    EXPECT_TRUE(await_within(rt, phone->send_raw(bytes)));
    EXPECT_TRUE(await_within(rt, phone->closed_by_peer()));
  }
  // A session that sends garbage ends too.
  {
    auto [phone, c] = open_session("phone-1", secret);
    EXPECT_TRUE(await_within(rt, phone->send_raw(malformed)));
    (void)await_within(rt, c.closed.recv());
  }
  // A Hello too large for a first message is refused before it is read.
  {
    auto phone = connect();
    // 10000 characters are over the limit for a first message, whereas the 5000 used further down
    // fit below it.
    send(*phone, hello("phone-1", secret, std::string(10000, 'n')));
    EXPECT_TRUE(await_within(rt, phone->closed_by_peer()));
  }
  // A long name, control characters in a file name, and chunks for unknown transfers.
  auto phone = connect();
  send(*phone, hello("phone-1", secret, std::string(5000, 'n')));
  ASSERT_TRUE(recv(*phone));
  Connected c = next_connected();
  EXPECT_EQ(c.name.size(), 5000u);
  const auto downloads = dir.path() / "in";
  rt.handle().spawn(receive(std::move(c.files), c.outgoing, downloads, nullptr));
  // No FileStart with id 99 came before, so the chunk belongs to no transfer and must be ignored
  // without ending the session.
  proto::FileChunk stray;
  stray.set_id(99);
  stray.set_data("zzz");
  send(*phone, proto::wrap(stray));
  proto::FileStart start_msg;
  start_msg.set_id(5);
  // Every control character becomes one underscore: the two before the bracket and the newline and
  // tab after the m give a__[31m__b.txt.
  start_msg.set_name(std::string("a\x01\x1b[31m\n\tb.txt"));
  start_msg.set_size(2);
  send(*phone, proto::wrap(start_msg));
  proto::FileChunk chunk;
  chunk.set_id(5);
  chunk.set_data("ok");
  send(*phone, proto::wrap(chunk));
  proto::FileEnd end_msg;
  end_msg.set_id(5);
  send(*phone, proto::wrap(end_msg));
  auto result = recv_skipping_pings(*phone);
  ASSERT_TRUE(result && proto::holds<proto::FileResult>(*result));
  EXPECT_EQ(result->file_result().id(), 5u);  // the stray chunk got no answer
  EXPECT_TRUE(result->file_result().ok());
  EXPECT_TRUE(std::filesystem::exists(downloads / "a__[31m__b.txt"));
}

TEST_F(ServerTest, AFloodOfStalledConnectionsDoesNotStopPairedPhones) {
  // Longer limits than kShort, so that stalled connections are still being held while the phone
  // opens its session.
  start(Limits{2s, 2s, 30s});
  Bytes secret = pair_phone("phone-1");
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 200; ++i) {
    flood.emplace_back(rt.handle().executor());
    flood.back().connect({asio::ip::address_v4::loopback(), server->port()});
  }
  auto [phone, c] = open_session("phone-1", secret);
  c.outgoing.send(proto::FindPhone());
  auto got = recv_skipping_pings(*phone);
  ASSERT_TRUE(got && proto::holds<proto::FindPhone>(*got));
  // Every stalled connection is dropped once its limit runs out.
  for (auto& s : flood) {
    // The server has nothing to say to a client that never starts TLS, so the read can only end
    // with the close, and that has to arrive as an error.
    char ch;
    std::error_code ec;
    s.read_some(asio::buffer(&ch, 1), ec);
    EXPECT_TRUE(ec);
  }
}

// Before a phone has proved its pairing, a frame longer than a first message can be is
// refused at once: nothing is allocated for it and the connection is not held.
TEST_F(ServerTest, AHugeFirstFrameIsRefusedBeforeAnyoneIsAuthenticated) {
  // The limits are four times kPatience, so a close seen here comes from the announced size and
  // not from a limit running out.
  start(Limits{kPatience * 4, kPatience * 4, 30s});
  std::vector<std::unique_ptr<Phone>> peers;
  for (int i = 0; i < 20; ++i) {
    auto phone = connect();
    const std::string prefix("\x01\x00\x00\x00", 4);  // 16 MiB announced
    // Only 32 bytes of the announced frame follow, so the server has to decide by the prefix
    // without waiting for the rest.
    EXPECT_TRUE(await_within(rt, phone->send_raw(prefix + std::string(32, 'x'))));
    // Keeps all 20 phones alive, so the connections are open side by side and it is the server
    // that ends them.
    peers.push_back(std::move(phone));
  }
  for (auto& phone : peers) EXPECT_TRUE(await_within(rt, phone->closed_by_peer()));
  // A first message of the largest size allowed is still read.
  Bytes secret = pair_phone("phone-1");
  auto phone = connect();
  // The 200 bytes left over make room for the id, the secret and the encoding of the other fields
  // of the Hello.
  std::string padded_name(kFirstMessageLimit - 200, 'n');
  send(*phone, hello("phone-1", secret, padded_name));
  auto desktop = recv(*phone);
  EXPECT_TRUE(desktop && proto::holds<proto::Hello>(*desktop));
}

// Many connections that never start TLS: only the newest few are kept waiting, the oldest are
// closed, and a paired phone is served at once.
TEST_F(ServerTest, HalfOpenConnectionsAreCappedOldestFirst) {
  // The 15s limits are longer than the 5s waits below, so the test tells closing by the cap from
  // closing by time.
  start(Limits{15s, 15s, 30s});
  Bytes secret = pair_phone("phone-1");
  std::vector<tcp::socket> flood;
  for (int i = 0; i < 1000; ++i) {
    flood.emplace_back(rt.handle().executor());
    flood.back().connect({asio::ip::address_v4::loopback(), server->port()});
  }
  auto phone = await_within(rt, Phone::connect(server->port()), 5s);
  ASSERT_TRUE(phone);
  send(*phone, hello("phone-1", secret));
  auto desktop = await_within(rt, phone->recv(), 5s);
  ASSERT_TRUE(desktop && proto::holds<proto::Hello>(*desktop));
  // All but the newest few (one address) were closed by the desktop.
  for (std::size_t i = 0; i + kMaxPendingPerAddress < flood.size(); ++i) {
    // read_some() blocks, so poll() waits first with a bound: a connection still held fails the
    // test after 5 seconds instead of hanging it.
    pollfd p{flood[i].native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "connection " << i << " still held";
    char ch;
    std::error_code ec;
    flood[i].read_some(asio::buffer(&ch, 1), ec);
    // poll() also reports arriving data as readable; only the error shows that the connection was
    // closed.
    ASSERT_TRUE(ec) << "connection " << i;
  }
}

// Files from the phone while the desktop sends to it: under two-way traffic every message
// arrives, every file is answered and stored.
TEST_F(ServerTest, NothingIsLostWhileTrafficFlowsBothWays) {
  start();
  Bytes secret = pair_phone("phone-1");
  auto [phone, c] = open_session("phone-1", secret);
  const auto downloads = dir.path() / "Downloads";
  rt.handle().spawn(receive(std::move(c.files), c.outgoing, downloads, nullptr));
  constexpr int kFiles = 1000;

  // The desktop keeps texts flowing to the phone until the phone has all its answers.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures nothing and takes its values as parameters. Those are copied into the
  // coroutine, whereas captures would vanish with the lambda object at the end of this statement,
  // while the task runs on.
  auto texts = rt.handle().spawn(
      [](control::Sender out, std::shared_ptr<std::atomic<bool>> done) -> rt::Task<int> {
        // Sets a pace of at most about 10000 texts a second, so the desktop's sending overlaps
        // with the incoming files.
        rt::Interval pace(std::chrono::microseconds(100));
        int sent = 0;
        while (!*done) {
          co_await pace.tick();
          proto::ClipboardUpdate u;
          u.set_text("desktop " + std::to_string(sent++));
          out.send(std::move(u));
        }
        co_return sent;
      }(c.outgoing, done));

  auto phone_side = [](Phone& phone, rt::Handle rt,
                       std::shared_ptr<std::atomic<bool>> done) -> rt::Task<std::pair<int, int>> {
    // The reader is started on the same strand as this coroutine, so the two take turns and do not
    // touch the Phone at the same moment.
    auto strand = co_await asio::this_coro::executor;
    // The phone reads on its connection's strand while it writes.
    auto reader = rt.spawn_on(strand, [](Phone& phone) -> rt::Task<std::pair<int, int>> {
      int ok = 0;
      int texts = 0;
      while (ok < kFiles) {
        auto next = phone.recv();
        auto env = co_await std::move(next);
        if (!env) break;
        if (proto::holds<proto::ClipboardUpdate>(*env)) ++texts;
        if (const auto* r = proto::get_if<proto::FileResult>(*env)) {
          EXPECT_TRUE(r->ok()) << r->error();
          // Adds 1 for a stored file and 0 for a failed one, so a failure cannot count towards
          // kFiles.
          ok += r->ok();
        }
      }
      co_return std::pair{ok, texts};
    }(phone));
    for (int i = 0; i < kFiles; ++i) {
      proto::FileStart start;
      start.set_id(1000 + i);
      start.set_name("f" + std::to_string(i) + ".txt");
      // Must equal the length of the chunk below, which is the number padded to ten digits: file
      // 42 holds 0000000042.
      start.set_size(10);
      proto::FileChunk chunk;
      chunk.set_id(1000 + i);
      chunk.set_data(fmt::format("{:010}", i));
      proto::FileEnd end;
      end.set_id(1000 + i);
      for (auto env : {proto::wrap(start), proto::wrap(chunk), proto::wrap(end)}) {
        auto op = phone.send(std::move(env));
        EXPECT_TRUE(co_await std::move(op));
      }
    }
    auto joined = co_await reader.join();
    *done = true;
    // If the reader task failed, -1 takes the place of the counts and the check against kFiles
    // reports it.
    co_return joined.value_or(std::pair{-1, -1});
  };
  // This exchange has 3000 messages from the phone alone, so it gets four times the usual wait.
  auto [answered, texts_seen] =
      await_within(rt, phone_side(*phone, rt.handle(), done), 4 * kPatience);
  *done = true;
  EXPECT_EQ(answered, kFiles);
  // Without a single text seen, the traffic would have run one way only and the test would prove
  // nothing.
  EXPECT_GT(texts_seen, 0);
  int stored = 0;
  for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
    std::ifstream in(entry.path());
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The body names the file it belongs to: 0000000042 has to be in f42.txt. Contents mixed up
    // between transfers would show here, not only missing files.
    EXPECT_EQ(entry.path().filename().string(), "f" + std::to_string(std::stoi(body)) + ".txt");
    ++stored;
  }
  EXPECT_EQ(stored, kFiles);
  (void)await_within(rt, texts.join());
}

TEST(LocalAddresses, KeepsRoutableIpv4AddressesSorted) {
  const std::vector<std::uint32_t> given = {0x7F000001, 0xA9FE0102, 0xC0A80114, 0x0A000005,
                                            0xC0A80114};
  EXPECT_EQ(select_addresses(given, 27190),
            (std::vector<std::string>{"10.0.0.5:27190", "192.168.1.20:27190"}));
  EXPECT_TRUE(select_addresses({0x7F000001, 0xA9FE0001}, 1).empty());
  // The real addresses depend on the machine and there may be none, so only the port at the end is
  // checked.
  for (const auto& a : local_addresses(5)) EXPECT_TRUE(a.ends_with(":5")) << a;
}

TEST(WithoutStale, DropsDisconnectedDuplicatesWithoutStatus) {
  // Only the second entry goes: it is disconnected, has no status, and "a" is also listed as
  // connected. "b" is in the same state but has no other entry, and the last "a" is kept for its
  // status. The order of the rest does not change.
  std::vector<LinkEntry> list = {{"a", true, std::nullopt},
                                 {"a", false, std::nullopt},
                                 {"b", false, std::nullopt},
                                 {"a", false, proto::PhoneStatus()}};
  auto kept = without_stale(list);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_TRUE(kept[0].connected);
  EXPECT_EQ(kept[1].key, "b");
  EXPECT_TRUE(kept[2].status.has_value());
}

}  // namespace
}  // namespace olvane::link::test
