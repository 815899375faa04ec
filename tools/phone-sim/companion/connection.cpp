/*
 * Opens a TLS 1.3 connection to a desktop and accepts it on the SHA-256 of its certificate instead
 * of a certificate chain. The address is parsed first, then connect and handshake run under one
 * time limit, and last the peer certificate is hashed and compared. Failures come back as text in
 * the result, and a connection is handed out after the comparison has succeeded.
 */
#include "companion/connection.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "companion/pairing.h"
#include "rt/time.h"
#include "text/text.h"

namespace olvane::sim::companion {
namespace {

using asio::ip::tcp;
// Makes awaited operations return their error code in a tuple, so a refused connection or failed
// handshake becomes a value that open() can turn into text.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

std::shared_ptr<asio::ssl::context> client_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  // The desktop's certificate is self-signed: it is trusted by its fingerprint alone.
  ctx->set_verify_mode(asio::ssl::verify_none);
  return ctx;
}

// Returns an empty string when there is no certificate or it can't be encoded; fingerprint_matches
// refuses that, so a missing certificate never passes.
std::string peer_fingerprint(Connection::Stream& stream) {
  X509* cert = SSL_get1_peer_certificate(stream.native_handle());
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  // With a null `der`, OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free; the certificate carries its own reference from the get1 call.
  const int len = i2d_X509(cert, &der);
  std::string fp;
  if (len > 0) fp = fingerprint_of({reinterpret_cast<const char*>(der), std::size_t(len)});
  OPENSSL_free(der);
  X509_free(cert);
  return fp;
}

std::optional<tcp::endpoint> endpoint_of(std::string_view address) {
  // The last colon separates the port, since an IPv6 host has colons of its own. The host must be
  // a numeric address: no name lookup is done.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::error_code ec;
  const auto ip = asio::ip::make_address(std::string(address.substr(0, colon)), ec);
  const auto port = text::parse_number<std::uint16_t>(address.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return tcp::endpoint(ip, *port);
}

using Opened = tl::expected<std::shared_ptr<Connection>, std::string>;

}  // namespace

std::string fingerprint_of(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  return to_hex({reinterpret_cast<const char*>(digest), len});
}

// Only `expected` is lowered, so `actual` must already be lower case, as to_hex produces it. An
// empty `expected` is refused, or it would match the empty fingerprint of a missing certificate.
bool fingerprint_matches(std::string_view expected, std::string_view actual) {
  if (expected.size() != actual.size() || expected.empty()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(expected[i])) != actual[i]) return false;
  return true;
}

// The stream is built from the member because the parameter has been moved from by then; this
// relies on ctx_ being declared before stream_.
Connection::Connection(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> ctx)
    : ctx_(std::move(ctx)), stream_(ex, *ctx_) {}

// Works on the TCP socket beneath TLS, so no TLS closing message is exchanged. Errors are dropped,
// because the socket may never have connected.
void Connection::close() {
  std::error_code ignored;
  stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
}

rt::Task<Opened> Connection::open(std::string address, std::string fp, rt::Duration limit) {
  const auto where = endpoint_of(address);
  if (!where) co_return Opened(tl::unexpect, "not an address: '" + address + "'");
  auto conn = std::shared_ptr<Connection>(
      new Connection(co_await asio::this_coro::executor, client_context()));
  // The lambda captures nothing: its arguments are copied into the coroutine's frame, where they
  // last as long as the coroutine does.
  const auto steps = [](std::shared_ptr<Connection> c, tcp::endpoint to) -> rt::Task<Opened> {
    auto connect = c->stream_.lowest_layer().async_connect(to, kNoThrow);
    auto [ec] = co_await std::move(connect);
    if (ec) co_return Opened(tl::unexpect, "connect: " + ec.message());
    std::error_code ignored;
    c->stream_.lowest_layer().set_option(tcp::no_delay(true), ignored);
    auto hs = c->stream_.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    auto [hs_ec] = co_await std::move(hs);
    if (hs_ec) co_return Opened(tl::unexpect, "TLS: " + hs_ec.message());
    co_return Opened(c);
  };
  auto op = rt::timeout(limit, steps(conn, *where));
  auto done = co_await std::move(op);
  if (!done) {
    conn->close();
    co_return Opened(tl::unexpect, std::string("timed out"));
  }
  // `done` has two layers: the outer one is empty on a timeout, the inner one holds the connect or
  // TLS error.
  if (!*done) co_return std::move(*done);
  // The context verifies nothing during the handshake, so this comparison must come before the
  // connection is returned to a caller who would send data on it.
  const std::string actual = peer_fingerprint(conn->stream_);
  if (!fingerprint_matches(fp, actual)) {
    conn->close();
    co_return Opened(tl::unexpect, "the desktop's certificate " + actual +
                                       " does not match the fingerprint " + fp);
  }
  co_return conn;
}

}  // namespace olvane::sim::companion
