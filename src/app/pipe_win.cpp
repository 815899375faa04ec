// The build defines NOMINMAX and WIN32_LEAN_AND_MEAN for every Windows file.
#include <windows.h>

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/windows/overlapped_ptr.hpp>
#include <asio/windows/stream_handle.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "app/pipe.h"
#include "app/pipe_clients.h"
#include "log/log.h"
#include "rt/time.h"
#include "sys/win_text.h"

namespace olvane::app::pipe {
namespace fs = std::filesystem;
using asio::windows::stream_handle;
namespace {

using sys::error_text;
using sys::to_utf8;

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct HandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::error_code system_error(DWORD code) {
  return {static_cast<int>(code), asio::error::get_system_category()};
}

// Creates a listening instance of the pipe, tied to the runtime's completion port. Only the
// first instance claims the name: creating it fails while another process owns a pipe so named.
tl::expected<stream_handle, std::string> create_instance(const asio::any_io_executor& ex,
                                                         const fs::path& name, bool first) {
  // Inbound: clients only write, and the default security lets only this user (and the
  // administrators) open the pipe for writing, so no one else can hold up the server.
  DWORD open_mode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  constexpr DWORD pipe_mode =
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  const HANDLE h = ::CreateNamedPipeW(name.c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES,
                                      0, 4096, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(error_text(::GetLastError()));
  stream_handle pipe(ex);
  std::error_code ec;
  pipe.assign(h, ec);
  if (ec) {
    ::CloseHandle(h);  // not taken over
    return tl::unexpected(error_text(static_cast<DWORD>(ec.value())));
  }
  return pipe;
}

// Waits for a client on the listening instance. A client that connected before the wait counts
// as connected, and so does one that has already written and closed its end: what it wrote is
// still there to read.
rt::Task<std::error_code> connect(stream_handle& pipe) {
  auto [ec, n] = co_await asio::async_initiate<decltype(tuple), void(std::error_code, std::size_t)>(
      [&pipe](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::windows::overlapped_ptr op(pipe.get_executor(), std::move(handler));
        OVERLAPPED* overlapped = op.get();
        const BOOL ok = ::ConnectNamedPipe(pipe.native_handle(), overlapped);
        const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
        if (ok || err == ERROR_IO_PENDING) {
          // The completion port reports the outcome; an abort of the task cancels the wait.
          if (slot.is_connected()) {
            slot.assign([h = pipe.native_handle(), overlapped](asio::cancellation_type) {
              ::CancelIoEx(h, overlapped);
            });
          }
          op.release();
        } else {
          const bool came = err == ERROR_PIPE_CONNECTED || err == ERROR_NO_DATA;
          op.complete(came ? std::error_code() : system_error(err), 0);
        }
      },
      tuple);
  (void)n;
  co_return ec;
}

// Reads the client's whole stream; nothing when the read fails.
rt::Task<std::optional<std::string>> read_all(stream_handle& pipe) {
  std::string text;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), tuple);
    // The client closing its end shows as a broken pipe.
    if (ec == asio::error::broken_pipe || ec == asio::error::eof) co_return text;
    if (ec) co_return std::nullopt;
    text.append(buf.data(), std::min(n, kMaxRequest - std::min(kMaxRequest, text.size())));
  }
}

// Opens the pipe for writing. Between a client's connection and the next listening instance
// every instance is busy for a moment, so a busy pipe is tried again for a short while.
tl::expected<Handle, std::string> open_for_writing(const fs::path& address) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    // Identification only: whoever owns the name may learn who wrote, never act as this user.
    const HANDLE h = ::CreateFileW(address.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) return Handle(h);
    const DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() >= deadline)
      return tl::unexpected(error_text(err));
    ::WaitNamedPipeW(address.c_str(), 100);  // then try again, whatever it answers
  }
}

}  // namespace

fs::path default_address() { return fs::path(L"\\\\.\\pipe\\Olvane"); }

rt::Task<void> serve(UiSender ui, fs::path address) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto listening = create_instance(ex, address, true);
  if (!listening) {
    log::warn("command pipe: " + listening.error());
    co_return;
  }
  ClientQueue clients(std::move(ui));
  for (;;) {
    const std::error_code ec = co_await connect(*listening);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // The instance is reset for the next client; a pause keeps a lasting error from
      // spinning.
      ::DisconnectNamedPipe(listening->native_handle());
      co_await rt::sleep(std::chrono::milliseconds(100));
      continue;
    }
    // The next instance listens while this client is read, so that later clients can connect
    // meanwhile.
    auto next = create_instance(ex, address, false);
    if (!next) log::warn("command pipe: " + next.error());
    clients.serve(std::move(*listening), &read_all);
    if (!next) co_return;
    listening = std::move(next);
  }
}

tl::expected<void, std::string> send(std::string_view text, const fs::path& address) {
  auto pipe = open_for_writing(address);
  if (!pipe) return tl::unexpected(pipe.error());
  while (!text.empty()) {
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(pipe->get(), text.data(), chunk, &written, nullptr))
      return tl::unexpected(error_text(::GetLastError()));
    text.remove_prefix(written);
  }
  return {};
}

}  // namespace olvane::app::pipe
