// One TCP connection to a forwarded media socket, with asio kept out of the clients' headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

#include "rt/task.h"

namespace olvane::stream::detail {

// The socket sits behind a pointer so that including this costs no networking headers. Exact
// reads are served from a read-ahead buffer: small packets cost one system call per many
// packets instead of two each.
class Connection {
 public:
  // Connects to 127.0.0.1:port (Nagle's algorithm off when `no_delay`) and writes `request`
  // (taken by value: the task runs after the caller's temporaries are gone).
  static rt::Task<tl::expected<Connection, std::error_code>> open(std::uint16_t port,
                                                                  std::vector<std::uint8_t> request,
                                                                  bool no_delay);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();  // closes the socket

  // Fills `buf` completely; the error when that fails (end_of_stream() tells the peer's close).
  rt::Task<std::error_code> read_exact(std::span<std::uint8_t> buf);
  // One read of at most buf.size() bytes (at least one byte unless it fails). Never reads
  // ahead: what it returns is what arrived.
  rt::Task<tl::expected<std::size_t, std::error_code>> read_some(std::span<std::uint8_t> buf);

 private:
  struct Socket;
  explicit Connection(std::unique_ptr<Socket> socket);
  // Moves buffered bytes into the front of `buf`; returns how many.
  std::size_t take_buffered(std::span<std::uint8_t> buf);

  std::unique_ptr<Socket> socket_;
  std::vector<std::uint8_t> ahead_;  // read-ahead bytes; [begin_, end_) not yet handed out
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// True when `ec` says that the peer closed the stream.
bool end_of_stream(const std::error_code& ec);

}  // namespace olvane::stream::detail
