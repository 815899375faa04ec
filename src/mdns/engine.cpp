#include "mdns/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "log/log.h"
#include "text/text.h"

namespace olvane::mdns {

namespace {

using dns::Type;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kServicesName = "_services._dns-sd._udp.local.";

template <class T>
using Result = tl::expected<T, std::string>;

bool same(std::string_view a, std::string_view b) { return dns::name_key(a) == dns::name_key(b); }

bool asks(const dns::Question& q, std::string_view name, Type type) {
  return (q.qclass == dns::kClassIn || q.qclass == dns::kClassAny) && same(q.name, name) &&
         (q.type == type || q.type == Type::Any);
}

dns::Record record(std::string name, bool unique, std::uint32_t ttl, dns::Rdata data) {
  return dns::Record{std::move(name), dns::kClassIn, unique, ttl, std::move(data)};
}

// A record is known to the asker when it listed it with at least half our time to live
// (known-answer suppression, RFC 6762 section 7.1).
bool known(const dns::Message& query, const dns::Record& rec) {
  const std::string data = dns::rdata_key(rec.data);
  return std::any_of(query.answers.begin(), query.answers.end(), [&](const dns::Record& k) {
    return k.type() == rec.type() && same(k.name, rec.name) && k.ttl >= rec.ttl / 2 &&
           dns::rdata_key(k.data) == data;
  });
}

bool same_record(const dns::Record& a, const dns::Record& b) {
  return a.type() == b.type() && same(a.name, b.name) &&
         dns::rdata_key(a.data) == dns::rdata_key(b.data);
}

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence.
std::string utf8_prefix(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// `base` with `suffix`, the base shortened so that the label stays within 63 bytes.
std::string with_suffix(std::string_view base, const std::string& suffix) {
  return utf8_prefix(base, dns::kMaxLabel - suffix.size()) + suffix;
}

// A host label made of the instance name's letters and digits ("Olvane on desk" gives
// "Olvane-on-desk"), for a registration that names no host.
std::string host_label(std::string_view instance) {
  std::string out;
  for (char c : instance) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum)
      out += c;
    else if (!out.empty() && out.back() != '-')
      out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) out = "olvane";
  return out.substr(0, dns::kMaxLabel);
}

std::string ipv6_text(const std::array<std::uint8_t, 16>& a) {
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = a[2 * i] << 8 | a[2 * i + 1];
  // The longest run of two or more zero groups becomes "::" (RFC 5952).
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

Result<std::string> local_name(std::string_view name, std::string_view what) {
  auto labels = dns::split_name(name);
  if (!labels) return tl::unexpected("invalid " + std::string(what) + ": " + labels.error());
  if (labels->size() < 2 || dns::name_key(labels->back()) != "local")
    return tl::unexpected(std::string(what) + " must end in \".local.\"");
  return dns::join_labels(*labels);
}

// The records a responder compares when two probes meet, sorted by class, type and data
// (std::string compares bytes as unsigned values, as the comparison asks).
std::vector<std::string> tie_order(const std::vector<dns::Record>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) {
    const auto type = static_cast<std::uint16_t>(r.type());
    std::string k{static_cast<char>(r.rclass >> 8), static_cast<char>(r.rclass),
                  static_cast<char>(type >> 8), static_cast<char>(type)};
    out.push_back(k + dns::rdata_key(r.data));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string Engine::Reg::full_name() const { return dns::escape_label(instance) + "." + type; }

Engine::Engine(std::uint32_t seed) : rng_(seed) {}

void Engine::set_interfaces(std::vector<Interface> interfaces, Time now) {
  interfaces_ = std::move(interfaces);
  // A network that just came up has not heard of our services nor been asked for others.
  for (auto& [id, reg] : regs_) {
    if (reg.phase == Phase::Probing) continue;
    reg.phase = Phase::Announcing;
    reg.sent = 0;
    reg.next = now;
  }
  for (auto& [id, b] : browses_) {
    b.next_query = now;
    b.interval = kFirstQueryInterval;
  }
}

const Interface* Engine::find_interface(unsigned index) const {
  for (const auto& i : interfaces_)
    if (i.index == index) return &i;
  return nullptr;
}

Duration Engine::random_between(Duration lo, Duration hi) {
  std::uniform_int_distribution<Duration::rep> d(lo.count(), hi.count());
  return Duration(d(rng_));
}

void Engine::emit(unsigned itf, const dns::Message& m, std::optional<Endpoint> to) {
  auto bytes = dns::write_message(m);
  if (!bytes) {
    log::warn("mdns: message not written", {{"error", bytes.error()}});
    return;
  }
  outgoing_.push_back({std::move(*bytes), itf, to});
}

std::vector<Outgoing> Engine::take_outgoing() { return std::exchange(outgoing_, {}); }
std::vector<Engine::Event> Engine::take_events() { return std::exchange(events_, {}); }

// ---- registrations ----

tl::expected<Engine::Id, std::string> Engine::announce(const ServiceInfo& info, Time now) {
  if (info.instance.empty() || info.instance.size() > dns::kMaxLabel)
    return tl::unexpected(std::string("instance name must be 1 to 63 bytes"));
  if (info.port == 0) return tl::unexpected(std::string("port 0"));
  auto type = local_name(info.type, "service type");
  if (!type) return tl::unexpected(type.error());
  auto host = local_name(info.host.empty() ? host_label(info.instance) + ".local." : info.host,
                         "host name");
  if (!host) return tl::unexpected(host.error());
  auto txt = dns::make_txt(info.txt);
  if (!txt) return tl::unexpected(txt.error());

  Reg reg;
  reg.base_instance = info.instance;
  reg.instance = info.instance;
  reg.type = std::move(*type);
  reg.host = std::move(*host);
  reg.base_host = dns::split_name(reg.host)->front();
  reg.port = info.port;
  reg.txt = std::move(*txt);
  const Id id = next_id_++;
  Reg& r = regs_.emplace(id, std::move(reg)).first->second;
  restart_probing(id, r, now);
  return id;
}

void Engine::withdraw(Id id) {
  auto it = regs_.find(id);
  if (it == regs_.end()) return;
  drop_pending(id);
  if (it->second.announced) send_goodbye(id, it->second);
  regs_.erase(it);
}

std::optional<std::string> Engine::instance(Id id) const {
  auto it = regs_.find(id);
  if (it == regs_.end()) return std::nullopt;
  return it->second.instance;
}

void Engine::stop() {
  for (const auto& [id, reg] : regs_)
    if (reg.announced) send_goodbye(id, reg);
  regs_.clear();
  pending_.clear();
  browses_.clear();
}

// Says that the host has no AAAA record, so that askers need not wait for one.
dns::Nsec Engine::host_nsec(const Reg& reg) { return dns::Nsec{reg.host, {Type::A}}; }

Engine::RegRecords Engine::records_of(const Reg& reg, const Interface& itf) const {
  const std::string full = reg.full_name();
  RegRecords r{record(reg.type, false, kOtherTtl, dns::Ptr{full}),
               record(std::string(kServicesName), false, kOtherTtl, dns::Ptr{reg.type}),
               record(full, true, kHostTtl, dns::Srv{0, 0, reg.port, reg.host}),
               record(full, true, kOtherTtl, reg.txt),
               record(reg.host, true, kHostTtl, host_nsec(reg)),
               {}};
  for (std::uint32_t addr : itf.addresses)
    r.a.push_back(record(reg.host, true, kHostTtl, dns::A{addr}));
  return r;
}

// Our own packets come back to us (multicast loopback, several interfaces on one network):
// a record is ours when it carries our data, and an address is ours on any interface.
bool Engine::is_ours(const Reg& reg, const dns::Record& rec) const {
  if (same(rec.name, reg.full_name())) {
    const std::string data = dns::rdata_key(rec.data);
    return (rec.type() == Type::Srv &&
            data == dns::rdata_key(dns::Srv{0, 0, reg.port, reg.host})) ||
           (rec.type() == Type::Txt && data == dns::rdata_key(reg.txt));
  }
  if (same(rec.name, reg.host)) {
    if (const auto* a = std::get_if<dns::A>(&rec.data)) {
      return std::any_of(interfaces_.begin(), interfaces_.end(), [&](const Interface& i) {
        return std::find(i.addresses.begin(), i.addresses.end(), a->address) != i.addresses.end();
      });
    }
    return rec.type() == Type::Nsec && dns::rdata_key(rec.data) == dns::rdata_key(host_nsec(reg));
  }
  return false;
}

bool Engine::name_taken_locally(const Reg& reg) const {
  const std::string full = dns::name_key(reg.full_name());
  return std::any_of(regs_.begin(), regs_.end(), [&](const auto& kv) {
    return &kv.second != &reg && dns::name_key(kv.second.full_name()) == full;
  });
}

void Engine::rename(Reg& reg, bool instance_name) {
  const std::string before = instance_name ? reg.instance : reg.host;
  if (instance_name) {
    reg.instance = with_suffix(reg.base_instance, " (" + std::to_string(++reg.instance_n) + ")");
  } else {
    reg.host = dns::escape_label(with_suffix(reg.base_host, "-" + std::to_string(++reg.host_n))) +
               ".local.";
  }
  log::info("mdns name conflict, renamed",
            {{"from", text::debug_quote(before)},
             {"to", text::debug_quote(instance_name ? reg.instance : reg.host)}});
}

void Engine::restart_probing(Id id, Reg& reg, Time now, bool after_conflict) {
  drop_pending(id);
  while (name_taken_locally(reg)) rename(reg, true);
  reg.phase = Phase::Probing;
  reg.sent = 0;
  // The first probe waits 0–250 ms so that hosts that start together do not probe in step.
  Duration wait = random_between(Duration::zero(), kProbeInterval);
  if (after_conflict) {
    // A host that claims every name we try must not make us probe without pause: after 15
    // conflicts within 10 seconds, wait 5 seconds (RFC 6762 section 8.1).
    if (now - reg.conflicts_since > std::chrono::seconds(10)) {
      reg.conflicts_since = now;
      reg.conflicts = 0;
    }
    if (++reg.conflicts > 15) wait = std::chrono::seconds(5);
  }
  reg.next = now + wait;
}

void Engine::run_registrations(Time now) {
  for (auto& [id, reg] : regs_) {
    if (reg.phase == Phase::Live || reg.next > now) continue;
    if (reg.phase == Phase::Probing) {
      if (reg.sent < kProbes) {
        send_probe(reg);
        ++reg.sent;
        reg.next = now + kProbeInterval;
        continue;
      }
      // No one objected within 250 ms of the last probe: the names are ours.
      reg.phase = Phase::Announcing;
      reg.sent = 0;
    }
    send_announcement(reg);
    reg.announced = true;
    ++reg.sent;
    if (reg.sent < kAnnouncements) {
      reg.next = now + kAnnounceInterval * (1 << (reg.sent - 1));
    } else {
      reg.phase = Phase::Live;
      log::debug("mdns service announced", {{"name", text::debug_quote(reg.full_name())}});
    }
  }
}

void Engine::send_probe(const Reg& reg) {
  for (const auto& itf : interfaces_) {
    const RegRecords r = records_of(reg, itf);
    dns::Message m;
    // QM, not QU: a unicast answer to port 5353 would reach only one of the sockets that
    // share it on this machine (another mDNS stack may hold the port too).
    m.questions = {{reg.full_name(), Type::Any, dns::kClassIn, false},
                   {reg.host, Type::Any, dns::kClassIn, false}};
    m.authorities = {r.srv, r.txt};
    m.authorities.insert(m.authorities.end(), r.a.begin(), r.a.end());
    emit(itf.index, m);
  }
}

void Engine::send_announcement(const Reg& reg) {
  for (const auto& itf : interfaces_) {
    RegRecords r = records_of(reg, itf);
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    m.answers = {r.ptr, r.srv, r.txt};
    m.answers.insert(m.answers.end(), r.a.begin(), r.a.end());
    m.additionals = {r.nsec};
    emit(itf.index, m);
  }
}

void Engine::send_goodbye(Id id, const Reg& reg) {
  const bool host_shared = std::any_of(regs_.begin(), regs_.end(), [&](const auto& kv) {
    return kv.first != id && kv.second.announced && same(kv.second.host, reg.host);
  });
  for (const auto& itf : interfaces_) {
    RegRecords r = records_of(reg, itf);
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    m.answers = {r.ptr, r.srv, r.txt};
    // Another of our services still stands on the same host name: its addresses stay.
    if (!host_shared) m.answers.insert(m.answers.end(), r.a.begin(), r.a.end());
    for (auto& rec : m.answers) rec.ttl = 0;
    emit(itf.index, m);
  }
}

// ---- incoming packets ----

void Engine::receive(const Datagram& d, Time now) {
  const Interface* itf = find_interface(d.interface);
  if (!itf) return;  // not an interface we serve
  auto m = dns::parse_message(d.bytes);
  if (!m) {
    log::trace("mdns: packet dropped", {{"error", m.error()}});
    return;
  }
  // Other operations and error codes are not multicast DNS (RFC 6762 section 18).
  if (m->opcode() != 0 || m->rcode() != 0) return;
  if (m->is_response()) {
    // Responses come from port 5353; anything else is not a responder (section 11).
    if (d.from.port != kPort) return;
    on_response(*m, now);
  } else {
    on_query(*m, *itf, d.from, now);
  }
}

void Engine::on_query(const dns::Message& m, const Interface& itf, Endpoint from, Time now) {
  if (!m.authorities.empty()) check_probe_tie(m, itf, now);
  answer(m, itf, from, now);
}

void Engine::answer(const dns::Message& m, const Interface& itf, Endpoint from, Time now) {
  // A querier that does not send from 5353 is a one-shot (legacy) resolver: it waits for a
  // direct reply with its query id and question (RFC 6762 section 6.7). Every other answer
  // is multicast, even to a question that would take a unicast one (QU): a unicast packet to
  // port 5353 reaches only one of the sockets that share the port on the asker's machine.
  const bool legacy = from.port != kPort;
  Pending p;
  p.interface = itf.index;
  if (legacy) {
    p.to = from;
    p.id = m.id;
    p.questions = m.questions;
  }
  bool shared = false;
  auto add = [](std::vector<Tagged>& to, Id id, const dns::Record& rec) {
    to.push_back({id, rec});
  };
  for (const auto& [id, reg] : regs_) {
    if (reg.phase == Phase::Probing) continue;
    const RegRecords r = records_of(reg, itf);
    const std::string full = reg.full_name();
    for (const auto& q : m.questions) {
      if (asks(q, reg.type, Type::Ptr)) {
        shared = true;
        add(p.answers, id, r.ptr);
        for (const auto* rec : {&r.srv, &r.txt}) add(p.additionals, id, *rec);
        for (const auto& a : r.a) add(p.additionals, id, a);
        add(p.additionals, id, r.nsec);
      }
      if (asks(q, kServicesName, Type::Ptr)) {
        shared = true;
        add(p.answers, id, r.enumeration);
      }
      if (asks(q, full, Type::Srv)) {
        add(p.answers, id, r.srv);
        for (const auto& a : r.a) add(p.additionals, id, a);
        add(p.additionals, id, r.nsec);
      }
      if (asks(q, full, Type::Txt)) add(p.answers, id, r.txt);
      if (asks(q, reg.host, Type::A)) {
        for (const auto& a : r.a) add(p.answers, id, a);
      } else if (same(q.name, reg.host)) {
        // A type we do not have (AAAA): the NSEC record says so (section 6.1).
        add(p.answers, id, r.nsec);
      }
    }
  }
  auto drop_known = [&](std::vector<Tagged>& v) {
    std::erase_if(v, [&](const Tagged& t) { return known(m, t.record); });
  };
  drop_known(p.answers);
  drop_known(p.additionals);
  if (p.answers.empty()) return;
  if (legacy) {
    for (auto* v : {&p.answers, &p.additionals}) {
      for (auto& t : *v) {
        t.record.ttl = std::min(t.record.ttl, kLegacyTtl);
        t.record.cache_flush = false;
      }
    }
  }
  p.due = now;
  if (shared && !legacy) p.due += random_between(milliseconds(20), milliseconds(120));
  pending_.push_back(std::move(p));
}

// Two hosts probing for the same name at once: the one with the lexicographically later
// data wins, the other waits a second and probes again (RFC 6762 section 8.2).
void Engine::check_probe_tie(const dns::Message& m, const Interface& itf, Time now) {
  for (auto& entry : regs_) {
    const Id id = entry.first;
    Reg& reg = entry.second;
    if (reg.phase != Phase::Probing) continue;
    const RegRecords r = records_of(reg, itf);
    for (const bool instance_name : {true, false}) {
      const std::string name = instance_name ? reg.full_name() : reg.host;
      std::vector<dns::Record> theirs;
      for (const auto& rec : m.authorities)
        if (same(rec.name, name)) theirs.push_back(rec);
      if (theirs.empty() || std::all_of(theirs.begin(), theirs.end(),
                                        [&](const dns::Record& rec) { return is_ours(reg, rec); }))
        continue;
      const std::vector<dns::Record> ours =
          instance_name ? std::vector<dns::Record>{r.srv, r.txt} : r.a;
      if (tie_order(ours) < tie_order(theirs)) {
        drop_pending(id);
        reg.sent = 0;
        reg.next = now + seconds(1);
        break;
      }
    }
  }
}

void Engine::on_response(const dns::Message& m, Time now) {
  std::uniform_int_distribution<int> jitter(0, 20);
  for (const auto* section : {&m.answers, &m.additionals})
    for (const auto& rec : *section) cache_.add(rec, now, jitter(rng_));

  for (auto& entry : regs_) {
    const Id id = entry.first;
    Reg& reg = entry.second;
    for (const auto* section : {&m.answers, &m.additionals}) {
      const auto conflict = std::find_if(section->begin(), section->end(), [&](const auto& rec) {
        return rec.ttl != 0 && (same(rec.name, reg.full_name()) || same(rec.name, reg.host)) &&
               !is_ours(reg, rec);
      });
      if (conflict == section->end()) continue;
      if (reg.phase == Phase::Probing) {
        // Someone else holds the name: take the next one and probe for it.
        rename(reg, same(conflict->name, reg.full_name()));
        restart_probing(id, reg, now, true);
      } else {
        // A conflict after announcing: probe again, which renames if the other stays.
        log::info("mdns conflict with an announced service",
                  {{"name", text::debug_quote(reg.full_name())}});
        restart_probing(id, reg, now, true);
      }
      break;
    }
  }
  recompute(now);
}

// ---- timers ----

void Engine::tick(Time now) {
  cache_.expire(now);
  run_registrations(now);
  send_pending(now);
  send_queries(now);
  recompute(now);
}

void Engine::drop_pending(Id reg) {
  for (auto& p : pending_) {
    std::erase_if(p.answers, [reg](const Tagged& t) { return t.reg == reg; });
    std::erase_if(p.additionals, [reg](const Tagged& t) { return t.reg == reg; });
  }
  std::erase_if(pending_, [](const Pending& p) { return p.answers.empty(); });
}

void Engine::send_pending(Time now) {
  // Responses due together for the same destination go out as one packet.
  std::vector<Pending> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    auto merged = std::find_if(due.begin(), due.end(), [&](const Pending& p) {
      return p.interface == it->interface && p.to == it->to && p.id == it->id && !p.to;
    });
    if (merged == due.end()) {
      due.push_back(std::move(*it));
    } else {
      merged->answers.insert(merged->answers.end(), it->answers.begin(), it->answers.end());
      merged->additionals.insert(merged->additionals.end(), it->additionals.begin(),
                                 it->additionals.end());
    }
    it = pending_.erase(it);
  }
  for (const Pending& p : due) {
    dns::Message m;
    m.id = p.id;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    m.questions = p.questions;
    auto put = [](std::vector<dns::Record>& to, const dns::Record& rec) {
      if (std::none_of(to.begin(), to.end(),
                       [&](const dns::Record& r) { return same_record(r, rec); }))
        to.push_back(rec);
    };
    for (const auto& t : p.answers) put(m.answers, t.record);
    for (const auto& t : p.additionals) {
      if (std::none_of(m.answers.begin(), m.answers.end(),
                       [&](const dns::Record& r) { return same_record(r, t.record); }))
        put(m.additionals, t.record);
    }
    emit(p.interface, m, p.to);
  }
}

void Engine::send_queries(Time now) {
  dns::Message m;
  auto ask = [&](const std::string& name, Type type) {
    dns::Question q{name, type, dns::kClassIn, false};
    if (std::none_of(m.questions.begin(), m.questions.end(), [&](const dns::Question& x) {
          return x.type == q.type && same(x.name, q.name);
        }))
      m.questions.push_back(std::move(q));
  };
  for (auto& [id, b] : browses_) {
    if (now >= b.next_query) {
      ask(b.type, Type::Ptr);
      // Instances we know well enough need no answer (known-answer suppression).
      for (const Cache::Entry* e : cache_.find(b.type, Type::Ptr)) {
        if (!e->goodbye && Cache::remaining(*e, now) > e->record.ttl / 2) {
          dns::Record k = e->record;
          k.ttl = Cache::remaining(*e, now);
          k.cache_flush = false;
          m.answers.push_back(std::move(k));
        }
      }
      if (!b.started) {
        b.started = true;
        events_.push_back({id, ServiceEvent{ServiceEvent::Kind::SearchStarted, b.type}});
      }
      b.next_query = now + b.interval;
      b.interval = std::min(b.interval * 2, kMaxQueryInterval);
    }
    for (auto& [key, t] : b.instances) {
      const Lookup l = look_up(t.full_name);
      if (l.complete() || now < t.next_resolve) continue;
      if (!l.srv) ask(t.full_name, Type::Srv);
      if (!l.txt) ask(t.full_name, Type::Txt);
      if (l.srv && l.ipv4.empty() && l.ipv6.empty()) ask(l.srv->target, Type::A);
      t.next_resolve = now + t.resolve_interval;
      t.resolve_interval = std::min(t.resolve_interval * 2, kMaxQueryInterval);
    }
  }
  for (const auto& [name, type] : interests()) {
    bool due = false;
    for (Cache::Entry* e : cache_.find(name, type)) {
      const auto at = Cache::refresh_due(*e);
      if (at && now >= *at) {
        ++e->refreshes;
        due = true;
      }
    }
    if (due) ask(name, type);
  }
  if (m.questions.empty()) return;
  for (const auto& itf : interfaces_) emit(itf.index, m);
}

Time Engine::next_due() const {
  Time t = cache_.next_expiry();
  for (const auto& [id, reg] : regs_)
    if (reg.phase != Phase::Live) t = std::min(t, reg.next);
  for (const auto& p : pending_) t = std::min(t, p.due);
  for (const auto& [id, b] : browses_) {
    t = std::min(t, b.next_query);
    for (const auto& [key, tr] : b.instances)
      if (!look_up(tr.full_name).complete()) t = std::min(t, tr.next_resolve);
  }
  for (const auto& [name, type] : interests())
    for (const Cache::Entry* e : cache_.find(name, type))
      if (const auto at = Cache::refresh_due(*e)) t = std::min(t, *at);
  return t;
}

// ---- browsing ----

tl::expected<Engine::Id, std::string> Engine::browse(std::string_view type, Time now) {
  auto name = local_name(type, "service type");
  if (!name) return tl::unexpected(name.error());
  const Id id = next_id_++;
  Browse b;
  b.type = std::move(*name);
  b.next_query = now;
  browses_.emplace(id, std::move(b));
  return id;
}

void Engine::stop_browse(Id id) { browses_.erase(id); }

Engine::Lookup Engine::look_up(const std::string& full_name) const {
  Lookup l;
  auto newest = [](const std::vector<const Cache::Entry*>& v) -> const Cache::Entry* {
    const Cache::Entry* best = nullptr;
    for (const auto* e : v)
      if (!best || e->received >= best->received) best = e;
    return best;
  };
  if (const auto* e = newest(cache_.find(full_name, Type::Srv)))
    if (const auto* srv = std::get_if<dns::Srv>(&e->record.data)) l.srv = *srv;
  if (const auto* e = newest(cache_.find(full_name, Type::Txt)))
    if (const auto* txt = std::get_if<dns::Txt>(&e->record.data)) l.txt = *txt;
  if (!l.srv) return l;
  for (const auto* e : cache_.find(l.srv->target, Type::A))
    if (const auto* a = std::get_if<dns::A>(&e->record.data)) l.ipv4.push_back(a->address);
  for (const auto* e : cache_.find(l.srv->target, Type::Aaaa))
    if (const auto* a = std::get_if<dns::Aaaa>(&e->record.data))
      l.ipv6.push_back(ipv6_text(a->address));
  std::sort(l.ipv4.begin(), l.ipv4.end());
  std::sort(l.ipv6.begin(), l.ipv6.end());
  return l;
}

std::vector<std::pair<std::string, dns::Type>> Engine::interests() const {
  std::vector<std::pair<std::string, dns::Type>> out;
  for (const auto& [id, b] : browses_) {
    out.emplace_back(b.type, Type::Ptr);
    for (const auto& [key, t] : b.instances) {
      out.emplace_back(t.full_name, Type::Srv);
      out.emplace_back(t.full_name, Type::Txt);
      if (const auto l = look_up(t.full_name); l.srv) {
        out.emplace_back(l.srv->target, Type::A);
        out.emplace_back(l.srv->target, Type::Aaaa);
      }
    }
  }
  return out;
}

ServiceEvent Engine::event_of(ServiceEvent::Kind kind, const Browse& b, const Tracked& t) const {
  ServiceEvent ev{kind, b.type, t.full_name};
  if (t.reported) {
    ev.host = t.reported->host;
    ev.port = t.reported->port;
    ev.ipv4 = t.reported->ipv4;
    ev.ipv6 = t.reported->ipv6;
    ev.txt = t.reported->txt;
  }
  return ev;
}

// Brings every browse's view in line with the cache: new instances are Found, those whose
// PTR went are Removed, and each resolution that differs from the last one reported is
// Resolved.
void Engine::recompute(Time now) {
  for (auto& [id, b] : browses_) {
    if (!b.started) continue;
    std::set<std::string> present;
    for (const Cache::Entry* e : cache_.find(b.type, Type::Ptr)) {
      const auto* ptr = std::get_if<dns::Ptr>(&e->record.data);
      if (!ptr) continue;
      const std::string& target = ptr->target;
      const std::string key = dns::name_key(target);
      present.insert(key);
      if (b.instances.count(key)) continue;
      Tracked& t = b.instances[key];
      t.full_name = target;
      t.next_resolve = now;
      events_.push_back({id, event_of(ServiceEvent::Kind::Found, b, t)});
    }
    for (auto it = b.instances.begin(); it != b.instances.end();) {
      if (present.count(it->first)) {
        ++it;
        continue;
      }
      events_.push_back({id, event_of(ServiceEvent::Kind::Removed, b, it->second)});
      it = b.instances.erase(it);
    }
    for (auto& [key, t] : b.instances) {
      const Lookup l = look_up(t.full_name);
      if (!l.srv || (l.ipv4.empty() && l.ipv6.empty())) continue;
      Resolution r{l.srv->target, l.srv->port, l.ipv4, l.ipv6,
                   l.txt ? dns::txt_map(*l.txt) : std::map<std::string, std::string>{}};
      if (t.reported == r) continue;
      t.reported = std::move(r);
      events_.push_back({id, event_of(ServiceEvent::Kind::Resolved, b, t)});
    }
  }
}

}  // namespace olvane::mdns
