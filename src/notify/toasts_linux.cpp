// Toasts on Linux: freedesktop.org desktop notifications over the D-Bus session bus.
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "i18n/i18n.h"
#include "log/log.h"
#include "notify/toasts.h"
#include "sys/sys.h"

namespace olvane::notify {
namespace {

const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
const char* const kInterface = "org.freedesktop.Notifications";

// D-Bus waits 25 s for a reply by default; a hung server must not stall the mirror that long.
constexpr auto kCallTimeout = std::chrono::seconds(3);
// The Windows toast shows at most five buttons; the same limit keeps both desktops alike.
constexpr std::size_t kMaxActions = 5;
constexpr std::uint32_t kClosedByUser = 2;
// Ids whose NotificationClosed never came (a server that forgets to send it) must not pile up.
constexpr std::size_t kMaxRemembered = 256;
// Action key of a click on the notification's body, and what the mirror calls that click.
constexpr std::string_view kDefaultKey = "default";
constexpr std::string_view kOpen = "open";
// A server that restarts (or a new one) hands out ids afresh.
constexpr std::string_view kOwnerChangedMatch =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='";
// Action key of the reply button on servers with the "inline-reply" capability.
constexpr std::string_view kInlineReplyKey = "inline-reply";

struct Capabilities {
  bool actions = false;
  bool body_markup = false;
  bool inline_reply = false;
};

Capabilities parse_capabilities(const std::vector<std::string>& names) {
  const auto has = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  return {has("actions"), has("body-markup"), has("inline-reply")};
}

std::string describe(const sdbus::Error& e) {
  if (e.getMessage().empty()) return e.getName();
  return e.getName() + ": " + e.getMessage();
}

// The arguments of Notify that depend on the server's capabilities.
struct NotifyArgs {
  std::string body;
  std::vector<std::string> actions;  // key, caption, key, caption, ...
  std::map<std::string, sdbus::Variant> hints;
  std::string reply_arguments;  // of the button that sends the inline reply; empty: none
};

NotifyArgs notify_args(const ToastContent& content, const Capabilities& caps) {
  NotifyArgs args;
  // A server with body-markup would interpret markup written on the phone.
  args.body = caps.body_markup ? escape(content.body) : content.body;
  if (caps.actions) {
    args.actions = {std::string(kDefaultKey), ""};
    const std::size_t used = std::min(content.actions.size(), kMaxActions);
    for (std::size_t i = 0; i < used; ++i) {
      const ToastAction& action = content.actions[i];
      const bool inline_reply = action.reply && caps.inline_reply && args.reply_arguments.empty();
      if (inline_reply) args.reply_arguments = action.arguments;
      args.actions.push_back(inline_reply ? std::string(kInlineReplyKey) : action.arguments);
      args.actions.push_back(action.content);
    }
  }
  if (content.call) args.hints["urgency"] = sdbus::Variant(std::uint8_t{2});
  if (content.icon) args.hints["image-path"] = sdbus::Variant(*content.icon);
  args.hints["desktop-entry"] = sdbus::Variant(std::string("olvane"));
  // An empty placeholder lets the server show its own.
  if (!args.reply_arguments.empty() && !content.placeholder.empty()) {
    args.hints["x-kde-reply-placeholder-text"] = sdbus::Variant(content.placeholder);
  }
  return args;
}

struct OnScreen {
  std::string tag;
  std::string reply_arguments;
};

// Which notification id shows which tag. Shared by callers of show/remove and the signal
// callbacks; its lock is held only for map operations, never across a D-Bus call.
class Ledger {
 public:
  std::uint32_t id_of(const std::string& tag) const {
    std::lock_guard lk(mu_);
    const auto it = by_tag_.find(tag);
    return it == by_tag_.end() ? 0 : it->second;
  }

  void record(const std::string& tag, std::uint32_t id, std::string reply_arguments) {
    std::lock_guard lk(mu_);
    if (const auto old = by_tag_.find(tag); old != by_tag_.end()) by_id_.erase(old->second);
    // The server may have reused an id whose close we never heard of.
    if (const auto old = by_id_.find(id); old != by_id_.end()) by_tag_.erase(old->second.tag);
    by_tag_[tag] = id;
    by_id_[id] = OnScreen{tag, std::move(reply_arguments)};
    // Servers count ids upwards, so the smallest is the oldest.
    while (by_id_.size() > kMaxRemembered) erase_locked(by_id_.begin());
  }

  std::optional<OnScreen> find(std::uint32_t id) const {
    std::lock_guard lk(mu_);
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return it->second;
  }

  std::optional<OnScreen> forget(std::uint32_t id) {
    std::lock_guard lk(mu_);
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    OnScreen gone = it->second;
    erase_locked(it);
    return gone;
  }

  // A new server knows nothing of the old one's ids, and may hand them out again.
  void clear() {
    std::lock_guard lk(mu_);
    by_id_.clear();
    by_tag_.clear();
  }

  // The id shown under `tag`, now forgotten; 0 when none.
  std::uint32_t forget_tag(const std::string& tag) {
    std::lock_guard lk(mu_);
    const auto it = by_tag_.find(tag);
    if (it == by_tag_.end()) return 0;
    const std::uint32_t id = it->second;
    erase_locked(by_id_.find(id));
    return id;
  }

 private:
  void erase_locked(std::map<std::uint32_t, OnScreen>::iterator it) {
    if (it == by_id_.end()) return;
    const auto tag = by_tag_.find(it->second.tag);
    if (tag != by_tag_.end() && tag->second == it->first) by_tag_.erase(tag);
    by_id_.erase(it);
  }

  mutable std::mutex mu_;
  std::map<std::uint32_t, OnScreen> by_id_;
  std::unordered_map<std::string, std::uint32_t> by_tag_;
};

// What the signal callbacks need; they run on the connection's own thread.
struct Listener {
  Ledger ledger;
  rt::UnboundedSender<ToastEvent> events;

  void action_invoked(std::uint32_t id, const std::string& key) {
    const auto shown = ledger.find(id);
    if (!shown) return;
    std::string arguments = key;
    if (key == kDefaultKey) arguments = kOpen;
    if (key == kInlineReplyKey) arguments = shown->reply_arguments;
    events.send(Activated{shown->tag, std::move(arguments), ""});
  }

  void replied(std::uint32_t id, const std::string& text) {
    const auto shown = ledger.find(id);
    if (!shown || shown->reply_arguments.empty()) return;
    events.send(Activated{shown->tag, shown->reply_arguments, text});
  }

  void closed(std::uint32_t id, std::uint32_t reason) {
    const auto shown = ledger.forget(id);
    if (shown && reason == kClosedByUser) events.send(Dismissed{shown->tag});
  }
};

class DbusToasts final : public Toasts {
 public:
  static ToastsResult open(rt::UnboundedSender<ToastEvent> events);

  DbusToasts(std::unique_ptr<sdbus::IConnection> connection, sdbus::Slot owner_watch,
             std::unique_ptr<sdbus::IProxy> proxy, Capabilities caps,
             std::shared_ptr<Listener> listener)
      : connection_(std::move(connection)),
        owner_watch_(std::move(owner_watch)),
        proxy_(std::move(proxy)),
        caps_(caps),
        listener_(std::move(listener)),
        loop_([c = connection_.get()] { run_loop(*c); }) {}

  // The event loop stops first, so that no callback runs while the proxy goes.
  ~DbusToasts() override {
    try {
      connection_->leaveEventLoop();
    } catch (const sdbus::Error& e) {
      log::debug("toasts: leaving the D-Bus event loop failed", {{"error", describe(e)}});
    }
    loop_.join();
  }

  DbusToasts(const DbusToasts&) = delete;
  DbusToasts& operator=(const DbusToasts&) = delete;

  tl::expected<void, std::string> show(const std::string& tag,
                                       const ToastContent& content) override;
  void remove(const std::string& tag) override;

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  sdbus::Slot owner_watch_;  // tells of the server's restarts
  std::unique_ptr<sdbus::IProxy> proxy_;
  Capabilities caps_;
  std::shared_ptr<Listener> listener_;
  // Callers come from several threads; a call is only sent under it, never awaited.
  std::mutex send_mu_;
  std::thread loop_;  // last: it runs on everything above

  // sdbus-c++'s own loop thread would end the program with an uncaught exception when the
  // session bus goes away under it (the session ends); this one ends quietly, and later
  // calls fail as calls.
  static void run_loop(sdbus::IConnection& connection) {
    sys::name_this_thread("toasts-dbus");
    try {
      connection.enterEventLoop();
    } catch (const sdbus::Error& e) {
      log::warn("toasts: the session bus connection ended", {{"error", describe(e)}});
    } catch (const std::exception& e) {
      log::warn("toasts: the session bus connection ended", {{"error", e.what()}});
    }
  }
};

ToastsResult DbusToasts::open(rt::UnboundedSender<ToastEvent> events) {
  std::unique_ptr<sdbus::IConnection> connection;
  try {
    connection = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    return tl::make_unexpected("no D-Bus session bus: " + describe(e));
  }
  try {
    auto proxy = sdbus::createProxy(*connection, kService, kPath);
    std::vector<std::string> names;
    proxy->callMethod("GetCapabilities")
        .onInterface(kInterface)
        .withTimeout(kCallTimeout)
        .storeResultsTo(names);
    const Capabilities caps = parse_capabilities(names);

    auto listener = std::make_shared<Listener>();
    listener->events = std::move(events);
    // The callbacks hold the listener itself: they may still be queued when the toasts go.
    proxy->uponSignal("ActionInvoked")
        .onInterface(kInterface)
        .call([listener](std::uint32_t id, const std::string& key) {
          listener->action_invoked(id, key);
        });
    proxy->uponSignal("NotificationReplied")
        .onInterface(kInterface)
        .call(
            [listener](std::uint32_t id, const std::string& text) { listener->replied(id, text); });
    proxy->uponSignal("NotificationClosed")
        .onInterface(kInterface)
        .call([listener](std::uint32_t id, std::uint32_t reason) { listener->closed(id, reason); });
    proxy->finishRegistration();
    auto owner_watch =
        connection->addMatch(std::string(kOwnerChangedMatch) + kService + "'",
                             [listener](sdbus::Message&) { listener->ledger.clear(); });
    return std::make_unique<DbusToasts>(std::move(connection), std::move(owner_watch),
                                        std::move(proxy), caps, std::move(listener));
  } catch (const sdbus::Error& e) {
    return tl::make_unexpected("no notification server on the session bus: " + describe(e));
  }
}

tl::expected<void, std::string> DbusToasts::show(const std::string& tag,
                                                 const ToastContent& content) {
  NotifyArgs args = notify_args(content, caps_);
  const std::uint32_t replaces = listener_->ledger.id_of(tag);
  using Shown = tl::expected<void, std::string>;
  auto done = std::make_shared<std::promise<Shown>>();
  auto shown = done->get_future();
  try {
    std::lock_guard lk(send_mu_);
    // The id is recorded by the reply's callback on the connection's thread, which handles
    // messages in order: a signal about the new toast can never overtake it.
    proxy_->callMethodAsync("Notify")
        .onInterface(kInterface)
        .withTimeout(kCallTimeout)
        .withArguments(content.attribution, replaces, content.icon.value_or(""), content.title,
                       args.body, args.actions, args.hints, std::int32_t{-1})
        .uponReplyInvoke([listener = listener_, tag, reply = std::move(args.reply_arguments), done](
                             const sdbus::Error* error, std::uint32_t id) {
          if (error != nullptr) {
            done->set_value(tl::make_unexpected(describe(*error)));
            return;
          }
          listener->ledger.record(tag, id, reply);
          done->set_value({});
        });
  } catch (const sdbus::Error& e) {
    return tl::make_unexpected(describe(e));
  }
  // The call's own time-out answers first; this only guards against a stalled connection.
  if (shown.wait_for(2 * kCallTimeout) != std::future_status::ready) {
    return tl::make_unexpected(std::string("no answer from the notification server"));
  }
  return shown.get();
}

void DbusToasts::remove(const std::string& tag) {
  const std::uint32_t id = listener_->ledger.forget_tag(tag);
  if (id == 0) return;
  // Not awaited: the toast may be gone already, and nothing else is to be done about it.
  const auto failed = [id](const sdbus::Error& e) {
    log::debug("toasts: close failed", {{"id", id}, {"error", describe(e)}});
  };
  try {
    std::lock_guard lk(send_mu_);
    proxy_->callMethodAsync("CloseNotification")
        .onInterface(kInterface)
        .withTimeout(kCallTimeout)
        .withArguments(id)
        .uponReplyInvoke([failed](const sdbus::Error* error) {
          if (error != nullptr) failed(*error);
        });
  } catch (const sdbus::Error& e) {
    failed(e);
  }
}

}  // namespace

ToastsResult system_toasts(rt::UnboundedSender<ToastEvent> events) {
  return DbusToasts::open(std::move(events));
}

std::optional<std::string> check_enabled() {
  try {
    auto connection = sdbus::createSessionBusConnection();
    auto proxy = sdbus::createProxy(*connection, kService, kPath);
    std::string name;
    std::string vendor;
    std::string version;
    std::string protocol_version;
    proxy->callMethod("GetServerInformation")
        .onInterface(kInterface)
        .withTimeout(kCallTimeout)
        .storeResultsTo(name, vendor, version, protocol_version);
    return std::nullopt;
  } catch (const sdbus::Error& e) {
    return i18n::trf("нет сервера уведомлений на шине D-Bus ({})", describe(e));
  }
}

}  // namespace olvane::notify
