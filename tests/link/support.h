// Helpers shared by the link tests: temporary folders, their time limit, and a small TLS
// client that plays the companion app's side of the link.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "link/identity.h"
#include "proto/framing.h"
#include "rt/rt.h"
#include "support/await.h"

namespace olvane::link::test {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Twice what most tests wait: these run TLS handshakes and move files of several MiB.
inline constexpr rt::Duration kPatience = 2 * olvane::test::kPatience;

// A folder of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("olvane-link-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs `task` and returns its result, as olvane::test::await_within does, within the link
// tests' patience.
template <class T>
T await_within(rt::Runtime& rt, rt::Task<T> task, rt::Duration limit = kPatience) {
  return olvane::test::await_within(rt, std::move(task), limit);
}

// The companion app's end of one link connection.
class Phone {
 public:
  using Stream = asio::ssl::stream<tcp::socket>;

  // Connects over TLS 1.3 to 127.0.0.1:`port`; nothing when the handshake fails.
  static rt::Task<std::unique_ptr<Phone>> connect(std::uint16_t port) {
    auto phone = std::unique_ptr<Phone>(new Phone(co_await asio::this_coro::executor));
    auto op = phone->stream_.lowest_layer().async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), as_result);
    auto [ec] = co_await std::move(op);
    if (ec) co_return nullptr;
    auto hs = phone->stream_.async_handshake(asio::ssl::stream_base::client, as_result);
    auto [hs_ec] = co_await std::move(hs);
    if (hs_ec) co_return nullptr;
    co_return phone;
  }

  // The fingerprint of the certificate the desktop showed.
  std::string server_fingerprint() {
    X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
    if (cert == nullptr) return {};
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    std::string fp = fingerprint({der, static_cast<std::size_t>(len)});
    OPENSSL_free(der);
    X509_free(cert);
    return fp;
  }

  rt::Task<bool> send(proto::Envelope env) {
    auto op = proto::write_frame(stream_, env);
    co_return static_cast<bool>(co_await std::move(op));
  }
  // Raw bytes, for malformed frames.
  rt::Task<bool> send_raw(std::string bytes) {
    auto op = asio::async_write(stream_, asio::buffer(bytes), as_result);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    co_return !ec;
  }
  // The next envelope; nothing at the end of the stream or on an error.
  rt::Task<std::optional<proto::Envelope>> recv() {
    if (ended_) co_return std::nullopt;
    auto op = proto::read_frame(stream_);
    auto r = co_await std::move(op);
    if (!r || !*r) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return std::move(**r);
  }
  // The next envelope that is not a Ping.
  rt::Task<std::optional<proto::Envelope>> recv_skipping_pings() {
    for (;;) {
      auto next = recv();
      auto env = co_await std::move(next);
      if (!env || !proto::holds<proto::Ping>(*env)) co_return env;
    }
  }
  // Ends the connection as a well-behaved phone does: TLS close_notify, then the desktop's.
  rt::Task<void> shut_down() {
    auto op = stream_.async_shutdown(as_result);
    (void)co_await std::move(op);
  }
  // True once the desktop has closed the connection (every further message ignored).
  rt::Task<bool> closed_by_peer() {
    for (;;) {
      auto next = recv();
      if (!co_await std::move(next)) co_return true;
    }
  }

 private:
  static constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

  explicit Phone(asio::any_io_executor ex) : ctx_(make_context()), stream_(ex, *ctx_) {}
  static std::shared_ptr<asio::ssl::context> make_context() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
    ctx->set_verify_mode(asio::ssl::verify_none);  // the fingerprint is checked instead
    return ctx;
  }

  std::shared_ptr<asio::ssl::context> ctx_;
  Stream stream_;
  bool ended_ = false;
};

inline proto::Envelope hello(const std::string& id, const Bytes& secret, std::string name = "",
                             std::string serial = "") {
  proto::Hello h;
  h.set_protocol_version(1);
  h.set_role(proto::Hello::ROLE_COMPANION);
  h.set_device_id(id);
  h.set_device_name(std::move(name));
  h.set_auth_secret(std::string(secret.begin(), secret.end()));
  h.set_serial(std::move(serial));
  return proto::wrap(std::move(h));
}

inline proto::Envelope pair_request(std::string code, std::string id, std::string name = "") {
  proto::PairRequest r;
  r.set_code(std::move(code));
  r.set_device_id(std::move(id));
  r.set_device_name(std::move(name));
  return proto::wrap(std::move(r));
}

}  // namespace olvane::link::test
