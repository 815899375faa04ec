#include "discovery/supervisor.h"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <random>
#include <utility>
#include <variant>

#include "log/log.h"
#include "rt/select.h"
#include "rt/time.h"

namespace olvane::discovery {

using asio::ip::tcp;

namespace {

// What one of the supervisor's sources delivered; an empty value is the end of that stream.
struct MdnsItem {
  std::optional<MdnsEvent> event;
};
struct DevicesItem {
  std::optional<std::vector<adb::Device>> list;
};
struct KnownItem {
  std::optional<std::string> serial;
};
struct TickItem {};
struct RetryItem {};  // the time has come to open the tracker again
using Event = std::variant<MdnsItem, DevicesItem, KnownItem, TickItem, RetryItem>;

// The supervisor task's state: the State of the phones and the sources feeding it.
class Supervisor {
 public:
  Supervisor(adb::AdbServer adb, std::set<std::string> known, rt::Receiver<std::string> new_known,
             rt::Watch<StatusMap> statuses, SupervisorOptions options)
      : adb_(std::move(adb)),
        state_(std::move(known)),
        new_known_(std::move(new_known)),
        statuses_(std::move(statuses)),
        options_(std::move(options)),
        tick_(options_.tick),
        random_(std::random_device{}()),
        retry_delay_(options_.retry) {}

  rt::Task<void> run() {
    start_mdns();
    auto open = reopen();
    co_await std::move(open);
    for (;;) {
      auto next = next_event();
      Event event = co_await std::move(next);
      auto handled = std::visit([this](auto& item) { return handle(std::move(item)); }, event);
      co_await std::move(handled);
      std::vector<Action> actions = state_.plan(options_.now());
      for (Action& action : actions) {
        // One after another: a Disconnect goes before the Connect that replaces it.
        auto op = execute(adb_, state_, std::move(action), options_.now);
        co_await std::move(op);
      }
      statuses_.set_if_changed(state_.statuses());
    }
  }

 private:
  void start_mdns() {
    auto browser = start_browser(options_.browser);
    if (!browser) {
      log::warn("mDNS: " + browser.error());
      return;
    }
    browser_.emplace(std::move(*browser));
    auto events = browser_->browse({false});
    if (!events) {
      log::warn("mDNS browse: " + events.error());
      return;
    }
    mdns_ = std::move(*events);
  }

  // The next event of any source. A fair choice among sources that are ready together: the
  // select starts looking at a random one, so none can starve the others.
  rt::Task<Event> next_event() {
    const bool tracking = tracker_.has_value();
    // Without a tracker the deadline is when to open it again; the other sources go on
    // meanwhile.
    rt::Receiver<std::vector<adb::Device>> none;
    // While every known phone is online there is nothing to look for: the supervisor sleeps
    // until one of its sources has news.
    const auto tick_due = state_.all_online() ? rt::Clock::time_point::max() : tick_.due();
    auto op = rt::select_from(random_(), rt::on_recv(mdns_),
                              rt::on_recv(tracking ? tracker_->receiver() : none),
                              rt::on_deadline(tracking ? rt::Clock::time_point::max() : retry_at_),
                              rt::on_recv(new_known_), rt::on_deadline(tick_due));
    auto got = co_await std::move(op);
    switch (got.index()) {
      case 0:
        co_return MdnsItem{std::move(std::get<0>(got))};
      case 1:
        co_return DevicesItem{std::move(std::get<1>(got))};
      case 2:
        co_return RetryItem{};
      case 3:
        co_return KnownItem{std::move(std::get<3>(got))};
      default:
        tick_.ticked(rt::Clock::now());
        co_return TickItem{};
    }
  }

  rt::Task<void> handle(MdnsItem item) {
    if (item.event)
      state_.on_mdns(*item.event);
    else
      mdns_ = {};  // the browser stopped: not polled any more
    co_return;
  }

  rt::Task<void> handle(DevicesItem item) {
    if (item.list) {
      state_.on_devices(std::move(*item.list));
      co_return;
    }
    tracker_.reset();
    // Without a server no transport is online: the last list would keep phones "online".
    state_.on_devices({});
    // The server that comes next may be another one, which may know the mDNS question.
    adb_mdns_refused_ = false;
    if (rt::Clock::now() - tracker_since_ >= options_.settled) {
      retry_delay_ = options_.retry;
      losses_.cleared();
    }
    const bool again = losses_.failing();
    losses_.failed("lost adb server, retrying");
    if (again) {
      schedule_retry();
      co_return;
    }
    // A server that had been working is mostly back at once (restarted): the first attempt
    // waits the shortest time, here, so that the statuses published next are those of the
    // server that came back.
    auto pause = rt::sleep(retry_delay_);
    co_await std::move(pause);
    retry_delay_ = next_delay();
    auto open = reopen();
    co_await std::move(open);
  }

  rt::Task<void> handle(RetryItem) {
    auto open = reopen();
    co_await std::move(open);
  }

  // Opens the tracker, or sets the time of the next attempt.
  rt::Task<void> reopen() {
    auto open = open_tracker(adb_, open_failures_);
    tracker_ = co_await std::move(open);
    if (!tracker_) {
      schedule_retry();
      co_return;
    }
    open_failures_.cleared();
    tracker_since_ = rt::Clock::now();
  }

  void schedule_retry() {
    retry_at_ = rt::Clock::now() + retry_delay_;
    retry_delay_ = next_delay();
  }
  rt::Duration next_delay() const {
    return std::min(retry_delay_ * 2, std::max(options_.max_retry, options_.retry));
  }

  rt::Task<void> handle(KnownItem item) {
    if (item.serial)
      state_.add_known(std::move(*item.serial));
    else
      new_known_ = {};
    co_return;
  }

  rt::Task<void> handle(TickItem) {
    log::trace("supervisor tick");
    // A server that does not know the question is not asked again until it is replaced.
    if (adb_mdns_refused_) co_return;
    // The request has a time limit: a server that does not answer costs this tick, not the
    // supervisor.
    auto ask = ask_adb_mdns(adb_);
    auto events = co_await std::move(ask);
    if (!events) {
      const std::string text = "adb mdns services: " + events.error().text();
      if (refuses_mdns(events.error())) {
        log::debug(text);  // old servers always say so: nothing to warn about
        adb_mdns_refused_ = true;
      } else {
        mdns_failures_.failed(text);
      }
      co_return;
    }
    mdns_failures_.cleared();
    for (const MdnsEvent& e : *events) state_.on_mdns(e);
  }

  adb::AdbServer adb_;
  State state_;
  rt::Receiver<std::string> new_known_;  // empty once its senders are gone
  rt::Watch<StatusMap> statuses_;
  SupervisorOptions options_;
  rt::Interval tick_;
  std::mt19937 random_;
  std::optional<Browser> browser_;
  rt::Receiver<MdnsEvent> mdns_;  // empty without mDNS or once the browser stopped
  std::optional<adb::DeviceTracker> tracker_;
  FailureLog mdns_failures_;
  bool adb_mdns_refused_ = false;  // until the tracker ends: the server may be replaced
  FailureLog open_failures_;       // opening the tracker
  FailureLog losses_;              // trackers that ended
  rt::Duration retry_delay_;       // the wait before the next attempt to open the tracker
  rt::Clock::time_point retry_at_ = rt::Clock::time_point::min();
  rt::Clock::time_point tracker_since_;
};

}  // namespace

rt::Task<void> execute(adb::AdbServer adb, State& state, Action action, Now now) {
  const std::string addr = address_text(action.address);
  if (action.kind == Action::Kind::Disconnect) {
    log::info("dropping stale transport", {{"addr", addr}});
    auto op = adb.disconnect(addr);
    if (auto done = co_await std::move(op); !done) log::debug("disconnect: " + done.error().text());
    co_return;
  }
  log::info("connecting", {{"serial", action.serial}, {"addr", addr}});
  auto op = adb.connect(addr);
  const auto connected = co_await std::move(op);  // "already connected" is a success too
  if (!connected)
    log::warn("connect failed: " + connected.error().text(), {{"serial", action.serial}});
  state.on_connect_result(action.serial, action.address, connected.has_value(), now());
}

void FailureLog::failed(const std::string& text) {
  if (last_ == text) {
    log::debug(text);
    return;
  }
  log::warn(text);
  last_ = text;
}

bool refuses_mdns(const adb::AdbError& error) {
  return error.kind == adb::AdbError::Kind::Failed && error.message == "unknown host service";
}

rt::Task<adb::Result<std::vector<MdnsEvent>>> ask_adb_mdns(adb::AdbServer adb) {
  auto op = adb.mdns_services();
  auto services = co_await std::move(op);
  if (!services) co_return tl::unexpected(std::move(services.error()));
  std::vector<MdnsEvent> events;
  for (adb::MdnsService& s : *services) {
    if (s.type + ".local." == kConnectType)
      events.push_back(MdnsEvent::resolved(std::move(s.name), s.addr, false));
  }
  co_return events;
}

rt::Task<std::vector<MdnsEvent>> adb_mdns(adb::AdbServer adb) {
  auto op = ask_adb_mdns(std::move(adb));
  auto events = co_await std::move(op);
  if (!events) {
    log::debug("adb mdns services: " + events.error().text());
    co_return std::vector<MdnsEvent>{};
  }
  co_return std::move(*events);
}

rt::Task<std::optional<adb::DeviceTracker>> open_tracker(adb::AdbServer adb, FailureLog& failures) {
  auto ensure = adb.ensure_running(failures.failing());
  if (auto running = co_await std::move(ensure); !running) {
    failures.failed(running.error().text());
    co_return std::nullopt;
  }
  auto track = adb.track_devices();
  auto tracker = co_await std::move(track);
  if (!tracker) {
    failures.failed("track-devices: " + tracker.error().text());
    co_return std::nullopt;
  }
  co_return std::move(*tracker);
}

rt::Task<std::optional<adb::DeviceTracker>> open_tracker(adb::AdbServer adb) {
  FailureLog failures;
  auto op = open_tracker(std::move(adb), failures);
  co_return co_await std::move(op);
}

rt::Task<void> run(adb::AdbServer adb, std::set<std::string> known,
                   rt::Receiver<std::string> new_known, rt::Watch<StatusMap> statuses,
                   SupervisorOptions options) {
  Supervisor supervisor(std::move(adb), std::move(known), std::move(new_known), std::move(statuses),
                        std::move(options));
  auto op = supervisor.run();
  co_await std::move(op);
}

}  // namespace olvane::discovery
