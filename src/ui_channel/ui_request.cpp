/*
 * Joins an unbounded queue to a Waker, so that other threads can hand requests to the UI thread. A
 * sender queues the request and then wakes the thread, which takes requests out through its
 * UiInbox. Copies of a UiSender share one Queue, so the sending end lasts until the last copy is
 * gone.
 */
#include "ui_channel/ui_request.h"

#include "rt/channel.h"

namespace olvane::ui_channel {

std::string_view name_of(const UiRequest& r) {
  // One overload per alternative and no catch-all: a type added to UiRequest does not compile here
  // until it has a name.
  struct Names {
    std::string_view operator()(const Settings&) const { return "settings"; }
    std::string_view operator()(const Mirror&) const { return "mirror"; }
    std::string_view operator()(const Activate&) const { return "activate"; }
    std::string_view operator()(const RefreshTray&) const { return "refresh tray"; }
    std::string_view operator()(const PairStatus&) const { return "pair status"; }
    std::string_view operator()(const LinkPaired&) const { return "link paired"; }
    std::string_view operator()(const ToggleAudio&) const { return "toggle audio"; }
    std::string_view operator()(const FindPhone&) const { return "find phone"; }
    std::string_view operator()(const Quit&) const { return "quit"; }
  };
  return std::visit(Names{}, r);
}

struct UiSender::Queue {
  rt::UnboundedSender<UiRequest> tx;
  Waker waker;
};

UiSender::UiSender(rt::UnboundedSender<UiRequest> tx, Waker waker)
    : queue_(std::make_shared<const Queue>(Queue{std::move(tx), std::move(waker)})) {}

void UiSender::send(UiRequest request) const {
  // Queued before the wake-up, so the woken thread finds the request; the other way round it could
  // look too early and sleep again.
  if (!queue_->tx.send(std::move(request))) return;
  (void)queue_->waker.wake();  // a UI thread that cannot be woken drains the queue on its next wake
}

struct UiInbox::Queue {
  rt::Receiver<UiRequest> rx;
};

std::optional<UiRequest> UiInbox::try_take() { return queue_->rx.try_recv(); }

bool UiInbox::closed() const { return queue_->rx.senders_gone(); }

UiChannel make_ui_channel(Waker waker) {
  auto [tx, rx] = rt::unbounded_channel<UiRequest>();
  return {UiSender(std::move(tx), std::move(waker)),
          UiInbox(std::make_shared<UiInbox::Queue>(UiInbox::Queue{std::move(rx)}))};
}

}  // namespace olvane::ui_channel
