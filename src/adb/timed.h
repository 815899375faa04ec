// A time limit around one exchange with the ADB server (private to the module).
#pragma once

#include <string>
#include <utility>

#include "adb/error.h"
#include "rt/task.h"
#include "rt/time.h"

namespace olvane::adb::detail {

// `task`'s result, or TimedOut naming `shown` when it took longer than `limit`; the task is
// then cancelled, and the connection it holds closes with it.
template <class T>
rt::Task<Result<T>> within(rt::Duration limit, std::string shown, rt::Task<Result<T>> task) {
  auto op = rt::timeout(limit, std::move(task));
  auto done = co_await std::move(op);
  if (!done) co_return tl::unexpected(AdbError::timed_out(std::move(shown)));
  co_return std::move(*done);
}

}  // namespace olvane::adb::detail
