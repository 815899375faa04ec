/*
 * Answers the ADB host protocol on loopback TCP, with the phones, their files and their forwards
 * held in a shared Sim. The accept loop spawns one task per connection, which reads a
 * length-prefixed request and splits it into a transport selector and a service. Most host
 * requests get one reply and the connection ends; a transport switch keeps the socket open and
 * reads a second request that names a shell, sync or abstract-socket service. Helper coroutines
 * borrow the socket by reference from the task that owns it, so that task must outlive them.
 * Forwards run their own listeners and look their target up in the Sim for each connection.
 */
#include "adb_host.h"

#include <array>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "rt/time.h"
#include "screen/screen_server.h"
#include "text/text.h"

namespace olvane::sim {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a closed connection is an ordinary result that every caller must check.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// The protocol version Debian's adb 29 answers, which its own client expects.
constexpr std::string_view kVersion = "0029";
// Largest DATA payload, both accepted in a push and produced in a pull.
constexpr std::size_t kSyncDataMax = 64 * 1024;
// Upper bound on the argument of a sync request, checked before that many bytes are allocated and
// read.
constexpr std::size_t kSyncPathMax = 1024;
// Requests that name a transport after "host-serial:SERIAL:" (a serial may hold colons).
constexpr std::array<std::string_view, 9> kTransportQueries = {
    "forward:",  "killforward:", "list-forward", "killforward-all", "features",
    "get-state", "get-serialno", "get-devpath",  "wait-for-"};

// What every task of the server shares.
struct Ctx {
  // Shared ownership: each task holds its own Ctx copy, so the Sim lives as long as the last task
  // that uses it.
  std::shared_ptr<Sim> sim;
  rt::Handle rt;
};

// ---- wire ----

std::string hex4(std::size_t n) {
  // Only the low 16 bits are encoded, so callers must keep n at or below 0xFFFF. For example 12
  // gives "000c".
  static constexpr char kHex[] = "0123456789abcdef";
  return {kHex[(n >> 12) & 0xF], kHex[(n >> 8) & 0xF], kHex[(n >> 4) & 0xF], kHex[n & 0xF]};
}

// Length first, then the text: "0029" becomes "00040029", and an empty text becomes "0000".
std::string prefixed(std::string_view text) { return hex4(text.size()) + std::string(text); }
std::string okay_text(std::string_view text) { return "OKAY" + prefixed(text); }
std::string fail_text(std::string_view text) { return "FAIL" + prefixed(text); }

// Sync packets use binary little-endian numbers, unlike the hexadecimal lengths of host requests.
// 65536 becomes the bytes 00 00 01 00, whatever the byte order of the machine.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

// Needs at least four bytes in b. It starts from the last, most significant byte; the cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended over the others.
std::uint32_t from_le32(std::string_view b) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

// Takes the bytes by value so that they live in the coroutine frame until the write finishes; a
// reference to a caller's temporary could dangle. False means the peer can't be reached any more,
// and callers then stop.
rt::Task<bool> send(tcp::socket& s, std::string bytes) {
  // Nothing to write counts as success, as with a shell command that prints nothing.
  if (bytes.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kNoThrow);
  co_return !ec;
}

// Yields all n bytes or nothing: a stream that ends early is an error here, so a partial read is
// not handed on.
rt::Task<std::optional<std::string>> read_exact(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), kNoThrow);
  if (ec) co_return std::nullopt;
  co_return out;
}

// One request: four hexadecimal digits, then that many bytes. Nothing at the end of the
// stream, on an error, or for a length that is not hexadecimal (the connection then closes).
rt::Task<std::optional<std::string>> read_request(tcp::socket& s) {
  auto head_op = read_exact(s, 4);
  auto head = co_await std::move(head_op);
  if (!head) co_return std::nullopt;
  // The head is base 16, so "000c" announces 12 bytes, and four digits cap a request at 65535
  // bytes.
  const auto n = text::parse_number<std::size_t>(*head, 16);
  if (!n) co_return std::nullopt;
  auto body = read_exact(s, *n);
  co_return co_await std::move(body);
}

// Reads and drops what the peer sends until it closes the connection.
rt::Task<void> wait_closed(tcp::socket& s) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kNoThrow);
    // End of stream arrives as an error too, so this one test covers both an orderly close and a
    // broken connection.
    if (ec) co_return;
  }
}

// Used as the losing or winning side of a race with a service. The receiver is taken by value, so
// the task has its own and doesn't depend on the caller's Attached.
rt::Task<void> wait_kicked(rt::WatchReceiver<bool> kicked) {
  auto op = kicked.wait_for([](bool k) { return k; });
  co_await std::move(op);
}

void no_delay(tcp::socket& s) {
  // Failure is ignored because the option only affects latency: small replies go out without
  // waiting to be merged with later ones.
  std::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

// Two connected loopback sockets: the near end stays with the server, the far end goes to
// the phone's screen server as if it had accepted on its abstract socket.
rt::Task<std::optional<std::pair<tcp::socket, tcp::socket>>> socket_pair(asio::any_io_executor ex) {
  std::error_code ec;
  tcp::acceptor acceptor(ex);
  acceptor.open(tcp::v4(), ec);
  // Port 0 lets the system choose a free port, so simultaneous pairs don't collide.
  if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), 0}, ec);
  if (!ec) acceptor.listen(1, ec);
  if (ec) co_return std::nullopt;
  tcp::socket near(ex);
  // The connect can finish before anything accepts, because the listening socket's backlog holds
  // it. That is why one coroutine can connect first and accept afterwards without deadlock.
  auto [cec] = co_await near.async_connect(acceptor.local_endpoint(), kNoThrow);
  if (cec) co_return std::nullopt;
  auto [aec, far] = co_await acceptor.async_accept(kNoThrow);
  // Another local process could have reached the port first. Comparing the accepted peer with the
  // near end's own address proves that the two sockets belong together.
  if (aec || far.remote_endpoint(ec) != near.local_endpoint(ec)) co_return std::nullopt;
  no_delay(near);
  no_delay(far);
  co_return std::pair{std::move(near), std::move(far)};
}

rt::Task<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kNoThrow);
    // Bytes are passed on before the read error is looked at, so data delivered together with an
    // error is not lost.
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kNoThrow);
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

// Carries bytes both ways until either side closes; then both close, as a forwarded stream
// of the real server ends as a whole.
rt::Task<void> relay(tcp::socket& a, tcp::socket b) {
  // b is owned by this coroutine and closes with its frame, while a belongs to the caller and
  // closes when the caller returns. Both pumps hold references to them, so they must not outlive
  // this function.
  auto both = rt::first_of(pump(a, b), pump(b, a));
  co_await std::move(both);
}

// Hands a new connection to the phone's screen server at the abstract socket `name`; the
// near end of it, or nothing when nothing listens there. The sockets get `ex`, the runtime's
// own executor taken from a socket: a task that has just been spawned runs its first steps
// while the runtime is locked, so it must not ask the runtime for anything.
rt::Task<std::optional<tcp::socket>> connect_abstract(const Ctx& ctx, const Attached& at,
                                                      std::string name, asio::any_io_executor ex) {
  auto server = ctx.sim->server_of(at);
  // Checked before the sockets are made, so a phone with no running server costs no connection.
  if (!server || !server->running()) co_return std::nullopt;
  auto pair_op = socket_pair(std::move(ex));
  auto pair = co_await std::move(pair_op);
  if (!pair) co_return std::nullopt;
  // The server spawns a task for the connection. Spawned from a runtime worker, that task
  // runs its first steps at once under the runtime's lock, and a task that spawns again
  // right away then waits on itself; from a blocking worker the spawn only queues it.
  auto accept = ctx.rt.spawn_blocking(
      [server, name = std::move(name), far = std::move(pair->second)]() mutable {
        return server->accept(name, std::move(far));
      });
  // When the server refuses the name, returning here destroys the near end as well, so no
  // half-open pair is left.
  if (!co_await std::move(accept)) co_return std::nullopt;
  co_return std::move(pair->first);
}

// ---- requests ----

// A reply to a host request, and how it goes into the event log.
struct Reply {
  std::string bytes;  // what goes on the wire
  bool ok = true;
  std::string text;  // the reply's text or the FAIL text
};

// okay_text copies the text into the wire form before the move takes it; the braces guarantee that
// left-to-right order.
Reply okay_reply(std::string text) { return {okay_text(text), true, std::move(text)}; }
Reply fail_reply(std::string text) { return {fail_text(text), false, std::move(text)}; }

void record_request(const Ctx& ctx, std::string_view phone, const std::string& request,
                    const Reply& r, std::string_view serial = {}) {
  nlohmann::json fields = {{"request", request}, {"ok", r.ok}};
  // The same text is logged under "reply" or "error" depending on the outcome, and a serial is
  // added only when one is known.
  fields[r.ok ? "reply" : "error"] = r.text;
  if (!serial.empty()) fields["serial"] = serial;
  ctx.sim->events().record(phone, "request", std::move(fields));
}

// A host request split into the transport it names and the service it asks for.
struct HostRequest {
  Selector selector;
  bool names_transport = false;  // "host-serial:", "host-usb:", … rather than "host:"
  std::string service;
};

std::optional<HostRequest> split_host(std::string_view req) {
  HostRequest h;
  // Fills in h only when the prefix matches, so prefixes can be tried in turn. Plain "host:" maps
  // to Kind::Any and leaves names_transport false, which later allows a transport switch.
  const auto take = [&](std::string_view prefix, Selector::Kind kind) {
    if (!req.starts_with(prefix)) return false;
    h.selector.kind = kind;
    h.service = req.substr(prefix.size());
    h.names_transport = kind != Selector::Kind::Any;
    return true;
  };
  if (req.starts_with("host-serial:")) {
    const std::string_view rest = req.substr(12);
    // A colon ends the serial only if a known query follows it. In "a:5555:get-state" the text
    // after the first colon is "5555:get-state", which matches nothing; after the second it is
    // "get-state", so the serial is "a:5555". The leftmost match wins, so colons inside the
    // service itself, as in "forward:tcp:0;…", stay with the service.
    for (std::size_t p = rest.find(':'); p != std::string_view::npos; p = rest.find(':', p + 1)) {
      const std::string_view after = rest.substr(p + 1);
      for (auto q : kTransportQueries) {
        if (!after.starts_with(q)) continue;
        h.selector = {Selector::Kind::Serial, std::string(rest.substr(0, p))};
        h.names_transport = true;
        h.service = after;
        return h;
      }
    }
    // No known query follows any colon, so the serial's end can't be told and the request is
    // rejected.
    return std::nullopt;
  }
  if (req.starts_with("host-transport-id:")) {
    const std::string_view rest = req.substr(18);
    const auto colon = rest.find(':');
    // With no colon this parses the whole rest, but the next line rejects that case whatever the
    // number was.
    const auto id = text::parse_number<std::uint64_t>(rest.substr(0, colon));
    if (colon == std::string_view::npos || !id) return std::nullopt;
    h.selector = {Selector::Kind::Id, "", *id};
    h.names_transport = true;
    h.service = rest.substr(colon + 1);
    return h;
  }
  if (take("host-usb:", Selector::Kind::Usb) || take("host-local:", Selector::Kind::Local) ||
      take("host:", Selector::Kind::Any))
    return h;
  return std::nullopt;
}

// The transport a "host:transport…" or "host:tport:…" request switches to; nothing when the
// request is not one of them.
std::optional<std::pair<Selector, bool>> transport_switch(std::string_view svc) {
  // The bool in the result is this flag; it tells the caller to append the transport's id to the
  // reply.
  const bool tport = svc.starts_with("tport:");
  if (tport)
    svc = svc.substr(6);
  else if (svc.starts_with("transport"))
    svc = svc.substr(9);
  else
    return std::nullopt;
  // The two families spell a serial differently: "tport:serial:S" against "transport:S". Each is
  // tested only for its own family, so "tport::S" is not taken as a serial.
  if (tport && svc.starts_with("serial:"))
    return std::pair{Selector{Selector::Kind::Serial, std::string(svc.substr(7))}, true};
  if (!tport && svc.starts_with(":"))
    return std::pair{Selector{Selector::Kind::Serial, std::string(svc.substr(1))}, false};
  // After the prefix is cut, "tport:usb" leaves "usb" but "transport-usb" leaves "-usb"; the
  // separator lets one comparison serve both.
  const std::string_view sep = tport ? "" : "-";
  if (svc == std::string(sep) + "any") return std::pair{Selector{Selector::Kind::Any}, tport};
  if (svc == std::string(sep) + "usb") return std::pair{Selector{Selector::Kind::Usb}, tport};
  if (svc == std::string(sep) + "local") return std::pair{Selector{Selector::Kind::Local}, tport};
  // An id that doesn't parse falls through to the final nullopt, so the request is then treated as
  // an ordinary host service.
  if (!tport && svc.starts_with("-id:"))
    if (auto id = text::parse_number<std::uint64_t>(svc.substr(4)))
      return std::pair{Selector{Selector::Kind::Id, "", *id}, false};
  return std::nullopt;
}

// ---- forwards ----

rt::Task<void> forward_connection(Ctx ctx, tcp::socket sock, std::uint16_t port) {
  // The target is looked up by port for each connection rather than kept by the listener, so a
  // forward whose target changes needs no new listener.
  auto target = ctx.sim->forward_target(port);
  if (!target) co_return;  // the transport went: the connection closes at once
  const Attached at = std::move(target->first);
  const std::string remote = std::move(target->second);
  no_delay(sock);
  std::optional<tcp::socket> far;
  // Only abstract sockets are connected. For another kind of remote, far stays empty, the event is
  // logged with accepted false, and the connection closes.
  if (remote.starts_with("localabstract:")) {
    auto op = connect_abstract(ctx, at, remote.substr(14), sock.get_executor());
    far = co_await std::move(op);
  }
  ctx.sim->record(at, "forward_connection",
                  {{"local", "tcp:" + std::to_string(port)},
                   {"remote", remote},
                   {"accepted", far.has_value()}});
  // Nothing listens on the phone: the server closes the connection it accepted, as adb does.
  if (!far) co_return;
  auto carried = relay(sock, std::move(*far));
  // The race ends the stream when the transport is kicked, even if both sockets are still open.
  auto race = rt::first_of(std::move(carried), wait_kicked(at.kicked));
  co_await std::move(race);
}

rt::Task<void> forward_listener(Ctx ctx, tcp::acceptor acceptor, std::uint16_t port) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
    // The acceptor was closed or cancelled, so the listener is finished; other errors are retried
    // after a pause.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // A lasting error (out of descriptors) must not spin.
      co_await rt::sleep(100ms);
      continue;
    }
    // Each connection gets its own task, so a long stream doesn't hold up the next accept.
    ctx.rt.spawn(forward_connection(ctx, std::move(sock), port));
  }
}

Reply forward(const Ctx& ctx, const Attached& at, std::string_view spec,
              const asio::any_io_executor& ex) {
  // The spec is "[norebind:]LOCAL;REMOTE", for example "norebind:tcp:0;localabstract:x". Both
  // sides of the semicolon are split off here; an empty remote is refused.
  const bool norebind = spec.starts_with("norebind:");
  if (norebind) spec = spec.substr(9);
  const auto semi = spec.find(';');
  if (semi == std::string_view::npos || semi + 1 == spec.size())
    return fail_reply("bad forward: " + std::string(spec));
  const std::string local(spec.substr(0, semi));
  const std::string remote(spec.substr(semi + 1));
  const auto port =
      local.starts_with("tcp:") ? text::parse_number<std::uint16_t>(local.substr(4)) : std::nullopt;
  if (!port) return fail_reply("cannot bind listener: unsupported local '" + local + "'");
  // Port 0 asks for a new port, so it can't match an existing forward. For a fixed port the Sim
  // may settle the request itself, with success or an error; an empty result means a listener
  // still has to be opened.
  if (*port != 0)
    if (auto r = ctx.sim->rebind_forward(at, local, remote, norebind))
      return *r ? Reply{"OKAYOKAY", true, ""} : fail_reply(r->error());
  std::error_code ec;
  tcp::acceptor acceptor(ex);
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), *port}, ec);
  // Listening starts before the reply is built, so a client can connect as soon as it has read the
  // answer.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail_reply("cannot bind listener: " + ec.message());
  // Read from the socket because a request for port 0 only now has a real number. The forward is
  // registered under it, so "tcp:0" becomes, say, "tcp:40123".
  const std::uint16_t actual = acceptor.local_endpoint(ec).port();
  const std::string local_name = "tcp:" + std::to_string(actual);
  auto task = ctx.rt.spawn(forward_listener(ctx, std::move(acceptor), actual));
  // The listener's task is handed to the Sim together with the forward, so it is managed there and
  // not here.
  ctx.sim->put_forward(at, local_name, remote, actual, std::move(task));
  ctx.sim->record(
      at, "forward",
      {{"local", local_name}, {"remote", remote}, {"port", actual}, {"norebind", norebind}});
  // Two OKAYs (the server's and the forward's), then the port the server chose.
  std::string bytes = "OKAYOKAY";
  // With port 40123 the full reply is "OKAYOKAY000540123". A client that named its port gets just
  // the two OKAYs.
  if (*port == 0) bytes += prefixed(std::to_string(actual));
  return {bytes, true, std::to_string(actual)};
}

// A request about one transport ("host-serial:S:…" or "host:…" for the only one).
Reply transport_query(const Ctx& ctx, const HostRequest& h, const asio::any_io_executor& ex) {
  const std::string& svc = h.service;
  // These two are answered before a transport is looked up, so they work with no phone attached
  // and cover every forward, whatever the selector says.
  if (svc == "list-forward") return okay_reply(ctx.sim->list_forwards());
  if (svc == "killforward-all") {
    ctx.sim->kill_all_forwards();
    return {"OKAYOKAY", true, ""};
  }
  // Sorts the service once, up front: forwards get their own failure text below, and the three
  // state queries pass any_state as true to attach.
  const bool forwards = svc.starts_with("forward:") || svc.starts_with("killforward:");
  const bool any_state = svc == "get-state" || svc == "get-serialno" || svc == "get-devpath";
  auto at = ctx.sim->attach(h.selector, any_state);
  // adb 29 answers a forward for a transport it can't use with an empty FAIL.
  if (!at) return fail_reply(forwards ? "" : at.error());
  // An empty feature list, sent as "OKAY0000", so clients fall back to the first shell protocol,
  // the one transport_service accepts.
  if (svc == "features") return okay_reply("");
  if (svc == "get-state") return okay_reply(ctx.sim->state_of(*at));
  if (svc == "get-serialno") return okay_reply(at->serial);
  if (svc == "get-devpath") return okay_reply(ctx.sim->devpath_of(*at));
  if (svc.starts_with("forward:")) return forward(ctx, *at, std::string_view(svc).substr(8), ex);
  if (svc.starts_with("killforward:")) {
    const std::string local = svc.substr(12);
    auto r = ctx.sim->kill_forward(*at, local);
    ctx.sim->record(*at, "killforward", {{"local", local}, {"ok", r.has_value()}});
    return r ? Reply{"OKAYOKAY", true, ""} : fail_reply(r.error());
  }
  return fail_reply("unknown host service");
}

// ---- services on a transport ----

std::string server_greeting(const ServerLaunch& launch) {
  return "[olvane-srv] version " + launch.version +
         "\n[olvane-srv] listening on olvane, olvane-video, olvane-audio, olvane-camera, "
         "olvane-mic\n";
}

// The shell runs as the screen server now: the connection stays open until the server
// exits, and the server dies with the connection (closed by the desktop, or dropped with its
// transport).
rt::Task<void> run_server(Ctx ctx, tcp::socket& sock, const Attached& at,
                          const ServerLaunch& launch) {
  auto server = ctx.sim->start_server(at, launch);
  // Reports the end of the server from its destructor, so every way out is covered, including the
  // frame being destroyed while it is suspended. That last path sets no reason, which is why the
  // default is "transport gone". The references point to objects that outlive this local.
  struct Ending {
    Ctx& ctx;
    const Attached& at;
    std::shared_ptr<ScreenServer> server;
    std::string reason = "transport gone";
    ~Ending() { ctx.sim->server_ended(at, server, reason); }
  } ending{ctx, at, server};
  auto greet = send(sock, server_greeting(launch));
  if (!co_await std::move(greet)) {
    ending.reason = "shell connection closed";
    co_return;
  }
  auto race = rt::first_of(server->exited(), wait_closed(sock));
  const auto r = co_await std::move(race);
  // Index 0 is the first task given to first_of, the server's own exit; the other one is the
  // client closing the shell. Swapping the arguments would swap the logged reasons.
  ending.reason = r.index() == 0 ? "exited" : "shell connection closed";
}

// `adb shell` with no command: a prompt, characters echoed, lines run one by one.
rt::Task<void> interactive_shell(Ctx ctx, tcp::socket& sock, const Attached& at) {
  const std::string prompt = at.serial + ":/ $ ";
  auto first = send(sock, prompt);
  if (!co_await std::move(first)) co_return;
  // Kept outside the read loop because a command may arrive one key at a time, or several commands
  // in one read.
  std::string line;
  std::array<char, 256> buf;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kNoThrow);
    if (ec) co_return;
    // Collects the echo and output for everything in one read, so they go out in order in a single
    // send.
    std::string echo;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\r' || c == '\n') {
        echo += "\r\n";
        if (text::trim(line) == "exit") {
          auto bye = send(sock, echo);
          co_await std::move(bye);
          co_return;
        }
        ShellResult r = ctx.sim->shell(at, line, false);
        line.clear();
        // A terminal in raw mode needs a carriage return too, so each "\n" of the output becomes
        // "\r\n".
        for (char o : r.output) echo += o == '\n' ? std::string("\r\n") : std::string(1, o);
        if (r.launch) {
          // What was echoed so far must go out before the server's greeting. After that the
          // connection belongs to run_server, and input left in buf is dropped.
          auto shown = send(sock, echo);
          if (!co_await std::move(shown)) co_return;
          auto serve = run_server(ctx, sock, at, *r.launch);
          co_await std::move(serve);
          co_return;
        }
        echo += prompt;
      } else if (c == 0x7f || c == '\b') {
        // On an empty line nothing is echoed, which keeps the prompt from being erased. Otherwise
        // the echo steps back, overwrites the character with a space and steps back again.
        if (!line.empty()) {
          line.pop_back();
          echo += "\b \b";
        }
      } else if (c == 0x03) {
        // Ctrl-C discards the line typed so far and shows a new prompt; the session goes on.
        line.clear();
        echo += "^C\r\n" + prompt;
      } else if (c == 0x04 && line.empty()) {
        co_return;
      } else if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') {
        line += c;
        echo += c;
      }
    }
    auto shown = send(sock, echo);
    if (!co_await std::move(shown)) co_return;
  }
}

rt::Task<void> shell_session(Ctx ctx, tcp::socket& sock, const Attached& at, std::string command,
                             bool raw) {
  // The service is acknowledged before the command runs, since the client takes what follows as
  // the command's output.
  auto ok = send(sock, "OKAY");
  if (!co_await std::move(ok)) co_return;
  if (command.empty()) {
    auto session = interactive_shell(ctx, sock, at);
    co_await std::move(session);
    co_return;
  }
  ShellResult r = ctx.sim->shell(at, command, raw);
  // Output goes out unchanged here, and before any server greeting, so the client sees both in the
  // order a real shell would print them.
  auto output = send(sock, r.output);
  if (!co_await std::move(output)) co_return;
  // Closing the connection tells the desktop the command ended.
  if (!r.launch) co_return;
  auto serve = run_server(ctx, sock, at, *r.launch);
  co_await std::move(serve);
}

// ---- file sync ----

std::string sync_fail(std::string_view text) {
  return "FAIL" + le32(static_cast<std::uint32_t>(text.size())) + std::string(text);
}

std::string stat_reply(const std::optional<FileInfo>& f) {
  // A missing file is not a FAIL: the client recognises it by a mode of zero.
  if (!f) return "STAT" + le32(0) + le32(0) + le32(0);
  // The octal Unix type bits, directory or regular file, are joined with the permissions: a file
  // with mode 0644 is sent as 0100644.
  const std::uint32_t type = f->dir ? 0040000 : 0100000;
  return "STAT" + le32(type | f->mode) + le32(f->size) + le32(f->mtime);
}

std::string dent(std::string_view name, const FileInfo& f) {
  const std::uint32_t type = f.dir ? 0040000 : 0100000;
  // The name's length comes last in the header, straight before the name, which has no terminator.
  return "DENT" + le32(type | f.mode) + le32(f.size) + le32(f.mtime) +
         le32(static_cast<std::uint32_t>(name.size())) + std::string(name);
}

struct SyncPacket {
  std::string id;
  std::uint32_t arg = 0;  // a length, or DONE's time
};

rt::Task<std::optional<SyncPacket>> read_packet(tcp::socket& s) {
  auto op = read_exact(s, 8);
  auto head = co_await std::move(op);
  if (!head) co_return std::nullopt;
  // Just the eight-byte header is read. Whether arg is a length with a payload behind it depends
  // on the id, so the caller reads the rest.
  co_return SyncPacket{head->substr(0, 4), from_le32(std::string_view(*head).substr(4))};
}

// SEND "path,mode", then DATA packets, then DONE with the file's time. A file that cannot be
// written is refused at once; the data is still read up to DONE so that the client sees the
// FAIL. False when the connection must close.
rt::Task<bool> sync_send(const Ctx& ctx, tcp::socket& s, const Attached& at,
                         std::string_view spec) {
  // The last comma separates the mode, because a path may contain commas: "a,b.txt,420" gives the
  // path "a,b.txt". With no comma the whole spec is the path and the mode defaults to 0644.
  const auto comma = spec.rfind(',');
  const std::string path(spec.substr(0, comma));
  const auto mode = comma == std::string_view::npos
                        ? std::optional<std::uint32_t>(0644)
                        : text::parse_number<std::uint32_t>(spec.substr(comma + 1));
  if (!mode) {
    auto refused = send(s, sync_fail("bad mode in '" + std::string(spec) + "'"));
    co_await std::move(refused);
    co_return false;
  }
  const auto allowed = ctx.sim->can_push(at, path);
  if (!allowed) {
    auto refused =
        send(s, sync_fail("couldn't create file: " + std::string(to_string(allowed.error()))));
    if (!co_await std::move(refused)) co_return false;
  }
  std::string data;
  for (;;) {
    auto op = read_packet(s);
    auto p = co_await std::move(op);
    if (!p) co_return false;
    if (p->id == "DATA") {
      // Checked before the payload is allocated or read. The payload is then still in the stream,
      // so the session can't continue and the connection closes.
      if (p->arg > kSyncDataMax) {
        auto refused = send(s, sync_fail("oversize data message"));
        co_await std::move(refused);
        co_return false;
      }
      auto chunk_op = read_exact(s, p->arg);
      auto chunk = co_await std::move(chunk_op);
      if (!chunk) co_return false;
      data += *chunk;
    } else if (p->id == "DONE") {
      // DONE carries the modification time in arg, not a length, so nothing is read after it.
      auto r = ctx.sim->push(at, path, *mode, std::move(data), p->arg);
      if (!allowed) co_return false;  // refused already
      auto answer =
          send(s, r ? "OKAY" + le32(0)
                    : sync_fail("couldn't create file: " + std::string(to_string(r.error()))));
      // co_await binds tighter than &&: the session continues only if the answer was sent and the
      // file was stored.
      co_return co_await std::move(answer) && r.has_value();
    } else {
      auto refused = send(s, sync_fail("invalid data message"));
      co_await std::move(refused);
      co_return false;
    }
  }
}

rt::Task<bool> sync_recv(const Ctx& ctx, tcp::socket& s, const Attached& at,
                         const std::string& path) {
  auto data = ctx.sim->read_file(at, path);
  // Failed reads are logged as well, with the normalized path, before any answer is sent.
  ctx.sim->record(at, "pull", {{"path", Vfs::normalize(path)}, {"ok", data.has_value()}});
  if (!data) {
    auto refused = send(s, sync_fail("open failed: " + std::string(to_string(data.error()))));
    co_await std::move(refused);
    co_return false;
  }
  std::string out;
  // Splits the file into pieces of at most 64 KiB: 150000 bytes give 65536, 65536 and 18928. An
  // empty file gives no DATA packet, only DONE.
  for (std::size_t at_byte = 0; at_byte < data->size(); at_byte += kSyncDataMax) {
    const std::string_view piece = std::string_view(*data).substr(at_byte, kSyncDataMax);
    out += "DATA" + le32(static_cast<std::uint32_t>(piece.size())) + std::string(piece);
  }
  auto sent = send(s, out + "DONE" + le32(0));
  co_return co_await std::move(sent);
}

rt::Task<void> sync_session(Ctx ctx, tcp::socket& s, const Attached& at) {
  auto ok = send(s, "OKAY");
  if (!co_await std::move(ok)) co_return;
  for (;;) {
    auto op = read_packet(s);
    auto p = co_await std::move(op);
    if (!p) co_return;
    // Tested before the argument is used as a path length, because QUIT has no path to read.
    if (p->id == "QUIT") co_return;
    // A path of 1024 bytes is accepted and 1025 refused. The path is left unread, so the
    // connection has to close.
    if (p->arg > kSyncPathMax) {
      auto refused = send(s, sync_fail("path too long"));
      co_await std::move(refused);
      co_return;
    }
    auto name_op = read_exact(s, p->arg);
    auto name = co_await std::move(name_op);
    if (!name) co_return;
    if (p->id == "STAT") {
      const auto info = ctx.sim->stat(at, *name);
      ctx.sim->record(at, "stat", {{"path", Vfs::normalize(*name)}, {"exists", info.has_value()}});
      auto sent = send(s, stat_reply(info));
      if (!co_await std::move(sent)) co_return;
    } else if (p->id == "LIST") {
      std::string out;
      if (auto entries = ctx.sim->list(at, *name)) {
        // "." is listed with the directory's real data, while ".." gets fixed values. Neither
        // appears unless the path is a directory.
        if (const auto self = ctx.sim->stat(at, *name); self && self->dir) {
          out += dent(".", *self);
          out += dent("..", FileInfo{true, 0771, 0, 0});
        }
        for (const auto& [n, info] : *entries) out += dent(n, info);
      }
      // The closing DONE has the shape of a DENT header: four zero numbers, 16 bytes, for mode,
      // size, time and name length. A path that can't be listed yields this alone, not a FAIL.
      auto sent = send(s, out + "DONE" + std::string(16, '\0'));
      if (!co_await std::move(sent)) co_return;
    } else if (p->id == "SEND") {
      auto send_op = sync_send(ctx, s, at, *name);
      if (!co_await std::move(send_op)) co_return;
    } else if (p->id == "RECV") {
      auto recv_op = sync_recv(ctx, s, at, *name);
      if (!co_await std::move(recv_op)) co_return;
    } else {
      auto refused = send(s, sync_fail("unknown command " + text::debug_quote(p->id)));
      co_await std::move(refused);
      co_return;
    }
  }
}

// One service on a transport; the connection is the service's from here on.
rt::Task<void> transport_service(Ctx ctx, tcp::socket& sock, Attached at) {
  auto req_op = read_request(sock);
  auto req = co_await std::move(req_op);
  if (!req) co_return;
  const std::string& svc = *req;
  // Only writes the outcome to the event log; the reply on the wire is sent separately. The error
  // text is used just when ok is false.
  const auto accept = [&](bool ok, std::string error = {}) {
    nlohmann::json fields = {{"request", svc}, {"ok", ok}};
    if (!ok) fields["error"] = error;
    ctx.sim->record(at, "request", std::move(fields));
  };
  if (svc.starts_with("shell") || svc.starts_with("exec:")) {
    const auto colon = svc.find(':');
    const std::string_view head = std::string_view(svc).substr(0, colon);
    // The part before the colon holds the options: "shell,raw:ls" splits into "shell" and "raw"
    // and is served, while "shell,v2,raw:ls" is refused. Comparing the first option exactly also
    // refuses names that merely begin with "shell".
    const auto options = text::split(head, ',');
    const bool v2 = std::find(options.begin(), options.end(), "v2") != options.end();
    // The phone offers only the first shell protocol (no "shell_v2" feature).
    if (colon == std::string::npos || v2 || (options[0] != "shell" && options[0] != "exec")) {
      accept(false, "closed");
      auto refused = send(sock, fail_text("closed"));
      co_await std::move(refused);
      co_return;
    }
    // Logged before the session starts, since a session can last as long as the connection.
    accept(true);
    // Only a plain "shell:" is not raw; "exec:" and "shell" with options are. Nothing after the
    // colon means an interactive shell.
    auto session = shell_session(ctx, sock, at, svc.substr(colon + 1), head != "shell");
    co_await std::move(session);
  } else if (svc == "sync:") {
    accept(true);
    auto session = sync_session(ctx, sock, at);
    co_await std::move(session);
  } else if (svc.starts_with("localabstract:")) {
    auto op = connect_abstract(ctx, at, svc.substr(14), sock.get_executor());
    auto far = co_await std::move(op);
    // The phone's side is connected before the client is answered, so OKAY means that something
    // really accepted the stream.
    accept(far.has_value(), "closed");
    auto answer = send(sock, far ? "OKAY" : fail_text("closed"));
    if (!co_await std::move(answer) || !far) co_return;
    auto carried = relay(sock, std::move(*far));
    co_await std::move(carried);
  } else {
    // The phone refuses a service it does not offer; the server reports the closed stream.
    accept(false, "closed");
    auto refused = send(sock, fail_text("closed"));
    co_await std::move(refused);
  }
}

rt::Task<void> track_devices(Ctx ctx, tcp::socket& sock, bool long_form) {
  auto rx = ctx.sim->watch_devices();
  // The coroutine reaches its captures through this closure, so the closure must stay a named
  // local that outlives the race below; calling a temporary lambda would leave them dangling.
  auto lists = [&]() -> rt::Task<void> {
    // Starts empty rather than as an empty string, so the first list is sent even when there are
    // no devices. Later lists are sent only if their text differs.
    std::optional<std::string> last;
    for (;;) {
      auto op = rx.recv();
      auto rows = co_await std::move(op);
      if (!rows) co_return;
      std::string text = format_devices(*rows, long_form);
      if (text == last) continue;
      auto sent = send(sock, prefixed(text));
      if (!co_await std::move(sent)) co_return;
      last = std::move(text);
    }
  };
  // Without the second task a client that left would go unnoticed until the next device change
  // made a send fail.
  auto race = rt::first_of(lists(), wait_closed(sock));
  co_await std::move(race);
}

// Owns the socket for the whole connection: the services below take it by reference, and it closes
// when this coroutine ends.
rt::Task<void> serve_connection(Ctx ctx, tcp::socket sock) {
  auto req_op = read_request(sock);
  auto req = co_await std::move(req_op);
  if (!req) co_return;
  const std::string& request = *req;
  const auto h = split_host(request);
  if (!h) {
    // A service with no transport chosen first.
    const Reply r = fail_reply(request.starts_with("host") ? "unknown host service"
                                                           : "device offline (no transport)");
    record_request(ctx, "", request, r);
    auto sent = send(sock, r.bytes);
    co_await std::move(sent);
    co_return;
  }
  const std::string& svc = h->service;

  // A switch counts only after a plain "host:"; a request that already names its transport goes to
  // transport_query instead.
  if (auto sw = transport_switch(svc); sw && !h->names_transport) {
    auto at = ctx.sim->attach(sw->first, false);
    const Reply r = at ? Reply{"OKAY", true, ""} : fail_reply(at.error());
    record_request(ctx, at ? at->phone : "", request, r, at ? at->serial : "");
    // "tport" also tells the client the transport's id, as 8 bytes.
    std::string bytes = r.bytes;
    // The id is added only on success, low half first, so id 1 is the byte 01 and seven zero
    // bytes. It goes on the wire but not into the log.
    if (at && sw->second)
      bytes +=
          le32(static_cast<std::uint32_t>(at->id)) + le32(static_cast<std::uint32_t>(at->id >> 32));
    auto sent = send(sock, std::move(bytes));
    if (!co_await std::move(sent) || !at) co_return;
    auto service = transport_service(ctx, sock, *at);
    // A kicked transport ends whatever service is running on it, by winning this race.
    auto race = rt::first_of(std::move(service), wait_kicked(at->kicked));
    co_await std::move(race);
    co_return;
  }
  if (svc == "track-devices" || svc == "track-devices-l") {
    record_request(ctx, "", request, okay_reply(""));
    // A bare OKAY without a length; each device list that follows brings its own. The okay_reply
    // above serves only the log.
    auto ok = send(sock, "OKAY");
    if (!co_await std::move(ok)) co_return;
    auto tracking = track_devices(ctx, sock, svc == "track-devices-l");
    co_await std::move(tracking);
    co_return;
  }

  Reply r;
  // "host:features" and the like name no transport but still need one, so they take the same path
  // as "host-serial:" requests, with a selector of any kind.
  if (h->names_transport || std::any_of(kTransportQueries.begin(), kTransportQueries.end(),
                                        [&](auto q) { return svc.starts_with(q); })) {
    r = transport_query(ctx, *h, sock.get_executor());
  } else if (svc == "version") {
    r = okay_reply(std::string(kVersion));
  } else if (svc == "devices" || svc == "devices-l") {
    r = okay_reply(format_devices(ctx.sim->devices(), svc == "devices-l"));
  } else if (svc.starts_with("connect:")) {
    r = okay_reply(ctx.sim->connect(svc.substr(8)));
    ctx.sim->events().record("", "connect", {{"address", svc.substr(8)}, {"reply", r.text}});
  } else if (svc.starts_with("disconnect:")) {
    auto d = ctx.sim->disconnect(svc.substr(11));
    r = d ? okay_reply(*d) : fail_reply(d.error());
    ctx.sim->events().record("", "disconnect",
                             {{"address", svc.substr(11)}, {"ok", r.ok}, {"reply", r.text}});
  } else if (svc.starts_with("pair:") && !ctx.sim->old_adb()) {
    const std::string_view rest = std::string_view(svc).substr(5);
    // Only the first colon splits, since the address has one of its own: "123456:phone:4444" gives
    // the code "123456" and the address "phone:4444".
    const auto colon = rest.find(':');
    const std::string code(rest.substr(0, colon));
    const std::string address(colon == std::string_view::npos ? "" : rest.substr(colon + 1));
    r = okay_reply(ctx.sim->pair(code, address));
    ctx.sim->events().record("", "pair", {{"code", code}, {"address", address}, {"reply", r.text}});
  } else if (svc == "mdns:services" && !ctx.sim->old_adb()) {
    r = okay_reply(ctx.sim->mdns_services());
  } else if (svc == "kill") {
    r = Reply{"OKAY", true, ""};
  } else {
    r = fail_reply("unknown host service");
  }
  record_request(ctx, "", request, r, h->selector.serial);
  auto sent = send(sock, r.bytes);
  co_await std::move(sent);
  // The Sim is told to quit only after the reply has been sent, so that the client still receives
  // its OKAY.
  if (svc == "kill") ctx.sim->quit();
}

rt::Task<void> accept_loop(Ctx ctx, tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(kNoThrow);
    // An aborted accept ends the loop. Other errors wait a moment and retry, so a shortage of
    // descriptors neither stops the server nor keeps a worker busy.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      co_await rt::sleep(100ms);
      continue;
    }
    no_delay(sock);
    ctx.rt.spawn(serve_connection(ctx, std::move(sock)));
  }
}

}  // namespace

tl::expected<std::unique_ptr<AdbHost>, std::string> AdbHost::start(rt::Handle rt,
                                                                   std::shared_ptr<Sim> sim,
                                                                   std::uint16_t port) {
  // Opening, binding and listening happen here rather than in the spawned task, so a port in use
  // is reported to the caller. Each step runs only if the ones before it succeeded, which keeps
  // the first error in ec.
  std::error_code ec;
  tcp::acceptor acceptor(rt.executor());
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind({asio::ip::address_v4::loopback(), port}, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return tl::unexpected("can't listen on 127.0.0.1:" + std::to_string(port) + ": " +
                          ec.message());
  // Must be read before the acceptor is moved into the loop; with port 0 it is the only way to
  // learn the chosen port.
  const std::uint16_t actual = acceptor.local_endpoint(ec).port();
  auto task = rt.spawn(accept_loop(Ctx{std::move(sim), rt}, std::move(acceptor)));
  return std::unique_ptr<AdbHost>(new AdbHost(actual, std::move(task)));
}

}  // namespace olvane::sim
