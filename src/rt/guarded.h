// A value behind a named mutex. Every access is one short critical section (a lookup, an
// insert, a swap or a copy); no caller can hold the lock across a wait. A section that throws
// leaves the value half changed, so that is fatal, and the log names the mutex.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "log/log.h"

namespace olvane::rt {

template <class T>
class Guarded {
 public:
  explicit Guarded(const char* name, T value = T{}) : name_(name), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `f(value)` under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return guarded(std::forward<F>(f), value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return guarded(std::forward<F>(f), value_);
  }
  // A copy of the value.
  T get() const {
    return with([](const T& v) { return v; });
  }

  const char* name() const { return name_; }

 private:
  template <class F, class V>
  decltype(auto) guarded(F&& f, V& v) const {
    try {
      return std::forward<F>(f)(v);
    } catch (...) {
      log::error(std::string("poisoned mutex \"") + name_ + "\"");
      std::abort();
    }
  }

  const char* name_;
  mutable std::mutex mu_;
  T value_;
};

}  // namespace olvane::rt
