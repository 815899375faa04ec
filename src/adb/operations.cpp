/*
 * Carries out the ADB server's operations: listing and tracking devices, shell commands, file
 * push, port forwards, wireless connect and pairing, and mDNS discovery. The public methods are
 * thin and leave the work to coroutines, which send a request, return early on an error and
 * otherwise read or parse the reply. Shell and push first switch a connection to one device, then
 * ask for a service on that same connection, whose socket afterwards carries the service's own
 * data. The request limit bounds the opening exchanges; what follows on an open socket has a limit
 * only where the operation sets one.
 */
#include <algorithm>
#include <array>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <utility>

#include "adb/adb.h"
#include "adb/text_names.h"
#include "adb/timed.h"
#include "adb/wire.h"
#include "log/log.h"
#include "rt/as_result.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace olvane::adb {

using asio::ip::tcp;

// Completion token that turns an I/O error into a value instead of an exception.
namespace {

using DeviceList = std::vector<Device>;

// Each operation is a coroutine over copies of the server and its arguments (see server.cpp).

rt::Task<Result<tcp::socket>> open_service_body(AdbServer server, std::string serial,
                                                std::string service) {
  // The switch must come first: once the server has accepted it, the same socket talks to the
  // device, so the service request below goes out on `conn` instead of a new connection.
  auto op = server.request("host:transport:" + serial);
  auto conn = co_await std::move(op);
  if (!conn) co_return conn;
  auto send = send_request(*conn, std::move(service));
  if (auto r = co_await std::move(send); !r) co_return tl::unexpected(std::move(r.error()));
  // This second status answers the service request; the status of the switch was already consumed
  // by server.request.
  auto status = read_status(*conn);
  if (auto r = co_await std::move(status); !r) co_return tl::unexpected(std::move(r.error()));
  co_return std::move(conn);
}

// A connection switched to the device `serial`, on which `service` was asked for and
// accepted, within the request limit.
rt::Task<Result<tcp::socket>> open_service(AdbServer server, std::string serial,
                                           std::string service) {
  // One limit spans the switch and the service request together. The copy is made beforehand
  // because `service` is moved away in the call that also needs its name for the timeout message.
  std::string shown = service;
  auto op = detail::within(server.request_limit(), std::move(shown),
                           open_service_body(server, std::move(serial), std::move(service)));
  co_return co_await std::move(op);
}

// Everything the peer sends until it closes the connection.
rt::Task<Result<std::string>> read_to_end(tcp::socket& sock) {
  std::string out;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), rt::as_result);
    // Appended before the error is looked at, so bytes that come with it are not lost. End of
    // stream is the normal finish here, which is why it is tested before io_error, where it would
    // count as a failure.
    out.append(buf.data(), n);
    if (ec == asio::error::eof) co_return out;
    if (ec) co_return tl::unexpected(io_error(ec));
  }
}

// Owns the socket, so the connection closes when this coroutine ends. Each message is parsed as a
// whole device list, not as a change to the previous one.
rt::Task<void> track(tcp::socket sock, rt::Sender<DeviceList> tx) {
  for (;;) {
    auto read = read_length_prefixed(sock);
    auto text = co_await std::move(read);
    if (!text) {
      // An abort (the tracker was dropped) is no event worth a line.
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() == asio::cancellation_type::none)
        log::debug("track-devices ended: " + text.error().text());
      co_return;
    }
    auto send = tx.send(parse_devices_long(*text));
    if (!co_await std::move(send)) co_return;  // nobody listens any more
  }
}

// The request limit covers only the opening and the first status. The lists are read by a separate
// task without a limit, since a long silence just means that no device changed. The tracker takes
// both the receiving end and the task.
rt::Task<Result<DeviceTracker>> track_devices_task(AdbServer server) {
  auto op = server.request("host:track-devices-l");
  auto conn = co_await std::move(op);
  if (!conn) co_return tl::unexpected(std::move(conn.error()));
  auto ch = rt::channel<DeviceList>(8);
  auto task = rt::spawn(track(std::move(*conn), std::move(ch.tx)));
  co_return DeviceTracker(std::move(ch.rx), std::move(task));
}

rt::Task<Result<DeviceList>> devices_task(AdbServer server) {
  auto op = server.query("host:devices-l");
  auto reply = co_await std::move(op);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return parse_devices_long(*reply);
}

// Two limits apply in turn: the request limit while the service is opened, then `limit` for the
// output. `command` is copied into the request because the timeout message still needs it.
rt::Task<Result<std::string>> shell_task(AdbServer server, std::string serial, std::string command,
                                         rt::Duration limit) {
  auto op = open_service(server, std::move(serial), "shell:" + command);
  auto conn = co_await std::move(op);
  if (!conn) co_return tl::unexpected(std::move(conn.error()));
  // The limit counts from the OKAY: the command runs from here on.
  auto read = rt::timeout(limit, read_to_end(*conn));
  auto out = co_await std::move(read);
  // The result has two layers: the outer one is empty when the time ran out, the inner one holds
  // the output or the read error.
  if (!out) co_return tl::unexpected(AdbError::failed("shell `" + command + "` timed out"));
  if (!*out) co_return tl::unexpected(std::move(out->error()));
  co_return lossy_utf8(**out);
}

// `data` is only a view, unlike the strings, so the caller's bytes must stay alive until the task
// has completed. The request limit ends once the sync service is open; the transfer itself has
// none.
rt::Task<Result<void>> push_task(AdbServer server, std::string serial,
                                 std::span<const std::uint8_t> data, std::string remote_path,
                                 std::uint32_t mode) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Truncated to the 32 bits the sync protocol has; a clock before the epoch gives 0.
  const auto mtime = static_cast<std::uint32_t>(std::max<std::int64_t>(since_epoch.count(), 0));
  auto op = open_service(server, std::move(serial), "sync:");
  auto conn = co_await std::move(op);
  if (!conn) co_return tl::unexpected(std::move(conn.error()));
  auto send = sync_send_file(*conn, std::move(remote_path), mode, data, mtime);
  // The status is read only after the whole file has been written. A successful send does not yet
  // mean that the device stored the file; the status tells.
  if (auto r = co_await std::move(send); !r) co_return r;
  auto status = sync_read_status(*conn);
  co_return co_await std::move(status);  // no QUIT: closing the connection ends the session
}

// Reads in the order the server writes: server.request takes the first OKAY, then come the second
// and the length-prefixed port. "0005" followed by "41234" gives port 41234.
rt::Task<Result<std::uint16_t>> forward_any_body(AdbServer server, std::string request) {
  auto op = server.request(std::move(request));
  auto conn = co_await std::move(op);
  if (!conn) co_return tl::unexpected(std::move(conn.error()));
  // The server acknowledges the forward itself with a second OKAY, then names the port.
  auto status = read_status(*conn);
  if (auto r = co_await std::move(status); !r) co_return tl::unexpected(std::move(r.error()));
  auto read = read_length_prefixed(*conn);
  auto reply = co_await std::move(read);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  if (const auto port = parse_number<std::uint16_t>(trim(*reply))) co_return *port;
  co_return tl::unexpected(AdbError::protocol("forward tcp:0 replied " + debug_quote(*reply)));
}

rt::Task<Result<std::uint16_t>> forward_any_task(AdbServer server, std::string serial,
                                                 std::string remote) {
  // "tcp:0" lets the server choose a free local port, and the semicolon parts the local end from
  // the remote one: "host-serial:emulator-5554:forward:tcp:0;tcp:9000".
  std::string request = "host-serial:" + serial + ":forward:tcp:0;" + remote;
  std::string shown = request;
  // server.request has a limit of its own, but the second status and the port are read after it
  // returns; this outer limit covers them too.
  auto op = detail::within(server.request_limit(), std::move(shown),
                           forward_any_body(server, std::move(request)));
  co_return co_await std::move(op);
}

rt::Task<Result<void>> remove_forward_task(AdbServer server, std::string serial,
                                           std::string local) {
  auto op = server.request("host-serial:" + serial + ":killforward:" + local);
  auto conn = co_await std::move(op);
  if (conn) co_return Result<void>{};
  // The forward is gone already: that is what was asked for.
  const AdbError& e = conn.error();
  // FAIL carries only text, so the case is recognised by its wording. The check of the kind keeps
  // an I/O or protocol error from passing as success.
  if (e.kind == AdbError::Kind::Failed && e.message.find("not found") != std::string::npos)
    co_return Result<void>{};
  co_return tl::unexpected(e);
}

// Takes the query ready-made, so AdbServer::connect chooses its log text and limit, and adds only
// the reading of the reply.
rt::Task<Result<bool>> connect_task(rt::Task<Result<std::string>> query) {
  auto reply = co_await std::move(query);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return parse_connect_reply(*reply);
}

// The reply's text is not examined: a query that succeeds counts as disconnected.
rt::Task<Result<void>> disconnect_task(AdbServer server, std::string address) {
  auto op = server.query("host:disconnect:" + address);
  auto reply = co_await std::move(op);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return Result<void>{};
}

rt::Task<Result<std::vector<MdnsService>>> mdns_services_task(AdbServer server) {
  auto op = server.query("host:mdns:services");
  auto reply = co_await std::move(op);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  co_return parse_mdns_services(*reply);
}

rt::Task<Result<std::uint32_t>> server_version_task(AdbServer server) {
  auto op = server.query("host:version");
  auto reply = co_await std::move(op);
  if (!reply) co_return tl::unexpected(std::move(reply.error()));
  // The version is written in hexadecimal: "0029" is 41.
  if (const auto v = parse_number<std::uint32_t>(trim(*reply), 16)) co_return *v;
  co_return tl::unexpected(AdbError::protocol("bad version " + debug_quote(*reply)));
}

}  // namespace

rt::Task<Result<DeviceTracker>> AdbServer::track_devices() const {
  return track_devices_task(*this);
}

rt::Task<Result<std::vector<Device>>> AdbServer::devices() const { return devices_task(*this); }

rt::Task<Result<std::string>> AdbServer::shell(std::string serial, std::string command,
                                               rt::Duration limit) const {
  return shell_task(*this, std::move(serial), std::move(command), limit);
}

// The limit ends when the service is accepted; from then on the socket and its bytes belong to the
// caller. `raw` asks for a shell without a terminal, which would alter the output.
rt::Task<Result<tcp::socket>> AdbServer::shell_stream(std::string serial,
                                                      std::string command) const {
  return open_service(*this, std::move(serial), "shell,raw:" + command);
}

rt::Task<Result<void>> AdbServer::push(std::string serial, std::span<const std::uint8_t> data,
                                       std::string remote_path, std::uint32_t mode) const {
  return push_task(*this, std::move(serial), data, std::move(remote_path), mode);
}

rt::Task<Result<std::uint16_t>> AdbServer::forward_any(std::string serial,
                                                       std::string remote) const {
  return forward_any_task(*this, std::move(serial), std::move(remote));
}

rt::Task<Result<void>> AdbServer::remove_forward(std::string serial, std::string local) const {
  return remove_forward_task(*this, std::move(serial), std::move(local));
}

rt::Task<Result<bool>> AdbServer::connect(std::string address) const {
  std::string text = "host:connect:" + address;
  std::string shown = text;
  // The server must reach the device before it can answer, so a shorter request limit is raised to
  // kSlowRequestLimit, while a longer one is kept.
  return connect_task(
      query_logged_as(std::move(text), std::move(shown), std::max(limit_, kSlowRequestLimit)));
}

rt::Task<Result<void>> AdbServer::disconnect(std::string address) const {
  return disconnect_task(*this, std::move(address));
}

rt::Task<Result<std::string>> AdbServer::pair(std::string code, std::string address) const {
  // The pairing code is a secret: the request is logged without it.
  std::string shown = "host:pair:******:" + address;
  // `shown` also names the request in a timeout error, so the code stays out of that text too. The
  // reply is returned as the server wrote it, not interpreted as in connect.
  return query_logged_as("host:pair:" + code + ":" + address, std::move(shown),
                         std::max(limit_, kSlowRequestLimit));
}

rt::Task<Result<std::vector<MdnsService>>> AdbServer::mdns_services() const {
  return mdns_services_task(*this);
}

rt::Task<Result<std::uint32_t>> AdbServer::server_version() const {
  return server_version_task(*this);
}

}  // namespace olvane::adb
