// A TCP endpoint (address and port) without asio's socket headers: complete, so that plain
// structs can hold one by value and compare it.
#pragma once

#include <asio/ip/basic_endpoint.hpp>

#include "rt/net_fwd.h"

namespace olvane::rt {

// asio::ip::tcp::endpoint.
using TcpEndpoint = asio::ip::basic_endpoint<asio::ip::tcp>;

}  // namespace olvane::rt
