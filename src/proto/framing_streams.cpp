// The framing templates for the program's own streams, compiled once here instead of in every
// file that reads or writes frames: coroutine instantiations over asio's TLS stream are among
// the slowest code of the build.
#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>
#include <type_traits>

#include "proto/framing_impl.h"

namespace olvane::proto {

static_assert(std::is_same_v<rt::TcpSocket, asio::ip::tcp::socket>);
static_assert(std::is_same_v<rt::TlsStream, asio::ssl::stream<asio::ip::tcp::socket>>);

OLVANE_PROTO_FRAMING_FOR(, rt::TcpSocket)
OLVANE_PROTO_FRAMING_FOR(, rt::TlsStream)

}  // namespace olvane::proto
