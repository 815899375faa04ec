// The device supervisor: keeps every known phone connected to the ADB server (USB, or
// wireless debugging found by mDNS) and publishes one status per known phone.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adb/adb.h"
#include "discovery/device_status.h"
#include "discovery/mdns.h"
#include "rt/channel.h"
#include "rt/endpoint.h"
#include "rt/task.h"
#include "rt/watch.h"

namespace olvane::discovery {

using Instant = rt::Clock::time_point;
// The time source of the supervisor's decisions (tests pass a clock they move by hand).
using Now = std::function<Instant()>;

// "Online(Usb)", "Pending", "Absent", or the device state's name ("Unauthorized",
// NoPermissions("…")).
std::string to_string(const DeviceStatus& status);

// Serial → status of every known phone.
using StatusMap = std::map<std::string, DeviceStatus>;

// One step the supervisor decided on.
struct Action {
  enum class Kind {
    Connect,     // connect `serial`'s announced endpoint `address`
    Disconnect,  // drop the stale transport named by `address`
  };
  Kind kind = Kind::Connect;
  std::string serial;  // only for Connect
  rt::TcpEndpoint address;

  static Action connect(std::string serial, rt::TcpEndpoint address) {
    return {Kind::Connect, std::move(serial), address};
  }
  static Action disconnect(rt::TcpEndpoint address) { return {Kind::Disconnect, {}, address}; }

  bool operator==(const Action&) const = default;
};

// "Connect R58M123 192.168.1.5:37123", "Disconnect 192.168.1.5:37123".
std::string to_string(const Action& action);

// After a refused connect a phone waits 1 s before the next one, then twice as long after
// every further refusal, up to a minute.
inline constexpr rt::Duration kFirstBackoff = std::chrono::seconds(1);
inline constexpr rt::Duration kMaxBackoff = std::chrono::seconds(60);

// The supervisor's memory: what the ADB server and the network say, and what it is doing
// about the known phones. Owned by the supervisor's task alone.
class State {
 public:
  explicit State(std::set<std::string> known = {});

  void add_known(std::string serial);
  // The tracker's newest device list.
  void on_devices(std::vector<adb::Device> list);
  // A connect-type announcement of a phone; pairing events and other instances are ignored.
  void on_mdns(const MdnsEvent& event);
  // The outcome of a connect that `plan` started.
  void on_connect_result(const std::string& serial, const rt::TcpEndpoint& address, bool ok,
                         Instant now);

  // The devices of the list that are this phone: by serial, by its announced or connected
  // endpoint, or as an mDNS transport whose instance names the serial.
  std::vector<adb::Device> transports_of(std::string_view serial) const;
  DeviceStatus status_of(const std::string& serial) const;
  StatusMap statuses() const;
  // True when every known phone is online (and when there are none).
  bool all_online() const;

  // What to do now: drop stale transports and connect announced phones that are not online
  // and not waiting out a backoff. The phones to connect count as connecting until their
  // result comes.
  std::vector<Action> plan(Instant now);

  const std::set<std::string>& known() const { return known_; }
  const std::set<std::string>& connecting() const { return connecting_; }

 private:
  struct Backoff {
    rt::Duration delay;
    Instant not_before;
  };

  bool any_online(std::string_view serial) const;

  std::vector<adb::Device> devices_;
  std::set<std::string> known_;
  std::map<std::string, rt::TcpEndpoint, std::less<>> mdns_;
  std::map<std::string, rt::TcpEndpoint, std::less<>> connected_;
  std::map<std::string, Backoff> backoff_;
  std::set<std::string> connecting_;
};

// Logs a failure that keeps coming back once as a warning, then at debug level until another
// failure or a success: a loop that retries must not fill the log.
class FailureLog {
 public:
  // Logs `text`: a warning unless it is the same as the last failure, then a debug line.
  void failed(const std::string& text);
  // The failures are over: the next one is a warning again.
  void cleared() { last_.reset(); }
  // True while a failure has been logged and nothing has cleared it.
  bool failing() const { return last_.has_value(); }

 private:
  std::optional<std::string> last_;
};

// Carries out one action on the ADB server; a connect's outcome goes into `state`, timed by
// `now`.
rt::Task<void> execute(adb::AdbServer adb, State& state, Action action, Now now);

// The ADB server's own list of wireless-debugging phones, as connect-type events; nothing
// when the server cannot tell (adb older than 30 does not know the request).
rt::Task<std::vector<MdnsEvent>> adb_mdns(adb::AdbServer adb);
// The same list, or why the server did not give it.
rt::Task<adb::Result<std::vector<MdnsEvent>>> ask_adb_mdns(adb::AdbServer adb);
// True when the error is the server saying it has no mDNS list (adb older than 30): it will
// say so again until it is replaced by another server.
bool refuses_mdns(const adb::AdbError& error);

// Makes sure the ADB server runs and starts tracking its devices; nothing (logged) on failure.
rt::Task<std::optional<adb::DeviceTracker>> open_tracker(adb::AdbServer adb);
// The same, for a caller that retries: a failure goes to `failures`, which also keeps the line
// about starting the server at debug level while the last attempt failed. `failures` must
// stay alive until the task completes.
rt::Task<std::optional<adb::DeviceTracker>> open_tracker(adb::AdbServer adb, FailureLog& failures);

struct SupervisorOptions {
  // How often the ADB server's mDNS list is asked for while a known phone is not online.
  rt::Duration tick = std::chrono::seconds(2);
  // How long to wait before opening the tracker again after it ended or could not be opened;
  // twice as long after every further failure, up to `max_retry`.
  rt::Duration retry = kFirstBackoff;
  rt::Duration max_retry = kMaxBackoff;
  // A tracker that ran this long counts as a recovery: the wait starts again from `retry`.
  // One that ends sooner (a server that breaks each reply) counts as one more failure.
  rt::Duration settled = std::chrono::seconds(10);
  Now now = [] { return rt::Clock::now(); };
  // The mDNS browser; the platform's daemon when empty.
  StartBrowser browser;
};

// The supervisor task: follows the ADB server's devices, the phones' announcements and the
// known serials arriving on `new_known`, connects and drops wireless transports, and
// publishes the statuses on `statuses` whenever they change. Runs until aborted.
rt::Task<void> run(adb::AdbServer adb, std::set<std::string> known,
                   rt::Receiver<std::string> new_known, rt::Watch<StatusMap> statuses,
                   SupervisorOptions options = {});

}  // namespace olvane::discovery
