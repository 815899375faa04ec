// The tray on a private session bus, seen from the desktop's side: sni_host.py plays the
// panel's StatusNotifierWatcher and, as a tray host does, reads the icon, fetches the menu and
// clicks on it. The tray runs on a thread of its own that loops exactly as the UI thread does.
#include "ui/tray.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/icon.h"
#include "log/log.h"
#include "support.h"
#include "support/child_process.h"
#include "support/dbus_session.h"
#include "support/patience.h"
#include "ui_channel/ui_request.h"
#include "ui_channel/waker.h"

namespace olvane::ui {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::basic;
using test::describe;
using test::full;

// Whatever the tests wait for passes through a Python process.
constexpr auto kPatience = olvane::test::kProcessPatience;
const std::string kHost = OLVANE_SNI_HOST;

// ---- the UI thread ----

// A thread that owns the tray and loops as the program's UI thread does: it polls the tray's
// connection beside its waker, runs what the test hands it, calls process(), and passes on the
// requests that arrive in its inbox.
class UiLoop {
 public:
  UiLoop() {
    std::promise<std::string> made;
    auto started = made.get_future();
    thread_ = std::thread([this, &made] { run(made); });
    error_ = started.get();
    if (!error_.empty()) thread_.join();
  }

  ~UiLoop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    (void)waker_->wake();
    thread_.join();
  }

  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  // Why the tray could not be created; empty when it was.
  const std::string& error() const { return error_; }

  // Runs `job` with the tray on the UI thread and returns what it returns.
  template <class F>
  auto on_ui(F job) -> std::invoke_result_t<F, Tray&> {
    using R = std::invoke_result_t<F, Tray&>;
    auto task = std::make_shared<std::packaged_task<R(Tray&)>>(std::move(job));
    auto result = task->get_future();
    {
      std::lock_guard lk(mu_);
      jobs_.push_back([task](Tray& tray) { (*task)(tray); });
    }
    (void)waker_->wake();
    if (result.wait_for(kPatience) != std::future_status::ready) {
      throw std::runtime_error("the UI thread did not get to the job");
    }
    return result.get();
  }

  void set_menu(TrayMenu menu) {
    on_ui([menu = std::move(menu)](Tray& tray) mutable { tray.set_menu(std::move(menu)); });
  }

  // The next request the tray sent, described; empty when none came in time.
  std::string next_request() {
    std::unique_lock lk(mu_);
    if (!arrived_.wait_for(lk, kPatience, [&] { return !requests_.empty(); })) return "";
    std::string next = describe(requests_.front());
    requests_.pop_front();
    return next;
  }

 private:
  void run(std::promise<std::string>& made) {
    const auto waker = ui_channel::Waker::for_current_thread();
    waker_ = waker;
    auto channel = ui_channel::make_ui_channel(waker);
    auto created = Tray::create(channel.sender);
    if (!created) {
      made.set_value(created.error().empty() ? "failed without a reason" : created.error());
      return;
    }
    Tray& tray = **created;
    made.set_value("");
    for (;;) {
      std::deque<std::function<void(Tray&)>> jobs;
      {
        std::lock_guard lk(mu_);
        if (stop_) break;
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job(tray);
      tray.process();
      while (auto request = channel.inbox.try_take()) {
        std::lock_guard lk(mu_);
        requests_.push_back(std::move(*request));
        arrived_.notify_all();
      }
      const PollWait wait = tray.poll_wait();
      std::array<pollfd, 2> fds{
          {{static_cast<int>(waker.native_handle()), POLLIN, 0}, {wait.fd, wait.events, 0}}};
      ::poll(fds.data(), fds.size(), wait.timeout_ms);
      if ((fds[0].revents & POLLIN) != 0) waker.wait(std::chrono::milliseconds(0));
    }
  }

  std::thread thread_;
  std::string error_;
  std::optional<ui_channel::Waker> waker_;
  std::mutex mu_;
  std::condition_variable arrived_;
  bool stop_ = false;
  std::deque<std::function<void(Tray&)>> jobs_;
  std::deque<ui_channel::UiRequest> requests_;
};

// ---- the desktop's side ----

// `sni_host.py watch`: the watcher, whose lines the test reads one by one.
class Watcher {
 public:
  explicit Watcher(const fs::path& log) {
    const auto pipe = olvane::test::make_pipe();
    pid_ = olvane::test::spawn({olvane::test::kSystemPython, kHost, "watch"},
                               {.out_fd = pipe.write, .err = log.string()});
    ::close(pipe.write);
    out_ = pipe.read;
  }
  ~Watcher() { stop(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The next line it printed; empty when none came in time.
  std::string next_line() {
    olvane::test::read_until(
        out_, buffer_, [](const std::string& t) { return t.find('\n') != std::string::npos; },
        kPatience);
    const auto end = buffer_.find('\n');
    if (end == std::string::npos) return "";
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

  // Ends it as a panel ends: its name leaves the bus.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      olvane::test::wait_exit(pid_);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A private session bus with no service folders, set as this process's session bus.
class TrayBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/olvane-tray-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    bus_ = olvane::test::start_session_bus(dir_, log());
    ASSERT_FALSE(bus_.address.empty()) << "dbus-daemon gave no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address.c_str(), 1);
  }

  void TearDown() override {
    ui_.reset();
    watcher_.reset();
    bus_.daemon.stop();
    log::shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path log() const { return dir_ / "children.log"; }

  void start_watcher() {
    watcher_.emplace(log());
    ASSERT_EQ(watcher_->next_line(), "ready");
  }

  void start_tray() {
    ui_.emplace();
    ASSERT_EQ(ui_->error(), "");
  }

  // Waits for the next registration and keeps the item's name for the host's calls.
  void expect_registration() {
    const auto line = words(watcher_->next_line());
    ASSERT_EQ(line.size(), 2u) << "no registration";
    ASSERT_EQ(line[0], "registered");
    EXPECT_EQ(line[1].rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0),
              0u)
        << line[1];
    service_ = line[1];
  }

  void start_registered() {
    start_watcher();
    if (HasFatalFailure()) return;
    start_tray();
    if (HasFatalFailure()) return;
    expect_registration();
  }

  // What the host got for `args` (see sni_host.py).
  json host(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {olvane::test::kSystemPython, kHost, "call", service_};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto out = olvane::test::run(argv, log());
    json parsed = json::parse(out.text, nullptr, false);
    if (parsed.is_discarded()) return json{{"unreadable answer", out.text}};
    return parsed;
  }

  // The menu as the host sees it: the revision and each item's id and properties.
  struct Seen {
    std::uint32_t revision = 0;
    std::vector<std::int32_t> ids;
    std::vector<std::string> items;  // each item's properties as JSON, keys sorted
  };
  Seen layout() const {
    const json got = host({"layout", "0", "-1"});
    Seen seen;
    if (!got.is_array() || got.size() != 2) {
      ADD_FAILURE() << "GetLayout gave " << got.dump();
      return seen;
    }
    seen.revision = got[0].get<std::uint32_t>();
    const json& root = got[1];
    EXPECT_EQ(root[0], 0);
    EXPECT_EQ(root[1], json({{"children-display", "submenu"}}));
    for (const json& child : root[2]) {
      seen.ids.push_back(child[0].get<std::int32_t>());
      seen.items.push_back(child[1].dump());
      EXPECT_EQ(child[2], json::array()) << "the menu has no submenus";
    }
    return seen;
  }

  // The id of the item whose properties are `item`, as layout() shows them.
  static std::int32_t id_of(const Seen& seen, const std::string& item) {
    for (std::size_t i = 0; i < seen.items.size(); ++i) {
      if (seen.items[i] == item) return seen.ids[i];
    }
    ADD_FAILURE() << "no item " << item;
    return -1;
  }

  void click(std::int32_t id) {
    EXPECT_EQ(host({"event", std::to_string(id), "clicked"}), nullptr);
  }

  fs::path dir_;
  olvane::test::SessionBus bus_;
  std::optional<Watcher> watcher_;
  std::optional<UiLoop> ui_;
  std::string service_;
};

std::string label(const std::string& text) { return json({{"label", text}}).dump(); }

// Underscores in its name, which dbusmenu would read as mnemonic marks.
TrayPhone full_phone() { return full("serial_1", "my_phone", true, true); }

// ---- tests ----

TEST_F(TrayBusTest, WithoutSessionBusCreationFails) {
  const std::string nowhere = "unix:path=" + (dir_ / "no-bus-here").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), 1);
  UiLoop ui;
  EXPECT_NE(ui.error().find("no D-Bus session bus"), std::string::npos) << ui.error();
}

// What a host reads of the item before any menu: the fixed properties, the icon at each size
// in ARGB32 network order, and the tooltip.
TEST_F(TrayBusTest, HostReadsTheItem) {
  start_registered();
  ASSERT_FALSE(HasFatalFailure());
  json item = host({"item"});
  ASSERT_TRUE(item.is_object()) << item.dump();
  const json pixmaps = item["IconPixmap"];
  item.erase("IconPixmap");
  EXPECT_EQ(item, json({{"AttentionIconName", ""},
                        {"AttentionIconPixmap", json::array()},
                        {"Category", "ApplicationStatus"},
                        {"IconName", ""},
                        {"Id", "olvane"},
                        {"ItemIsMenu", false},
                        {"Menu", "/MenuBar"},
                        {"OverlayIconName", ""},
                        {"OverlayIconPixmap", json::array()},
                        {"Status", "Active"},
                        {"Title", "Olvane"},
                        {"ToolTip", {"", json::array(), "Olvane", ""}},
                        {"WindowId", 0}}));

  ASSERT_EQ(pixmaps.size(), 4u) << pixmaps.dump();
  const std::uint32_t sizes[] = {16, 22, 32, 48};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(sizes[i]);
    const auto rgba = core::app_icon_rgba(sizes[i]);
    std::string argb;
    const auto hex = [&](std::uint8_t b) {
      const char* digits = "0123456789abcdef";
      argb += digits[b >> 4];
      argb += digits[b & 15];
    };
    for (std::size_t p = 0; p < rgba.size(); p += 4) {
      for (const std::size_t at : {p + 3, p, p + 1, p + 2}) hex(rgba[at]);
    }
    EXPECT_EQ(pixmaps[i][0], sizes[i]);
    EXPECT_EQ(pixmaps[i][1], sizes[i]);
    EXPECT_TRUE(pixmaps[i][2] == argb) << "pixels differ";
  }

  EXPECT_EQ(host({"menu"}), json({{"IconThemePath", json::array()},
                                  {"Status", "normal"},
                                  {"TextDirection", "ltr"},
                                  {"Version", 3}}));

  ui_->set_menu(tray_menu({}));
  EXPECT_EQ(watcher_->next_line().rfind("layout-updated ", 0), 0u);
  EXPECT_EQ(watcher_->next_line(), "new-tooltip");
  EXPECT_EQ(host({"item"})["ToolTip"], json({"", json::array(), "Olvane", tray_menu({}).tooltip}));
}

TEST_F(TrayBusTest, WaitsForTheWatcherAndRegistersWithEachNewOne) {
  const fs::path log_file = dir_ / "olvane.log";
  ASSERT_TRUE(log::init_file(log_file));
  const auto warnings = [&] {
    std::ifstream in(log_file);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("tray: no StatusNotifierWatcher on the session bus") != std::string::npos) ++n;
    }
    return n;
  };
  start_tray();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(olvane::test::eventually([&] { return warnings() == 1; }, kPatience))
      << "no warning about the missing watcher";

  // The panel starts after the program.
  start_watcher();
  ASSERT_FALSE(HasFatalFailure());
  expect_registration();
  ASSERT_FALSE(HasFatalFailure());
  const std::string first = service_;

  // The panel restarts.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    watcher_.reset();
    start_watcher();
    ASSERT_FALSE(HasFatalFailure());
    expect_registration();
    EXPECT_EQ(service_, first);
  }
  // The icon still answers, and the missing watcher was told of only once.
  ui_->set_menu(tray_menu({}));
  EXPECT_EQ(layout().items.front(),
            json({{"enabled", false}, {"label", "Нет подключённых телефонов"}}).dump());
  EXPECT_EQ(warnings(), 1);
}

TEST_F(TrayBusTest, EachMenuIsAnnouncedAndServed) {
  start_registered();
  ASSERT_FALSE(HasFatalFailure());

  ui_->set_menu(tray_menu({full_phone()}));
  const auto first = words(watcher_->next_line());
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], "layout-updated");
  EXPECT_EQ(first[2], "0");
  EXPECT_EQ(watcher_->next_line(), "new-tooltip");
  const Seen one = layout();
  EXPECT_EQ(std::to_string(one.revision), first[1]);
  EXPECT_EQ(
      one.items,
      (std::vector<std::string>{
          label("Экран: my__phone"),
          json({{"label", "Звук: my__phone"}, {"toggle-state", 1}, {"toggle-type", "checkmark"}})
              .dump(),
          label("Найти: my__phone"), json({{"type", "separator"}}).dump(), label("Настройки…"),
          label("Выход")}));

  // The same tooltip: only the layout is announced. Text that is not UTF-8 reaches the bus
  // repaired rather than failing the whole layout.
  TrayMenu next = tray_menu({full_phone()});
  next.items.insert(next.items.begin(),
                    TrayItem{TrayItem::Kind::Disabled, "bad \xff_", false, std::nullopt});
  ui_->set_menu(next);
  const auto second = words(watcher_->next_line());
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0], "layout-updated");
  EXPECT_GT(std::stoul(second[1]), std::stoul(first[1]));
  const Seen two = layout();
  EXPECT_EQ(std::to_string(two.revision), second[1]);
  ASSERT_EQ(two.items.size(), one.items.size() + 1);
  EXPECT_EQ(two.items[0], json({{"enabled", false}, {"label", "bad \xef\xbf\xbd__"}}).dump());
  for (const std::int32_t id : two.ids) {
    EXPECT_EQ(std::count(one.ids.begin(), one.ids.end(), id), 0) << "id " << id << " reused";
  }

  // A tooltip that changes is announced after the layout.
  ui_->set_menu(tray_menu({}));
  EXPECT_EQ(words(watcher_->next_line())[0], "layout-updated");
  EXPECT_EQ(watcher_->next_line(), "new-tooltip");

  // Single items and properties, as hosts that fetch them one by one ask.
  const Seen three = layout();
  ASSERT_EQ(three.ids.size(), 4u);
  const std::string disabled = three.items[0];
  EXPECT_EQ(host({"layout", std::to_string(three.ids[0]), "0"}),
            json({three.revision, {three.ids[0], json::parse(disabled), json::array()}}));
  EXPECT_EQ(host({"layout", "0", "0", "label"}),
            json({three.revision, {0, json::object(), json::array()}}));
  EXPECT_EQ(host({"property", std::to_string(three.ids[0]), "enabled"}), false);
  EXPECT_EQ(host({"property", std::to_string(three.ids[0]), "toggle-state"}),
            json({{"error", "org.freedesktop.DBus.Error.InvalidArgs"}}));
  EXPECT_EQ(host({"group", std::to_string(three.ids[3]) + ",4242," + std::to_string(three.ids[0]),
                  "label"}),
            json({{three.ids[3], {{"label", "Выход"}}},
                  {three.ids[0], {{"label", "Нет подключённых телефонов"}}}}));
  EXPECT_EQ(host({"show-group", "0,4242," + std::to_string(three.ids[2])}),
            json::array({json::array(), json::array({4242})}));
  EXPECT_EQ(host({"layout", std::to_string(one.ids[0]), "-1"}),
            json({{"error", "org.freedesktop.DBus.Error.InvalidArgs"}}));
}

TEST_F(TrayBusTest, ClicksSendTheItemsRequest) {
  start_registered();
  ASSERT_FALSE(HasFatalFailure());
  ui_->set_menu(tray_menu({full("a", "A", false, true), full("b", "B", true), basic("c", "C")}));
  const Seen menu = layout();
  struct Click {
    std::string item;
    std::string request;
  };
  const std::vector<Click> clicks = {
      {label("Экран: A"), "mirror [a]"},
      {json({{"label", "Звук: B"}, {"toggle-state", 1}, {"toggle-type", "checkmark"}}).dump(),
       "toggle audio [b]"},
      {label("Найти: A"), "find phone [a]"},
      {label("Найти: C"), "find phone [c]"},
      {label("C — без экрана (базовый режим)…"), "settings"},
      {label("Показать все экраны"), "mirror []"},
      {label("Настройки…"), "settings"},
      {label("Выход"), "quit"},
  };
  for (const Click& c : clicks) {
    SCOPED_TRACE(c.item);
    click(id_of(menu, c.item));
    EXPECT_EQ(ui_->next_request(), c.request);
  }

  EXPECT_EQ(host({"activate"}), nullptr);
  EXPECT_EQ(ui_->next_request(), "activate");

  // Several at once; the unknown id comes back.
  const std::int32_t quit = id_of(menu, label("Выход"));
  const std::int32_t screen = id_of(menu, label("Экран: B"));
  EXPECT_EQ(host({"events", std::to_string(quit) + ",999999," + std::to_string(screen)}),
            json::array({999999}));
  EXPECT_EQ(ui_->next_request(), "quit");
  EXPECT_EQ(ui_->next_request(), "mirror [b]");
}

// Clicks that must send nothing. Requests arrive in order, so had any of them sent one, it would
// come before the request of the last click.
TEST_F(TrayBusTest, SomeClicksSendNothing) {
  start_registered();
  ASSERT_FALSE(HasFatalFailure());
  ui_->set_menu(tray_menu({full("a", "A")}));
  const Seen old = layout();
  TrayMenu now = tray_menu({});
  // Greyed out, whatever it would have sent.
  now.items.push_back(TrayItem{TrayItem::Kind::Disabled, "greyed", false, ui_channel::Settings{}});
  ui_->set_menu(now);
  const Seen menu = layout();
  const std::int32_t quit = id_of(menu, label("Выход"));

  click(id_of(menu, json({{"enabled", false}, {"label", "Нет подключённых телефонов"}}).dump()));
  click(id_of(menu, json({{"enabled", false}, {"label", "greyed"}}).dump()));
  click(id_of(menu, json({{"type", "separator"}}).dump()));
  click(0);  // the root
  EXPECT_EQ(host({"event", std::to_string(quit), "hovered"}), nullptr);
  // The old menu's "Screen: A" no longer exists, and nothing took its id.
  EXPECT_EQ(host({"event", std::to_string(old.ids[0]), "clicked"}),
            json({{"error", "org.freedesktop.DBus.Error.InvalidArgs"}}));
  EXPECT_EQ(host({"events", std::to_string(old.ids[1])}), json::array({old.ids[1]}));

  click(quit);
  EXPECT_EQ(ui_->next_request(), "quit");
}

// Once everything is answered the connection has nothing to do: the UI thread may sleep in poll
// without a time limit, and nothing wakes it.
TEST_F(TrayBusTest, IdleTrayLetsTheLoopSleep) {
  start_registered();
  ASSERT_FALSE(HasFatalFailure());
  ui_->set_menu(tray_menu({}));
  ASSERT_EQ(layout().items.size(), 4u);
  struct Idle {
    PollWait wait;
    int ready = -1;
  };
  const auto idle = [&] {
    return ui_->on_ui([](Tray& tray) {
      Idle now{tray.poll_wait()};
      pollfd p{now.wait.fd, now.wait.events, 0};
      now.ready = ::poll(&p, 1, 0);
      return now;
    });
  };
  // The reply to the registration may still be on its way.
  EXPECT_TRUE(olvane::test::eventually([&] { return idle().wait.timeout_ms == -1; }, kPatience));
  const Idle now = idle();
  EXPECT_GE(now.wait.fd, 0);
  EXPECT_EQ(now.wait.events, POLLIN);
  EXPECT_EQ(now.ready, 0);
}

// The session ends under the program: the loop goes on, the tray stops asking to be woken, and
// what the UI does with it afterwards is harmless.
TEST_F(TrayBusTest, LostBusLeavesTheLoopRunning) {
  start_registered();
  ASSERT_FALSE(HasFatalFailure());
  watcher_.reset();
  bus_.daemon.stop();
  const auto wait = [&] { return ui_->on_ui([](Tray& tray) { return tray.poll_wait(); }); };
  EXPECT_TRUE(olvane::test::eventually([&] { return wait().fd == -1; }, kPatience));
  ui_->set_menu(tray_menu({full_phone()}));
  ui_->on_ui([](Tray& tray) { tray.process(); });
  EXPECT_EQ(wait().fd, -1);
  EXPECT_EQ(wait().timeout_ms, -1);
}

}  // namespace
}  // namespace olvane::ui
