/*
 * Gives each UI request a printable name and puts requests into the UI thread's queue, waking that
 * thread after each one the queue accepts.
 */
#include "app/ui_request.h"

namespace olvane::app {

// std::visit needs an overload for each alternative of UiRequest, so a new request type without
// one here does not compile.
std::string_view name_of(const UiRequest& r) {
  struct Names {
    std::string_view operator()(const ui::Settings&) const { return "settings"; }
    std::string_view operator()(const ui::Mirror&) const { return "mirror"; }
    std::string_view operator()(const ui::Activate&) const { return "activate"; }
    std::string_view operator()(const ui::RefreshTray&) const { return "refresh tray"; }
    std::string_view operator()(const ui::PairStatus&) const { return "pair status"; }
    std::string_view operator()(const ui::LinkPaired&) const { return "link paired"; }
    std::string_view operator()(const ui::ToggleAudio&) const { return "toggle audio"; }
    std::string_view operator()(const ui::FindPhone&) const { return "find phone"; }
    std::string_view operator()(const ui::Quit&) const { return "quit"; }
  };
  return std::visit(Names{}, r);
}

void UiSender::send(UiRequest request) const {
  // When the channel refuses the request there is nothing new to drain, so no wake follows.
  if (!tx_.send(std::move(request))) return;
  (void)waker_.wake();  // a UI thread that cannot be woken drains the queue on its next wake
}

}  // namespace olvane::app
