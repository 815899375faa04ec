#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "app/pipe.h"
#include "app/pipe_clients.h"
#include "log/log.h"
#include "rt/time.h"
#include "sys/sys.h"

namespace olvane::app::pipe {
namespace fs = std::filesystem;
using asio::local::stream_protocol;
namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Reads the client's whole stream; nothing when the read fails.
rt::Task<std::optional<std::string>> read_all(stream_protocol::socket& s) {
  std::string text;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    if (ec == asio::error::eof) co_return text;
    if (ec) co_return std::nullopt;
    text.append(buf.data(), std::min(n, kMaxRequest - std::min(kMaxRequest, text.size())));
  }
}

}  // namespace

fs::path default_address() { return sys::runtime_dir() / "olvane.sock"; }

rt::Task<void> serve(UiSender ui, fs::path address) {
  stream_protocol::acceptor acceptor(co_await asio::this_coro::executor);
  std::error_code ec = sys::ensure_private_dir(address.parent_path());
  if (!ec) {
    // Only the instance that holds the single-instance lock gets here, so a socket file
    // that exists was left by an instance that died: take its name over.
    ::unlink(address.c_str());
    acceptor.open(stream_protocol(), ec);
  }
  if (!ec) acceptor.bind(stream_protocol::endpoint(address.string()), ec);
  if (!ec && ::chmod(address.c_str(), 0600) != 0) ec = {errno, std::generic_category()};
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    log::warn("command pipe: " + ec.message());
    co_return;
  }
  ClientQueue clients(std::move(ui));
  for (;;) {
    auto [err, client] = co_await acceptor.async_accept(tuple);
    if (err == asio::error::operation_aborted) co_return;
    if (err) {
      // A failed connection is the client's problem; pause briefly so that a lasting
      // error (out of descriptors) does not spin.
      co_await rt::sleep(std::chrono::milliseconds(100));
      continue;
    }
    clients.serve(std::move(client), &read_all);
  }
}

tl::expected<void, std::string> send(std::string_view text, const fs::path& address) {
  asio::io_context io;
  stream_protocol::socket s(io);
  std::error_code ec;
  s.connect(stream_protocol::endpoint(address.string()), ec);
  if (!ec) asio::write(s, asio::buffer(text.data(), text.size()), ec);
  if (!ec) s.shutdown(stream_protocol::socket::shutdown_send, ec);
  std::error_code ignored;
  s.close(ignored);
  if (ec) return tl::unexpected(ec.message());
  return {};
}

}  // namespace olvane::app::pipe
