// The program's network stream types by name only: a TCP socket and a TLS stream over one.
// Headers that merely declare functions on them use these names instead of asio/ip/tcp.hpp and
// asio/ssl/stream.hpp, which pull in some eighty headers more (the TLS stream OpenSSL's too).
// A .cpp that opens, reads or writes a socket includes those itself.
#pragma once

#include <asio/ts/netfwd.hpp>

namespace asio::ssl {
template <typename Stream>
class stream;
}  // namespace asio::ssl

namespace olvane::rt {

// asio::ip::tcp::socket.
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp>;
// asio::ssl::stream<asio::ip::tcp::socket>.
using TlsStream = asio::ssl::stream<TcpSocket>;

}  // namespace olvane::rt
