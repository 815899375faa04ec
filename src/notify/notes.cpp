#include "notify/notes.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <system_error>
#include <unordered_set>
#include <variant>

#include "core/companion.h"
#include "i18n/i18n.h"
#include "log/log.h"
#include "notify/recent.h"
#include "rt/runtime.h"
#include "text/text.h"

namespace olvane::notify {

namespace fs = std::filesystem;

namespace detail {

// A remembered notification: a bounded copy without the icon's bytes, and the icon's file
// name, which stands for the picture when a snapshot is compared with it.
struct Entry {
  proto::Notification notification;
  std::string icon;
  bool operator==(const Entry&) const = default;
};

// A notification that has a toast on the desktop.
struct Shown {
  std::string phone_key;
  proto::Notification notification;
};

struct PhoneLink {
  std::string name;
  control::Sender sender;
};

// The notifier is made on the first toast. When there is none, it is asked for again a while
// later: a program started with the session can come up before the notification server does.
struct Unavailable {
  rt::UnboundedSender<ToastEvent> events;
  std::int64_t failed_at_ms = 0;
};
using ToastsSlot =
    std::variant<rt::UnboundedSender<ToastEvent>, std::unique_ptr<Toasts>, Unavailable>;

struct NotesState {
  explicit NotesState(rt::UnboundedSender<ToastEvent> events) : toasts(std::move(events)) {}

  ToastsSlot toasts;
  Recent<Shown> shown{kMaxShown};               // by tag
  std::map<std::string, Recent<Entry>> posted;  // phone key → notification key → entry
  std::map<std::string, PhoneLink> phones;      // by phone key
  Recent<fs::path> infos{kMaxInfos};            // by tag
  std::map<std::string, std::string> apps;      // package → app name
};

}  // namespace detail

namespace {

using detail::NotesState;

// A notification younger than this pops up when a snapshot brings it.
constexpr std::int64_t kFreshMs = 5 * 60 * 1000;
constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kEllipsis = "…";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string path_text(const fs::path& path) {
  const auto utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// `text` as valid UTF-8 of at most `limit` bytes, cut at a character and marked with an
// ellipsis when it was longer.
std::string bounded_text(std::string_view text, std::size_t limit = kMaxLabel) {
  std::string out = text::lossy_utf8(text.substr(0, limit));
  if (text.size() <= limit && out.size() <= limit) return out;
  std::size_t end = std::min(out.size(), limit - kEllipsis.size());
  while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
  out.resize(end);
  out += kEllipsis;
  return out;
}

// What the desktop keeps of a notification: every text bounded, at most kMaxActions actions,
// no icon bytes (they live in the icon file).
proto::Notification bounded(const proto::Notification& n) {
  proto::Notification out;
  out.set_key(n.key());
  out.set_package(bounded_text(n.package()));
  out.set_app_name(bounded_text(n.app_name()));
  out.set_title(bounded_text(n.title()));
  out.set_text(bounded_text(n.text(), kMaxText));
  out.set_category(bounded_text(n.category()));
  out.set_posted_at_ms(n.posted_at_ms());
  const int actions = std::min(n.actions_size(), static_cast<int>(kMaxActions));
  for (int i = 0; i < actions; ++i) {
    auto* a = out.add_actions();
    a->set_title(bounded_text(n.actions(i).title()));
    a->set_accepts_reply(n.actions(i).accepts_reply());
    a->set_opens_app(n.actions(i).opens_app());
  }
  return out;
}

detail::Entry entry_of(const proto::Notification& n) {
  return {bounded(n), n.icon_png().empty() ? std::string() : icon_file_name(n.icon_png())};
}

ToastContent toast_content(const proto::Notification& n, const std::string& phone_name,
                           std::optional<std::string> icon) {
  ToastContent c;
  c.attribution = n.app_name() + " · " + phone_name;
  c.title = n.title().empty() ? n.app_name() : n.title();
  c.body = n.text();
  bool reply_taken = false;
  for (int i = 0; i < n.actions_size(); ++i) {
    const auto& a = n.actions(i);
    const bool reply = a.accepts_reply() && !reply_taken;
    reply_taken = reply_taken || reply;
    c.actions.push_back({a.title(), (a.accepts_reply() ? "r" : "a") + std::to_string(i), reply});
  }
  c.placeholder = i18n::tr("Ответ…");
  c.icon = std::move(icon);
  c.call = n.category() == "call";
  return c;
}

ToastContent program_message(std::string title, std::string body) {
  ToastContent c;
  c.attribution = "Olvane";
  c.title = std::move(title);
  c.body = std::move(body);
  return c;
}

// How long a missing notifier is left alone before it is asked for again.
constexpr std::int64_t kNotifierRetryMs = 60'000;

// The notifier, made on first use; nothing while it is unavailable.
Toasts* ready_toasts(NotesState& s, const NotesOptions& options, std::int64_t now_ms) {
  if (auto* ready = std::get_if<std::unique_ptr<Toasts>>(&s.toasts)) return ready->get();
  rt::UnboundedSender<ToastEvent> events;
  bool failed_before = false;
  if (auto* fresh = std::get_if<rt::UnboundedSender<ToastEvent>>(&s.toasts)) {
    events = *fresh;
  } else {
    auto& missing = std::get<detail::Unavailable>(s.toasts);
    // A clock set back also asks again, rather than waiting out the difference.
    const std::int64_t since = now_ms - missing.failed_at_ms;
    if (since >= 0 && since < kNotifierRetryMs) return nullptr;
    events = missing.events;
    failed_before = true;
  }
  ToastsResult made = options.toasts ? options.toasts(events)
                                     : ToastsResult(tl::unexpected(std::string("no notifier")));
  if (made && !*made) made = tl::unexpected(std::string("no notifier"));
  if (!made) {
    // Said once; the later attempts fail the same way.
    if (failed_before) {
      log::debug("toasts still unavailable: " + made.error());
    } else {
      log::warn("toasts unavailable: " + made.error());
    }
    s.toasts = detail::Unavailable{std::move(events), now_ms};
    return nullptr;
  }
  if (failed_before) log::info("toasts available");
  s.toasts = std::move(*made);
  return std::get<std::unique_ptr<Toasts>>(s.toasts).get();
}

// The notifier if it has been made, without making it.
Toasts* made_toasts(NotesState& s) {
  auto* ready = std::get_if<std::unique_ptr<Toasts>>(&s.toasts);
  return ready ? ready->get() : nullptr;
}

// Shows the toast; false when there is no notifier or it refused. Called without the "notes"
// lock: a notification server that is slow to answer must hold up neither the other phones'
// feeds nor the windows that read the mirror.
bool show(Toasts* toasts, const std::string& tag, const ToastContent& content) {
  if (toasts == nullptr) return false;
  auto shown = toasts->show(tag, content);
  if (!shown) log::warn("toast: " + shown.error());
  return shown.has_value();
}

// What a click on a phone notification's toast or one of its buttons asks for.
struct Answer {
  bool toast = true;  // the toast itself: action index -1, and the phone's screen opens
  std::int32_t index = -1;
  std::string reply;
};

// An action index as the argument carries it: decimal, with an optional sign.
std::optional<std::int32_t> parse_index(std::string_view text) {
  // from_chars takes a minus sign only; one plus sign is allowed in front of the digits.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "open", "a{i}" or "r{i}"; an empty reply on a reply button counts as a click on the toast.
std::optional<Answer> parse_answer(std::string_view arguments, const std::string& reply) {
  if (arguments == "open") return Answer{};
  if (arguments.empty() || (arguments.front() != 'a' && arguments.front() != 'r')) {
    return std::nullopt;
  }
  const auto index = parse_index(arguments.substr(1));
  if (!index) return std::nullopt;
  if (arguments.front() == 'a') return Answer{false, *index, {}};
  if (reply.empty()) return Answer{};
  return Answer{false, *index, reply};
}

rt::Task<void> open_in_background(NotesOptions::Open open, fs::path path) {
  auto job = rt::spawn_blocking([open, path] { return open(path); });
  auto opened = co_await std::move(job);
  if (!opened) log::warn(fmt::format("opening {}: {}", path_text(path), opened.error()));
}

}  // namespace

Notes::Notes(ui_channel::UiSender ui, rt::UnboundedSender<ToastEvent> events, NotesOptions options)
    : ui_(std::move(ui)),
      options_(std::move(options)),
      state_(std::make_unique<rt::Guarded<NotesState>>("notes", NotesState(std::move(events)))),
      worker_(std::make_unique<Worker>()) {}

Notes::~Notes() = default;

std::int64_t Notes::now_ms() const {
  if (options_.now_ms) return options_.now_ms();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> Notes::store_icon(const std::string& png, const std::string& name) {
  // Anything but a PNG of sane size stays off the disk; the toast goes without icon.
  if (png.size() > kMaxIcon || !png.starts_with(kPngSignature)) return std::nullopt;
  const fs::path file = options_.icon_folder / name;
  std::error_code ec;
  if (fs::exists(file, ec)) return path_text(file);
  // A phone sending ever new pictures must not fill the disk.
  const std::size_t number = icons_written_++;
  if (number >= kMaxIconFiles) return std::nullopt;
  // Written under a name of its own and renamed, so the notifier never reads half a file,
  // even when two phones send the same picture at once.
  const fs::path temp = options_.icon_folder / fmt::format("{}.{}.tmp", name, number);
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    out.close();
    if (!out) {
      fs::remove(temp, ec);
      return std::nullopt;
    }
  }
  fs::rename(temp, file, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::nullopt;
  }
  return path_text(file);
}

// The notifier lives as long as the mirror once made, so it is used outside the lock.
Toasts* Notes::notifier() {
  const std::int64_t now = now_ms();
  return state_->with([&](NotesState& s) { return ready_toasts(s, options_, now); });
}

Toasts* Notes::made_notifier() {
  return state_->with([](NotesState& s) { return made_toasts(s); });
}

void Notes::connected(const std::string& phone_key, std::string name, control::Sender sender) {
  state_->with([&](NotesState& s) {
    s.phones.insert_or_assign(phone_key, detail::PhoneLink{std::move(name), std::move(sender)});
  });
}

void Notes::posted(const std::string& phone_key, const proto::Notification& n) {
  if (n.key().size() > kMaxKey) {
    log::debug("notification key too long", {{"phone", phone_key}, {"bytes", n.key().size()}});
    return;
  }
  // The mute list sits behind the "config" lock, which is never held with "notes".
  const bool muted = options_.muted && options_.muted(n.package());
  detail::Entry entry = entry_of(n);
  const auto icon =
      muted || entry.icon.empty() ? std::nullopt : store_icon(n.icon_png(), entry.icon);
  const std::string id = tag(phone_key, n.key());
  std::optional<ToastContent> content;
  state_->with([&](NotesState& s) {
    s.posted.try_emplace(phone_key, kMaxRemembered).first->second.put(n.key(), entry);
    const auto& kept = entry.notification;
    if (s.apps.size() < kMaxApps || s.apps.contains(kept.package())) {
      s.apps.insert_or_assign(kept.package(), kept.app_name());
    }
    if (muted) return;
    const auto phone = s.phones.find(phone_key);
    const std::string& phone_name = phone == s.phones.end() ? phone_key : phone->second.name;
    content = toast_content(kept, phone_name, icon);
  });
  if (!content || !show(notifier(), id, *content)) return;
  auto pushed_out = state_->with([&](NotesState& s) {
    return s.shown.put(id, detail::Shown{phone_key, std::move(entry.notification)});
  });
  // Far more toasts than anyone reads: the oldest leaves the desktop too, so that what is
  // on screen is still known and kept in step with the phone.
  if (Toasts* toasts = made_notifier(); pushed_out && toasts) toasts->remove(pushed_out->first);
}

void Notes::removed(const std::string& phone_key, const std::string& key) {
  const std::string id = tag(phone_key, key);
  const bool on_screen = state_->with([&](NotesState& s) {
    if (auto mine = s.posted.find(phone_key); mine != s.posted.end()) mine->second.take(key);
    return s.shown.take(id).has_value();
  });
  if (Toasts* toasts = made_notifier(); on_screen && toasts) toasts->remove(id);
}

void Notes::snapshot(const std::string& phone_key, std::vector<proto::Notification> list) {
  proto::NotificationSnapshot snapshot;
  for (auto& n : list) {
    if (n.key().size() <= kMaxKey) *snapshot.add_notifications() = std::move(n);
  }
  std::vector<detail::Entry> entries;
  entries.reserve(static_cast<std::size_t>(snapshot.notifications_size()));
  for (const auto& n : snapshot.notifications()) entries.push_back(entry_of(n));

  const std::int64_t now = now_ms();
  std::vector<std::string> gone;
  std::vector<int> toast;  // positions in the snapshot
  state_->with([&](NotesState& s) {
    auto& mine = s.posted.try_emplace(phone_key, kMaxRemembered).first->second;
    std::unordered_set<std::string> known;
    mine.for_each([&](const std::string& key, const detail::Entry&) { known.insert(key); });
    gone = core::diff_snapshot(known, snapshot).gone_keys;
    for (int i = 0; i < snapshot.notifications_size(); ++i) {
      const auto& n = snapshot.notifications(i);
      auto& entry = entries[static_cast<std::size_t>(i)];
      const detail::Entry* stored = mine.find(n.key());
      if (stored != nullptr && *stored == entry) continue;
      // Written as a sum so that a wild time from the phone cannot overflow.
      const bool fresh = n.posted_at_ms() > now - kFreshMs;
      if (fresh || s.shown.find(tag(phone_key, n.key())) != nullptr) {
        toast.push_back(i);
      } else {
        mine.put(n.key(), std::move(entry));
      }
    }
  });
  for (const auto& key : gone) removed(phone_key, key);
  for (int i : toast) posted(phone_key, snapshot.notifications(i));
}

void Notes::info(std::string title, std::string body, std::optional<fs::path> path) {
  // Named by the time it was asked for, not the time the notifier got to it.
  std::string id = fmt::format("f{:x}", static_cast<std::uint64_t>(now_ms()));
  worker_->queue([this, id = std::move(id),
                  content = program_message(std::move(title), std::move(body)),
                  path = std::move(path)]() mutable {
    if (!show(notifier(), id, content) || !path) return;
    state_->with([&](NotesState& s) { s.infos.put(id, std::move(*path)); });
  });
}

void Notes::update_available(const std::string& version) {
  worker_->queue(
      [this, content = program_message(i18n::trf("Доступна Olvane {}", version),
                                       i18n::tr("Нажмите, чтобы открыть настройки и обновить."))] {
        show(notifier(), "update", content);
      });
}

void Notes::send(const std::string& phone_key, proto::Envelope message) {
  auto sender = state_->with([&](const NotesState& s) -> std::optional<control::Sender> {
    auto it = s.phones.find(phone_key);
    if (it == s.phones.end()) return std::nullopt;
    return it->second.sender;
  });
  if (sender) sender->send(std::move(message));
}

std::vector<std::pair<std::string, std::string>> Notes::seen_apps() const {
  return state_->with([](const NotesState& s) {
    return std::vector<std::pair<std::string, std::string>>(s.apps.begin(), s.apps.end());
  });
}

std::size_t Notes::remembered(const std::string& phone_key) const {
  return state_->with([&](const NotesState& s) -> std::size_t {
    auto it = s.posted.find(phone_key);
    return it == s.posted.end() ? 0 : it->second.size();
  });
}

void Notes::dismissed(const std::string& id) {
  auto shown = state_->with([&](NotesState& s) {
    s.infos.take(id);
    return s.shown.take(id);
  });
  if (!shown) return;
  proto::DismissNotification dismiss;
  dismiss.set_key(shown->notification.key());
  send(shown->phone_key, proto::wrap(std::move(dismiss)));
}

void Notes::activated(const Activated& event) {
  if (event.tag == "update") {
    ui_.send(ui_channel::Settings{});
    return;
  }
  if (auto path = state_->with([&](NotesState& s) { return s.infos.take(event.tag); })) {
    if (!options_.open) return;
    if (auto runtime = rt::Handle::current()) {
      runtime.spawn(open_in_background(options_.open, std::move(*path)));
    } else if (auto opened = options_.open(*path); !opened) {
      log::warn(fmt::format("opening {}: {}", path_text(*path), opened.error()));
    }
    return;
  }
  const auto answer = parse_answer(event.arguments, event.reply);
  if (!answer) return;
  struct Target {
    std::string phone_key;
    std::string key;
    bool opens_app = false;
  };
  auto target = state_->with([&](NotesState& s) -> std::optional<Target> {
    const detail::Shown* shown = s.shown.find(event.tag);
    if (shown == nullptr) return std::nullopt;
    const auto& n = shown->notification;
    const bool opens =
        answer->toast || (answer->index >= 0 && answer->index < n.actions_size() &&
                          answer->reply.empty() && n.actions(answer->index).opens_app());
    return Target{shown->phone_key, n.key(), opens};
  });
  if (!target) return;
  proto::NotificationAction action;
  action.set_key(target->key);
  action.set_action_index(answer->index);
  action.set_reply_text(answer->reply);
  send(target->phone_key, proto::wrap(std::move(action)));
  if (target->opens_app) ui_.send(ui_channel::Mirror{target->phone_key});
}

rt::Task<void> feed(std::shared_ptr<Notes> notes, std::string phone_key, std::string phone_name,
                    control::Sender to_phone, rt::Receiver<link::NotificationEvent> events) {
  notes->connected(phone_key, std::move(phone_name), std::move(to_phone));
  for (;;) {
    auto next = events.recv();
    auto event = co_await std::move(next);
    if (!event) co_return;
    // The feed waits for its event to be shown, so that a phone flooding the desktop is held
    // back here rather than queued without end.
    auto done = rt::oneshot<bool>();
    notes->worker_->queue([n = notes.get(), phone_key, e = std::move(*event),
                           tx = std::move(done.tx)]() mutable {
      std::visit(Overloaded{
                     [&](link::Posted& p) { n->posted(phone_key, p.notification); },
                     [&](link::Removed& r) { n->removed(phone_key, r.key); },
                     [&](link::Snapshot& s) { n->snapshot(phone_key, std::move(s.notifications)); },
                 },
                 e);
      tx.send(true);
    });
    auto shown = done.rx.recv();
    co_await std::move(shown);
  }
}

rt::Task<void> handle_toast_events(std::shared_ptr<Notes> notes, rt::Receiver<ToastEvent> events) {
  for (;;) {
    auto next = events.recv();
    auto event = co_await std::move(next);
    if (!event) co_return;
    std::visit(Overloaded{
                   [&](const Activated& a) { notes->activated(a); },
                   [&](const Dismissed& d) { notes->dismissed(d.tag); },
               },
               *event);
  }
}

}  // namespace olvane::notify
