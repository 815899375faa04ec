// A move-only type-erased callable: completion handlers and blocking jobs are move-only.
#pragma once

#include <memory>
#include <utility>

namespace olvane::rt::detail {

// Moves a callable into a heap-allocated Impl behind a virtual call, so holders depend only on the
// signature, and moving the wrapper hands over just a pointer.
template <class Sig>
class UniqueFunction;

template <class R, class... A>
class UniqueFunction<R(A...)> {
 public:
  UniqueFunction() = default;
  template <class F>
  UniqueFunction(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit

  explicit operator bool() const { return impl_ != nullptr; }
  // Precondition: not empty, since a default-constructed or moved-from wrapper has a null impl_.
  R operator()(A... args) { return impl_->call(std::forward<A>(args)...); }

 private:
  struct Base {
    // Virtual because impl_ deletes the Impl, with the callable's captures, through a Base
    // pointer.
    virtual ~Base() = default;
    virtual R call(A... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    R call(A... args) override { return fn(std::forward<A>(args)...); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace olvane::rt::detail
