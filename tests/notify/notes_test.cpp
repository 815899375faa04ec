#include "notify/notes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.h"
#include "notify/recent.h"
#include "rt/rt.h"
#include "ui_channel/waker.h"

namespace olvane::notify {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr rt::Duration kPatience = 20s;
constexpr std::int64_t kNow = 1'765'800'000'000;  // December 2025
constexpr std::int64_t kMinute = 60'000;
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";

// SipHash as its paper describes it, with `c` compression and `d` finalisation rounds.
std::uint64_t siphash(std::string_view m, int c, int d, std::uint64_t k0 = 0,
                      std::uint64_t k1 = 0) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL,
                v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  auto word = [&](std::uint64_t w) {
    v3 ^= w;
    for (int i = 0; i < c; ++i) round();
    v0 ^= w;
  };
  std::size_t at = 0;
  for (; at + 8 <= m.size(); at += 8) {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w |= std::uint64_t{static_cast<unsigned char>(m[at + i])} << 8 * i;
    word(w);
  }
  std::uint64_t last = std::uint64_t{m.size() & 0xff} << 56;
  for (std::size_t i = 0; at + i < m.size(); ++i) {
    last |= std::uint64_t{static_cast<unsigned char>(m[at + i])} << 8 * i;
  }
  word(last);
  v2 ^= 0xff;
  for (int i = 0; i < d; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string hex(std::uint64_t v) { return fmt::format("{:016x}", v); }

std::string le64(std::uint64_t n) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>(n >> 8 * i);
  return out;
}

TEST(SipHashReference, MatchesThePapersVector) {
  std::string message;
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  EXPECT_EQ(siphash(message, 2, 4, 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL),
            0xa129ca6149be45e5ULL);
}

TEST(Tag, IsSipHash13OverBothKeysEachEndedBy0xFF) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"R58M123", "0|com.whatsapp|1|null|10123"},
      {"link:5f2c", "k"},
      {"phone-key-longer-than-one-block", std::string(100, 'x')},
  };
  for (const auto& [phone, key] : cases) {
    const auto t = tag(phone, key);
    EXPECT_EQ(t, hex(siphash(phone + "\xff" + key + "\xff", 1, 3))) << phone << " " << key;
    EXPECT_EQ(t.size(), 16u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  // The end bytes keep the two keys apart.
  EXPECT_NE(tag("ab", "c"), tag("a", "bc"));
  EXPECT_NE(tag("phone-1", "k"), tag("phone-2", "k"));
}

TEST(IconFileName, IsSipHash13OverTheLengthAndTheBytes) {
  for (const std::string& bytes : {std::string(), kPng, std::string(1000, '\0')}) {
    EXPECT_EQ(icon_file_name(bytes), hex(siphash(le64(bytes.size()) + bytes, 1, 3)) + ".png");
  }
  // Zero-padded to 16 digits: find a picture whose hash starts with a zero digit.
  for (int i = 0;; ++i) {
    const std::string bytes = "icon " + std::to_string(i);
    if (siphash(le64(bytes.size()) + bytes, 1, 3) >> 60 != 0) continue;
    const auto name = icon_file_name(bytes);
    EXPECT_EQ(name.size(), 20u);
    EXPECT_EQ(name.front(), '0') << name;
    break;
  }
}

TEST(Recent, PushesOutWhatWasStoredOrReplacedLongestAgo) {
  detail::Recent<std::string> recent(3);
  EXPECT_FALSE(recent.put("a", "1"));
  EXPECT_FALSE(recent.put("b", "2"));
  EXPECT_FALSE(recent.put("c", "3"));
  // Replacing keeps the count and makes the entry the newest.
  EXPECT_FALSE(recent.put("a", "1'"));
  EXPECT_EQ(recent.size(), 3u);
  ASSERT_NE(recent.find("a"), nullptr);
  EXPECT_EQ(*recent.find("a"), "1'");
  auto out = recent.put("d", "4");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first, "b");
  EXPECT_EQ(out->second, "2");
  EXPECT_EQ(recent.take("c"), "3");
  EXPECT_EQ(recent.take("c"), std::nullopt);
  EXPECT_FALSE(recent.put("e", "5"));
  EXPECT_EQ(recent.put("f", "6")->first, "a");
  std::set<std::string> keys;
  recent.for_each([&](const std::string& k, const std::string&) { keys.insert(k); });
  EXPECT_EQ(keys, (std::set<std::string>{"d", "e", "f"}));
}

// A folder of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("olvane-notify-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The desktop's notifier as the tests see it.
struct Screen {
  std::mutex mu;
  int made = 0;
  bool refuse_make = false;
  std::optional<std::string> refuse_show;
  std::vector<std::pair<std::string, ToastContent>> shown;  // every show, in order
  std::vector<std::string> removed;
  std::map<std::string, ToastContent> on_screen;
  std::function<void()> before_show;  // runs without `mu`, as a slow notifier would
};

class FakeToasts : public Toasts {
 public:
  explicit FakeToasts(std::shared_ptr<Screen> screen) : screen_(std::move(screen)) {}
  tl::expected<void, std::string> show(const std::string& tag,
                                       const ToastContent& content) override {
    std::function<void()> before;
    {
      std::lock_guard lk(screen_->mu);
      before = screen_->before_show;
    }
    if (before) before();
    std::lock_guard lk(screen_->mu);
    if (screen_->refuse_show) return tl::unexpected(*screen_->refuse_show);
    screen_->shown.emplace_back(tag, content);
    screen_->on_screen.insert_or_assign(tag, content);
    return {};
  }
  void remove(const std::string& tag) override {
    std::lock_guard lk(screen_->mu);
    screen_->removed.push_back(tag);
    screen_->on_screen.erase(tag);
  }

 private:
  std::shared_ptr<Screen> screen_;
};

proto::Notification note(std::string key, std::int64_t posted_at, std::string text = "hello") {
  proto::Notification n;
  n.set_key(std::move(key));
  n.set_package("com.chat");
  n.set_app_name("Chat");
  n.set_title("Anna");
  n.set_text(std::move(text));
  n.set_posted_at_ms(posted_at);
  return n;
}

void add_action(proto::Notification& n, std::string title, bool reply, bool opens_app) {
  auto* a = n.add_actions();
  a->set_title(std::move(title));
  a->set_accepts_reply(reply);
  a->set_opens_app(opens_app);
}

class NotesTest : public ::testing::Test {
 protected:
  NotesTest() {
    NotesOptions o;
    o.icon_folder = dir_.path() / "icons";
    fs::create_directories(o.icon_folder);
    o.toasts = [screen = screen_](rt::UnboundedSender<ToastEvent>) -> ToastsResult {
      std::lock_guard lk(screen->mu);
      ++screen->made;
      if (screen->refuse_make) return tl::unexpected(std::string("no notification server"));
      return std::make_unique<FakeToasts>(screen);
    };
    o.muted = [this](const std::string& package) {
      std::lock_guard lk(muted_mu_);
      return muted_.contains(package);
    };
    o.now_ms = [this] { return clock_.load(); };
    o.open = [tx = opened_.tx](const fs::path& path) -> tl::expected<void, std::string> {
      tx.send(path);
      if (path.filename() == "broken") return tl::unexpected(std::string("no application"));
      return {};
    };
    notes_ = std::make_shared<Notes>(
        ui_channel::UiSender(ui_.tx, ui_channel::Waker::for_current_thread()), events_.tx,
        std::move(o));
    handler_ = runtime_.handle().spawn(handle_toast_events(notes_, std::move(events_.rx)));
  }
  ~NotesTest() override { log::shutdown(); }

  // One connection of the phone: its feed runs over `events` until they are used up.
  void connect(const std::string& phone_key, std::vector<link::NotificationEvent> events,
               const std::string& name = "Pixel") {
    auto ch = rt::channel<link::NotificationEvent>(events.size() + 1);
    for (auto& e : events) ASSERT_EQ(ch.tx.try_send(std::move(e)), rt::TrySend::Sent);
    ch.tx = {};
    auto& inbox =
        inboxes_.try_emplace(phone_key, rt::unbounded_channel<proto::Envelope>()).first->second;
    auto done = runtime_.block_on(rt::timeout(
        kPatience, feed(notes_, phone_key, name, control::Sender(inbox.tx), std::move(ch.rx))));
    ASSERT_TRUE(done && *done) << "the feed did not end";
  }
  void snapshot(const std::string& phone_key, std::vector<proto::Notification> list) {
    connect(phone_key, {link::Snapshot{std::move(list)}});
  }

  void answer(ToastEvent event) { events_.tx.send(std::move(event)); }

  // Waits until the mirror's own thread has run what info and update_available queued so
  // far: a feed's event queues behind them, and the feed waits for it.
  void flush() { connect("flush", {link::Removed{"nothing"}}); }

  // Waits until the handler has acted on every event sent so far; returns the UI requests
  // they made.
  std::vector<ui_channel::UiRequest> settle() {
    answer(Activated{"update", "open", ""});
    std::vector<ui_channel::UiRequest> seen;
    for (;;) {
      auto next = runtime_.block_on(rt::timeout(kPatience, ui_.rx.recv()));
      if (!next || !*next || !**next) {
        ADD_FAILURE() << "the toast handler did not answer";
        return seen;
      }
      if (std::holds_alternative<ui_channel::Settings>(***next)) return seen;
      seen.push_back(std::move(***next));
    }
  }

  // What the phone has been sent so far (after settle).
  std::vector<proto::Envelope> sent_to(const std::string& phone_key) {
    std::vector<proto::Envelope> out;
    auto& inbox = inboxes_.at(phone_key).rx;
    while (auto m = inbox.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  std::optional<fs::path> next_opened() {
    auto next = runtime_.block_on(rt::timeout(kPatience, opened_.rx.recv()));
    if (!next || !*next || !**next) return std::nullopt;
    return std::move(***next);
  }

  std::vector<std::pair<std::string, ToastContent>> shows() {
    std::lock_guard lk(screen_->mu);
    return screen_->shown;
  }
  std::vector<std::string> removals() {
    std::lock_guard lk(screen_->mu);
    return screen_->removed;
  }
  std::size_t on_screen() {
    std::lock_guard lk(screen_->mu);
    return screen_->on_screen.size();
  }
  void mute(const std::string& package) {
    std::lock_guard lk(muted_mu_);
    muted_.insert(package);
  }
  fs::path start_log() {
    const auto file = dir_.path() / "olvane.log";
    EXPECT_TRUE(log::init_file(file));
    return file;
  }

  rt::Runtime runtime_{rt::RuntimeOptions{.workers = 2}};
  TempDir dir_;
  std::shared_ptr<Screen> screen_ = std::make_shared<Screen>();
  std::atomic<std::int64_t> clock_{kNow};
  std::mutex muted_mu_;
  std::set<std::string> muted_;
  rt::UnboundedChannel<ui_channel::UiRequest> ui_ = rt::unbounded_channel<ui_channel::UiRequest>();
  rt::UnboundedChannel<ToastEvent> events_ = rt::unbounded_channel<ToastEvent>();
  rt::UnboundedChannel<fs::path> opened_ = rt::unbounded_channel<fs::path>();
  std::map<std::string, rt::UnboundedChannel<proto::Envelope>> inboxes_;
  std::shared_ptr<Notes> notes_;
  rt::JoinHandle<> handler_;
};

TEST_F(NotesTest, PostedNotificationBecomesAToast) {
  auto n = note("k1", kNow, "See you at 5");
  add_action(n, "Mark read", false, false);
  add_action(n, "Reply", true, false);
  add_action(n, "Reply all", true, false);
  n.set_icon_png(kPng);
  connect("R58M", {link::Posted{n}}, "Pixel 8");

  const auto all = shows();
  ASSERT_EQ(all.size(), 1u);
  const auto& [t, c] = all[0];
  EXPECT_EQ(t, tag("R58M", "k1"));
  EXPECT_EQ(c.attribution, "Chat · Pixel 8");
  EXPECT_EQ(c.title, "Anna");
  EXPECT_EQ(c.body, "See you at 5");
  ASSERT_EQ(c.actions.size(), 3u);
  const ToastAction expected[] = {
      {"Mark read", "a0", false}, {"Reply", "r1", true}, {"Reply all", "r2", false}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.actions[i].content, expected[i].content);
    EXPECT_EQ(c.actions[i].arguments, expected[i].arguments);
    EXPECT_EQ(c.actions[i].reply, expected[i].reply) << i;
  }
  EXPECT_EQ(c.placeholder, "Ответ…");
  EXPECT_FALSE(c.call);
  ASSERT_TRUE(c.icon);
  EXPECT_EQ(fs::path(*c.icon), dir_.path() / "icons" / icon_file_name(kPng));
  EXPECT_EQ(read_file(*c.icon), kPng);
  EXPECT_EQ(notes_->remembered("R58M"), 1u);
  EXPECT_EQ(notes_->seen_apps(),
            (std::vector<std::pair<std::string, std::string>>{{"com.chat", "Chat"}}));
}

TEST_F(NotesTest, ToastTextsFallBackAndMarkCalls) {
  auto n = note("call", kNow, "");
  n.set_title("");
  n.set_category("call");
  add_action(n, "Answer", false, true);
  // No feed has told the phone's name yet: the key stands in for it.
  notes_->posted("link:ab12", n);
  auto c = shows().at(0).second;
  EXPECT_EQ(c.title, "Chat");
  EXPECT_EQ(c.body, "");
  EXPECT_EQ(c.attribution, "Chat · link:ab12");
  EXPECT_TRUE(c.call);
  EXPECT_FALSE(c.icon);

  n.set_category("calls");
  notes_->posted("link:ab12", n);
  EXPECT_FALSE(shows().at(1).second.call);
}

TEST_F(NotesTest, IconFileIsWrittenOnceAndOnlyForPngs) {
  const fs::path folder = dir_.path() / "icons";
  // A file of that name exists already: it is used as it is.
  std::ofstream(folder / icon_file_name(kPng)) << "kept";
  auto n = note("k", kNow);
  n.set_icon_png(kPng);
  notes_->posted("p", n);
  EXPECT_EQ(read_file(folder / icon_file_name(kPng)), "kept");
  EXPECT_EQ(shows().back().second.icon, (folder / icon_file_name(kPng)).string());

  const std::string refused[] = {
      "GIF89a not a png",                              // no PNG signature
      std::string(kPng) + std::string(kMaxIcon, 'x'),  // too big to store
  };
  for (const auto& bytes : refused) {
    n.set_icon_png(bytes);
    notes_->posted("p", n);
    EXPECT_FALSE(shows().back().second.icon);
    EXPECT_FALSE(fs::exists(folder / icon_file_name(bytes)));
  }

  // A folder that cannot be written to: the toast goes without icon.
  fs::remove_all(folder);
  n.set_icon_png(kPng + "2");
  notes_->posted("p", n);
  EXPECT_FALSE(shows().back().second.icon);
  EXPECT_EQ(shows().size(), 4u);
}

TEST_F(NotesTest, SnapshotAfterReconnectToastsOnlyWhatIsNewAndFresh) {
  const auto old = note("old", kNow - 60 * kMinute);
  auto fresh = note("fresh", kNow - 2 * kMinute);
  snapshot("p", {old, fresh});
  ASSERT_EQ(shows().size(), 1u);
  EXPECT_EQ(shows()[0].first, tag("p", "fresh"));
  EXPECT_EQ(notes_->remembered("p"), 2u);

  // An hour later the phone reconnects. The same list again pops up nothing.
  clock_ += 60 * kMinute;
  snapshot("p", {old, fresh});
  EXPECT_EQ(shows().size(), 1u);

  // A changed notification whose toast is still on screen is shown again, however old;
  // an old one not on screen is only remembered.
  fresh.set_text("edited");
  const auto older = note("older", kNow - 120 * kMinute);
  auto changed_old = old;
  changed_old.set_title("edited too");
  snapshot("p", {changed_old, fresh, older});
  ASSERT_EQ(shows().size(), 2u);
  EXPECT_EQ(shows()[1].first, tag("p", "fresh"));
  EXPECT_EQ(shows()[1].second.body, "edited");
  EXPECT_EQ(notes_->remembered("p"), 3u);

  // What the next snapshot lacks is gone: its toast leaves the desktop when it had one.
  snapshot("p", {changed_old});
  EXPECT_EQ(removals(), std::vector<std::string>{tag("p", "fresh")});
  EXPECT_EQ(notes_->remembered("p"), 1u);
  EXPECT_EQ(shows().size(), 2u);

  // A new notification in a snapshot is toasted when fresh, a changed icon counts as a change.
  auto recent = note("recent", clock_ - kMinute);
  snapshot("p", {changed_old, recent});
  EXPECT_EQ(shows().size(), 3u);
  recent.set_icon_png(kPng);
  snapshot("p", {changed_old, recent});
  EXPECT_EQ(shows().size(), 4u);
  EXPECT_TRUE(shows().back().second.icon);
}

TEST_F(NotesTest, SnapshotWithWildTimesDoesNotOverflow) {
  auto past = note("past", std::numeric_limits<std::int64_t>::min());
  auto future = note("future", std::numeric_limits<std::int64_t>::max());
  snapshot("p", {past, future});
  ASSERT_EQ(shows().size(), 1u);
  EXPECT_EQ(shows()[0].first, tag("p", "future"));
}

TEST_F(NotesTest, RemovedTakesTheToastOffTheDesktop) {
  connect("p", {link::Posted{note("a", kNow)}, link::Posted{note("b", kNow)}, link::Removed{"a"},
                link::Removed{"unknown"}});
  EXPECT_EQ(removals(), std::vector<std::string>{tag("p", "a")});
  EXPECT_EQ(notes_->remembered("p"), 1u);
  EXPECT_EQ(on_screen(), 1u);
  // Removing again is harmless.
  notes_->removed("p", "a");
  EXPECT_EQ(removals().size(), 1u);
}

TEST_F(NotesTest, MutedAppIsRecordedWithoutToast) {
  mute("com.spam");
  auto spam = note("s", kNow);
  spam.set_package("com.spam");
  spam.set_app_name("Spam");
  spam.set_icon_png(kPng);
  connect("p", {link::Posted{spam}, link::Posted{note("c", kNow)}});
  ASSERT_EQ(shows().size(), 1u);
  EXPECT_EQ(shows()[0].first, tag("p", "c"));
  EXPECT_EQ(notes_->remembered("p"), 2u);
  EXPECT_EQ(notes_->seen_apps(), (std::vector<std::pair<std::string, std::string>>{
                                     {"com.chat", "Chat"}, {"com.spam", "Spam"}}));
}

// A notification server that takes its time (a D-Bus call waits up to seconds) must not hold
// up the mirror's readers (the settings window asks every frame) or another phone's removals.
TEST_F(NotesTest, ASlowNotifierHoldsUpNeitherReadersNorOtherPhones) {
  connect("q", {link::Posted{note("old", kNow)}});
  std::promise<void> entered;
  std::promise<void> release;
  {
    std::lock_guard lk(screen_->mu);
    screen_->before_show = [&entered, wait = release.get_future().share()] {
      entered.set_value();
      wait.wait();
    };
  }
  auto slow = std::async(std::launch::async, [&] { notes_->posted("p", note("a", kNow)); });
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
  auto others = std::async(std::launch::async, [&] {
    notes_->removed("q", "old");
    return notes_->seen_apps();
  });
  const bool answered = others.wait_for(kPatience) == std::future_status::ready;
  release.set_value();
  slow.get();
  EXPECT_TRUE(answered) << "the mirror waited for the notifier";
  EXPECT_EQ(others.get().size(), 1u);
  EXPECT_EQ(removals(), std::vector<std::string>{tag("q", "old")});
  EXPECT_EQ(on_screen(), 1u);  // "a" is shown once the notifier answers
}

rt::Task<void> say_ran(std::promise<void>* ran) {
  ran->set_value();
  co_return;
}

// Phones whose toasts wait on a stalled notification server, more than there are workers,
// must leave the workers free for everything else; so must the program's own messages, whose
// callers never wait for the notifier at all.
TEST_F(NotesTest, AStalledNotifierHoldsUpNoWorkerAndNoCaller) {
  std::promise<void> first_entered;
  std::promise<void> release;
  std::atomic<int> entered{0};
  {
    std::lock_guard lk(screen_->mu);
    screen_->before_show = [&, wait = release.get_future().share()] {
      if (++entered == 1) first_entered.set_value();
      wait.wait();
    };
  }
  std::vector<rt::JoinHandle<>> feeds;
  for (const std::string phone : {"p", "q", "r"}) {
    auto ch = rt::channel<link::NotificationEvent>(1);
    ASSERT_EQ(ch.tx.try_send(link::Posted{note("k", kNow)}), rt::TrySend::Sent);
    auto& inbox =
        inboxes_.try_emplace(phone, rt::unbounded_channel<proto::Envelope>()).first->second;
    feeds.push_back(runtime_.handle().spawn(
        feed(notes_, phone, "Pixel", control::Sender(inbox.tx), std::move(ch.rx))));
  }
  const bool stalled = first_entered.get_future().wait_for(kPatience) == std::future_status::ready;
  std::promise<void> ran;
  auto probe = runtime_.handle().spawn(say_ran(&ran));
  const bool served = ran.get_future().wait_for(kPatience) == std::future_status::ready;
  auto asked = std::async(std::launch::async, [&] {
    notes_->info("Файл", "saved", std::nullopt);
    notes_->update_available("1.2.3");
  });
  const bool returned = asked.wait_for(kPatience) == std::future_status::ready;
  release.set_value();
  for (auto& f : feeds) f.join_blocking();
  probe.join_blocking();
  flush();
  EXPECT_TRUE(stalled) << "a toast should be waiting on the notifier";
  EXPECT_TRUE(served) << "a task waited for the stalled notifier";
  EXPECT_TRUE(returned) << "a program message waited for the stalled notifier";
  EXPECT_EQ(on_screen(), 5u);
}

TEST_F(NotesTest, DismissSendsDismissNotificationOnce) {
  connect("p", {link::Posted{note("k", kNow)}});
  answer(Dismissed{tag("p", "k")});
  answer(Dismissed{tag("p", "k")});       // already forgotten
  answer(Dismissed{"0123456789abcdef"});  // never shown
  settle();
  const auto sent = sent_to("p");
  ASSERT_EQ(sent.size(), 1u);
  const auto* d = proto::get_if<proto::DismissNotification>(sent[0]);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->key(), "k");

  // The record is gone: a later removal on the phone leaves the desktop alone, and a late
  // click on the toast is ignored.
  notes_->removed("p", "k");
  EXPECT_TRUE(removals().empty());
  answer(Activated{tag("p", "k"), "open", ""});
  EXPECT_TRUE(settle().empty());
  EXPECT_TRUE(sent_to("p").empty());
}

TEST_F(NotesTest, ClicksAndButtonsAnswerThePhone) {
  auto n = note("k", kNow);
  add_action(n, "Open app", false, true);
  add_action(n, "Mark read", false, false);
  add_action(n, "Reply", true, false);
  connect("R58M", {link::Posted{n}});
  const std::string t = tag("R58M", "k");

  const struct {
    std::string arguments, reply;
    std::optional<int> index;  // nothing: ignored
    std::string reply_text;
    bool mirror;
  } cases[] = {
      {"open", "", -1, "", true},
      {"a0", "", 0, "", true},
      {"a1", "", 1, "", false},
      {"a+1", "", 1, "", false},
      {"a7", "", 7, "", false},  // out of range: passed on, no window
      {"a-3", "", -3, "", false},
      {"a-1", "", -1, "", false},  // not the toast itself: no window
      {"r2", "on my way", 2, "on my way", false},
      {"r2", "", -1, "", true},  // an empty reply is a click on the toast
      {"a", "", std::nullopt, "", false},
      {"ax", "", std::nullopt, "", false},
      {"a1x", "", std::nullopt, "", false},
      {"a+-1", "", std::nullopt, "", false},
      {"a99999999999", "", std::nullopt, "", false},
      {"r", "text", std::nullopt, "", false},
      {"x1", "", std::nullopt, "", false},
      {"", "", std::nullopt, "", false},
      {"OPEN", "", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments + " / " + c.reply);
    answer(Activated{t, c.arguments, c.reply});
    const auto ui = settle();
    const auto sent = sent_to("R58M");
    if (!c.index) {
      EXPECT_TRUE(sent.empty());
      EXPECT_TRUE(ui.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const auto* a = proto::get_if<proto::NotificationAction>(sent[0]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->key(), "k");
    EXPECT_EQ(a->action_index(), *c.index);
    EXPECT_EQ(a->reply_text(), c.reply_text);
    if (c.mirror) {
      ASSERT_EQ(ui.size(), 1u);
      ASSERT_TRUE(std::holds_alternative<ui_channel::Mirror>(ui[0]));
      EXPECT_EQ(std::get<ui_channel::Mirror>(ui[0]).serial, "R58M");
    } else {
      EXPECT_TRUE(ui.empty());
    }
  }

  // A click on a toast that is not known does nothing; the record stays after clicks.
  answer(Activated{"ffffffffffffffff", "open", ""});
  EXPECT_TRUE(settle().empty());
  EXPECT_TRUE(sent_to("R58M").empty());
  answer(Dismissed{t});
  settle();
  EXPECT_EQ(sent_to("R58M").size(), 1u);
}

TEST_F(NotesTest, TwoPhonesWithTheSameKeyStayApart) {
  connect("phone-1", {link::Posted{note("k", kNow)}}, "One");
  connect("phone-2", {link::Posted{note("k", kNow)}}, "Two");
  ASSERT_EQ(shows().size(), 2u);
  EXPECT_NE(shows()[0].first, shows()[1].first);
  EXPECT_EQ(on_screen(), 2u);

  answer(Dismissed{tag("phone-2", "k")});
  settle();
  EXPECT_TRUE(sent_to("phone-1").empty());
  EXPECT_EQ(sent_to("phone-2").size(), 1u);

  notes_->removed("phone-1", "k");
  EXPECT_EQ(removals(), std::vector<std::string>{tag("phone-1", "k")});
  EXPECT_EQ(notes_->remembered("phone-2"), 1u);
}

TEST_F(NotesTest, AnswersForAPhoneThatIsGoneAreDropped) {
  connect("p", {link::Posted{note("k", kNow)}});
  proto::FindPhone ring;
  ring.set_ring(true);
  notes_->send("unknown phone", proto::wrap(ring));
  notes_->send("p", proto::wrap(ring));
  ASSERT_EQ(sent_to("p").size(), 1u);

  // The session ended: its queue is gone, and answers to its toasts go nowhere.
  inboxes_.erase("p");
  answer(Activated{tag("p", "k"), "open", ""});
  answer(Dismissed{tag("p", "k")});
  const auto ui = settle();
  ASSERT_EQ(ui.size(), 1u);  // the mirror request still goes to the UI
  EXPECT_TRUE(std::holds_alternative<ui_channel::Mirror>(ui[0]));
}

TEST_F(NotesTest, UnavailableNotifierIsAskedAgainAMinuteLaterAndNotificationsAreStillKept) {
  const auto log_file = start_log();
  screen_->refuse_make = true;
  connect("p", {link::Posted{note("a", kNow)}, link::Posted{note("b", kNow)}});
  notes_->info("File", "saved", dir_.path() / "f.txt");
  notes_->update_available("1.2.3");
  flush();
  EXPECT_EQ(screen_->made, 1);
  EXPECT_EQ(notes_->remembered("p"), 2u);
  EXPECT_EQ(notes_->seen_apps().size(), 1u);
  EXPECT_EQ(count(read_file(log_file), "toasts unavailable: no notification server"), 1u);
  // Nothing was shown, so nothing answers to a dismissal.
  answer(Dismissed{tag("p", "a")});
  settle();
  EXPECT_TRUE(sent_to("p").empty());

  // A minute later it is asked again; failing the same way is not said again.
  clock_ += kMinute;
  connect("p", {link::Posted{note("c", clock_)}});
  EXPECT_EQ(screen_->made, 2);
  // The notification server has come up since: the next toast after the pause shows.
  screen_->refuse_make = false;
  clock_ += kMinute - 1;
  connect("p", {link::Posted{note("d", clock_)}});
  EXPECT_EQ(screen_->made, 2);
  EXPECT_TRUE(screen_->shown.empty());
  clock_ += 1;
  connect("p", {link::Posted{note("e", clock_)}});
  EXPECT_EQ(screen_->made, 3);
  ASSERT_EQ(screen_->shown.size(), 1u);
  EXPECT_EQ(screen_->shown[0].first, tag("p", "e"));
  const std::string log = read_file(log_file);
  EXPECT_EQ(count(log, "toasts unavailable"), 1u);
  EXPECT_EQ(count(log, "toasts available"), 1u);
}

TEST_F(NotesTest, RefusedToastIsLoggedAndNotRecorded) {
  const auto log_file = start_log();
  screen_->refuse_show = "the server is busy";
  connect("p", {link::Posted{note("a", kNow)}});
  EXPECT_EQ(count(read_file(log_file), "toast: the server is busy"), 1u);
  answer(Dismissed{tag("p", "a")});
  settle();
  EXPECT_TRUE(sent_to("p").empty());
  EXPECT_EQ(notes_->remembered("p"), 1u);
}

TEST_F(NotesTest, FileMessageOpensTheFileOnClickUntilDismissed) {
  const auto log_file = start_log();
  const fs::path file = dir_.path() / "photo.jpg";
  notes_->info("Файл", "photo.jpg", file);
  flush();
  const auto t = fmt::format("f{:x}", kNow);
  ASSERT_EQ(shows().size(), 1u);
  EXPECT_EQ(shows()[0].first, t);
  const auto c = shows()[0].second;
  EXPECT_EQ(c.attribution, "Olvane");
  EXPECT_EQ(c.title, "Файл");
  EXPECT_EQ(c.body, "photo.jpg");
  EXPECT_TRUE(c.actions.empty());
  EXPECT_EQ(c.placeholder, "");
  EXPECT_FALSE(c.icon);
  EXPECT_FALSE(c.call);

  answer(Activated{t, "open", ""});
  EXPECT_EQ(next_opened(), file);
  // Opened once: the message is forgotten after the click.
  answer(Activated{t, "open", ""});
  EXPECT_TRUE(settle().empty());

  ++clock_;
  notes_->info("Файл", "two", dir_.path() / "two.txt");
  flush();
  answer(Dismissed{fmt::format("f{:x}", kNow + 1)});
  answer(Activated{fmt::format("f{:x}", kNow + 1), "open", ""});
  settle();
  EXPECT_FALSE(opened_.rx.try_recv());

  // A message without a file does nothing on click; a file that cannot be opened is logged.
  ++clock_;
  notes_->info("Готово", "", std::nullopt);
  flush();
  answer(Activated{fmt::format("f{:x}", kNow + 2), "open", ""});
  ++clock_;
  notes_->info("Файл", "broken", dir_.path() / "broken");
  flush();
  answer(Activated{fmt::format("f{:x}", kNow + 3), "open", ""});
  EXPECT_EQ(next_opened(), dir_.path() / "broken");
  const std::string line = "opening " + (dir_.path() / "broken").string() + ": no application";
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       count(read_file(log_file), line) == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(count(read_file(log_file), line), 1u);
}

TEST_F(NotesTest, UpdateMessageOpensTheSettings) {
  notes_->update_available("1.2.3");
  flush();
  ASSERT_EQ(shows().size(), 1u);
  EXPECT_EQ(shows()[0].first, "update");
  EXPECT_EQ(shows()[0].second.title, "Доступна Olvane 1.2.3");
  EXPECT_EQ(shows()[0].second.body, "Нажмите, чтобы открыть настройки и обновить.");
  // settle() itself clicks "update" and waits for the Settings request.
  EXPECT_TRUE(settle().empty());
}

TEST_F(NotesTest, FloodStaysBounded) {
  std::string cyrillic;
  while (cyrillic.size() < (1 << 20)) cyrillic += "жёлтый ";
  const std::size_t kFlood = 3000;
  // Every tenth notification has a 1 MB text (Cyrillic or Latin); all have a 1 MB title, a
  // 1 MB button caption and 41 buttons. They come under ever new keys.
  auto base = note("", kNow);
  base.set_title(std::string(1 << 20, 't'));
  add_action(base, std::string(1 << 20, 'a'), false, false);
  for (int i = 0; i < 40; ++i) add_action(base, "b", i == 30, false);
  proto::Notification kinds[3] = {base, base, base};
  kinds[1].set_text(cyrillic);
  kinds[2].set_text(std::string(1 << 20, 'x'));
  auto flood = [&](std::size_t i) -> proto::Notification& {
    auto& n = kinds[i % 10 != 0 ? 0 : i % 20 == 0 ? 1 : 2];
    n.set_key("key " + std::to_string(i));
    n.set_package("com.app" + std::to_string(i % 1500));
    n.set_icon_png(kPng + std::to_string(i));
    return n;
  };
  for (std::size_t i = 0; i < kFlood; ++i) notes_->posted("p", flood(i));
  EXPECT_EQ(notes_->remembered("p"), kMaxRemembered);
  EXPECT_EQ(notes_->seen_apps().size(), kMaxApps);
  EXPECT_EQ(on_screen(), kMaxShown);
  // The oldest toasts left the desktop to make room.
  EXPECT_EQ(removals().size(), kFlood - kMaxShown);
  EXPECT_EQ(removals().front(), tag("p", "key 0"));

  for (const auto& [t, c] : shows()) {
    EXPECT_LE(c.body.size(), kMaxText);
    if (c.body != "hello") {
      EXPECT_TRUE(c.body.ends_with("…"));
    }
    ASSERT_EQ(c.actions.size(), kMaxActions);
    EXPECT_EQ(c.title.size(), kMaxLabel);
    EXPECT_EQ(c.actions[0].content.size(), kMaxLabel);
    EXPECT_TRUE(std::none_of(c.actions.begin(), c.actions.end(),
                             [](const ToastAction& a) { return a.reply; }));
  }
  // Ever new pictures stop being written at the limit; the toasts go without them.
  std::size_t files = 0;
  for (const auto& f : fs::directory_iterator(dir_.path() / "icons")) {
    EXPECT_EQ(f.path().extension(), ".png");
    ++files;
  }
  EXPECT_EQ(files, kMaxIconFiles);
  EXPECT_TRUE(shows().front().second.icon);
  EXPECT_FALSE(shows().back().second.icon);

  // Cut at a character, never inside one.
  const auto cut = shows()[0].second.body;
  EXPECT_EQ(cut.substr(0, 13), "жёлтый ");
  EXPECT_EQ(cut.find("\xef\xbf\xbd"), std::string::npos);  // no replacement character

  // The newest are remembered: a snapshot of them changes nothing, the oldest are new again.
  std::vector<proto::Notification> newest;
  for (std::size_t i = kFlood - 3; i < kFlood; ++i) newest.push_back(flood(i));
  const auto before = shows().size();
  snapshot("p", newest);
  EXPECT_EQ(shows().size(), before);
  EXPECT_EQ(notes_->remembered("p"), 3u);
  // The toasts of the rest that were still on screen leave with them.
  EXPECT_EQ(removals().size(), kFlood - 3);
  EXPECT_EQ(on_screen(), 3u);

  // A key far longer than any phone uses is ignored.
  base.set_key(std::string(kMaxKey + 1, 'k'));
  notes_->posted("p", base);
  EXPECT_EQ(notes_->remembered("p"), 3u);
}

TEST_F(NotesTest, FileMessagesWaitingForAClickAreBounded) {
  for (std::size_t i = 0; i <= kMaxInfos; ++i) {
    clock_ = kNow + static_cast<std::int64_t>(i);
    notes_->info("Файл", "x", dir_.path() / std::to_string(i));
  }
  flush();
  answer(Activated{fmt::format("f{:x}", kNow), "open", ""});  // pushed out
  answer(Activated{fmt::format("f{:x}", kNow + 1), "open", ""});
  EXPECT_EQ(next_opened(), dir_.path() / "1");
  settle();
  EXPECT_FALSE(opened_.rx.try_recv());
}

}  // namespace
}  // namespace olvane::notify
