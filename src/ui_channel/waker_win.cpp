#include <windows.h>

#include <algorithm>
#include <chrono>

#include "sys/win_text.h"
#include "ui_channel/waker.h"

namespace olvane::ui_channel {
namespace {

// WM_APP + 1: the message the UI thread's loop knows as a wake-up.
constexpr UINT kWakeMessage = 0x8001;

}  // namespace

struct Waker::Impl {
  DWORD thread = 0;
};

Waker Waker::for_current_thread() {
  thread_local std::shared_ptr<Impl> mine = [] {
    // Messages can only be posted to a thread that has a message queue; the first call of a
    // message function creates it.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    return std::make_shared<Impl>(Impl{::GetCurrentThreadId()});
  }();
  return Waker(mine);
}

tl::expected<void, std::string> Waker::wake() const {
  if (::PostThreadMessageW(impl_->thread, kWakeMessage, 0, 0)) return {};
  const DWORD err = ::GetLastError();
  // A full queue holds messages enough to keep the thread's loop running.
  if (err == ERROR_NOT_ENOUGH_QUOTA) return {};
  return tl::unexpected(sys::error_text(err));
}

// Returns when a message arrives that the thread has not looked at yet, or at the limit; then
// takes every wake-up message out of the queue. True when one was there: other messages, left
// for the thread's own loop, end the wait too but count as no wake-up.
bool Waker::wait(rt::Duration limit) const {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
  const auto timeout = static_cast<DWORD>(std::clamp<long long>(ms, 0, INFINITE - 1));
  ::MsgWaitForMultipleObjects(0, nullptr, FALSE, timeout, QS_ALLINPUT);
  // hwnd -1: only messages posted to the thread itself, never a window's.
  const auto thread_only = reinterpret_cast<HWND>(static_cast<INT_PTR>(-1));
  bool woken = false;
  MSG msg;
  while (::PeekMessageW(&msg, thread_only, kWakeMessage, kWakeMessage, PM_REMOVE)) woken = true;
  return woken;
}

std::intptr_t Waker::native_handle() const { return static_cast<std::intptr_t>(impl_->thread); }

}  // namespace olvane::ui_channel
