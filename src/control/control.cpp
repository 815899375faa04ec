#include "control/control.h"

#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <system_error>
#include <utility>

#include "proto/framing.h"
#include "rt/runtime.h"

namespace olvane::control {

namespace {

using asio::ip::tcp;
using Socket = std::shared_ptr<tcp::socket>;
using EndWatch = rt::Watch<std::optional<TaskEnd>>;

ControlError frame_failure(proto::FrameError e) {
  if (e.kind() == proto::FrameError::Kind::Io) return ControlError::io(e.io_error());
  return ControlError::protocol(std::move(e));
}

// Frames queued messages one after the other, so they leave in the order they were queued.
rt::Task<TaskEnd> write_messages(Socket socket, rt::Receiver<proto::Envelope> queue) {
  for (;;) {
    auto recv = queue.recv();
    std::optional<proto::Envelope> msg = co_await std::move(recv);
    if (!msg) co_return TaskEnd();
    auto write = proto::write_frame(*socket, *msg);
    if (auto r = co_await std::move(write); !r)
      co_return tl::unexpected(frame_failure(std::move(r.error())));
  }
}

// Passes the phone's clipboard changes on and ignores every other message. A full channel
// holds the reading back; a channel nobody receives from any more drops the update.
rt::Task<ControlError> read_messages(Socket socket, rt::Sender<proto::ClipboardUpdate> clipboard) {
  for (;;) {
    auto read = proto::read_frame(*socket);
    auto frame = co_await std::move(read);
    if (!frame) co_return frame_failure(std::move(frame.error()));
    if (!*frame) co_return ControlError::connection_closed();
    if (auto* update = proto::get_if<proto::ClipboardUpdate>(**frame)) {
      auto pass = clipboard.send(std::move(*update));
      (void)co_await std::move(pass);
    }
  }
}

// Publishes how the first of the two tasks ended. Both run on one strand, so the test and
// the publication cannot interleave with the other task's. A task stopped through its guard
// publishes nothing: its end says nothing about the phone.
void publish(EndWatch& end, const asio::cancellation_state& state, TaskEnd outcome) {
  if (state.cancelled() != asio::cancellation_type::none) return;
  if (!end.get()) end.set(std::move(outcome));
}

rt::Task<void> writer(Socket socket, rt::Receiver<proto::Envelope> queue, EndWatch end) {
  auto run = write_messages(std::move(socket), std::move(queue));
  TaskEnd outcome = co_await std::move(run);
  const auto state = co_await asio::this_coro::cancellation_state;
  publish(end, state, std::move(outcome));
}

rt::Task<void> reader(Socket socket, rt::Sender<proto::ClipboardUpdate> clipboard, EndWatch end) {
  auto run = read_messages(std::move(socket), std::move(clipboard));
  ControlError error = co_await std::move(run);
  const auto state = co_await asio::this_coro::cancellation_state;
  publish(end, state, tl::unexpected(std::move(error)));
}

rt::Task<TaskEnd> first_end(rt::WatchReceiver<std::optional<TaskEnd>> end) {
  auto wait = end.wait_for([](const std::optional<TaskEnd>& e) { return e.has_value(); });
  std::optional<std::optional<TaskEnd>> got = co_await std::move(wait);
  // Both tasks went without an outcome: they were stopped through the guard.
  if (!got) co_return tl::unexpected(ControlError::connection_closed());
  co_return std::move(**got);
}

}  // namespace

std::string ControlError::text() const {
  switch (kind_) {
    case Kind::Protocol:
      return "protocol: " + (frame_ ? frame_->text() : std::string());
    case Kind::Io:
      return "i/o: " + io_.message();
    case Kind::ConnectionClosed:
      return "connection to server closed";
  }
  return {};
}

rt::Task<TaskEnd> Closed::ended() const { return first_end(end_); }

rt::Task<tl::expected<Connection, ControlError>> connect(std::uint16_t port) {
  const rt::Handle runtime = rt::Handle::current();
  if (!runtime)
    co_return tl::unexpected(
        ControlError::io(std::make_error_code(std::errc::operation_not_supported)));
  // The reader and the writer share the socket, so they share a strand: a socket's
  // operations may not be started from two threads at once.
  const asio::any_io_executor strand = asio::make_strand(runtime.executor());
  auto socket = std::make_shared<tcp::socket>(strand);
  auto open = socket->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                    asio::experimental::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(open);
  if (ec) co_return tl::unexpected(ControlError::io(ec));
  // Input events are small writes that must reach the phone at once, not wait for the
  // acknowledgement of the one before.
  socket->set_option(tcp::no_delay(true), ec);

  auto clipboard = rt::channel<proto::ClipboardUpdate>(CLIPBOARD_CAPACITY);
  auto queue = rt::unbounded_channel<proto::Envelope>();
  EndWatch end(std::nullopt);
  auto first = end.subscribe();
  auto read_task = runtime.spawn_on(strand, reader(socket, std::move(clipboard.tx), end));
  auto write_task =
      runtime.spawn_on(strand, writer(std::move(socket), std::move(queue.rx), std::move(end)));
  co_return Connection{
      .sender = Sender(std::move(queue.tx)),
      .clipboard = std::move(clipboard.rx),
      .closed = Closed(std::move(read_task), std::move(write_task), std::move(first)),
  };
}

}  // namespace olvane::control
