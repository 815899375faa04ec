// The mDNS protocol without sockets or a clock of its own — the responder (probe, announce,
// answer, goodbye) and the browser (queries with backoff, the record cache, resolution):
// packets and the time go in, packets and events come out. The daemon drives it on the
// network; tests drive it with packets of their own and a clock they move by hand.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "mdns/cache.h"
#include "mdns/dns.h"
#include "mdns/service.h"

namespace olvane::mdns {

inline constexpr std::uint16_t kPort = 5353;
inline constexpr std::uint32_t kGroup = 0xE00000FB;  // 224.0.0.251

// One network interface with its IPv4 addresses (in host order, 192.168.1.5 = 0xC0A80105).
struct Interface {
  unsigned index = 0;
  std::string name;
  std::vector<std::uint32_t> addresses;
  bool operator==(const Interface&) const = default;
};

struct Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// A packet that came in on the interface with index `interface`.
struct Datagram {
  std::string bytes;
  Endpoint from;
  unsigned interface = 0;
};

// A packet to send out of the interface with index `interface`: to the mDNS group, or to `to`.
struct Outgoing {
  std::string bytes;
  unsigned interface = 0;
  std::optional<Endpoint> to;
};

class Engine {
 public:
  using Id = std::uint64_t;
  // An event of the browse `browse`.
  struct Event {
    Id browse = 0;
    ServiceEvent event;
  };

  // `seed` drives the random delays the protocol asks for.
  explicit Engine(std::uint32_t seed);

  // The interfaces to serve; when they change, services are announced again and browses
  // query again from the shortest interval.
  void set_interfaces(std::vector<Interface> interfaces, Time now);
  const std::vector<Interface>& interfaces() const { return interfaces_; }

  // Starts browsing `type`; its first query goes out at the next tick.
  tl::expected<Id, std::string> browse(std::string_view type, Time now);
  void stop_browse(Id id);

  // Registers a service; probing starts at the next tick.
  tl::expected<Id, std::string> announce(const ServiceInfo& info, Time now);
  // Drops a registration, saying goodbye if it was announced.
  void withdraw(Id id);
  // The registration's instance name as it stands (probing may have renamed it).
  std::optional<std::string> instance(Id id) const;

  void receive(const Datagram& datagram, Time now);
  // Does whatever is due at `now`.
  void tick(Time now);
  // When the next tick has work; Time::max() when nothing is scheduled.
  Time next_due() const;
  // Says goodbye for every registration and forgets every registration and browse.
  void stop();

  std::vector<Outgoing> take_outgoing();
  std::vector<Event> take_events();

  // Protocol times (RFC 6762 sections 5, 6, 8 and 10).
  static constexpr Duration kProbeInterval = std::chrono::milliseconds(250);
  static constexpr int kProbes = 3;
  static constexpr int kAnnouncements = 3;
  static constexpr Duration kAnnounceInterval = std::chrono::seconds(1);  // then doubling
  static constexpr Duration kFirstQueryInterval = std::chrono::seconds(1);
  static constexpr Duration kMaxQueryInterval = std::chrono::minutes(60);
  static constexpr std::uint32_t kHostTtl = 120;    // records that hold a host name or address
  static constexpr std::uint32_t kOtherTtl = 4500;  // every other record
  static constexpr std::uint32_t kLegacyTtl = 10;   // most for answers to one-shot queriers

 private:
  struct Resolution {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::uint32_t> ipv4;
    std::vector<std::string> ipv6;
    std::map<std::string, std::string> txt;
    bool operator==(const Resolution&) const = default;
  };
  struct Tracked {
    std::string full_name;
    std::optional<Resolution> reported;
    Time next_resolve;
    Duration resolve_interval = kFirstQueryInterval;
  };
  struct Browse {
    std::string type;
    bool started = false;
    Time next_query;
    Duration interval = kFirstQueryInterval;
    std::map<std::string, Tracked> instances;  // by name key
  };
  enum class Phase { Probing, Announcing, Live };
  struct Reg {
    std::string base_instance;  // as asked for; renames add " (n)"
    std::string base_host;      // first label of the host name; renames add "-n"
    int instance_n = 1;
    int host_n = 1;
    std::string instance;
    std::string type;
    std::string host;
    std::uint16_t port = 0;
    dns::Txt txt;
    Phase phase = Phase::Probing;
    int sent = 0;  // probes or announcements sent in this phase
    Time next;
    bool announced = false;
    int conflicts = 0;  // since conflicts_since
    Time conflicts_since;
    std::string full_name() const;
  };
  // The records of one registration as they go out on one interface.
  struct RegRecords {
    dns::Record ptr, enumeration, srv, txt, nsec;
    std::vector<dns::Record> a;
  };
  struct Tagged {
    Id reg = 0;
    dns::Record record;
  };
  // A response waiting for its moment (shared answers wait 20–120 ms, RFC 6762 section 6).
  struct Pending {
    Time due;
    unsigned interface = 0;
    std::optional<Endpoint> to;  // a one-shot querier's address, answered directly
    std::uint16_t id = 0;
    std::vector<dns::Question> questions;
    std::vector<Tagged> answers;
    std::vector<Tagged> additionals;
  };
  struct Lookup {
    std::optional<dns::Srv> srv;
    std::optional<dns::Txt> txt;
    std::vector<std::uint32_t> ipv4;
    std::vector<std::string> ipv6;
    bool complete() const { return srv && txt && (!ipv4.empty() || !ipv6.empty()); }
  };

  const Interface* find_interface(unsigned index) const;
  static dns::Nsec host_nsec(const Reg& reg);
  RegRecords records_of(const Reg& reg, const Interface& itf) const;
  bool is_ours(const Reg& reg, const dns::Record& rec) const;
  bool name_taken_locally(const Reg& reg) const;
  void rename(Reg& reg, bool instance_name);
  void restart_probing(Id id, Reg& reg, Time now, bool after_conflict = false);

  void on_query(const dns::Message& m, const Interface& itf, Endpoint from, Time now);
  void answer(const dns::Message& m, const Interface& itf, Endpoint from, Time now);
  void check_probe_tie(const dns::Message& m, const Interface& itf, Time now);
  void on_response(const dns::Message& m, Time now);

  void run_registrations(Time now);
  void send_probe(const Reg& reg);
  void send_announcement(const Reg& reg);
  void send_goodbye(Id id, const Reg& reg);
  void send_pending(Time now);
  void send_queries(Time now);
  void drop_pending(Id reg);

  Lookup look_up(const std::string& full_name) const;
  std::vector<std::pair<std::string, dns::Type>> interests() const;
  void recompute(Time now);
  ServiceEvent event_of(ServiceEvent::Kind kind, const Browse& b, const Tracked& t) const;

  void emit(unsigned itf, const dns::Message& m, std::optional<Endpoint> to = std::nullopt);
  Duration random_between(Duration lo, Duration hi);

  std::mt19937 rng_;
  std::vector<Interface> interfaces_;
  Cache cache_;
  std::map<Id, Browse> browses_;
  std::map<Id, Reg> regs_;
  std::vector<Pending> pending_;
  std::vector<Outgoing> outgoing_;
  std::vector<Event> events_;
  Id next_id_ = 1;
};

}  // namespace olvane::mdns
