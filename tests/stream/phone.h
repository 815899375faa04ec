// Helpers shared by the stream tests: a phone's media socket played by the test over loopback
// TCP, which reads the request and sends scripted bytes.
#pragma once

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "rt/rt.h"
#include "support/await.h"

namespace olvane::stream::test {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using olvane::test::await_within;

// A header of a video packet: flags and time, then the payload length, big-endian.
inline Bytes header(std::uint64_t flags_and_pts, std::uint32_t length) {
  Bytes out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(flags_and_pts >> (8 * i)));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  return out;
}

// `n` bytes counting up from `first`, so that misplaced bytes show.
inline Bytes counting(std::size_t n, std::uint8_t first) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The phone's end of a forwarded media socket: a listener on 127.0.0.1.
class Phone {
 public:
  explicit Phone(rt::Runtime& rt)
      : acceptor_(rt.handle().executor(), {asio::ip::address_v4::loopback(), 0}) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The next connection. A client's connect completes in the kernel's backlog, so a test may
  // connect first and accept afterwards in the same task.
  rt::Task<tcp::socket> accept() { return acceptor_.async_accept(asio::use_awaitable); }

 private:
  tcp::acceptor acceptor_;
};

// A port on 127.0.0.1 where nothing listens.
inline std::uint16_t closed_port(rt::Runtime& rt) {
  tcp::acceptor a(rt.handle().executor(), {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

inline rt::Task<Bytes> read_exact(tcp::socket& s, std::size_t n) {
  Bytes out(n);
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

inline rt::Task<void> send(tcp::socket& s, Bytes bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// Closes the connection with a reset instead of an orderly end.
inline void reset(tcp::socket& s) {
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();
}

}  // namespace olvane::stream::test
