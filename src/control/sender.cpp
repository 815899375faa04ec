/*
 * Builds a wire message from each plain-typed input call and puts it on a queue that all copies of
 * a sender share. The typed calls fill in their message and pass it to the header's template,
 * which wraps it in an envelope for the non-template send.
 */
#include "control/sender.h"

#include "proto/envelope.h"
#include "rt/channel.h"

namespace olvane::control {

struct Sender::Queue {
  rt::UnboundedSender<proto::Envelope> tx;
};

Sender::Sender() = default;

Sender::Sender(rt::UnboundedSender<proto::Envelope> tx)
    : queue_(std::make_shared<const Queue>(Queue{std::move(tx)})) {}

void Sender::send(proto::Envelope msg) const {
  // A default-constructed sender has a null queue_, so the pointer must be tested before tx is.
  if (queue_ && queue_->tx) (void)queue_->tx.send(std::move(msg));
}

bool Sender::closed() const { return !queue_ || !queue_->tx || queue_->tx.receiver_gone(); }

void Sender::touch(TouchAction action, float x, float y) const {
  proto::Touch t;
  // The cast keeps the number, so both enums must number their actions alike.
  t.set_action(static_cast<proto::Touch::Action>(action));
  t.set_pointer_id(0);
  t.set_x(x);
  t.set_y(y);
  t.set_pressure(1.0f);
  send(std::move(t));
}

void Sender::scroll(float x, float y, float h, float v) const {
  proto::Scroll s;
  s.set_x(x);
  s.set_y(y);
  s.set_h(h);
  s.set_v(v);
  send(std::move(s));
}

void Sender::key(KeyAction action, int keycode, int meta_state) const {
  proto::Key k;
  k.set_action(static_cast<proto::Key::Action>(action));
  k.set_keycode(keycode);
  k.set_meta_state(meta_state);
  send(std::move(k));
}

void Sender::inject_text(std::string text) const {
  proto::InjectText t;
  t.set_text(std::move(text));
  send(std::move(t));
}

void Sender::rotate_screen() const { send(proto::RotateScreen{}); }

}  // namespace olvane::control
