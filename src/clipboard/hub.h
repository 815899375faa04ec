// The clipboard hub: one task for the whole program that keeps the PC clipboard and the
// clipboard of every joined phone equal, in both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "clipboard/pc_clipboard.h"
#include "control/sender.h"
#include "proto/envelope.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace olvane::clipboard {

// A connection to a phone can now take clipboard updates. `phone` is the phone key: a phone
// reached both through its screen server and through its companion app joins twice under
// the same key, as two connections of one member.
struct PhoneJoined {
  std::string phone;
  std::uint64_t connection = 0;
  control::Sender sender;
};
// That connection ended.
struct PhoneLeft {
  std::string phone;
  std::uint64_t connection = 0;
};
// The phone's clipboard changed.
struct FromPhone {
  std::string phone;
  proto::ClipboardUpdate update;
};

// What the hub's task receives.
using Event = std::variant<PhoneJoined, PhoneLeft, FromPhone>;

// The sending end of the hub's events: cheap to copy, handed to every place that attaches
// phones. The hub's task ends when every copy (and every attached phone's forwarding) is
// gone.
class Hub {
 public:
  static constexpr std::size_t kEventCapacity = 32;

  // No hub: attaching to it lets go of the phone's updates at once.
  Hub() = default;

  // Starts the hub's task on `runtime`. It reads `clipboard` when it announces a change (at
  // the start and then every `poll_interval` when it cannot) and writes it when a phone's
  // text arrives, on the runtime's blocking workers, one call at a time.
  static Hub spawn(const rt::Handle& runtime, rt::Duration poll_interval,
                   std::unique_ptr<PcClipboard> clipboard);

  // Joins a connection of the phone whose key is `phone`: queues PhoneJoined (waiting while
  // the hub's queue is full), then starts the task that turns every update from `updates`
  // into FromPhone and sends PhoneLeft when `updates` ends. Returns that forwarding task;
  // dropping the handle leaves it running, so that the hub still learns when the connection
  // ends. When the hub is gone the task ends at once (an empty handle for a default-made Hub).
  // A phone gets each text once, through its connection that joined last and is still there;
  // a text from the phone goes to the PC and the other phones, never back to it.
  rt::Task<rt::JoinHandle<>> attach(std::string phone, control::Sender sender,
                                    rt::Receiver<proto::ClipboardUpdate> updates) const;

  // The hub's task.
  rt::JoinHandle<> task() const { return task_; }

 private:
  static rt::Task<rt::JoinHandle<>> attach_to(Hub hub, std::string phone, control::Sender sender,
                                              rt::Receiver<proto::ClipboardUpdate> updates);

  rt::Handle runtime_;
  rt::Sender<Event> events_;
  rt::JoinHandle<> task_;
};

}  // namespace olvane::clipboard
