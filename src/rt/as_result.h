// The completion token for an asio operation awaited in a task that wants its error as a
// value: `auto [ec, n] = co_await asio::async_read(s, buf, rt::as_result);` never throws.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace olvane::rt {

inline constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace olvane::rt
