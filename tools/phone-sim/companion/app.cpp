/*
 * Plays the companion app of one phone over a link to the desktop. run() loops for as long as the
 * app is started: once the app is installed, paired and enabled, open_session() connects to the
 * first reachable address and serve() sends the greeting, then moves messages both ways until
 * something ends the session. Commands change state under mu_ and only queue frames through live_;
 * serve() alone writes them to the session's stream. pair() uses a connection of its own, stores
 * the result and wakes run().
 */
#include "companion/app.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <random>

#include "companion/messages.h"
#include "proto/framing.h"
#include "rt/time.h"

namespace olvane::sim::companion {

// A file arriving from the desktop.
struct App::Transfer {
  // `size` is what the desktop announced; the kFileEnd case compares it with the bytes collected
  // in `data`.
  std::string name;
  std::uint64_t size = 0;
  std::string data;
};

// What one session keeps.
struct App::SessionState {
  // Keyed by transfer id. The map goes with the session, so a file cut off by a lost connection
  // has to be sent again from the start.
  std::map<std::uint64_t, Transfer> incoming;
};

namespace {

using Incoming = tl::expected<proto::Envelope, std::string>;

std::string frame_of(const proto::Envelope& env) {
  auto frame = proto::encode_frame(env);
  if (!frame) return {};
  return std::string(frame->begin(), frame->end());
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::uint64_t random_id() {
  static std::mt19937_64 gen{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lk(mu);
  return gen();
}

// The last component of an announced name: a file from the desktop never leaves Download.
std::string stored_name(const std::string& announced) {
  // Both separators count: "docs\a.txt" gives "a.txt", while "docs/" leaves nothing and becomes
  // "file". send_file() also uses this for its default name.
  const auto slash = announced.find_last_of("/\\");
  std::string name = slash == std::string::npos ? announced : announced.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "file";
  return name;
}

std::optional<std::string> host_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs as a task beside serve() and passes on each envelope, then one error as its last item. The
// channel is bounded, so when serve() falls behind, send() waits and the reader stops taking data
// from the socket.
rt::Task<void> read_loop(std::shared_ptr<Connection> conn, rt::Sender<Incoming> tx) {
  for (;;) {
    auto read = proto::read_frame(conn->stream());
    auto frame = co_await std::move(read);
    // After the end or an error the stream is never read again.
    if (!frame || !*frame) {
      // The desktop closes its socket without a TLS goodbye: that is how its end looks.
      const bool closed = frame || (frame.error().kind() == proto::FrameError::Kind::Io &&
                                    frame.error().io_error() == asio::ssl::error::stream_truncated);
      auto op =
          tx.send(Incoming(tl::unexpect, closed ? "closed by the desktop" : frame.error().text()));
      (void)co_await std::move(op);
      co_return;
    }
    auto op = tx.send(Incoming(std::move(**frame)));
    if (!co_await std::move(op)) co_return;
  }
}

proto::Envelope hello_of(const Identity& me, const LinkPairing& pairing) {
  proto::Hello hello;
  hello.set_protocol_version(1);
  hello.set_component_version("phone-sim");
  hello.set_role(proto::Hello::ROLE_COMPANION);
  hello.set_device_id(me.id);
  hello.set_device_name(me.name);
  hello.set_auth_secret(pairing.secret);
  hello.set_serial(me.serial);
  return proto::wrap(std::move(hello));
}

}  // namespace

App::App(rt::Handle rt, EventLog events, std::string phone, PhoneAccess access)
    : rt_(std::move(rt)),
      events_(std::move(events)),
      phone_(std::move(phone)),
      access_(std::move(access)) {}

std::shared_ptr<App> App::start(rt::Handle rt, EventLog events, std::string phone,
                                PhoneAccess access) {
  auto app =
      std::shared_ptr<App>(new App(rt, std::move(events), std::move(phone), std::move(access)));
  // The task holds a shared pointer to the app, so dropping the outside references doesn't end it;
  // stop() does, by letting go of loop_.
  app->loop_ = rt::AbortOnDrop(rt.spawn(app->run(app)));
  return app;
}

App::~App() = default;

void App::stop() {
  loop_ = rt::AbortOnDrop();
  end_session("the phone went away");
}

void App::poke() {
  std::uint64_t n = 0;
  {
    std::lock_guard lk(mu_);
    n = ++pokes_;
  }
  changes_.set(n);
}

void App::record(std::string_view event, nlohmann::json fields) const {
  events_.record(phone_, event, std::move(fields));
}

// ---- sessions ----

bool App::wanted() {
  {
    std::lock_guard lk(mu_);
    if (!enabled_) return false;
  }
  // access_ is asked without mu_ held, here and in the rest of the class: a call back into the
  // app, such as clipboard_changed(), needs that lock.
  return access_.installed() && access_.pairing().has_value();
}

std::vector<std::string> App::addresses_for(const std::vector<std::string>& own) const {
  std::vector<std::string> out;
  {
    // The address set by command goes first and isn't repeated: with it set to B, the list {A, B}
    // becomes {B, A}.
    std::lock_guard lk(mu_);
    if (address_) out.push_back(*address_);
  }
  for (const auto& a : own)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

rt::Task<void> App::run(std::shared_ptr<App> self) {
  (void)self;  // keeps the app alive while its loop runs
  for (;;) {
    // Subscribed before wanted() is asked, so that a poke between the check and the wait isn't
    // missed.
    auto changes = changes_.subscribe();
    if (wanted()) {
      co_await open_session();
      // Whatever ended the session or kept it from opening, the next try comes after a
      // pause, so that a refusing desktop is not hammered.
      co_await rt::sleep(kReconnectPause);
      continue;
    }
    // The pause limits the wait because wanted() also depends on access_, whose answers can change
    // without a poke.
    auto wait = rt::first_of(changes.changed(), rt::sleep(kReconnectPause));
    (void)co_await std::move(wait);
  }
}

rt::Task<void> App::open_session() {
  const auto pairing = access_.pairing();
  if (!pairing) co_return;
  const Identity me = access_.identity();
  const auto addresses = addresses_for(pairing->addresses);
  if (addresses.empty()) {
    record("link_connect", {{"address", ""}, {"ok", false}, {"error", "no address to try"}});
    co_return;
  }
  // One session per call: the first address that connects is served, and when that session ends
  // the rest are not tried. run() then starts again from the top of the list after its pause.
  for (const auto& address : addresses) {
    auto op = Connection::open(address, pairing->fp, kConnectLimit);
    auto conn = co_await std::move(op);
    nlohmann::json fields = {{"address", address}, {"ok", conn.has_value()}};
    if (!conn) fields["error"] = conn.error();
    record("link_connect", std::move(fields));
    if (!conn) continue;
    auto serving = serve(*conn, me, *pairing);
    const std::string reason = co_await std::move(serving);
    record("link_closed", {{"reason", reason}});
    co_return;
  }
}

rt::Task<std::string> App::serve(std::shared_ptr<Connection> conn, const Identity& me,
                                 const LinkPairing& pairing) {
  auto strand = co_await asio::this_coro::executor;
  // The incoming channel is bounded to slow the reader down. The outgoing one is not, because
  // commands fill it while holding mu_ and must not wait there.
  auto in = rt::channel<Incoming>(16);
  auto out = rt::unbounded_channel<Outgoing>();
  auto stop = rt::oneshot<std::string>();
  {
    // Greeting and snapshot are queued and live_ is set under one lock. A post() or remove()
    // therefore comes either before, and shows in the snapshot, or after, and is queued behind it.
    std::lock_guard lk(mu_);
    // As a real app does, the session starts with who the phone is and what it shows.
    proto::NotificationSnapshot snapshot;
    for (const auto& n : notifications_) *snapshot.add_notifications() = n;
    for (const auto& env : {hello_of(me, pairing), proto::wrap(std::move(snapshot))})
      out.tx.send(Outgoing{frame_of(env), describe(env)});
    live_ = Live{out.tx, std::move(stop.tx)};
    connected_ = false;
  }
  // The reader shares this task's strand: a TLS stream is not thread-safe.
  rt::AbortOnDrop reader(rt_.spawn_on(strand, read_loop(conn, std::move(in.tx))));
  SessionState state;
  std::string reason;
  while (reason.empty()) {
    // Index 0 is the reader, 1 the outgoing queue, 2 a request to stop. Each write is finished
    // before the next item is taken, so frames don't mix and leave in queue order.
    auto wait = rt::first_of(in.rx.recv(), out.rx.recv(), stop.rx.recv());
    auto next = co_await std::move(wait);
    if (next.index() == 0) {
      auto incoming = std::move(std::get<0>(next));
      if (!incoming) {
        reason = "reader ended";
      } else if (!*incoming) {
        reason = incoming->error();
      } else {
        for (auto& reply : handle(state, **incoming))
          out.tx.send(Outgoing{frame_of(reply), describe(reply)});
      }
    } else if (next.index() == 1) {
      auto item = std::move(std::get<1>(next));
      if (!item) continue;  // never: the session holds a sender itself
      auto write = asio::async_write(conn->stream(), asio::buffer(item->bytes),
                                     asio::experimental::as_tuple(asio::use_awaitable));
      auto [ec, n] = co_await std::move(write);
      (void)n;
      if (ec) {
        reason = "write: " + ec.message();
      } else {
        // Logged only after the write succeeded, so "link_sent" doesn't appear for frames still
        // queued when the session ends.
        record("link_sent", std::move(item->logged));
      }
    } else {
      auto why = std::move(std::get<2>(next));
      reason = why.value_or("stopped");
    }
  }
  {
    // From here on commands are told that there is no session, instead of filling a queue that
    // nobody empties.
    std::lock_guard lk(mu_);
    live_.reset();
    connected_ = false;
  }
  reader = rt::AbortOnDrop();
  conn->close();
  co_return reason;
}

std::vector<proto::Envelope> App::handle(SessionState& state, const proto::Envelope& env) {
  // Logged at the end, after the case has added what it found, such as "known". kHello and kError
  // log it first themselves, so that it precedes their own event; a finished file's "link_file"
  // comes before it.
  nlohmann::json received = describe(env);
  std::vector<proto::Envelope> replies;
  switch (env.msg_case()) {
    case proto::Envelope::kHello: {
      {
        std::lock_guard lk(mu_);
        connected_ = true;
      }
      record("link_received", received);
      const auto& h = env.hello();
      record("link_hello", {{"pc_id", h.device_id()},
                            {"pc_name", h.device_name()},
                            {"protocol_version", h.protocol_version()},
                            {"component_version", h.component_version()}});
      return replies;
    }
    case proto::Envelope::kPing: {
      proto::Pong pong;
      pong.set_nonce(env.ping().nonce());
      replies.push_back(proto::wrap(std::move(pong)));
      break;
    }
    case proto::Envelope::kNotificationAction: {
      const auto& a = env.notification_action();
      std::lock_guard lk(mu_);
      const auto it = std::find_if(notifications_.begin(), notifications_.end(),
                                   [&](const auto& n) { return n.key() == a.key(); });
      // The end() test comes first, so `it` is followed only when the key was found. With two
      // actions, indexes 0 and 1 are known; 2 and negative ones are not.
      const bool known = it != notifications_.end() && a.action_index() >= 0 &&
                         a.action_index() < it->actions_size();
      received["known"] = known;
      if (known) received["title"] = it->actions(a.action_index()).title();
      break;
    }
    case proto::Envelope::kDismissNotification: {
      const std::string& key = env.dismiss_notification().key();
      std::lock_guard lk(mu_);
      const auto gone =
          std::erase_if(notifications_, [&](const auto& n) { return n.key() == key; });
      received["known"] = gone > 0;
      // Android's listener reports the removal, as for any notification that goes away.
      if (gone > 0) {
        proto::NotificationRemoved removed;
        removed.set_key(key);
        replies.push_back(proto::wrap(std::move(removed)));
      }
      break;
    }
    case proto::Envelope::kClipboardUpdate:
      // Set without echoing it back: the desktop sent it.
      access_.set_clipboard(env.clipboard_update().text());
      break;
    case proto::Envelope::kFindPhone: {
      std::lock_guard lk(mu_);
      ringing_ = env.find_phone().ring();
      break;
    }
    case proto::Envelope::kFileStart: {
      const auto& s = env.file_start();
      // A second start with the same id replaces the first and drops what it had collected.
      state.incoming[s.id()] = Transfer{stored_name(s.name()), s.size(), {}};
      break;
    }
    case proto::Envelope::kFileChunk: {
      const auto it = state.incoming.find(env.file_chunk().id());
      received["known"] = it != state.incoming.end();
      if (it != state.incoming.end()) it->second.data += env.file_chunk().data();
      break;
    }
    case proto::Envelope::kFileEnd: {
      const std::uint64_t id = env.file_end().id();
      const auto it = state.incoming.find(id);
      received["known"] = it != state.incoming.end();
      if (it == state.incoming.end()) break;
      Transfer t = std::move(it->second);
      state.incoming.erase(it);
      const std::string path = "/sdcard/Download/" + t.name;
      Status stored;
      // A file of the wrong length isn't stored: 8 bytes of an announced 10 give ok=false and
      // "received 8 of 10 bytes", both in the log and in the reply.
      if (t.data.size() != t.size)
        stored = tl::unexpected("received " + std::to_string(t.data.size()) + " of " +
                                std::to_string(t.size) + " bytes");
      else
        stored = access_.store_file(path, t.data);
      record("link_file", {{"direction", "received"},
                           {"id", id},
                           {"name", t.name},
                           {"path", path},
                           {"size", t.data.size()},
                           {"fnv1a", hex16(fnv1a(t.data))},
                           {"ok", stored.has_value()},
                           {"error", stored ? std::string() : stored.error()}});
      proto::FileResult result;
      result.set_id(id);
      result.set_ok(stored.has_value());
      if (!stored) result.set_error(stored.error());
      replies.push_back(proto::wrap(std::move(result)));
      break;
    }
    case proto::Envelope::kError:
      record("link_received", received);
      record("link_error", {{"message", env.error().message()}});
      return replies;
    default:
      break;
  }
  record("link_received", std::move(received));
  return replies;
}

void App::end_session(std::string reason) {
  std::lock_guard lk(mu_);
  // Only asks: serve() sees the request in its loop and cleans up itself, and the caller doesn't
  // wait for that. Without a session nothing happens.
  if (live_) live_->stop.send(std::move(reason));
}

// ---- pairing ----

rt::Task<App::Status> App::pair(PairTarget target) {
  record("link_pairing", {{"pc_id", target.pc_id},
                          {"pc_name", target.pc_name},
                          {"fp", target.fp},
                          {"addresses", target.addresses}});
  // The limit spans all addresses together. pair_at() refers to `target` in this frame, so the
  // frame has to stay until the wait is over.
  auto op = rt::timeout(kPairLimit, pair_at(target));
  auto done = co_await std::move(op);
  Status result = done ? std::move(*done) : Status(tl::unexpect, "pairing timed out");
  // Failures are logged here, timeouts included; pair_at() logs success itself.
  if (!result) record("link_pair", {{"ok", false}, {"error", result.error()}});
  co_return result;
}

rt::Task<App::Status> App::pair_at(const PairTarget& target) {
  const Identity me = access_.identity();
  const auto addresses = addresses_for(target.addresses);
  // Holds the latest reason while the loop tries further addresses, and the last one is what the
  // caller gets. This first text remains only if there was no address at all.
  std::string failure = "no address to reach the desktop";
  for (const auto& address : addresses) {
    auto op = Connection::open(address, target.fp, kConnectLimit);
    auto conn = co_await std::move(op);
    nlohmann::json fields = {{"address", address}, {"ok", conn.has_value()}, {"pairing", true}};
    if (!conn) fields["error"] = conn.error();
    record("link_connect", std::move(fields));
    if (!conn) {
      failure = conn.error();
      continue;
    }
    proto::PairRequest request;
    request.set_code(target.code);
    request.set_device_id(me.id);
    request.set_device_name(me.name);
    request.set_serial(me.serial);
    const auto env = proto::wrap(std::move(request));
    auto write = proto::write_frame((*conn)->stream(), env);
    if (!co_await std::move(write)) {
      failure = "the desktop closed the connection";
      (*conn)->close();
      continue;
    }
    record("link_sent", describe(env));
    auto read = rt::timeout(kConnectLimit, proto::read_frame((*conn)->stream()));
    auto answer = co_await std::move(read);
    (*conn)->close();
    // Three things can be missing: an outcome within the time limit, a readable frame, and an
    // envelope before the end of the stream. get_if adds a fourth case, a message of another type.
    // All of them count as no answer.
    const proto::PairResult* result =
        answer && *answer && **answer ? proto::get_if<proto::PairResult>(***answer) : nullptr;
    if (result == nullptr) {
      failure = "no answer from the desktop";
      continue;
    }
    record("link_received", describe(***answer));
    // The desktop was reached and said no, so the other addresses are not tried.
    if (!result->ok()) co_return Status(tl::unexpect, result->error());
    // Stores the addresses the target came with. One set by command is left out, as
    // addresses_for() puts it in front each time.
    access_.store_pairing(LinkPairing{result->pc_id(), result->pc_name(), target.fp,
                                      target.addresses, result->secret()});
    record("link_pair", {{"ok", true}, {"pc_id", result->pc_id()}, {"pc_name", result->pc_name()}});
    // A session of an earlier pairing gives way to the new one.
    end_session("paired again");
    // Wakes run() if it was waiting for a pairing, instead of leaving it to the end of its pause.
    poke();
    co_return Status();
  }
  co_return Status(tl::unexpect, failure);
}

// ---- what the phone sends ----

App::Status App::queue_locked(const proto::Envelope& env) {
  // The caller holds mu_, so the session can't go away between this check and the send. Success
  // means queued; "link_sent" tells when the frame was written.
  if (!live_) return tl::unexpected(std::string("the companion has no session"));
  live_->tx.send(Outgoing{frame_of(env), describe(env)});
  return {};
}

void App::set_address(std::string address) {
  {
    std::lock_guard lk(mu_);
    address_ = std::move(address);
  }
  // A running session goes on; the new address counts from the next connection attempt.
  poke();
}

void App::set_enabled(bool on) {
  {
    std::lock_guard lk(mu_);
    enabled_ = on;
  }
  if (!on) end_session("switched off");
  poke();
}

App::Status App::post(proto::Notification n) {
  if (n.key().empty()) return tl::unexpected(std::string("a notification needs a key"));
  if (n.posted_at_ms() == 0) n.set_posted_at_ms(now_ms());
  std::lock_guard lk(mu_);
  const auto it = std::find_if(notifications_.begin(), notifications_.end(),
                               [&](const auto& o) { return o.key() == n.key(); });
  // The key identifies a notification: posting it again replaces the old one in place. Without a
  // session it is still kept and reaches the desktop with the next session's snapshot.
  if (it != notifications_.end())
    *it = n;
  else
    notifications_.push_back(n);
  if (live_) (void)queue_locked(proto::wrap(std::move(n)));
  return {};
}

App::Status App::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  const auto gone = std::erase_if(notifications_, [&](const auto& n) { return n.key() == key; });
  if (gone == 0) return tl::unexpected("no notification '" + key + "'");
  proto::NotificationRemoved removed;
  removed.set_key(key);
  // Without a session the shortened list is enough, because the next snapshot no longer holds the
  // key.
  if (live_) (void)queue_locked(proto::wrap(std::move(removed)));
  return {};
}

App::Status App::send_snapshot() {
  std::lock_guard lk(mu_);
  proto::NotificationSnapshot snapshot;
  for (const auto& n : notifications_) *snapshot.add_notifications() = n;
  return queue_locked(proto::wrap(std::move(snapshot)));
}

App::Status App::send(proto::Envelope env) {
  std::lock_guard lk(mu_);
  return queue_locked(env);
}

App::Status App::send_flood(const std::vector<proto::Envelope>& envs) {
  std::lock_guard lk(mu_);
  if (!live_) return tl::unexpected(std::string("the companion has no session"));
  // mu_ is held for the whole batch, so no other command's message gets in between. The log entry
  // holds just type and index, which keeps a large batch cheaper than full descriptions would.
  for (std::size_t i = 0; i < envs.size(); ++i) {
    live_->tx.send(Outgoing{frame_of(envs[i]),
                            {{"type", std::string(proto::msg_name(envs[i]))}, {"flood", i}}});
  }
  return {};
}

App::Status App::send_raw(std::string bytes) {
  std::lock_guard lk(mu_);
  if (!live_) return tl::unexpected(std::string("the companion has no session"));
  const std::size_t size = bytes.size();
  live_->tx.send(Outgoing{std::move(bytes), {{"type", "raw"}, {"size", size}}});
  return {};
}

App::Status App::send_file(const std::string& path, std::string name) {
  auto data = access_.read_file(path);
  if (!data) data = host_file(path);
  if (!data) return tl::unexpected("no file '" + path + "'");
  if (name.empty()) name = stored_name(path);
  const std::uint64_t id = random_id();
  std::lock_guard lk(mu_);
  if (!live_) return tl::unexpected(std::string("the companion has no session"));
  // The session was checked under this same lock, so queueing can't fail here. "link_file" says
  // that the pieces are queued, not that the desktop has them.
  for (const auto& env : file_messages(id, name, *data)) (void)queue_locked(env);
  record("link_file", {{"direction", "sent"},
                       {"id", id},
                       {"name", name},
                       {"size", data->size()},
                       {"fnv1a", hex16(fnv1a(*data))}});
  return {};
}

void App::clipboard_changed(const std::string& text) {
  proto::ClipboardUpdate update;
  update.set_text(text);
  update.set_content_hash(fnv1a(text));
  std::lock_guard lk(mu_);
  // A change without a session is not kept for later: the next session starts with notifications,
  // not with the clipboard.
  if (live_) (void)queue_locked(proto::wrap(std::move(update)));
}

nlohmann::json App::status() const {
  const bool installed = access_.installed();
  const auto pairing = access_.pairing();
  std::lock_guard lk(mu_);
  // "session" is true from the moment serve() has queued its greeting, "connected" only once the
  // desktop's hello has come.
  return {{"installed", installed},
          {"paired", pairing.has_value()},
          {"pc_id", pairing ? pairing->pc_id : ""},
          {"pc_name", pairing ? pairing->pc_name : ""},
          {"enabled", enabled_},
          {"session", live_.has_value()},
          {"connected", connected_},
          {"address", address_.value_or("")},
          {"notifications", notifications_.size()},
          {"ringing", ringing_}};
}

}  // namespace olvane::sim::companion
