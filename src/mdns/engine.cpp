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

bool same(std::string_view a, std::string_view b) { return dns::same_name(a, b); }

dns::Record record(std::string name, bool unique, std::uint32_t ttl, dns::Rdata data) {
  return dns::Record{std::move(name), dns::kClassIn, unique, ttl, std::move(data)};
}

// What makes two records the same record: name (in any case), type and data.
std::string record_key(const dns::Record& rec) {
  const auto type = static_cast<std::uint16_t>(rec.type());
  std::string key = dns::name_key(rec.name);
  key += '\0';
  key += static_cast<char>(type >> 8);
  key += static_cast<char>(type);
  key += dns::rdata_key(rec.data);
  return key;
}

// The known answers a query lists: keys and times to live.
struct Known {
  std::string key;
  std::uint32_t ttl = 0;
};

std::vector<Known> known_answers(const std::vector<dns::Record>& answers) {
  std::vector<Known> out;
  out.reserve(answers.size());
  for (const auto& k : answers) out.push_back({record_key(k), k.ttl});
  return out;
}

// A record is known to the asker when it listed it with at least half our time to live
// (known-answer suppression, RFC 6762 section 7.1).
bool known(const std::vector<Known>& list, const std::string& key, std::uint32_t ttl) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Known& k) { return k.key == key && k.ttl >= ttl / 2; });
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

void Engine::Reg::renamed() {
  full = dns::escape_label(instance) + "." + type;
  records.clear();
}

Engine::Engine(std::uint32_t seed) : rng_(seed) {}

void Engine::set_interfaces(std::vector<Interface> interfaces, Time now) {
  interfaces_ = std::move(interfaces);
  rescheduled_ = true;
  // What belonged to an interface that went (or whose addresses changed) goes with it.
  std::erase_if(planned_, [&](const Planned& p) { return !find_interface(p.interface); });
  std::erase_if(held_, [&](const Held& h) { return !find_interface(h.interface); });
  std::erase_if(multicast_at_, [&](const auto& kv) { return !find_interface(kv.first); });
  // A network that just came up has not heard of our services nor been asked for others.
  for (auto& [id, reg] : regs_) {
    reg.records.clear();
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

void Engine::emit_split(unsigned itf, const dns::Message& m) {
  auto packets = dns::write_split(m, kMaxPacket);
  if (!packets) {
    log::warn("mdns: message not written", {{"error", packets.error()}});
    return;
  }
  for (auto& bytes : *packets) outgoing_.push_back({std::move(bytes), itf, std::nullopt});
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
  reg.renamed();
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
  planned_.clear();
  held_.clear();
  browses_.clear();
}

// Says that the host has no AAAA record, so that askers need not wait for one.
dns::Nsec Engine::host_nsec(const Reg& reg) { return dns::Nsec{reg.host, {Type::A}}; }

const Engine::RegRecords& Engine::records_of(const Reg& reg, const Interface& itf) const {
  auto [it, made] = reg.records.try_emplace(itf.index);
  if (!made) return it->second;
  auto rec = [](std::string name, bool unique, std::uint32_t ttl, dns::Rdata data) {
    Rec r{record(std::move(name), unique, ttl, std::move(data)), {}};
    r.key = record_key(r.record);
    return r;
  };
  RegRecords& r = it->second;
  r.ptr = rec(reg.type, false, kOtherTtl, dns::Ptr{reg.full});
  r.enumeration = rec(std::string(kServicesName), false, kOtherTtl, dns::Ptr{reg.type});
  r.srv = rec(reg.full, true, kHostTtl, dns::Srv{0, 0, reg.port, reg.host});
  r.txt = rec(reg.full, true, kOtherTtl, reg.txt);
  r.nsec = rec(reg.host, true, kHostTtl, host_nsec(reg));
  for (std::uint32_t addr : itf.addresses)
    r.a.push_back(rec(reg.host, true, kHostTtl, dns::A{addr}));
  return r;
}

// Our own packets come back to us (multicast loopback, several interfaces on one network):
// a record is ours when it carries our data, and an address is ours on any interface.
bool Engine::is_ours(const Reg& reg, const dns::Record& rec) const {
  if (same(rec.name, reg.full)) {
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
  return std::any_of(regs_.begin(), regs_.end(), [&](const auto& kv) {
    return &kv.second != &reg && same(kv.second.full, reg.full);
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
  reg.renamed();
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
  rescheduled_ = true;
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
    send_announcement(reg, now);
    reg.announced = true;
    ++reg.sent;
    if (reg.sent < kAnnouncements) {
      reg.next = now + kAnnounceInterval * (1 << (reg.sent - 1));
    } else {
      reg.phase = Phase::Live;
      log::debug("mdns service announced", {{"name", text::debug_quote(reg.full)}});
    }
  }
}

void Engine::send_probe(const Reg& reg) {
  for (const auto& itf : interfaces_) {
    const RegRecords& r = records_of(reg, itf);
    dns::Message m;
    // QM, not QU: a unicast answer to port 5353 would reach only one of the sockets that
    // share it on this machine (another mDNS stack may hold the port too; RFC 6762 section
    // 15.1 asks a querier in that position not to ask for unicast answers).
    m.questions = {{reg.full, Type::Any, dns::kClassIn, false},
                   {reg.host, Type::Any, dns::kClassIn, false}};
    m.authorities = {r.srv.record, r.txt.record};
    for (const Rec& a : r.a) m.authorities.push_back(a.record);
    emit(itf.index, m);
  }
}

void Engine::send_announcement(const Reg& reg, Time now) {
  for (const auto& itf : interfaces_) {
    const RegRecords& r = records_of(reg, itf);
    std::vector<const Rec*> sent = {&r.ptr, &r.srv, &r.txt};
    for (const Rec& a : r.a) sent.push_back(&a);
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    for (const Rec* rec : sent) m.answers.push_back(rec->record);
    m.additionals = {r.nsec.record};
    sent.push_back(&r.nsec);
    emit(itf.index, m);
    // An answer waiting to go with any of these would repeat them.
    for (const Rec* rec : sent) {
      multicast_now(itf.index, rec->key, now);
      std::erase_if(planned_, [&](const Planned& p) {
        return p.interface == itf.index && p.rec.key == rec->key;
      });
    }
  }
}

void Engine::send_goodbye(Id id, const Reg& reg) {
  const bool host_shared = std::any_of(regs_.begin(), regs_.end(), [&](const auto& kv) {
    return kv.first != id && kv.second.announced && same(kv.second.host, reg.host);
  });
  for (const auto& itf : interfaces_) {
    const RegRecords& r = records_of(reg, itf);
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    m.answers = {r.ptr.record, r.srv.record, r.txt.record};
    // Another of our services still stands on the same host name: its addresses stay.
    if (!host_shared)
      for (const Rec& a : r.a) m.answers.push_back(a.record);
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
    on_response(*m, *itf, d.multicast, now);
  } else {
    on_query(*m, *itf, d.from, now);
  }
}

void Engine::on_query(const dns::Message& m, const Interface& itf, Endpoint from, Time now) {
  if (!m.authorities.empty()) check_probe_tie(m, itf, now);
  if (hold(m, itf, from, now)) return;
  answer(m, itf, from, now, false);
}

// A query with the TC bit set says that more of its known answers follow in further packets
// from the same host: the answer waits 400–500 ms for them (section 7.2). Returns whether the
// packet was taken in as such a query or as the rest of one.
bool Engine::hold(const dns::Message& m, const Interface& itf, Endpoint from, Time now) {
  if (from.port != kPort) return false;      // a one-shot querier sends all in one packet
  if (!m.authorities.empty()) return false;  // a probe, whose answer cannot wait
  for (Held& h : held_) {
    if (h.interface != itf.index || h.from.address != from.address) continue;
    auto& q = h.query;
    for (const auto& question : m.questions)
      if (q.questions.size() < kMaxHeldKnownAnswers) q.questions.push_back(question);
    for (const auto& k : m.answers)
      if (q.answers.size() < kMaxHeldKnownAnswers) q.answers.push_back(k);
    return true;
  }
  if (!(m.flags & dns::kFlagTruncated) || held_.size() >= kMaxHeldQueries) return false;
  held_.push_back(
      {itf.index, from, now + random_between(kKnownAnswerWaitMin, kKnownAnswerWaitMax), m});
  rescheduled_ = true;
  return true;
}

void Engine::answer(const dns::Message& m, const Interface& itf, Endpoint from, Time now,
                    bool waited) {
  // A querier that does not send from 5353 is a one-shot (legacy) resolver: it waits for a
  // direct reply with its query id and question (section 6.7).
  const bool legacy = from.port != kPort;
  // A host probing for a name we hold is answered by multicast whatever it asked for: every
  // mDNS stack on its machine then hears that the name is taken, where a unicast answer to
  // port 5353 would reach only one of the sockets sharing that port.
  const bool probe = !m.authorities.empty();
  std::vector<Want> wants;
  bool shared = false;
  auto want = [&](Id id, const Rec& rec, bool answer, bool multicast) {
    for (Want& w : wants) {
      if (w.rec->key != rec.key) continue;
      w.answer = w.answer || answer;
      w.multicast = w.multicast || (answer && multicast);
      return;
    }
    wants.push_back({id, &rec, answer, answer && multicast});
  };
  for (const auto& [id, reg] : regs_) {
    if (reg.phase == Phase::Probing) continue;
    for (const auto& q : m.questions) {
      if (q.qclass != dns::kClassIn && q.qclass != dns::kClassAny) continue;
      const bool any = q.type == Type::Any;
      const bool mc = probe || !q.unicast_response;
      // The records are made only once a question is for this registration.
      if (same(q.name, reg.type) && (any || q.type == Type::Ptr)) {
        const RegRecords& r = records_of(reg, itf);
        shared = true;
        want(id, r.ptr, true, mc);
        for (const Rec* rec : {&r.srv, &r.txt}) want(id, *rec, false, mc);
        for (const Rec& a : r.a) want(id, a, false, mc);
        want(id, r.nsec, false, mc);
      }
      if (same(q.name, kServicesName) && (any || q.type == Type::Ptr)) {
        shared = true;
        want(id, records_of(reg, itf).enumeration, true, mc);
      }
      if (same(q.name, reg.full)) {
        const RegRecords& r = records_of(reg, itf);
        if (any || q.type == Type::Srv) {
          want(id, r.srv, true, mc);
          for (const Rec& a : r.a) want(id, a, false, mc);
          want(id, r.nsec, false, mc);
        }
        if (any || q.type == Type::Txt) want(id, r.txt, true, mc);
      }
      if (same(q.name, reg.host)) {
        const RegRecords& r = records_of(reg, itf);
        if (any || q.type == Type::A) {
          for (const Rec& a : r.a) want(id, a, true, mc);
        } else {
          // A type we do not have (AAAA): the NSEC record says so (section 6.1).
          want(id, r.nsec, true, mc);
        }
      }
    }
  }
  if (!m.answers.empty() && !wants.empty()) {
    const auto list = known_answers(m.answers);
    std::erase_if(wants, [&](const Want& w) { return known(list, w.rec->key, w.rec->record.ttl); });
  }
  if (std::none_of(wants.begin(), wants.end(), [](const Want& w) { return w.answer; })) return;
  if (legacy) {
    answer_directly(m, itf, from, true, wants, now);
    return;
  }

  // A question with the unicast-response bit (QU) is answered directly to the asker, unless
  // the record has not been multicast on this interface within a quarter of its time to live:
  // then the answer is multicast so that every cache on the link is refreshed too (section
  // 5.4). The asker's machine may share port 5353 among several mDNS stacks and hand our
  // unicast packet to one of them only; RFC 6762 section 15.1 makes that the asker's concern
  // (it should not ask QU then), and our own queries are QM for that reason.
  std::vector<Want> direct;
  std::vector<Want> multicast;
  for (const Want& w : wants) {
    if (!w.answer) continue;
    const auto last = multicast_at(itf.index, w.rec->key);
    const bool fresh = last && now - *last < std::chrono::seconds(w.rec->record.ttl) / 4;
    (!w.multicast && fresh ? direct : multicast).push_back(w);
  }
  for (auto* list : {&direct, &multicast}) {
    if (list->empty()) continue;
    for (const Want& w : wants)
      if (!w.answer) list->push_back(w);
  }
  if (!direct.empty()) answer_directly(m, itf, from, false, direct, now);
  if (multicast.empty()) return;
  // Shared records are answered by several hosts: each waits 20–120 ms so that their answers
  // do not collide and one can see another's and keep quiet (section 7.4). A query that
  // already waited for its known answers goes at once.
  Time base = now;
  if (shared && !waited) base += random_between(milliseconds(20), milliseconds(120));
  const Duration gap = probe ? kProbeAnswerGap : kMulticastGap;
  Time first = Time::max();
  for (const Want& w : multicast) {
    if (!w.answer) continue;
    Time due = base;
    if (const auto last = multicast_at(itf.index, w.rec->key)) due = std::max(due, *last + gap);
    plan(itf, w, gap, due);
    first = std::min(first, due);
  }
  for (const Want& w : multicast)
    if (!w.answer) plan(itf, w, gap, first);
}

// A reply to one asker: a one-shot querier gets its id and question back and short times to
// live without the cache-flush bit (section 6.7); a QU asker gets the records as they are.
// Each record goes to one asker at most once a second, as an answer or beside one, so that a
// querier that floods us with questions (or one whose address someone else fills in) does not
// get a flood back.
void Engine::answer_directly(const dns::Message& m, const Interface& itf, Endpoint to, bool legacy,
                             const std::vector<Want>& wants, Time now) {
  dns::Message r;
  r.id = m.id;
  r.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  if (legacy) r.questions = m.questions;
  auto put = [&](std::vector<dns::Record>& section, const dns::Record& rec) {
    section.push_back(rec);
    if (legacy) {
      section.back().ttl = std::min(rec.ttl, kLegacyTtl);
      section.back().cache_flush = false;
    }
  };
  for (const Want& w : wants)
    if (w.answer && may_answer_directly(to, w.rec->key, now)) put(r.answers, w.rec->record);
  if (r.answers.empty()) return;
  for (const Want& w : wants)
    if (!w.answer && may_answer_directly(to, w.rec->key, now)) put(r.additionals, w.rec->record);
  emit(itf.index, r, to);
}

// Puts a record on the list of what goes out on `itf`; one that is listed already goes once,
// at the earlier of the two moments.
void Engine::plan(const Interface& itf, const Want& w, Duration gap, Time due) {
  for (Planned& p : planned_) {
    if (p.interface != itf.index || p.rec.key != w.rec->key) continue;
    if (!w.answer) return;
    if (!p.answer || due < p.due) {
      p.answer = true;
      p.due = std::min(p.due, due);
      p.gap = std::min(p.gap, gap);
      rescheduled_ = true;
    }
    return;
  }
  planned_.push_back({itf.index, w.reg, *w.rec, w.answer, gap, due});
  rescheduled_ = true;
}

std::optional<Time> Engine::multicast_at(unsigned itf, const std::string& key) const {
  const auto per_itf = multicast_at_.find(itf);
  if (per_itf == multicast_at_.end()) return std::nullopt;
  const auto it = per_itf->second.find(key);
  if (it == per_itf->second.end()) return std::nullopt;
  return it->second;
}

void Engine::multicast_now(unsigned itf, const std::string& key, Time now) {
  auto& per_itf = multicast_at_[itf];
  if (auto it = per_itf.find(key); it != per_itf.end()) {
    it->second = now;
    return;
  }
  // Records of names given up (renamed, withdrawn) stay until they no longer matter for any
  // rule: a quarter of the longest time to live.
  constexpr Duration kForgetAfter = std::chrono::seconds(kOtherTtl) / 4;
  if (per_itf.size() >= 256)
    std::erase_if(per_itf, [&](const auto& kv) { return now - kv.second > kForgetAfter; });
  per_itf.emplace(key, now);
}

bool Engine::may_answer_directly(Endpoint to, const std::string& key, Time now) {
  std::string k;
  k.reserve(6 + key.size());
  for (int shift = 24; shift >= 0; shift -= 8) k += static_cast<char>(to.address >> shift);
  k += static_cast<char>(to.port >> 8);
  k += static_cast<char>(to.port);
  k += key;
  if (auto it = unicast_at_.find(k); it != unicast_at_.end()) {
    if (now - it->second < kMulticastGap) return false;
    it->second = now;
    return true;
  }
  if (unicast_at_.size() >= kMaxUnicastMemory) {
    std::erase_if(unicast_at_, [&](const auto& kv) { return now - kv.second >= kMulticastGap; });
    // More askers than that within one second is a flood; the surplus goes unanswered.
    if (unicast_at_.size() >= kMaxUnicastMemory) return false;
  }
  unicast_at_.emplace(std::move(k), now);
  return true;
}

// Two hosts probing for the same name at once: the one with the lexicographically later
// data wins, the other waits a second and probes again (RFC 6762 section 8.2).
void Engine::check_probe_tie(const dns::Message& m, const Interface& itf, Time now) {
  for (auto& entry : regs_) {
    const Id id = entry.first;
    Reg& reg = entry.second;
    if (reg.phase != Phase::Probing) continue;
    const RegRecords& r = records_of(reg, itf);
    for (const bool instance_name : {true, false}) {
      const std::string& name = instance_name ? reg.full : reg.host;
      std::vector<dns::Record> theirs;
      for (const auto& rec : m.authorities)
        if (same(rec.name, name)) theirs.push_back(rec);
      if (theirs.empty() || std::all_of(theirs.begin(), theirs.end(),
                                        [&](const dns::Record& rec) { return is_ours(reg, rec); }))
        continue;
      std::vector<dns::Record> ours;
      if (instance_name) {
        ours = {r.srv.record, r.txt.record};
      } else {
        for (const Rec& a : r.a) ours.push_back(a.record);
      }
      if (tie_order(ours) < tie_order(theirs)) {
        drop_pending(id);
        reg.sent = 0;
        reg.next = now + seconds(1);
        break;
      }
    }
  }
}

void Engine::on_response(const dns::Message& m, const Interface& itf, bool multicast, Time now) {
  rescheduled_ = true;  // the cache's times moved
  std::uniform_int_distribution<int> jitter(0, 20);
  for (const auto* section : {&m.answers, &m.additionals})
    for (const auto& rec : *section) cache_.add(rec, now, jitter(rng_));

  // Another responder just multicast a record we were about to send, with at least our time to
  // live: the link has it, ours would only repeat it (duplicate-answer suppression, section
  // 7.4). It counts as sent for the once-a-second rule.
  if (multicast && !planned_.empty()) {
    for (const auto& rec : m.answers) {
      if (rec.ttl == 0) continue;
      std::string key;
      std::erase_if(planned_, [&](const Planned& p) {
        if (p.interface != itf.index || rec.ttl < p.rec.record.ttl) return false;
        if (key.empty()) key = record_key(rec);
        if (p.rec.key != key) return false;
        multicast_now(itf.index, key, now);
        return true;
      });
    }
  }

  for (auto& entry : regs_) {
    const Id id = entry.first;
    Reg& reg = entry.second;
    for (const auto* section : {&m.answers, &m.additionals}) {
      const auto conflict = std::find_if(section->begin(), section->end(), [&](const auto& rec) {
        return rec.ttl != 0 && (same(rec.name, reg.full) || same(rec.name, reg.host)) &&
               !is_ours(reg, rec);
      });
      if (conflict == section->end()) continue;
      if (reg.phase == Phase::Probing) {
        // Someone else holds the name: take the next one and probe for it.
        rename(reg, same(conflict->name, reg.full));
        restart_probing(id, reg, now, true);
      } else {
        // A conflict after announcing: probe again, which renames if the other stays.
        log::info("mdns conflict with an announced service",
                  {{"name", text::debug_quote(reg.full)}});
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
  release_held(now);
  send_planned(now);
  send_queries(now);
  recompute(now);
}

void Engine::drop_pending(Id reg) {
  std::erase_if(planned_, [reg](const Planned& p) { return p.reg == reg; });
}

void Engine::release_held(Time now) {
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    const Held h = std::move(*it);
    it = held_.erase(it);
    if (const Interface* itf = find_interface(h.interface))
      answer(h.query, *itf, h.from, now, true);
  }
}

// What is due goes out as one packet per interface: the answers, and beside them the
// additional records that were not multicast within the gap.
void Engine::send_planned(Time now) {
  if (planned_.empty()) return;
  enum Fate : char { Waits, Sent, Dropped };
  for (const auto& itf : interfaces_) {
    dns::Message m;
    m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
    std::vector<Fate> fate(planned_.size(), Waits);
    auto last = [&](const Planned& p) { return multicast_at(itf.index, p.rec.key); };
    for (std::size_t i = 0; i < planned_.size(); ++i) {
      Planned& p = planned_[i];
      if (p.interface != itf.index || !p.answer || p.due > now) continue;
      if (const auto at = last(p); at && *at + p.gap > now) {
        p.due = *at + p.gap;
        continue;
      }
      m.answers.push_back(p.rec.record);
      fate[i] = Sent;
    }
    // Additional records go only beside an answer; those whose answers did not go (another
    // host sent them) go no more.
    for (std::size_t i = 0; i < planned_.size(); ++i) {
      const Planned& p = planned_[i];
      if (p.interface != itf.index || p.answer || p.due > now) continue;
      const auto at = last(p);
      const bool goes = !m.answers.empty() && (!at || *at + p.gap <= now);
      if (goes) m.additionals.push_back(p.rec.record);
      fate[i] = goes ? Sent : Dropped;
    }
    if (!m.answers.empty()) emit(itf.index, m);
    std::vector<Planned> kept;
    kept.reserve(planned_.size());
    for (std::size_t i = 0; i < planned_.size(); ++i) {
      if (fate[i] == Waits) kept.push_back(std::move(planned_[i]));
      if (fate[i] == Sent) multicast_now(itf.index, planned_[i].rec.key, now);
    }
    planned_ = std::move(kept);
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
  // Known answers that do not fit into one packet follow in further ones (section 7.2).
  for (const auto& itf : interfaces_) emit_split(itf.index, m);
}

Time Engine::next_due() const {
  Time t = cache_.next_expiry();
  for (const auto& [id, reg] : regs_)
    if (reg.phase != Phase::Live) t = std::min(t, reg.next);
  for (const auto& p : planned_) t = std::min(t, p.due);
  for (const auto& h : held_) t = std::min(t, h.due);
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
  rescheduled_ = true;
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
