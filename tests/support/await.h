// Awaiting a task from the test's own thread, within a time limit.
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "patience.h"
#include "rt/rt.h"

namespace olvane::test {

// Runs `task` on `rt` and returns its result. A task that fails, is aborted or does not end
// within `limit` throws, which fails the test.
template <class T>
T await_within(rt::Runtime& rt, rt::Task<T> task, rt::Duration limit = kPatience) {
  auto r = rt.block_on(rt::timeout(limit, std::move(task)));
  if (!r)
    throw std::runtime_error("task ended without a result: " + std::string(to_string(r.error())));
  if (!*r) throw std::runtime_error("task did not end in time");
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

}  // namespace olvane::test
