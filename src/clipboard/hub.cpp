#include "clipboard/hub.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "clipboard/clipboard.h"
#include "log/log.h"
#include "rt/select.h"
#include "rt/time.h"

namespace olvane::clipboard {
namespace {

constexpr rt::Duration kAnnouncedRecheck = std::chrono::hours(1);

// What the hub's task owns: the joined phones, the last synced text and the PC clipboard.
class HubState {
 public:
  HubState(rt::Handle runtime, std::unique_ptr<PcClipboard> clipboard)
      : runtime_(std::move(runtime)), clipboard_(std::move(clipboard)) {}

  rt::Task<void> handle(Event event) {
    if (auto* e = std::get_if<PhoneJoined>(&event)) {
      joined(std::move(*e));
    } else if (auto* e = std::get_if<PhoneLeft>(&event)) {
      left(*e);
    } else {
      auto op = from_phone(std::get<FromPhone>(std::move(event)));
      co_await std::move(op);
    }
  }

  rt::Task<void> poll_pc() {
    auto read = read_pc();
    const std::optional<std::string> text = co_await std::move(read);
    if (!text || !sync_.take(*text)) co_return;
    log::debug("clipboard from PC", {{"hash", content_hash(*text)}, {"phones", phones_.size()}});
    broadcast(*text, nullptr);
  }

 private:
  void joined(PhoneJoined e) {
    log::info("clipboard: phone joined", {{"phone", e.phone}});
    if (sync_.last()) e.sender.send(update(*sync_.last()));
    phones_[e.phone].push_back({e.connection, std::move(e.sender)});
  }

  void left(const PhoneLeft& e) {
    log::info("clipboard: phone left", {{"phone", e.phone}});
    auto it = phones_.find(e.phone);
    if (it == phones_.end()) return;
    std::erase_if(it->second, [&](const Connection& c) { return c.id == e.connection; });
    if (it->second.empty()) phones_.erase(it);
  }

  rt::Task<void> from_phone(FromPhone e) {
    if (!sync_.take(e.update.text())) co_return;
    log::debug("clipboard from phone", {{"phone", e.phone}, {"hash", e.update.content_hash()}});
    auto write = write_pc(e.update.text());
    co_await std::move(write);
    // A PC that could not take the text does not keep it from the other phones.
    broadcast(e.update.text(), &e.phone);
  }

  // Each phone gets the text once: through its newest connection that is still open.
  void broadcast(const std::string& text, const std::string* except) const {
    for (const auto& [phone, connections] : phones_) {
      if (except != nullptr && phone == *except) continue;
      for (auto c = connections.rbegin(); c != connections.rend(); ++c) {
        if (c->sender.closed()) continue;
        c->sender.send(update(text));
        break;
      }
    }
  }

  // The clipboard calls run on a blocking worker, awaited one at a time. The job holds its
  // own reference to the clipboard: at shutdown a job may outlive this task.
  rt::Task<std::optional<std::string>> read_pc() {
    try {
      auto op = runtime_.spawn_blocking([clipboard = clipboard_] { return clipboard->read(); });
      ReadResult r = co_await std::move(op);
      if (r) co_return std::move(*r);
    } catch (const std::exception&) {
      // A failed read, whatever its cause, is skipped until the next tick.
    }
    co_return std::nullopt;
  }

  rt::Task<void> write_pc(std::string text) {
    try {
      auto op = runtime_.spawn_blocking(
          [clipboard = clipboard_, text = std::move(text)] { return clipboard->write(text); });
      const WriteResult r = co_await std::move(op);
      if (!r) log::warn(fmt::format("clipboard: can't set PC clipboard: {}", r.error().text()));
    } catch (const std::exception& e) {
      log::warn(fmt::format("clipboard: write task: {}", e.what()));
    }
  }

  rt::Handle runtime_;
  std::shared_ptr<PcClipboard> clipboard_;
  SyncState sync_;
  struct Connection {
    std::uint64_t id;
    control::Sender sender;
  };
  std::map<std::string, std::vector<Connection>> phones_;  // by phone key, oldest first
};

// A clipboard that announces its changes is read at the start and after each announcement;
// any other every `poll_interval`.
rt::Task<void> run(HubState state, rt::Receiver<Event> events, rt::Duration poll_interval,
                   rt::Receiver<char> changes) {
  // Announced changes leave the timer only its first tick (the start); an hourly look is a
  // safety net that costs nothing.
  rt::Interval ticks(changes ? kAnnouncedRecheck : poll_interval);
  for (;;) {
    // Events win a tie: a PC clipboard slower than the interval must not starve the phones.
    auto next = rt::select(rt::on_recv(events), rt::on_recv(changes), rt::on_tick(ticks));
    auto got = co_await std::move(next);
    if (got.index() != 0) {
      auto poll = state.poll_pc();
      co_await std::move(poll);
      continue;
    }
    std::optional<Event>& event = std::get<0>(got);
    if (!event) co_return;  // every Hub is gone
    auto handle = state.handle(std::move(*event));
    co_await std::move(handle);
  }
}

rt::Task<void> forward(rt::Sender<Event> events, std::string phone, std::uint64_t connection,
                       rt::Receiver<proto::ClipboardUpdate> updates, bool joined) {
  // A hub that is gone lets go of the updates at once, so that the connection's reader is
  // not held back by a queue nobody empties.
  if (!joined) co_return;
  for (;;) {
    auto next = updates.recv();
    std::optional<proto::ClipboardUpdate> u = co_await std::move(next);
    if (!u) break;
    auto send = events.send(Event(FromPhone{phone, std::move(*u)}));
    if (!co_await std::move(send)) co_return;
  }
  auto send = events.send(Event(PhoneLeft{std::move(phone), connection}));
  co_await std::move(send);
}

}  // namespace

Hub Hub::spawn(const rt::Handle& runtime, rt::Duration poll_interval,
               std::unique_ptr<PcClipboard> clipboard) {
  auto ch = rt::channel<Event>(kEventCapacity);
  // One pending announcement is enough: the read after it sees every change before it.
  auto changes = rt::channel<char>(1);
  if (!clipboard->watch([tx = changes.tx] { (void)tx.try_send('c'); })) changes.rx = {};
  Hub hub;
  hub.runtime_ = runtime;
  hub.events_ = std::move(ch.tx);
  hub.task_ = runtime.spawn(run(HubState(runtime, std::move(clipboard)), std::move(ch.rx),
                                poll_interval, std::move(changes.rx)));
  return hub;
}

rt::Task<rt::JoinHandle<>> Hub::attach(std::string phone, control::Sender sender,
                                       rt::Receiver<proto::ClipboardUpdate> updates) const {
  // The coroutine works on its own copy: the caller's Hub may be a temporary.
  return attach_to(*this, std::move(phone), std::move(sender), std::move(updates));
}

rt::Task<rt::JoinHandle<>> Hub::attach_to(Hub hub, std::string phone, control::Sender sender,
                                          rt::Receiver<proto::ClipboardUpdate> updates) {
  if (!hub.runtime_) co_return rt::JoinHandle<>();
  static std::atomic<std::uint64_t> next_connection{0};
  const std::uint64_t connection = ++next_connection;
  auto join = hub.events_.send(Event(PhoneJoined{phone, connection, std::move(sender)}));
  const bool joined = co_await std::move(join);
  co_return hub.runtime_.spawn(
      forward(hub.events_, std::move(phone), connection, std::move(updates), joined));
}

}  // namespace olvane::clipboard
