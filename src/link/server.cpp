/*
 * Runs the desktop's TLS 1.3 link server. Server::start binds the port and spawns accept_loop,
 * which admits connections; connection_task takes each from the handshake through one first
 * message to a pairing answer, a refusal or a session. A session is one reader and one writer
 * coroutine on a common strand, and the backend gets the other channel ends in a Connected event.
 * Shared holds the state in common, with separate mutexes for pending connections, paired phones,
 * live sessions, statuses and the pairing window. Tasks are taken out under a lock and aborted
 * after it is released.
 */
#include "link/server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "core/companion.h"
#include "core/version.h"
#include "link/chunk_buffers.h"
#include "link/shared.h"
#include "log/log.h"
#include "proto/framing.h"
#include "rt/select.h"
#include "rt/time.h"
#include "text/text.h"

namespace olvane::link {

using asio::ip::tcp;
using detail::Shared;
using Stream = asio::ssl::stream<tcp::socket>;

namespace {

// Makes an asio operation return its error code in a tuple instead of throwing it into the
// coroutine.
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// ---- TLS configuration ----

tl::expected<std::shared_ptr<asio::ssl::context>, LinkError> tls_context(const Identity& identity) {
  using R = tl::expected<std::shared_ptr<asio::ssl::context>, LinkError>;
  std::shared_ptr<asio::ssl::context> ctx;
  // The context's constructor reports failure by throwing; it is turned into a LinkError here so
  // that start has one way to fail.
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return R(tl::unexpect, LinkError::tls(e.what()));
  }
  SSL_CTX* c = ctx->native_handle();
  // Must run right after the failing call, while OpenSSL's error is still queued. With nothing
  // queued the message is the step's name alone.
  const auto failed = [](const char* step) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256] = {};
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return R(tl::unexpect, LinkError::tls(std::string(step) + (code ? ": " : "") + buf));
  };
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
    return failed("protocol version");
  // Companion apps never resume sessions; tickets would only cost a write per connection.
  SSL_CTX_set_num_tickets(c, 0);
  // The phone is not asked for a certificate. It proves itself with the secret in its Hello, which
  // authenticate checks.
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  if (SSL_CTX_use_certificate_ASN1(c, static_cast<int>(identity.cert_der.size()),
                                   identity.cert_der.data()) != 1)
    return failed("certificate");
  const unsigned char* p = identity.key_der.data();
  // The context takes its own reference to the key, so this owner may free its own on return.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(identity.key_der.size())), EVP_PKEY_free);
  if (!key) return failed("private key");
  // The check compares the key with the certificate already in the context, so the certificate has
  // to be loaded first.
  if (SSL_CTX_use_PrivateKey(c, key.get()) != 1 || SSL_CTX_check_private_key(c) != 1)
    return failed("private key");
  return ctx;
}

// ---- sessions ----

// Where the reader hands what the phone sends.
struct Inbound {
  // The id authenticate accepted, not one taken from later messages; statuses are stored under it.
  std::string phone_id;
  rt::Sender<NotificationEvent> notifications;
  rt::Sender<proto::ClipboardUpdate> clipboard;
  rt::Sender<proto::Envelope> files;
};

// The writer's side of its channels; `reader_done` ends when the reader does.
struct Outbound {
  // Carries no value: the reader holds the sender, so the channel ends when the reader's task
  // does.
  rt::Receiver<std::monostate> reader_done;
  rt::Receiver<proto::Envelope> outgoing;
  rt::Receiver<proto::Envelope> file_out;
};

void notify(Inbound& ends, NotificationEvent event) {
  // The callback edits the waiting queue in place, so a full queue is resolved by
  // queue_notification's rules and not by waiting.
  ends.notifications.merge([&](auto& q) { queue_notification(q, std::move(event)); });
}

// Hands one envelope from the phone to whoever wants it.
rt::Task<void> dispatch(Shared& shared, Inbound& ends, proto::Envelope env) {
  using E = proto::Envelope;
  switch (env.msg_case()) {
    // The session never waits for these consumers (a stalled notification server must not
    // stall the phone's files and pings); their queues merge instead.
    case E::kClipboardUpdate:
      ends.clipboard.merge(
          [&](auto& q) { queue_clipboard(q, std::move(*env.mutable_clipboard_update())); });
      break;
    case E::kNotification:
      notify(ends, Posted{std::move(*env.mutable_notification())});
      break;
    case E::kNotificationRemoved:
      notify(ends, Removed{std::move(*env.mutable_notification_removed()->mutable_key())});
      break;
    case E::kNotificationSnapshot: {
      auto* list = env.mutable_notification_snapshot()->mutable_notifications();
      // Move iterators take the notifications out of the message, which is not used again, instead
      // of copying each one.
      notify(ends, Snapshot{{std::make_move_iterator(list->begin()),
                             std::make_move_iterator(list->end())}});
      break;
    }
    case E::kFileStart:
    case E::kFileChunk:
    case E::kFileEnd:
    case E::kFileResult: {
      // Waiting here is the back-pressure that lets a slow disk slow the phone down.
      auto op = ends.files.send(std::move(env));
      if (!co_await std::move(op)) log::debug("link: file message dropped (no consumer)");
      break;
    }
    case E::kPhoneStatus: {
      // The guard ends with this case and no co_await stands inside it, so the coroutine is not
      // suspended while holding the mutex. run_session does not remove the entry, so the last
      // status can still be read after the phone disconnects.
      std::lock_guard lk(shared.statuses_mu);
      shared.statuses[ends.phone_id] = std::move(*env.mutable_phone_status());
      break;
    }
    // Other messages, a phone's Ping among them, are ignored and do not end the session.
    default:
      break;
  }
}

// Writes one frame to the phone. A file chunk's buffer goes back to the chunk store once it
// is written, for the next chunk read from a file: a fresh 256 KiB block costs a page fault
// per page.
rt::Task<bool> write_out(Stream& stream, proto::Envelope out) {
  // Yields a head for file chunks alone; every other message takes the ordinary frame path.
  auto head = proto::detail::chunk_head(out);
  if (!head) {
    auto op = proto::write_frame(stream, std::move(out));
    co_return static_cast<bool>(co_await std::move(op));
  }
  // Taken out of the message so that the buffer can be reused. It lives in this coroutine's frame,
  // which keeps the bytes in place until the write has finished.
  std::string data = std::move(*out.mutable_file_chunk()->mutable_data());
  auto op = proto::detail::write_chunk_from(stream, *head, data);
  const bool written = static_cast<bool>(co_await std::move(op));
  // Given back after a failed write as well, since the buffer itself is still good.
  detail::chunk_buffers().give(std::move(data));
  co_return written;
}

// The only writer of the connection: keep-alive and messages to the phone, until the reader
// ends, the backend lets go of `outgoing`, a write fails, or the task is aborted.
rt::Task<void> session_task(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> stream,
                            Outbound ends) {
  rt::Interval keep_alive(shared->limits.keep_alive);
  for (std::size_t turn = 0;; ++turn) {
    // A select prefers the branch it looks at first; rotating that keeps a busy source from
    // starving the others. A file_out that ended is an empty receiver: never ready.
    auto next = rt::select_from(turn, rt::on_recv(ends.reader_done), rt::on_recv(ends.outgoing),
                                rt::on_recv(ends.file_out), rt::on_tick(keep_alive));
    auto ev = co_await std::move(next);
    proto::Envelope out;
    // The cases follow the order of the arguments to select_from; the rotation changes which one
    // is looked at first, not its index.
    switch (ev.index()) {
      case 0:
        co_return;  // the reader ended (it never sends a value)
      case 1: {
        auto& msg = std::get<1>(ev);
        // The end of outgoing means the backend has let go of the phone, and that ends the
        // session.
        if (!msg) co_return;
        out = std::move(*msg);
        break;
      }
      case 2: {
        auto& msg = std::get<2>(ev);
        // The end of file_out stops file traffic alone. The receiver is replaced by an empty one
        // because an ended channel would be ready on each round and the loop would spin.
        if (!msg) {
          ends.file_out = {};
          continue;
        }
        out = std::move(*msg);
        break;
      }
      // The keep-alive tick. It goes through the same write as other messages, so a dead
      // connection shows up as a failed write even when there is nothing else to send.
      default: {
        proto::Ping ping_msg;
        ping_msg.set_nonce(0);
        out = proto::wrap(std::move(ping_msg));
        break;
      }
    }
    auto write = write_out(*stream, std::move(out));
    if (!co_await std::move(write)) co_return;
  }
}

// Reads frames and hands each on in order until the stream ends or breaks; file chunks arrive
// in the buffers of chunks already written. Handing them on here, not in the writer, saves
// every frame a trip through another queue, and a full files queue (a slow disk) holds back
// only the reading, never the writes to the phone. `done` goes with the task.
rt::Task<void> reader_task(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> stream,
                           Inbound ends, [[maybe_unused]] rt::Sender<std::monostate> done) {
  std::string spare;
  for (;;) {
    // spare is empty at the start and after a frame has taken its buffer; otherwise the buffer in
    // hand is used for the next read.
    if (spare.empty()) spare = detail::chunk_buffers().take();
    auto read = proto::read_frame(*stream, spare);
    auto frame = co_await std::move(read);
    if (!frame) {
      // Without this line a session that breaks looks like one the phone closed.
      const proto::FrameError& error = frame.error();
      // An aborted operation comes from this side closing the connection and is no news. Other
      // errors are logged before the task ends.
      if (error.kind() != proto::FrameError::Kind::Io ||
          error.io_error() != asio::error::operation_aborted) {
        log::info("link: session ended on a read error",
                  {{"id", ends.phone_id}, {"error", error.text()}});
      }
      co_return;
    }
    // No error and no frame: the phone ended the stream between two frames.
    if (!*frame) co_return;
    // The next frame is not read until this one has been handed on. That keeps the order and
    // passes a full files queue back to the phone.
    co_await dispatch(*shared, ends, std::move(**frame));
  }
}

// ---- the connection ----

rt::Task<std::error_code> handshake(std::shared_ptr<Stream> stream) {
  // The coroutine holds its own reference to the stream, so the stream lasts as long as the
  // operation.
  auto op = stream->async_handshake(asio::ssl::stream_base::server, as_result);
  auto [ec] = co_await std::move(op);
  co_return ec;
}

// Not a coroutine itself: it passes on read_small_frame's task, and its own reference to the
// stream ends at the return. The caller has to keep the stream alive until that task is done. The
// limit bounds what a peer can send before it has proved anything.
rt::Task<tl::expected<std::optional<proto::Envelope>, proto::FrameError>> first_frame(
    std::shared_ptr<Stream> stream) {
  return proto::read_small_frame(*stream, kFirstMessageLimit);
}

// Closes the TCP connection without a TLS goodbye. Errors are ignored because the peer may be gone
// already.
void close(Stream& stream) {
  std::error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.lowest_layer().close(ignored);
}

// Checks the Hello against the paired phones and refreshes the stored name and serial.
// Returns the refreshed record, or nothing when the phone is not paired or its secret is wrong.
std::optional<Paired> authenticate(Shared& shared, const proto::Hello& hello) {
  const auto& secret = hello.auth_secret();
  const std::span<const std::uint8_t> presented(
      reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
  Paired record;
  bool changed = false;
  {
    // One lock covers the lookup, the secret check and the update, so forget cannot remove the
    // record in between and have it changed afterwards.
    std::lock_guard lk(shared.paired_mu);
    auto it = shared.paired.find(hello.device_id());
    // An unknown id and a wrong secret give the same result, so the phone cannot learn from the
    // answer which of them it was.
    if (it == shared.paired.end() || !secret_matches(it->second.secret_sha256, presented))
      return std::nullopt;
    record = it->second;
    // An empty serial leaves the stored one alone; a Hello without it does not erase what is
    // known. The name below follows the same rule.
    if (!hello.serial().empty() && record.serial != hello.serial()) {
      record.serial = hello.serial();
      changed = true;
    }
    if (!hello.device_name().empty() && record.name != hello.device_name()) {
      record.name = hello.device_name();
      changed = true;
    }
    if (changed) it->second = record;
  }
  // Sent outside the lock, and just when something changed, so an ordinary reconnect causes no
  // update.
  if (changed) shared.events.send(LinkEvent(record));
  return record;
}

// The answer to an accepted Hello. It names the desktop by the same id and name that pair gives
// out, so the phone can recognise it.
proto::Envelope desktop_hello(const Shared& shared) {
  proto::Hello hello;
  hello.set_protocol_version(1);
  hello.set_component_version(std::string(core::version_label()));
  hello.set_role(proto::Hello::ROLE_DAEMON);
  hello.set_device_id(shared.id);
  hello.set_device_name(shared.name);
  return proto::wrap(std::move(hello));
}

// Registers the session as the phone's only one; an older session of the phone is aborted.
std::uint64_t register_live(Shared& shared, const std::string& phone_id, rt::JoinHandle<> task) {
  rt::JoinHandle<> older;
  std::uint64_t token = 0;
  {
    std::lock_guard lk(shared.live_mu);
    // Tokens tell two sessions of one phone apart. If the old session has 4 and its successor 5,
    // the old one's unregister_live finds 5 in the slot and leaves it alone.
    token = ++shared.next_token;
    auto& slot = shared.live[phone_id];
    // Taken out before the slot is overwritten, and aborted below once the lock is free.
    older = std::move(slot.task);
    slot = detail::LiveSession{token, std::move(task)};
  }
  older.abort();
  return token;
}

void unregister_live(Shared& shared, const std::string& phone_id, std::uint64_t token) {
  std::lock_guard lk(shared.live_mu);
  auto it = shared.live.find(phone_id);
  if (it != shared.live.end() && it->second.token == token) shared.live.erase(it);
}

rt::Task<void> run_session(std::shared_ptr<Shared> shared, std::shared_ptr<Stream> stream,
                           Paired phone) {
  // Both coroutines are spawned on this executor, so their handlers do not run at the same time.
  auto strand = co_await asio::this_coro::executor;
  auto reader_done = rt::channel<std::monostate>(1);
  // Unbounded, so handing a control message to the session does not wait for the network; file
  // messages have a bounded channel of their own.
  auto outgoing = rt::unbounded_channel<proto::Envelope>();
  auto file_out = rt::channel<proto::Envelope>(kFileOutCapacity);
  auto notifications = rt::channel<NotificationEvent>(kNotificationCapacity);
  auto clipboard = rt::channel<proto::ClipboardUpdate>(kClipboardCapacity);
  auto files = rt::channel<proto::Envelope>(kFilesCapacity);
  auto closed = rt::oneshot<std::monostate>();

  // Reader and session share this task's strand: a TLS stream is not thread-safe.
  auto reader = shared->runtime.spawn_on(
      strand, reader_task(shared, stream,
                          Inbound{phone.id, std::move(notifications.tx), std::move(clipboard.tx),
                                  std::move(files.tx)},
                          std::move(reader_done.tx)));
  auto session = shared->runtime.spawn_on(
      strand, session_task(shared, stream,
                           Outbound{std::move(reader_done.rx), std::move(outgoing.rx),
                                    std::move(file_out.rx)}));
  // Registered before Connected is announced, so forget or a newer connection can already abort
  // the session when the backend first hears of it. The handle is copied, because this task joins
  // the session below.
  const std::uint64_t token = register_live(*shared, phone.id, session);

  log::info("link: phone connected", {{"id", phone.id}, {"name", phone.name}});
  shared->events.send(LinkEvent(
      Connected{phone.id, phone.name, phone.serial, control::Sender(std::move(outgoing.tx)),
                std::move(file_out.tx), std::move(notifications.rx), std::move(clipboard.rx),
                std::move(files.rx), std::move(closed.rx)}));

  // Waiting for the writer covers both directions: when the reader ends, its reader_done sender
  // goes with it and session_task returns. When the writer ends first, the reader is aborted next.
  auto join = session.join();
  (void)co_await std::move(join);
  reader.abort();
  // The reader still uses the stream until it has really ended, so it is joined before the stream
  // is closed.
  auto join_reader = reader.join();
  (void)co_await std::move(join_reader);
  close(*stream);
  unregister_live(*shared, phone.id, token);
  // Sent after unregister_live, so whoever waits on closed no longer finds this session in the
  // live table.
  closed.tx.send(std::monostate{});
  log::info("link: phone disconnected", {{"id", phone.id}});
}

// Registers a new pending connection from `address` and closes the oldest ones beyond the
// limits. Returns its id.
std::uint64_t admit(Shared& shared, const std::string& address) {
  std::vector<rt::JoinHandle<>> closed;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(shared.pending_mu);
    id = ++shared.next_pending;
    auto& list = shared.pending;
    // The newest entry goes to the back, so the front is the oldest. The task handle is still
    // empty and attach fills it in once the task exists.
    list.push_back(detail::PendingConnection{id, address, {}});
    std::size_t same = 0;
    // The comparison adds 1 for each entry of this address, the new one included.
    for (const auto& p : list) same += p.address == address;
    // Walks from the oldest entry and drops this address's own until it is back at its limit. One
    // more than the limit means one connection closed, and other addresses are skipped.
    for (auto it = list.begin(); same > kMaxPendingPerAddress && it != list.end();) {
      if (it->address != address) {
        ++it;
        continue;
      }
      closed.push_back(std::move(it->task));
      it = list.erase(it);
      --same;
    }
    // The total limit comes second, after the address has paid for its own excess, and here the
    // oldest goes whatever its address.
    while (list.size() > kMaxPendingConnections) {
      closed.push_back(std::move(list.front().task));
      list.pop_front();
    }
  }
  if (!closed.empty())
    log::debug("link: oldest unfinished connections closed", {{"count", closed.size()}});
  for (auto& task : closed) task.abort();  // the task's socket closes as it ends
  return id;
}

// Closes the oldest pending connection, if any: frees a descriptor when there is none left.
void close_oldest_pending(Shared& shared) {
  // Pending connections alone are considered; sessions of paired phones have left this list and
  // are not sacrificed.
  rt::JoinHandle<> oldest;
  {
    std::lock_guard lk(shared.pending_mu);
    if (shared.pending.empty()) return;
    oldest = std::move(shared.pending.front().task);
    shared.pending.pop_front();
  }
  oldest.abort();
}

// accept_loop spawns the task before calling this, so the task may already have ended and settled.
// Then no entry matches and the handle is dropped.
void attach(Shared& shared, std::uint64_t id, rt::JoinHandle<> task) {
  std::lock_guard lk(shared.pending_mu);
  for (auto& p : shared.pending)
    if (p.id == id) {
      p.task = std::move(task);
      return;
    }
}

void settle(Shared& shared, std::uint64_t id) {
  // Declared before the guard and so destroyed after it, once the mutex is free.
  rt::JoinHandle<> gone;  // dropped outside the lock
  std::lock_guard lk(shared.pending_mu);
  for (auto it = shared.pending.begin(); it != shared.pending.end(); ++it)
    if (it->id == id) {
      gone = std::move(it->task);
      shared.pending.erase(it);
      return;
    }
}

rt::Task<void> connection_task(std::shared_ptr<Shared> shared, tcp::socket socket, std::string peer,
                               std::string address, std::uint64_t pending_id) {
  // Pending until the phone has proved its pairing, however the task ends.
  struct Settle {
    Settle(Shared& shared, std::uint64_t id) : shared(shared), id(id) {}
    ~Settle() { settle(shared, id); }
    Shared& shared;
    std::uint64_t id;
  };
  // An optional, so that the entry can be given up early by reset after authentication. On the
  // other ways out the destructor does it.
  std::optional<Settle> pending(std::in_place, *shared, pending_id);
  auto stream = std::make_shared<Stream>(std::move(socket), *shared->tls);
  auto hs = rt::timeout(shared->limits.handshake, handshake(stream));
  auto handshaken = co_await std::move(hs);
  // Two layers: an empty outer result is the timeout, and a non-zero error code inside it is a
  // failed handshake.
  if (!handshaken) {
    log::debug("link TLS handshake timed out", {{"peer", peer}});
    close(*stream);
    co_return;
  }
  if (*handshaken) {
    log::debug("link TLS handshake: " + handshaken->message(), {{"peer", peer}});
    close(*stream);
    co_return;
  }

  auto read = rt::timeout(shared->limits.first_message, first_frame(stream));
  auto first = co_await std::move(read);
  // Tests the timeout, then a read error, then a stream that ended without a frame. The three
  // dereferences below depend on all of them.
  if (!first || !*first || !**first) {
    close(*stream);
    co_return;
  }
  proto::Envelope env = std::move(***first);

  // A pairing connection serves one request. After the answer it is closed, accepted or not, and
  // the phone has to connect again with a Hello that carries its new secret.
  if (const auto* request = proto::get_if<proto::PairRequest>(env)) {
    auto answer = proto::wrap(detail::pair(*shared, *request));
    auto write = proto::write_frame(*stream, answer);
    (void)co_await std::move(write);
    close(*stream);
    co_return;
  }
  // The first message has to be a PairRequest or a Hello; anything else closes the connection
  // without an answer.
  const auto* hello = proto::get_if<proto::Hello>(env);
  if (hello == nullptr) {
    close(*stream);
    co_return;
  }
  auto phone = authenticate(*shared, *hello);
  if (!phone) {
    proto::Error refusal;
    refusal.set_message("not paired with this PC");
    auto write = proto::write_frame(*stream, proto::wrap(std::move(refusal)));
    (void)co_await std::move(write);
    // A phone whose pairing is gone retries at once, a scanner floods: one line a minute
    // per address, with the number of attempts it stands for.
    if (auto attempts = shared->refusals.note(address, RefusalLog::Clock::now())) {
      log::info("link: unknown or unauthenticated phone",
                {{"id", text::lossy_utf8(hello->device_id().substr(0, kMaxPhoneIdLen))},
                 {"address", address},
                 {"attempts", *attempts}});
    }
    close(*stream);
    co_return;
  }
  // From here on admit neither counts this connection nor closes it to make room for others.
  pending.reset();
  // Written before run_session starts the session's writer, so the desktop's Hello is the first
  // frame the phone gets and two writes do not overlap.
  auto write = proto::write_frame(*stream, desktop_hello(*shared));
  if (!co_await std::move(write)) {
    close(*stream);
    co_return;
  }
  co_await run_session(shared, stream, std::move(*phone));
}

rt::Task<void> accept_loop(std::shared_ptr<Shared> shared, tcp::acceptor acceptor) {
  // A lasting accept error (no descriptors left) is retried after a pause that grows, and
  // logged once until accepting works again.
  constexpr rt::Duration kFirstPause = std::chrono::milliseconds(50);
  // Repeated failures wait 50, 100, 200, 400, 800 and 1600 ms, then 2 s each time. One successful
  // accept starts the row again.
  constexpr rt::Duration kLongestPause = std::chrono::seconds(2);
  rt::Duration pause = kFirstPause;
  bool failing = false;
  for (;;) {
    auto accept = acceptor.async_accept(as_result);
    auto [ec, socket] = co_await std::move(accept);
    // The acceptor was closed or the operation cancelled, which ends the loop; it is not an error
    // to retry.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (!failing)
        log::warn("link accept: " + ec.message());
      else
        log::debug("link accept: " + ec.message());
      failing = true;
      // no_descriptors is the process's own limit and ENFILE the system's. Closing an unfinished
      // connection may free the descriptor the next try needs.
      if (ec == asio::error::no_descriptors || ec.value() == ENFILE) close_oldest_pending(*shared);
      auto wait = rt::sleep(pause);
      co_await std::move(wait);
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    if (failing) log::info("link accept works again");
    failing = false;
    pause = kFirstPause;
    std::error_code ignored;
    // Small frames go out at once instead of waiting to be joined with later data. A failure here
    // costs delay, not correctness.
    socket.set_option(tcp::no_delay(true), ignored);
    // If the peer has gone already this gives a default endpoint instead of throwing, and the
    // handshake then finds the broken connection.
    auto remote = socket.remote_endpoint(ignored);
    // The address without the port is what the limits and the refusal log count by, since each new
    // connection comes from another port.
    std::string address = remote.address().to_string();
    std::string peer = address + ":" + std::to_string(remote.port());
    // The task needs the id when it is created and the handle exists only afterwards, so admitting
    // and attaching are two steps.
    const std::uint64_t id = admit(*shared, address);
    attach(*shared, id,
           shared->runtime.spawn(
               connection_task(shared, std::move(socket), std::move(peer), address, id)));
  }
}

}  // namespace

namespace {

// Null for a snapshot, which concerns all keys. The pointer leads into the event and is valid as
// long as the event stays where it is.
const std::string* key_of(const NotificationEvent& e) {
  if (const auto* p = std::get_if<Posted>(&e)) return &p->notification.key();
  if (const auto* r = std::get_if<Removed>(&e)) return &r->key;
  return nullptr;
}

}  // namespace

void queue_notification(std::deque<NotificationEvent>& queue, NotificationEvent event) {
  if (std::holds_alternative<Snapshot>(event)) {
    queue.clear();  // a snapshot is the whole state: what came before it no longer matters
    queue.push_back(std::move(event));
    return;
  }
  // Not null, since snapshots have returned above. The reference points into event, which is
  // therefore moved only at the very end.
  const std::string& key = *key_of(event);
  // Only back to the last snapshot: an event after it must still be applied after it.
  for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
    const std::string* queued = key_of(*it);
    // A snapshot has no key and marks the end of the search.
    if (!queued) break;
    if (*queued == key) {
      // Turns the reverse iterator into the forward one for the same element. Posted a, Posted b
      // and a new Posted a leave b, a: the newer event takes the last place. One match is enough,
      // as earlier calls left at most one event per key behind the snapshot.
      queue.erase(std::next(it).base());
      break;
    }
  }
  // Removals get extra room beyond the normal limit, because a lost removal would leave a
  // notification showing that the phone has already taken away.
  const bool removal = std::holds_alternative<Removed>(event);
  if (queue.size() >=
      (removal ? kNotificationCapacity + kMaxQueuedRemovals : kNotificationCapacity)) {
    log::debug("link: notification dropped (the mirror lags)", {{"removal", removal}});
    return;
  }
  queue.push_back(std::move(event));
}

void queue_clipboard(std::deque<proto::ClipboardUpdate>& queue, proto::ClipboardUpdate update) {
  // When the queue is full the newest text overwrites the last waiting one, so the latest
  // clipboard content survives. The capacity must be at least one for back to exist.
  if (queue.size() < kClipboardCapacity)
    queue.push_back(std::move(update));
  else
    queue.back() = std::move(update);
}

// ---- Server ----

tl::expected<Server::Started, LinkError> Server::start(rt::Handle runtime, const Identity& identity,
                                                       std::vector<Paired> paired,
                                                       std::uint16_t port, ServerOptions options) {
  using R = tl::expected<Started, LinkError>;
  // Done before a socket is opened, so an unusable identity fails without touching the port.
  auto tls = tls_context(identity);
  if (!tls) return R(tl::unexpect, tls.error());

  std::error_code ec;
  tcp::acceptor acceptor(runtime.executor());
  const tcp::endpoint where(asio::ip::address_v4::any(), port);
  acceptor.open(where.protocol(), ec);
  // Has to be set before bind to have an effect on it. Each step runs only if the ones before it
  // succeeded, so ec keeps the first error.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return R(tl::unexpect, LinkError::io(ec.message()));
  // Read back because port 0 lets the system choose; the announcement and the pairing address need
  // the real number.
  const std::uint16_t bound = acceptor.local_endpoint(ec).port();

  auto events = rt::unbounded_channel<LinkEvent>();
  auto shared = std::make_shared<Shared>();
  shared->id = identity.id;
  shared->name = identity.name;
  shared->fingerprint = identity.fingerprint;
  shared->port = bound;
  shared->limits = options.limits;
  shared->addresses = std::move(options.addresses);
  shared->runtime = runtime;
  shared->tls = std::move(*tls);
  shared->events = std::move(events.tx);
  for (auto& p : paired) {
    // Copied first, because p is moved in the same call and the order in which arguments are
    // evaluated is not fixed. Of two records with one id the later wins.
    std::string id = p.id;
    shared->paired.insert_or_assign(std::move(id), std::move(p));
  }

  // Stays empty without an announcer or when announcing fails; neither stops the server.
  std::unique_ptr<Announcement> announcement;
  if (options.announcer) {
    mdns::ServiceInfo info{
        identity.id,
        kServiceType,
        bound,
        {{"id", identity.id}, {"fp", identity.fingerprint}, {"name", identity.name}},
        "olvane-" + identity.id + ".local."};
    auto announced = options.announcer->announce(info);
    if (announced) {
      announcement = std::move(*announced);
    } else {
      log::warn("link: mDNS announcement failed (" + LinkError::mdns(announced.error()).text() +
                "); phones can still pair by QR");
    }
  }

  log::info("link listening", {{"port", bound}});
  // Started last, when shared is completely filled: the fields above are set without locks because
  // no other task can see them yet.
  auto accept = runtime.spawn(accept_loop(shared, std::move(acceptor)));
  return Started{
      Server(shared, identity.fingerprint, bound, std::move(accept), std::move(announcement)),
      std::move(events.rx)};
}

Server::Server(std::shared_ptr<Shared> shared, std::string fingerprint, std::uint16_t port,
               rt::JoinHandle<> accept, std::unique_ptr<Announcement> announcement)
    : shared_(std::move(shared)),
      fingerprint_(std::move(fingerprint)),
      port_(port),
      accept_(std::move(accept)),
      announcement_(std::move(announcement)) {}

Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

bool Server::is_paired(const std::string& phone_id) const {
  std::lock_guard lk(shared_->paired_mu);
  return shared_->paired.contains(phone_id);
}

// The pairing goes first, so a phone that reconnects while its session is being aborted is already
// refused. The session later finds its live entry gone, which unregister_live accepts.
void Server::forget(const std::string& phone_id) {
  {
    std::lock_guard lk(shared_->paired_mu);
    shared_->paired.erase(phone_id);
  }
  rt::JoinHandle<> session;
  {
    std::lock_guard lk(shared_->live_mu);
    auto it = shared_->live.find(phone_id);
    if (it == shared_->live.end()) return;
    session = std::move(it->second.task);
    shared_->live.erase(it);
  }
  session.abort();
}

std::optional<proto::PhoneStatus> Server::phone_status(const std::string& phone_id) const {
  std::lock_guard lk(shared_->statuses_mu);
  auto it = shared_->statuses.find(phone_id);
  if (it == shared_->statuses.end()) return std::nullopt;
  // Returned as a copy, so the caller holds no reference into the map once the lock is released.
  return it->second;
}

std::vector<std::string> Server::addresses() const {
  // A function given in the options replaces the search through the machine's own interfaces.
  return shared_->addresses ? shared_->addresses(port_) : local_addresses(port_);
}

PairingOffer Server::open_pairing() {
  // The window and the offer get the same instant, so what the user sees ends exactly when the
  // code does.
  const auto expiry = rt::Clock::now() + shared_->limits.pairing_window;
  auto window = PairingWindow::open(expiry);
  PairingOffer offer{window.code,
                     pair_url(shared_->id, shared_->name, fingerprint_, window.code, addresses()),
                     expiry};
  std::lock_guard lk(shared_->pairing_mu);
  // Replaces a window that is still open: its code stops working and the count of wrong codes
  // starts again at zero.
  shared_->pairing = std::move(window);
  return offer;
}

void Server::close_pairing() {
  std::lock_guard lk(shared_->pairing_mu);
  shared_->pairing.reset();
}

// Needs no window and no code, so the caller has to have its own reason to trust the phone. The
// returned secret must reach the phone, since it cannot be recovered from the stored digest.
Bytes Server::pair_direct(const std::string& id, const std::string& name,
                          std::optional<std::string> serial) {
  return detail::add_paired(*shared_, id, name, std::move(serial), false);
}

// Pairs over adb in two broadcasts: the first asks the companion for its id and name, the second
// hands it the secret and the desktop's data.
rt::Task<void> Server::pair_over_adb(adb::AdbServer adb, std::string serial) {
  namespace app = core::companion;
  const std::string broadcast =
      "am broadcast -f 0x20 -n " + core::sh_quote(app::kPairReceiver) + " -a ";
  auto ask = adb.shell(serial, broadcast + std::string(app::kIdentityAction));
  auto identity = co_await std::move(ask);
  if (!identity) {
    log::debug("companion identity: " + identity.error().text());
    co_return;
  }
  const auto data = core::broadcast_data(*identity);
  // The reply has the form id|name. For p7|My phone the bar is at 2, giving p7 and My phone;
  // further bars belong to the name.
  const auto bar = data ? data->find('|') : std::string::npos;
  if (!data || bar == std::string::npos || bar == 0) {
    log::debug("companion has no link support yet");
    co_return;
  }
  const std::string phone_id = data->substr(0, bar);
  const std::string phone_name = data->substr(bar + 1);
  // A known phone is left alone, because pairing it again would replace the record its present
  // secret matches.
  if (is_paired(phone_id)) co_return;

  const Bytes secret = pair_direct(phone_id, phone_name, serial);
  std::string addrs;
  for (const auto& a : addresses()) addrs += (addrs.empty() ? "" : ",") + a;
  // The command is read by the phone's shell, so each value is quoted. The secret travels as
  // hexadecimal since raw bytes could not stand in a command line.
  const std::string command =
      broadcast + std::string(app::kPairAction) + " --es pc_id " + core::sh_quote(shared_->id) +
      " --es pc_name " + core::sh_quote(shared_->name) + " --es fp " +
      core::sh_quote(fingerprint_) + " --es addrs " + core::sh_quote(addrs) + " --es secret " +
      core::sh_quote(hex(secret)) + " --es serial " + core::sh_quote(serial);
  auto deliver = adb.shell(serial, command);
  auto delivered = co_await std::move(deliver);
  if (!delivered) {
    log::warn("adb pairing: " + delivered.error().text());
  } else if (core::broadcast_data(*delivered) == std::optional<std::string>("ok")) {
    log::info("companion paired over adb");
  } else {
    log::warn("companion refused the adb pairing");
  }
}

// ---- addresses and lists ----

std::vector<std::string> select_addresses(const std::vector<std::uint32_t>& ipv4,
                                          std::uint16_t port) {
  std::vector<std::string> out;
  for (std::uint32_t a : ipv4) {
    const bool loopback = (a >> 24) == 127;
    const bool link_local = (a >> 16) == 0xA9FE;  // 169.254.0.0/16
    if (loopback || link_local || a == 0) continue;
    out.push_back(asio::ip::address_v4(a).to_string() + ":" + std::to_string(port));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> local_addresses(std::uint16_t port) {
  return select_addresses(detail::interface_addresses(), port);
}

std::vector<LinkEntry> without_stale(std::vector<LinkEntry> list) {
  // Holds copies of the keys, because erase_if moves the entries of list about while the condition
  // is being tested.
  std::vector<std::string> connected;
  for (const auto& e : list)
    if (e.connected) connected.push_back(e.key);
  // Drops an entry when it is disconnected, has no status and shares its key with a connected one.
  // A disconnected entry with a status, or with a key of its own, stays.
  std::erase_if(list, [&](const LinkEntry& e) {
    return !e.connected && !e.status &&
           std::find(connected.begin(), connected.end(), e.key) != connected.end();
  });
  return list;
}

}  // namespace olvane::link
