// The queue any part of the program drops messages for a phone into; the connection's writer
// task frames and sends them in order. A window includes this header without the wire
// messages or the runtime behind it: it sends input through the plain-typed calls.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace olvane::v1 {
class Envelope;
}  // namespace olvane::v1

namespace olvane::rt {
template <class T>
class UnboundedSender;
}  // namespace olvane::rt

namespace olvane::control {

enum class TouchAction { Down = 0, Move = 1, Up = 2 };
enum class KeyAction { Down = 0, Up = 1 };

// A cloneable handle onto one connection's unbounded message queue. Every clone feeds the same
// writer; the writer ends when every clone is gone and the queue is empty.
class Sender {
 public:
  // A sender without a writer: everything sent is dropped.
  Sender();
  explicit Sender(rt::UnboundedSender<v1::Envelope> tx);

  // Queues one message. Never waits and never fails: once the writer has ended, the message
  // is dropped.
  void send(v1::Envelope msg) const;
  // Queues one typed message (Touch, ClipboardUpdate, …); the caller sees the wire messages
  // (proto/envelope.h), which is where the wrapping is found.
  template <class M>
  requires(!std::same_as<std::remove_cvref_t<M>, v1::Envelope>) void send(M&& msg) const {
    send(wrap_in_envelope(std::forward<M>(msg)));
  }

  // Input from a window: positions are fractions 0…1 of the picture, wheel amounts in lines,
  // key codes and meta-state bits Android's.
  void touch(TouchAction action, float x, float y) const;
  void scroll(float x, float y, float h, float v) const;
  void key(KeyAction action, int keycode, int meta_state) const;
  void inject_text(std::string text) const;
  void rotate_screen() const;

  // True once the writer has ended (its queue's receiving end is gone).
  bool closed() const;

 private:
  struct Queue;
  std::shared_ptr<const Queue> queue_;
};

}  // namespace olvane::control
