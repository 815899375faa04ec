// The instance pipe's clients, read side by side and passed on in connection order: one
// client that connects and says nothing holds up the others by its time limit at most.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "app/pipe.h"
#include "log/log.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/time.h"

namespace olvane::app::pipe {

class ClientQueue {
 public:
  // Starts passing requests on to `ui`; must be made on a runtime worker. Once the queue is
  // gone, the clients already in it are still read and passed on.
  explicit ClientQueue(UiSender ui) {
    auto [tx, rx] = rt::unbounded_channel<Slot>();
    order_ = std::move(tx);
    rt::spawn(deliver(std::move(rx), std::move(ui)));
  }
  ClientQueue(const ClientQueue&) = delete;
  ClientQueue& operator=(const ClientQueue&) = delete;

  // Reads `client` to its end with `read_all` on a task of its own, for at most
  // kClientPatience; its request takes its place in the queue now.
  template <class Stream>
  void serve(Stream client, rt::Task<std::optional<std::string>> (*read_all)(Stream&)) {
    auto [tx, rx] = rt::oneshot<std::optional<UiRequest>>();
    order_.send(std::move(rx));
    rt::spawn(read_request(std::move(client), read_all, std::move(tx)));
  }

 private:
  using Slot = rt::Receiver<std::optional<UiRequest>>;

  template <class Stream>
  static rt::Task<void> read_request(Stream client,
                                     rt::Task<std::optional<std::string>> (*read_all)(Stream&),
                                     rt::OneshotSender<std::optional<UiRequest>> out) {
    auto text = co_await rt::timeout(kClientPatience, read_all(client));
    if (!text) log::debug("command pipe: a client sent no whole request in time; dropped");
    out.send(text && *text ? std::optional<UiRequest>(parse_request(**text)) : std::nullopt);
  }

  static rt::Task<void> deliver(rt::Receiver<Slot> order, UiSender ui) {
    while (auto next = co_await order.recv()) {
      // A reader that ended without a value (a failed read, or the runtime stopping) gives
      // nothing here and the queue moves on.
      auto request = co_await next->recv();
      if (request && *request) ui.send(std::move(**request));
    }
  }

  rt::UnboundedSender<Slot> order_;
};

}  // namespace olvane::app::pipe
