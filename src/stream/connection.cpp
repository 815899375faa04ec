/*
 * Opens a loopback TCP connection, sends the request, then hands out the reply either in exact
 * lengths or as it arrives. Both kinds of read first empty the shared read-ahead buffer through
 * take_buffered, so bytes keep their order when the two are mixed. Only read_exact fills that
 * buffer. Socket failures come back as error codes.
 */
#include "stream/connection.h"

#include <algorithm>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <utility>

namespace olvane::stream::detail {

namespace {
using asio::ip::tcp;
// An operation awaited with this yields its error code as the first tuple element instead of
// throwing it.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);
// The read-ahead buffer. A wanted part at least this large is read straight into its place:
// copying it through the buffer would only add a copy.
constexpr std::size_t kAhead = 64 << 10;
}  // namespace

struct Connection::Socket {
  explicit Socket(const asio::any_io_executor& ex) : sock(ex) {}
  tcp::socket sock;
};

Connection::Connection(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}
// Defaulted here, where Socket is complete: unique_ptr needs the whole type to delete it.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

rt::Task<tl::expected<Connection, std::error_code>> Connection::open(
    std::uint16_t port, std::vector<std::uint8_t> request, bool no_delay) {
  using Result = tl::expected<Connection, std::error_code>;
  auto socket = std::make_unique<Socket>(co_await asio::this_coro::executor);
  auto connect =
      socket->sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kNoThrow);
  auto [connect_ec] = co_await std::move(connect);
  if (connect_ec) co_return Result(tl::unexpect, connect_ec);
  std::error_code ec;
  if (no_delay) {
    socket->sock.set_option(tcp::no_delay(true), ec);
    if (ec) co_return Result(tl::unexpect, ec);
  }
  // `request` lives in this coroutine's frame, so its bytes stay valid while the write is
  // suspended.
  auto write = asio::async_write(socket->sock, asio::buffer(request), kNoThrow);
  auto [write_ec, written] = co_await std::move(write);
  (void)written;
  if (write_ec) co_return Result(tl::unexpect, write_ec);
  co_return Connection(std::move(socket));
}

std::size_t Connection::take_buffered(std::span<std::uint8_t> buf) {
  const std::size_t n = std::min(buf.size(), end_ - begin_);
  std::copy_n(ahead_.begin() + static_cast<std::ptrdiff_t>(begin_), n, buf.begin());
  begin_ += n;
  return n;
}

rt::Task<std::error_code> Connection::read_exact(std::span<std::uint8_t> buf) {
  buf = buf.subspan(take_buffered(buf));
  // With this much still missing, take_buffered has emptied the read-ahead, so reading from the
  // socket directly skips no bytes.
  if (buf.size() >= kAhead) {
    auto op = asio::async_read(socket_->sock, asio::buffer(buf.data(), buf.size()), kNoThrow);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    co_return ec;
  }
  if (ahead_.empty()) ahead_.resize(kAhead);
  while (!buf.empty()) {
    // Whatever the buffer held is in `buf` by now: it starts over.
    begin_ = end_ = 0;
    auto op = socket_->sock.async_read_some(asio::buffer(ahead_), kNoThrow);
    auto [ec, n] = co_await std::move(op);
    end_ = n;
    // If 12 bytes are wanted and 1000 arrive, begin_ ends at 12 and end_ at 1000; the next call
    // starts from there without touching the socket.
    buf = buf.subspan(take_buffered(buf));
    if (ec && !buf.empty()) co_return ec;
  }
  co_return std::error_code();
}

rt::Task<tl::expected<std::size_t, std::error_code>> Connection::read_some(
    std::span<std::uint8_t> buf) {
  using Result = tl::expected<std::size_t, std::error_code>;
  // Bytes left over from a read_exact go out first, without waiting for the socket.
  if (const std::size_t n = take_buffered(buf); n > 0) co_return Result(n);
  auto op = socket_->sock.async_read_some(asio::buffer(buf.data(), buf.size()), kNoThrow);
  auto [ec, n] = co_await std::move(op);
  if (ec) co_return Result(tl::unexpect, ec);
  co_return Result(n);
}

bool end_of_stream(const std::error_code& ec) { return ec == asio::error::eof; }

}  // namespace olvane::stream::detail
