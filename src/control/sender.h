// The queue any part of the program drops messages for a phone into; the connection's writer
// task frames and sends them in order.
#pragma once

#include <utility>

#include "proto/envelope.h"
#include "rt/channel.h"

namespace olvane::control {

// A cloneable handle onto one connection's unbounded message queue. Every clone feeds the same
// writer; the writer ends when every clone is gone and the queue is empty.
class Sender {
 public:
  Sender() = default;
  explicit Sender(rt::UnboundedSender<proto::Envelope> tx) : tx_(std::move(tx)) {}

  // Queues one message. Never waits and never fails: once the writer has ended, the message
  // is dropped.
  void send(proto::Envelope msg) const {
    if (tx_) (void)tx_.send(std::move(msg));
  }
  template <proto::EnvelopeMsg M>
  void send(M&& msg) const {
    send(proto::wrap(std::forward<M>(msg)));
  }

  // True once the writer has ended (its queue's receiving end is gone).
  bool closed() const { return !tx_ || tx_.receiver_gone(); }

 private:
  rt::UnboundedSender<proto::Envelope> tx_;
};

}  // namespace olvane::control
