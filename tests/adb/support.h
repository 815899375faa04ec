// Helpers shared by the ADB client tests: time limits, and an ADB server played by the test
// over loopback TCP, which reads the exact requests and answers per script.
#pragma once

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "adb/adb.h"
#include "adb/wire_impl.h"
#include "rt/as_result.h"
#include "rt/rt.h"
#include "support/await.h"

namespace olvane::adb::test {

using namespace std::chrono_literals;
using asio::ip::tcp;

using olvane::test::await_within;

// The result of a spawned task (a fake server's script), within kPatience.
template <class T>
T join_within(rt::Runtime& rt, rt::JoinHandle<T>& h) {
  auto joined = await_within(rt, h.join());
  if (!joined)
    throw std::runtime_error("script ended without a result: " +
                             std::string(to_string(joined.error())));
  return std::move(*joined);
}

// `text` with its four-digit hexadecimal length in front, as the server sends replies.
inline std::string prefixed(std::string_view text) {
  const auto p = length_prefix(text.size());
  return std::string(p.data(), p.size()) + std::string(text);
}

inline std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

inline std::uint32_t from_le32(std::string_view b) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[i]);
  return v;
}

// ---- the server's side of a script (errors throw: a broken script fails its task) ----

inline rt::Task<std::string> read_exact(tcp::socket& s, std::size_t n) {
  std::string out(n, '\0');
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

// One request as the client framed it: four hexadecimal digits, then that many bytes.
inline rt::Task<std::string> read_request(tcp::socket& s) {
  auto head = read_exact(s, 4);
  const std::string digits = co_await std::move(head);
  const auto n = parse_length_prefix(digits);
  if (!n) throw std::runtime_error("bad request prefix " + digits);
  auto body = read_exact(s, *n);
  co_return co_await std::move(body);
}

inline rt::Task<void> send(tcp::socket& s, std::string bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// Everything the client sends until it closes its end.
inline rt::Task<std::string> read_to_end(tcp::socket& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), rt::as_result);
    out.append(buf, n);
    if (ec == asio::error::eof) co_return out;
    if (ec) throw std::system_error(ec);
  }
}

// An ADB server on 127.0.0.1 that serves each connection with a script.
class FakeServer {
 public:
  explicit FakeServer(rt::Runtime& rt)
      : rt_(rt),
        acceptor_(std::make_shared<tcp::acceptor>(
            rt.handle().executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0))) {}

  AdbServer adb() const { return AdbServer(acceptor_->local_endpoint()); }

  // Accepts the next connection and runs `script(socket)` on it in a task of its own; the
  // handle gives the script's result. The connection closes when the script ends. One
  // connection at a time.
  template <class F>
  auto serve(F script) {
    using T = typename std::invoke_result_t<F&, tcp::socket&>::value_type;
    return rt_.handle().spawn(serve_one<T>(acceptor_, std::move(script)));
  }

 private:
  // The task shares the acceptor: a script still waiting for its connection when the test
  // ends is aborted with the runtime, and that abort cancels the accept on a live acceptor.
  template <class T, class F>
  static rt::Task<T> serve_one(std::shared_ptr<tcp::acceptor> acceptor, F script) {
    tcp::socket sock = co_await acceptor->async_accept(asio::use_awaitable);
    auto op = script(sock);  // `script` lives in this frame until its task is done
    co_return co_await std::move(op);
  }

  rt::Runtime& rt_;
  std::shared_ptr<tcp::acceptor> acceptor_;
};

// A test with a runtime and a fake server; `adb` points at the fake.
class FakeServerTest : public ::testing::Test {
 protected:
  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  FakeServer fake{rt};
  AdbServer adb = fake.adb();
};

// A result as text for comparisons that print well: "ok: <value>" or the error's text.
template <class T>
std::string text_of(const Result<T>& r) {
  if (!r) return r.error().text();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else if constexpr (!requires(std::ostream & o, const T& v) { o << v; }) {
    return "ok: (a value)";
  } else {
    std::ostringstream out;
    out << "ok: " << *r;
    return out.str();
  }
}

// A loopback port that nothing listens on (it was free a moment ago).
inline tcp::endpoint closed_endpoint(rt::Runtime& rt) {
  tcp::acceptor a(rt.handle().executor(), {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint();
}

}  // namespace olvane::adb::test
