#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <utility>

#include "adb/adb.h"
#include "adb/text_names.h"
#include "adb/timed.h"
#include "adb/wire.h"
#include "log/log.h"
#include "rt/as_result.h"
#include "rt/runtime.h"
#include "sys/process.h"
#include "sys/sys.h"

namespace olvane::adb {

using asio::ip::tcp;

// Completion token that turns an I/O error into a value instead of an exception.
namespace {

// The port that ANDROID_ADB_SERVER_PORT names, when it is a valid port number.
std::uint16_t port_from_environment() {
  if (const auto v = sys::env("ANDROID_ADB_SERVER_PORT")) {
    if (const auto port = parse_number<std::uint16_t>(*v); port && *port != 0) return *port;
  }
  return kDefaultPort;
}

// Each operation is a coroutine over copies of the server and its arguments, so a caller
// may drop the server (or pass temporaries) before the task runs.

rt::Task<Result<tcp::socket>> connect_task(AdbServer server) {
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec] = co_await sock.async_connect(server.addr(), rt::as_result);
  // The cause (refused, unreachable, no route) is dropped: callers only need to know that
  // the server is not there.
  if (ec) co_return tl::unexpected(AdbError::unreachable(server.addr_text()));
  // Requests and sync headers are small writes that must not wait for an acknowledgement.
  sock.set_option(tcp::no_delay(true), ec);
  co_return std::move(sock);
}

rt::Task<Result<tcp::socket>> open_task(AdbServer server) {
  auto op = detail::within(server.request_limit(), "a connection", connect_task(server));
  auto conn = co_await std::move(op);
  // A connect that hangs (a firewall that drops) means the same as a refused one.
  if (!conn && conn.error().kind == AdbError::Kind::TimedOut)
    co_return tl::unexpected(AdbError::unreachable(server.addr_text()));
  co_return conn;
}

// The request and its status, without a limit of its own.
rt::Task<Result<tcp::socket>> exchange_task(AdbServer server, std::string text) {
  auto open_op = server.open();
  auto conn = co_await std::move(open_op);
  if (!conn) co_return conn;
  auto send = send_request(*conn, std::move(text));
  if (auto r = co_await std::move(send); !r) co_return tl::unexpected(std::move(r.error()));
  auto status = read_status(*conn);
  if (auto r = co_await std::move(status); !r) co_return tl::unexpected(std::move(r.error()));
  co_return std::move(conn);
}

rt::Task<Result<tcp::socket>> request_task(AdbServer server, std::string text, std::string shown) {
  log::trace("adb request", {{"request", shown}});
  auto op = detail::within(server.request_limit(), std::move(shown),
                           exchange_task(server, std::move(text)));
  co_return co_await std::move(op);
}

rt::Task<Result<std::string>> query_body(AdbServer server, std::string text) {
  auto op = exchange_task(server, std::move(text));
  auto conn = co_await std::move(op);
  if (!conn) co_return tl::unexpected(std::move(conn.error()));
  auto read = read_length_prefixed(*conn);
  co_return co_await std::move(read);
}

rt::Task<Result<std::string>> query_task(AdbServer server, std::string text, std::string shown,
                                         rt::Duration limit) {
  log::trace("adb request", {{"request", shown}});
  auto op = detail::within(limit, std::move(shown), query_body(server, std::move(text)));
  co_return co_await std::move(op);
}

Result<void> start_result(const tl::expected<sys::ExitStatus, sys::ProcessError>& run) {
  if (!run) {
    if (run.error().kind == sys::ProcessError::Kind::NotFound)
      return tl::unexpected(
          AdbError::failed("`adb` not found in PATH; install android-tools (platform-tools)"));
    return tl::unexpected(AdbError::io(run.error().message));
  }
  if (!run->success())
    return tl::unexpected(AdbError::failed("`adb start-server` exited with " + run->to_string()));
  return {};
}

rt::Task<Result<void>> ensure_running_task(AdbServer server, bool quiet) {
  auto probe = server.open();
  if (auto conn = co_await std::move(probe)) co_return Result<void>{};
  log::write(quiet ? log::Level::Debug : log::Level::Info, "adb server not running, starting it");
  std::vector<std::string> args{"-P", std::to_string(server.addr().port()), "start-server"};
  // "start-server" returns once the server listens, so one more attempt is enough.
  auto run = rt::spawn_blocking(
      [program = server.program(), args] { return sys::run_process(program, args); });
  const auto outcome = co_await std::move(run);
  if (auto started = start_result(outcome); !started) co_return started;
  auto again = server.open();
  auto conn = co_await std::move(again);
  if (!conn) co_return tl::unexpected(std::move(conn.error()));
  co_return Result<void>{};
}

}  // namespace

AdbServer::AdbServer() : addr_(asio::ip::address_v4::loopback(), port_from_environment()) {}

AdbServer::AdbServer(tcp::endpoint addr) : addr_(std::move(addr)) {}

AdbServer AdbServer::with_program(std::filesystem::path program) const {
  AdbServer copy = *this;
  copy.program_ = std::move(program);
  return copy;
}

AdbServer AdbServer::with_request_limit(rt::Duration limit) const {
  AdbServer copy = *this;
  copy.limit_ = limit;
  return copy;
}

std::string AdbServer::addr_text() const {
  const auto ip = addr_.address();
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(addr_.port());
}

rt::Task<Result<tcp::socket>> AdbServer::open() const { return open_task(*this); }

rt::Task<Result<tcp::socket>> AdbServer::request(std::string text) const {
  std::string shown = text;
  return request_task(*this, std::move(text), std::move(shown));
}

rt::Task<Result<std::string>> AdbServer::query(std::string text) const {
  std::string shown = text;
  return query_task(*this, std::move(text), std::move(shown), limit_);
}

rt::Task<Result<std::string>> AdbServer::query_logged_as(std::string text, std::string shown,
                                                         rt::Duration limit) const {
  return query_task(*this, std::move(text), std::move(shown), limit);
}

rt::Task<Result<void>> AdbServer::ensure_running(bool quiet) const {
  return ensure_running_task(*this, quiet);
}

}  // namespace olvane::adb
