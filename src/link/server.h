// The LAN link server: the TLS listener that companion apps connect to, one authenticated
// session per phone, pairing, and the events that hand each session to the backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "adb/adb.h"
#include "control/sender.h"
#include "link/announce.h"
#include "link/error.h"
#include "link/identity.h"
#include "link/pairing.h"
#include "proto/envelope.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace olvane::link {

// Capacities of a session's channels.
inline constexpr std::size_t kFileOutCapacity = 4;
inline constexpr std::size_t kNotificationCapacity = 64;
inline constexpr std::size_t kClipboardCapacity = 16;
inline constexpr std::size_t kFilesCapacity = 64;
// The largest first message of a connection (Hello, PairRequest): names, ids and a secret.
// Nothing larger is read before the peer has proved its pairing.
inline constexpr std::size_t kFirstMessageLimit = 8192;
// Connections that have not yet proved a pairing, in all and from one address; beyond either,
// the oldest of them is closed.
inline constexpr std::size_t kMaxPendingConnections = 64;
inline constexpr std::size_t kMaxPendingPerAddress = 8;
// The type the server announces itself as.
inline constexpr const char* kServiceType = "_olvane._tcp.local.";

// A notification from the phone, as the notification mirror takes it.
struct Posted {
  proto::Notification notification;
};
struct Removed {
  std::string key;
};
struct Snapshot {
  std::vector<proto::Notification> notifications;
};
using NotificationEvent = std::variant<Posted, Removed, Snapshot>;

// Removals queued beyond kNotificationCapacity before even they are dropped: far more than a
// phone shows at once, and a bound on what a flooding phone can make the desktop hold.
inline constexpr std::size_t kMaxQueuedRemovals = 4096;

// Adds `event` to the queue toward the notification mirror without waiting and without
// losing the newest state of any notification: an event replaces the queued one of the same
// key, and a snapshot replaces everything queued before it. When the mirror lags far behind,
// only postings are dropped (at kNotificationCapacity); removals wait up to
// kMaxQueuedRemovals, so a "clear all" on the phone clears the desktop too.
void queue_notification(std::deque<NotificationEvent>& queue, NotificationEvent event);

// Adds `update` to the queue toward the clipboard hub without waiting: when the queue is full
// the newest queued update is replaced, so the newest text always arrives and order is kept.
void queue_clipboard(std::deque<proto::ClipboardUpdate>& queue, proto::ClipboardUpdate update);

// An authenticated session started; the channels are the backend's side of it.
struct Connected {
  std::string id;
  std::string name;
  std::optional<std::string> serial;
  control::Sender outgoing;              // any message to the phone; closing every clone ends it
  rt::Sender<proto::Envelope> file_out;  // file data to the phone (capacity 4)
  rt::Receiver<NotificationEvent> notifications;
  rt::Receiver<proto::ClipboardUpdate> clipboard;
  rt::Receiver<proto::Envelope> files;  // FileStart, FileChunk, FileEnd, FileResult
  rt::Receiver<std::monostate> closed;  // completes (nullopt) when the session has ended
};

// What the server tells the backend: a phone was paired or its record changed (Paired), or
// a session started (Connected).
using LinkEvent = std::variant<Paired, Connected>;

// Time limits of a connection; tests shorten them.
struct Limits {
  rt::Duration handshake = std::chrono::seconds(15);
  rt::Duration first_message = std::chrono::seconds(15);
  rt::Duration keep_alive = std::chrono::seconds(30);
  rt::Duration pairing_window = kPairingLifetime;  // how long an opened pairing window lasts
};

struct ServerOptions {
  Limits limits;
  // Announces the server on the network; null runs it unannounced.
  std::shared_ptr<Announcer> announcer;
  // The "address:port" list given to phones (pairing address, pairing over ADB); null gives
  // local_addresses. Tests give loopback, so that a simulated phone never reaches for the
  // machine's network addresses.
  std::function<std::vector<std::string>(std::uint16_t port)> addresses;
};

namespace detail {
struct Shared;
}

class Server {
 public:
  struct Started;

  // Configures TLS from `identity`, listens on 0.0.0.0:`port` (0: any free port), announces
  // the server and starts accepting. Tls when the certificate or key is unusable, Io when the
  // port cannot be bound.
  static tl::expected<Started, LinkError> start(rt::Handle runtime, const Identity& identity,
                                                std::vector<Paired> paired, std::uint16_t port,
                                                ServerOptions options = {});

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();  // stops accepting; running sessions go on until they end or are forgotten

  const std::string& fingerprint() const { return fingerprint_; }
  std::uint16_t port() const { return port_; }

  bool is_paired(const std::string& phone_id) const;
  // Unpairs the phone and ends its session, if any.
  void forget(const std::string& phone_id);
  std::optional<proto::PhoneStatus> phone_status(const std::string& phone_id) const;
  // local_addresses of the listening port.
  std::vector<std::string> addresses() const;

  // Opens a new pairing window (the earlier code stops working) and returns what to show.
  PairingOffer open_pairing();
  void close_pairing();
  // Pairs a phone whose identity the caller knows; returns the new secret.
  Bytes pair_direct(const std::string& id, const std::string& name,
                    std::optional<std::string> serial);
  // Pairs the companion app on the phone `serial` over ADB unless it is paired already.
  rt::Task<void> pair_over_adb(adb::AdbServer adb, std::string serial);

 private:
  Server(std::shared_ptr<detail::Shared> shared, std::string fingerprint, std::uint16_t port,
         rt::JoinHandle<> accept, std::unique_ptr<Announcement> announcement);

  std::shared_ptr<detail::Shared> shared_;
  std::string fingerprint_;
  std::uint16_t port_ = 0;
  rt::AbortOnDrop accept_;
  std::unique_ptr<Announcement> announcement_;
};

struct Server::Started {
  Server server;
  rt::Receiver<LinkEvent> events;
};

// "address:port" for every IPv4 address of a non-loopback interface that is not link-local,
// sorted, without duplicates.
std::vector<std::string> local_addresses(std::uint16_t port);

// The same selection over a given list of addresses (host byte order).
std::vector<std::string> select_addresses(const std::vector<std::uint32_t>& ipv4,
                                          std::uint16_t port);

// One row of the backend's list of link phones.
struct LinkEntry {
  std::string key;
  bool connected = false;
  std::optional<proto::PhoneStatus> status;
};

// The list without the entries that are not connected, have no status, and share their key
// with a connected entry; the rest keep their order.
std::vector<LinkEntry> without_stale(std::vector<LinkEntry> list);

}  // namespace olvane::link
