// The control connection to the screen server: message queue, writer, reader and their guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>

#include "control/sender.h"
#include "proto/envelope.h"
#include "proto/frame_error.h"
#include "rt/channel.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace olvane::control {

// Room in the channel of the phone's clipboard updates: a consumer that stalls holds the
// reader back instead of growing memory.
inline constexpr std::size_t CLIPBOARD_CAPACITY = 16;

// Why the control connection, or one of its tasks, ended.
class ControlError {
 public:
  enum class Kind { Protocol, Io, ConnectionClosed };

  static ControlError protocol(proto::FrameError cause) {
    return ControlError(Kind::Protocol, std::move(cause), {});
  }
  static ControlError io(std::error_code cause) { return ControlError(Kind::Io, {}, cause); }
  static ControlError connection_closed() { return ControlError(Kind::ConnectionClosed, {}, {}); }

  Kind kind() const { return kind_; }
  // The framing or decoding error of a Protocol.
  const std::optional<proto::FrameError>& frame_error() const { return frame_; }
  // The connect, read or write error of an Io.
  std::error_code io_error() const { return io_; }

  // "protocol: …", "i/o: …", "connection to server closed".
  std::string text() const;

  bool operator==(const ControlError&) const = default;

 private:
  ControlError(Kind kind, std::optional<proto::FrameError> frame, std::error_code io)
      : kind_(kind), frame_(std::move(frame)), io_(io) {}

  Kind kind_;
  std::optional<proto::FrameError> frame_;
  std::error_code io_;
};

// How a task of the connection ended: the writer succeeds once every Sender is gone and its
// queue is drained; otherwise the error that ended it.
using TaskEnd = tl::expected<void, ControlError>;

struct Connection;

// The guard of one control connection, holding its reader and writer tasks. Dropping it
// aborts both, and the connection closes once they are gone.
class Closed {
 public:
  Closed(Closed&&) noexcept = default;
  Closed& operator=(Closed&&) noexcept = default;
  ~Closed() = default;

  // Waits until the reader or the writer ends, and says how the first of them ended. The
  // caller treats either as the end of the connection. Safe to call again and to cancel
  // (a select or a time-out); the guard may be dropped while this waits, and then the result
  // is ConnectionClosed unless a task ended first.
  rt::Task<TaskEnd> ended() const;

 private:
  friend rt::Task<tl::expected<Connection, ControlError>> connect(std::uint16_t port);
  Closed(rt::JoinHandle<> reader, rt::JoinHandle<> writer,
         rt::WatchReceiver<std::optional<TaskEnd>> end)
      : reader_(std::move(reader)), writer_(std::move(writer)), end_(std::move(end)) {}

  rt::AbortOnDrop reader_;
  rt::AbortOnDrop writer_;
  rt::WatchReceiver<std::optional<TaskEnd>> end_;  // the first task's end, once there is one
};

// An open control connection.
struct Connection {
  Sender sender;  // clone it for every part of the program that sends to the phone
  rt::Receiver<proto::ClipboardUpdate> clipboard;  // the phone's clipboard changes
  Closed closed;
};

// Connects to 127.0.0.1:port and starts the connection's reader and writer tasks on the
// calling task's runtime. A failure to connect is Io.
rt::Task<tl::expected<Connection, ControlError>> connect(std::uint16_t port);

}  // namespace olvane::control
