// The simulated companion app of one phone: pairing by code, the link session to the paired
// desktop (kept open, reconnected), what a test script makes the phone send, and what the
// desktop asks of the phone. Everything it does goes to the event log.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "companion/connection.h"
#include "companion/pairing.h"
#include "events.h"
#include "proto/envelope.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/watch.h"

namespace olvane::sim::companion {

// How long one connection may take to open, and a pairing to be answered.
inline constexpr rt::Duration kConnectLimit = std::chrono::seconds(3);
// The whole of a pairing by code, every address tried: the command's answer comes within it.
inline constexpr rt::Duration kPairLimit = std::chrono::seconds(8);
// Pause between two attempts to open a session.
inline constexpr rt::Duration kReconnectPause = std::chrono::seconds(1);

// Who the app says it is.
struct Identity {
  std::string id;  // its link id
  std::string name;
  std::string serial;  // the phone's ADB serial
};

// What the app reaches of its phone. The simulator provides it; none of these is called
// while the app holds its own lock.
struct PhoneAccess {
  std::function<bool()> installed;
  std::function<Identity()> identity;
  // The newest stored pairing.
  std::function<std::optional<LinkPairing>()> pairing;
  std::function<void(const LinkPairing&)> store_pairing;
  std::function<void(const std::string&)> set_clipboard;
  // Stores a received file at an absolute path of the phone; the error is the phone's text.
  std::function<tl::expected<void, std::string>(const std::string&, std::string)> store_file;
  // A file of the phone; nothing when it has none at `path`.
  std::function<std::optional<std::string>(const std::string&)> read_file;
};

class App : public std::enable_shared_from_this<App> {
 public:
  using Status = tl::expected<void, std::string>;

  // The app of the phone `phone` (its serial, the event log's "phone"). It keeps a session
  // open whenever it is installed, paired and not switched off.
  static std::shared_ptr<App> start(rt::Handle rt, EventLog events, std::string phone,
                                    PhoneAccess access);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Ends the app's tasks for good (the phone goes away).
  void stop();
  // Installation or pairing may have changed: look again at once.
  void poke();

  // Pairs by code with the desktop `target` names; the error is the desktop's refusal or why
  // it could not be reached. Ends within kPairLimit.
  rt::Task<Status> pair(PairTarget target);

  // An address tried before the pairing's own ones ("ip:port").
  void set_address(std::string address);
  // Sessions on (the default) or off; off ends the running one.
  void set_enabled(bool on);

  // A notification is posted (or updated): kept in the list, and sent when a session runs.
  Status post(proto::Notification n);
  // A notification goes away; NotificationRemoved is sent when a session runs.
  Status remove(const std::string& key);
  // The whole current list.
  Status send_snapshot();
  // Any message, or raw bytes (no frame added), over the running session.
  Status send(proto::Envelope env);
  Status send_raw(std::string bytes);
  // Many messages queued at once (a flood). Each is logged as link_sent with its `type` and
  // `flood` (its number) only, so that big messages do not fill the event log.
  Status send_flood(const std::vector<proto::Envelope>& envs);
  // A file: FileStart, chunks, FileEnd. `path` is the phone's own file, or else one of the
  // machine the simulator runs on.
  Status send_file(const std::string& path, std::string name);
  // The phone's clipboard changed: sent when a session runs.
  void clipboard_changed(const std::string& text);

  // {installed, paired, pc_id, pc_name, enabled, connected, address, notifications, ringing}
  nlohmann::json status() const;

 private:
  struct Outgoing {
    std::string bytes;      // a whole frame, or raw bytes
    nlohmann::json logged;  // the link_sent event's fields
  };
  struct Live {
    rt::UnboundedSender<Outgoing> tx;
    rt::OneshotSender<std::string> stop;  // the reason the session is ended for
  };
  struct Transfer;
  struct SessionState;

  App(rt::Handle rt, EventLog events, std::string phone, PhoneAccess access);

  void record(std::string_view event, nlohmann::json fields) const;
  rt::Task<void> run(std::shared_ptr<App> self);
  bool wanted();
  std::vector<std::string> addresses_for(const std::vector<std::string>& own) const;
  rt::Task<void> open_session();
  rt::Task<std::string> serve(std::shared_ptr<Connection> conn, const Identity& me,
                              const LinkPairing& pairing);
  std::vector<proto::Envelope> handle(SessionState& state, const proto::Envelope& env);
  rt::Task<Status> pair_at(const PairTarget& target);
  // Queues on the running session; under mu_.
  Status queue_locked(const proto::Envelope& env);
  // Ends the running session, if any, for `reason`.
  void end_session(std::string reason);

  rt::Handle rt_;
  EventLog events_;
  std::string phone_;
  PhoneAccess access_;
  rt::Watch<std::uint64_t> changes_{0};
  rt::AbortOnDrop loop_;

  mutable std::mutex mu_;
  bool enabled_ = true;
  std::optional<std::string> address_;
  std::vector<proto::Notification> notifications_;  // current ones, in posting order
  std::optional<Live> live_;
  bool connected_ = false;  // the desktop answered the session's Hello
  bool ringing_ = false;
  std::uint64_t pokes_ = 0;
};

}  // namespace olvane::sim::companion
