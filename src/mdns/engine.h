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
#include <utility>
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
  bool multicast = true;  // sent to the mDNS group, not to one of our addresses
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
  // Whether the schedule may have moved earlier since the last call: a driver that sleeps
  // until next_due() looks again only then (a flood of queries that change nothing costs no
  // wake-ups).
  bool take_rescheduled() { return std::exchange(rescheduled_, false); }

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
  // A record is multicast on an interface at most once a second, except in answer to a probe,
  // which may not wait that long (section 6); a direct answer to one asker likewise.
  static constexpr Duration kMulticastGap = std::chrono::seconds(1);
  static constexpr Duration kProbeAnswerGap = std::chrono::milliseconds(250);
  // A query with the TC bit waits this long for the rest of its known answers (section 7.2).
  static constexpr Duration kKnownAnswerWaitMin = std::chrono::milliseconds(400);
  static constexpr Duration kKnownAnswerWaitMax = std::chrono::milliseconds(500);
  // The most bytes a packet of ours carries: a 1500-byte Ethernet or Wi-Fi frame less the IP
  // and UDP headers (section 17). Fragments are the first thing Wi-Fi multicast loses.
  static constexpr std::size_t kMaxPacket = 1472;
  // Bounds on what other hosts can make us remember.
  static constexpr std::size_t kMaxHeldQueries = 32;
  static constexpr std::size_t kMaxHeldKnownAnswers = 512;
  static constexpr std::size_t kMaxUnicastMemory = 256;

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
  // One of our records with the key that tells it apart (its name in lower case, type and
  // data): records of equal keys are the same record on the wire.
  struct Rec {
    dns::Record record;
    std::string key;
  };
  // The records of one registration as they go out on one interface.
  struct RegRecords {
    Rec ptr, enumeration, srv, txt, nsec;
    std::vector<Rec> a;
  };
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
    std::string full;  // the instance's full name, kept with the names it is made of
    // The records by interface index, made when first needed; dropped when a name or the
    // interfaces change.
    mutable std::map<unsigned, RegRecords> records;
    void renamed();
  };
  // A record to multicast on an interface when `due` comes (shared answers wait 20–120 ms,
  // section 6). Every query that asks for it while it waits is answered by the same packet.
  struct Planned {
    unsigned interface = 0;
    Id reg = 0;
    Rec rec;
    bool answer = false;           // else an additional record, sent only beside an answer
    Duration gap = kMulticastGap;  // since the record's last multicast on the interface
    Time due;
  };
  // A query with the TC bit: its known answers are still coming from the same host.
  struct Held {
    unsigned interface = 0;
    Endpoint from;
    Time due;
    dns::Message query;
  };
  // What a query asks of one of our records.
  struct Want {
    Id reg = 0;
    const Rec* rec = nullptr;
    bool answer = false;     // else an additional record
    bool multicast = false;  // some question that asks for it wants it multicast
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
  const RegRecords& records_of(const Reg& reg, const Interface& itf) const;
  bool is_ours(const Reg& reg, const dns::Record& rec) const;
  bool name_taken_locally(const Reg& reg) const;
  void rename(Reg& reg, bool instance_name);
  void restart_probing(Id id, Reg& reg, Time now, bool after_conflict = false);

  void on_query(const dns::Message& m, const Interface& itf, Endpoint from, Time now);
  bool hold(const dns::Message& m, const Interface& itf, Endpoint from, Time now);
  void answer(const dns::Message& m, const Interface& itf, Endpoint from, Time now, bool waited);
  void answer_directly(const dns::Message& m, const Interface& itf, Endpoint to, bool legacy,
                       const std::vector<Want>& wants, Time now);
  void plan(const Interface& itf, const Want& want, Duration gap, Time due);
  void check_probe_tie(const dns::Message& m, const Interface& itf, Time now);
  void on_response(const dns::Message& m, const Interface& itf, bool multicast, Time now);

  std::optional<Time> multicast_at(unsigned itf, const std::string& key) const;
  void multicast_now(unsigned itf, const std::string& key, Time now);
  bool may_answer_directly(Endpoint to, const std::string& key, Time now);

  void run_registrations(Time now);
  void send_probe(const Reg& reg);
  void send_announcement(const Reg& reg, Time now);
  void send_goodbye(Id id, const Reg& reg);
  void release_held(Time now);
  void send_planned(Time now);
  void send_queries(Time now);
  void drop_pending(Id reg);

  Lookup look_up(const std::string& full_name) const;
  std::vector<std::pair<std::string, dns::Type>> interests() const;
  void recompute(Time now);
  ServiceEvent event_of(ServiceEvent::Kind kind, const Browse& b, const Tracked& t) const;

  void emit(unsigned itf, const dns::Message& m, std::optional<Endpoint> to = std::nullopt);
  void emit_split(unsigned itf, const dns::Message& m);
  Duration random_between(Duration lo, Duration hi);

  std::mt19937 rng_;
  std::vector<Interface> interfaces_;
  Cache cache_;
  std::map<Id, Browse> browses_;
  std::map<Id, Reg> regs_;
  std::vector<Planned> planned_;
  std::vector<Held> held_;
  // When each of our records was last multicast, by interface and record key.
  std::map<unsigned, std::map<std::string, Time, std::less<>>> multicast_at_;
  // When a record last went directly to an asker, by the asker's address and port and the key.
  std::map<std::string, Time, std::less<>> unicast_at_;
  std::vector<Outgoing> outgoing_;
  std::vector<Event> events_;
  bool rescheduled_ = false;
  Id next_id_ = 1;
};

}  // namespace olvane::mdns
