// The companion's end of one link connection: TCP to the desktop, TLS 1.3, and the check of
// the desktop's certificate against the fingerprint learnt at pairing.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "rt/task.h"

namespace olvane::sim::companion {

// Hexadecimal SHA-256 of a certificate's DER bytes (lower case).
std::string fingerprint_of(std::string_view der);

// True when `expected` (any case) names the certificate whose fingerprint is `actual`.
bool fingerprint_matches(std::string_view expected, std::string_view actual);

class Connection {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

  // Connects to "ip:port", shakes hands by TLS 1.3 and checks the desktop's certificate
  // against `fp`, all within `limit`. The error says which step failed.
  static rt::Task<tl::expected<std::shared_ptr<Connection>, std::string>> open(std::string address,
                                                                               std::string fp,
                                                                               rt::Duration limit);

  Stream& stream() { return stream_; }
  // Shuts the connection down; reads and writes in progress end.
  void close();

 private:
  Connection(asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> ctx);

  std::shared_ptr<asio::ssl::context> ctx_;  // must outlive the stream
  Stream stream_;
};

}  // namespace olvane::sim::companion
