// The protocol engine with a clock moved by hand: every packet it sends is read back, and
// packets of other hosts are made up here.
#include "mdns/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "packets.h"

namespace olvane::mdns {
namespace {

using namespace std::chrono_literals;
using dns::Type;
using Kind = ServiceEvent::Kind;

// Names are written in full, with the final dot. kFull is the instance label of desk() joined to
// kType, so a change to desk() has to be made here as well.
const std::string kType = "_olvane._tcp.local.";
const std::string kFull = "Olvane on desk._olvane._tcp.local.";
const std::string kHost = "olvane-1a2b.local.";
const std::string kAdbType = "_adb-tls-connect._tcp.local.";
const std::string kPhone = "adb-R58M123-AbCdEf._adb-tls-connect._tcp.local.";
constexpr std::uint32_t kOurAddress = 0xC0A80102;  // 192.168.1.2
constexpr Endpoint kPeer{0xC0A80109, kPort};       // 192.168.1.9:5353

// Builds a new value on each call, so a test can change its copy freely. The TXT entries are kept
// sorted by key, which puts "fp=ab:cd" first on the wire; the probe tie-break test counts on that
// first string being 8 bytes long.
ServiceInfo desk() {
  return {
      "Olvane on desk", kType, 27190, {{"id", "1a2b"}, {"fp", "ab:cd"}, {"name", "Desk"}}, kHost};
}

// The defaults suit records that belong to one host, such as SRV and A: cache-flush set and 120 s
// to live. PTR records are shared between hosts, so callers pass false for them, and mostly 4500
// s.
dns::Record rec(std::string name, dns::Rdata data, bool flush = true, std::uint32_t ttl = 120) {
  return dns::Record{std::move(name), dns::kClassIn, flush, ttl, std::move(data)};
}

dns::Message response(std::vector<dns::Record> answers) {
  dns::Message m;
  m.flags = dns::kFlagResponse | dns::kFlagAuthoritative;
  m.answers = std::move(answers);
  return m;
}

// Known answers travel in the answer section of a query. A test that needs a probe adds the
// proposed records to `authorities` itself.
dns::Message query(std::vector<dns::Question> questions, std::vector<dns::Record> known = {}) {
  dns::Message m;
  m.questions = std::move(questions);
  m.answers = std::move(known);
  return m;
}

// Keeps the order of the records, so comparing the result checks their order in the packet as well
// as their presence.
std::vector<Type> types_of(const std::vector<dns::Record>& recs) {
  std::vector<Type> out;
  for (const auto& r : recs) out.push_back(r.type());
  return out;
}

// A probe is a query that carries the records its sender wants to own in the authority section. An
// ordinary question leaves that section empty, and an announcement has the response flag.
bool is_probe(const dns::Message& m) { return !m.is_response() && !m.authorities.empty(); }

// One packet as the engine handed it over, parsed again. An empty `to` means multicast; otherwise
// the packet goes to that endpoint alone.
struct Sent {
  Time at;
  unsigned interface;
  std::optional<Endpoint> to;
  dns::Message m;
  std::size_t size = 0;  // bytes on the wire
};

class EngineTest : public ::testing::Test {
 protected:
  // The body runs after the member initialisers below, so `now`, `eth` and `engine` are ready.
  // Without an interface the engine would have nowhere to send.
  EngineTest() { engine.set_interfaces({eth}, now); }

  // Drains both queues of the engine into `sent` and `events`. Each packet must parse again, so
  // all the tests check the writer too. The time stamp is the current `now`, which is exact
  // because this runs right after each tick and each delivery.
  void collect() {
    for (auto& o : engine.take_outgoing()) {
      auto m = dns::parse_message(o.bytes);
      ASSERT_TRUE(m) << m.error();
      sent.push_back({now, o.interface, o.to, std::move(*m), o.bytes.size()});
    }
    // The id of the browse is dropped here, so fixture tests see events of all browses mixed
    // together. Network below keeps it.
    for (auto& e : engine.take_events()) events.push_back(std::move(e.event));
  }

  // Moves the clock by `d`, ticking at every moment the engine asks for.
  void run_for(Duration d) {
    const Time end = now + d;
    // The bound turns an engine whose next due time does not advance into a failed test instead of
    // an endless loop.
    for (int i = 0; i < 100000; ++i) {
      const Time due = engine.next_due();
      // Work due exactly at `end` is still done, because the comparison is strict. So run_for(0s)
      // carries out what is due at this very moment, and many tests use it for that.
      if (due > end) {
        now = end;
        return;
      }
      // The engine may name a moment already past; the clock then stays where it is and does not
      // run backwards.
      now = std::max(now, due);
      engine.tick(now);
      collect();
    }
    FAIL() << "the engine keeps asking for ticks";
  }

  // Sends the message through the real writer, so the engine parses bytes as from the network. The
  // clock does not move and no tick follows: what is in `sent` afterwards was produced by the
  // reception itself, while answers that wait for a tick need a run_for.
  void deliver(const dns::Message& m, Endpoint from = kPeer, unsigned itf = 2,
               bool multicast = true) {
    engine.receive({dns::write_message(m).value(), from, itf, multicast}, now);
    collect();
  }

  // A new engine on `interfaces`, nothing sent yet: each case of a table starts afresh.
  void reset(std::vector<Interface> interfaces) {
    // The same seed gives each case the same random choices. The clock is not set back, so cases
    // of one table run at later and later times.
    engine = Engine(7);
    engine.set_interfaces(std::move(interfaces), now);
    sent.clear();
    events.clear();
  }

  // Hands over what has gathered and leaves the list empty, so the next call returns just what
  // came after this one.
  std::vector<Sent> take_sent() { return std::exchange(sent, {}); }
  std::vector<ServiceEvent> take_events() { return std::exchange(events, {}); }

  // Registers desk() and runs until it is announced; nothing sent so far is kept.
  Engine::Id go_live(const ServiceInfo& info = desk()) {
    // Ten seconds are enough: the first probe leaves within 250 ms, the first announcement 750 ms
    // after it and the last one 3 s later, about 4 s in all. The engine is then idle for some 6 s,
    // which the rate-limit and quarter-life tests rely on.
    const auto id = engine.announce(info, now);
    EXPECT_TRUE(id);
    run_for(10s);
    take_sent();
    // A refused registration gives 0 instead of throwing; the EXPECT above has already marked the
    // test as failed.
    return id.value_or(0);
  }

  Engine::Id start_browse(const std::string& type = kAdbType) {
    const auto id = engine.browse(type, now);
    EXPECT_TRUE(id);
    // The first query is due at the moment of the browse itself, so this sends it. Later ones
    // follow after 1, 3, 7, 15, 31 and 63 s, times which other tests count on.
    run_for(0s);
    return id.value_or(0);
  }

  // The clock starts a day after its zero, so a default Time is long past and cannot be mistaken
  // for the present.
  Time now = Time() + 24h;
  // The index 2 is also the default interface of deliver(); a packet delivered without naming an
  // interface arrives here.
  Interface eth{2, "eth0", {kOurAddress}};
  // A fixed seed makes the random delays the same in each run. The tests still check ranges where
  // the protocol allows a range.
  Engine engine{7};
  std::vector<Sent> sent;
  std::vector<ServiceEvent> events;
};

// ---- responder ----

TEST_F(EngineTest, ProbesThreeTimesThenAnnouncesThreeTimesWithDoubling) {
  const Time start = now;
  ASSERT_TRUE(engine.announce(desk(), now));
  // An hour is far longer than the 4 s or so needed, so an extra packet sent late would spoil the
  // count of six.
  run_for(1h);
  const auto out = take_sent();
  ASSERT_EQ(out.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& p = out[i].m;
    EXPECT_TRUE(is_probe(p));
    // One probe asks for both names at once, with type ANY, because any record of another host
    // under either name would be a conflict.
    EXPECT_EQ(p.questions, (std::vector<dns::Question>{{kFull, Type::Any, dns::kClassIn, false},
                                                       {kHost, Type::Any, dns::kClassIn, false}}));
    // The PTR record is not proposed: its name, the service type, is shared by all instances and
    // nobody can own it.
    EXPECT_EQ(types_of(p.authorities), (std::vector<Type>{Type::Srv, Type::Txt, Type::A}));
  }
  // The wait before the first probe is random, so just its upper bound is checked. The steps after
  // it are exact.
  EXPECT_LE(out[0].at - start, 250ms);
  EXPECT_EQ(out[1].at - out[0].at, 250ms);
  EXPECT_EQ(out[2].at - out[1].at, 250ms);
  EXPECT_EQ(out[3].at - out[2].at, 250ms) << "announced once no one objected for 250 ms";
  EXPECT_EQ(out[4].at - out[3].at, 1s);
  EXPECT_EQ(out[5].at - out[4].at, 2s);
  for (int i = 3; i < 6; ++i) {
    SCOPED_TRACE(i);
    const auto& a = out[i].m;
    EXPECT_TRUE(a.is_response());
    EXPECT_EQ(out[i].interface, 2u);
    EXPECT_FALSE(out[i].to);
    ASSERT_EQ(a.answers.size(), 4u);
    // Cache-flush is off for the PTR record. With it on, listeners would drop the PTR records of
    // other hosts with the same service type.
    EXPECT_EQ(a.answers[0], rec(kType, dns::Ptr{kFull}, false, 4500));
    EXPECT_EQ(a.answers[1], rec(kFull, dns::Srv{0, 0, 27190, kHost}));
    // Compared as a map, so the test does not depend on the order of the strings inside the TXT
    // record.
    EXPECT_EQ(dns::txt_map(std::get<dns::Txt>(a.answers[2].data)), desk().txt);
    EXPECT_EQ(a.answers[2].ttl, 4500u);
    EXPECT_EQ(a.answers[3], rec(kHost, dns::A{kOurAddress}));
  }
  EXPECT_EQ(engine.next_due(), Time::max()) << "nothing more to do once announced";
}

// One question and the reply expected. `shared` selects which delay is checked and has no effect
// where `answers` is empty.
struct AnswerCase {
  const char* what;
  dns::Message query;
  std::vector<Type> answers;  // empty: no response at all
  std::vector<Type> additionals;
  bool shared;  // a shared answer waits 20–120 ms
};

TEST_F(EngineTest, AnswersQueriesForItsNames) {
  const auto ptr = rec(kType, dns::Ptr{kFull}, false, 4500);
  const auto q = [](std::string name, Type t) { return dns::Question{std::move(name), t}; };
  // A known answer silences ours from half the true TTL upward: for 4500 s, 2250 is enough and
  // 2249 is not. A known address is also left out of the additional records. A question for AAAA,
  // which the host does not have, gets an NSEC record in place of silence, so the asker learns
  // there is nothing to wait for.
  const AnswerCase cases[] = {
      {"PTR of the type",
       query({q(kType, Type::Ptr)}),
       {Type::Ptr},
       {Type::Srv, Type::Txt, Type::A, Type::Nsec},
       true},
      {"PTR, name in other case",
       query({q("_OLVANE._TCP.local.", Type::Ptr)}),
       {Type::Ptr},
       {Type::Srv, Type::Txt, Type::A, Type::Nsec},
       true},
      {"PTR known with full TTL", query({q(kType, Type::Ptr)}, {ptr}), {}, {}, true},
      {"PTR known with half its TTL",
       query({q(kType, Type::Ptr)}, {rec(kType, dns::Ptr{kFull}, false, 2250)}),
       {},
       {},
       true},
      {"PTR known with less than half",
       query({q(kType, Type::Ptr)}, {rec(kType, dns::Ptr{kFull}, false, 2249)}),
       {Type::Ptr},
       {Type::Srv, Type::Txt, Type::A, Type::Nsec},
       true},
      {"SRV of the instance",
       query({q(kFull, Type::Srv)}),
       {Type::Srv},
       {Type::A, Type::Nsec},
       false},
      {"TXT of the instance", query({q(kFull, Type::Txt)}), {Type::Txt}, {}, false},
      {"ANY of the instance",
       query({q(kFull, Type::Any)}),
       {Type::Srv, Type::Txt},
       {Type::A, Type::Nsec},
       false},
      {"SRV with the address known",
       query({q(kFull, Type::Srv)}, {rec(kHost, dns::A{kOurAddress})}),
       {Type::Srv},
       {Type::Nsec},
       false},
      {"A of the host", query({q(kHost, Type::A)}), {Type::A}, {}, false},
      {"AAAA of the host", query({q(kHost, Type::Aaaa)}), {Type::Nsec}, {}, false},
      {"service types",
       query({q("_services._dns-sd._udp.local.", Type::Ptr)}),
       {Type::Ptr},
       {},
       true},
      {"another type", query({q("_googlecast._tcp.local.", Type::Ptr)}), {}, {}, false},
      {"another host", query({q("Android.local.", Type::A)}), {}, {}, false},
  };
  go_live();
  // All cases use one live engine, so a case must not leave a waiting answer behind for the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Time asked = now;
    deliver(c.query);
    // Cases lie more than a second apart: no record was multicast within the last second.
    run_for(2s);
    const auto out = take_sent();
    if (c.answers.empty()) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].m.is_response());
    EXPECT_FALSE(out[0].to) << "answers to port 5353 are multicast";
    EXPECT_EQ(types_of(out[0].m.answers), c.answers);
    EXPECT_EQ(types_of(out[0].m.additionals), c.additionals);
    if (c.shared) {
      EXPECT_GE(out[0].at - asked, 20ms);
      EXPECT_LE(out[0].at - asked, 120ms);
    } else {
      // Names owned by one host need no random wait, since no other host would answer at the same
      // moment. The answer leaves before the clock moves.
      EXPECT_EQ(out[0].at, asked);
    }
  }
}

// A source port other than 5353 marks a plain DNS client that does not listen to multicast. It
// needs the reply at its own port, with its id and question repeated, or it could not match the
// two.
TEST_F(EngineTest, AOneShotQuerierGetsADirectReplyWithItsIdAndShortTtls) {
  go_live();
  auto q = query({{kFull, Type::Srv}});
  q.id = 0x4242;
  const Endpoint asker{0xC0A80109, 40000};
  deliver(q, asker);
  run_for(1s);
  const auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, asker);
  EXPECT_EQ(out[0].m.id, 0x4242);
  EXPECT_EQ(out[0].m.questions, q.questions);
  // Both sections are checked. Such a client keeps no track of multicast updates, so it gets at
  // most 10 s to live and no cache-flush bit, which it would read as part of the class.
  for (const auto* section : {&out[0].m.answers, &out[0].m.additionals}) {
    for (const auto& r : *section) {
      EXPECT_LE(r.ttl, 10u);
      EXPECT_FALSE(r.cache_flush);
    }
  }
}

// The two addresses of wlan0 must both be in the answer and the one of eth0 must not: an asker on
// one network may be unable to reach an address of the other.
TEST_F(EngineTest, AnswersLeaveByTheQuerysInterfaceWithItsAddresses) {
  const Interface wifi{3, "wlan0", {0x0A000005, 0x0A000006}};
  engine.set_interfaces({eth, wifi}, now);
  go_live();
  deliver(query({{kHost, Type::A}}), {0x0A000009, kPort}, 3);
  run_for(0s);
  const auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].interface, 3u);
  EXPECT_EQ(out[0].m.answers,
            (std::vector{rec(kHost, dns::A{0x0A000005}), rec(kHost, dns::A{0x0A000006})}));
  deliver(query({{kHost, Type::A}}), {0x0A000009, kPort}, 9);
  run_for(1s);
  EXPECT_TRUE(take_sent().empty()) << "a packet from an interface we do not serve";
}

TEST_F(EngineTest, AnnouncesOnEveryInterfaceAndAgainWhenTheyChange) {
  const Interface wifi{3, "wlan0", {0x0A000005}};
  engine.set_interfaces({eth, wifi}, now);
  go_live();
  // Two interfaces stay as they were and one is new. The announcements are repeated on all three,
  // three times each, without probing again, as the check for responses in the loop shows.
  engine.set_interfaces({eth, wifi, Interface{4, "usb0", {0x0A0A0A01}}}, now);
  run_for(10s);
  std::map<unsigned, int> per_interface;
  for (const auto& s : take_sent()) {
    EXPECT_TRUE(s.m.is_response());
    ++per_interface[s.interface];
  }
  EXPECT_EQ(per_interface, (std::map<unsigned, int>{{2, 3}, {3, 3}, {4, 3}}));
}

TEST_F(EngineTest, SaysNothingForItsNamesWhileProbing) {
  ASSERT_TRUE(engine.announce(desk(), now));
  deliver(query({{kType, Type::Ptr}, {kFull, Type::Any}, {kHost, Type::A}}));
  // The first announcement comes at least 750 ms after the first probe, so at 600 ms probing is
  // still going on whatever the random wait was. Only probes may have left by then.
  run_for(600ms);
  for (const auto& s : take_sent()) EXPECT_TRUE(is_probe(s.m));
}

TEST_F(EngineTest, SaysGoodbyeWithTtlZeroWhenWithdrawn) {
  const auto id = go_live();
  // withdraw() takes no time argument: it queues the goodbye at once, and collect() fetches it
  // without a tick.
  engine.withdraw(id);
  collect();
  const auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(types_of(out[0].m.answers), (std::vector{Type::Ptr, Type::Srv, Type::Txt, Type::A}));
  // TTL 0 tells listeners to forget the record. All four records are named, since each of them may
  // be cached somewhere.
  for (const auto& r : out[0].m.answers) EXPECT_EQ(r.ttl, 0u);
  EXPECT_FALSE(engine.instance(id));
  // Once withdrawn, the service no longer answers for its type, and its id gives no instance name.
  deliver(query({{kType, Type::Ptr}}));
  run_for(1s);
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(EngineTest, ANeverAnnouncedServiceLeavesSilently) {
  const auto id = engine.announce(desk(), now);
  ASSERT_TRUE(id);
  // After 300 ms at least one probe has left, since the first goes within 250 ms, but the first
  // announcement has not.
  run_for(300ms);
  take_sent();
  engine.withdraw(*id);
  collect();
  // Nobody has been told to cache these records, so there is nothing to take back.
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(EngineTest, AnotherHostsAddressForOurHostKeepsTheGoodbyeOfASharedHost) {
  auto second = desk();
  second.instance = "Second";
  const auto a = go_live();
  // Both services use the host name kHost and so the same A record. A goodbye for it would make
  // listeners lose the address of the second service.
  go_live(second);
  engine.withdraw(a);
  collect();
  const auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(types_of(out[0].m.answers), (std::vector{Type::Ptr, Type::Srv, Type::Txt}))
      << "the host's address stays while another service stands on it";
}

TEST_F(EngineTest, ANameTakenWhileProbingMovesOnToTheNextNumber) {
  const auto id = engine.announce(desk(), now);
  ASSERT_TRUE(id);
  // 260 ms is just over the longest first wait, so one probe has left and the conflicting answer
  // falls into the probing phase.
  run_for(260ms);
  deliver(response({rec(kFull, dns::Srv{0, 0, 9, "other.local."})}));
  // The rename is done during the delivery, before any tick. The new name is probed from the
  // start, which is why a second conflict can move it on to (3).
  EXPECT_EQ(engine.instance(*id), "Olvane on desk (2)");
  run_for(260ms);
  // Here the conflict comes from a TXT record; before it was an SRV. Foreign data under the name
  // is enough, whichever of the two types it has.
  deliver(response({rec("Olvane on desk (2)._olvane._tcp.local.", dns::Txt{{"x=1"}})}));
  EXPECT_EQ(engine.instance(*id), "Olvane on desk (3)");
  run_for(10s);
  const auto out = take_sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().m.answers.at(0),
            rec(kType, dns::Ptr{"Olvane on desk (3)._olvane._tcp.local."}, false, 4500));
}

TEST_F(EngineTest, AfterFifteenConflictsInTenSecondsProbingPausesFiveSeconds) {
  const auto id = engine.announce(desk(), now);
  ASSERT_TRUE(id);
  // Sixteen conflicts 260 ms apart take 4.16 s, so all fall within one window of ten seconds. Each
  // adds one to the number: the first gives (2), the sixteenth (17).
  for (int i = 0; i < 16; ++i) {
    run_for(260ms);
    // The name is read anew in each round, as the conflict has to hit the name being probed now
    // and not the one before.
    const std::string name = dns::escape_label(engine.instance(*id).value()) + "." + kType;
    deliver(response({rec(name, dns::Txt{{"x=1"}})}));
  }
  EXPECT_EQ(engine.instance(*id), "Olvane on desk (17)");
  take_sent();
  const Time last = now;
  run_for(10s);
  const auto out = take_sent();
  ASSERT_FALSE(out.empty());
  // The next probe leaves exactly 5 s after the last conflict, in place of the short wait used
  // while conflicts are few.
  EXPECT_EQ(out[0].at - last, 5s);
}

TEST_F(EngineTest, AHostNameTakenWhileProbingGetsANumber) {
  const auto id = engine.announce(desk(), now);
  ASSERT_TRUE(id);
  run_for(260ms);
  deliver(response({rec(kHost, dns::A{0x0A000001})}));
  run_for(10s);
  const auto out = take_sent();
  ASSERT_FALSE(out.empty());
  // The SRV target has to follow the renamed host, or browsers would look up the address of the
  // other machine. The instance name is a separate claim and keeps its text.
  EXPECT_EQ(out.back().m.answers.at(1), rec(kFull, dns::Srv{0, 0, 27190, "olvane-1a2b-2.local."}));
  EXPECT_EQ(engine.instance(*id), "Olvane on desk");
}

TEST_F(EngineTest, RenamesStayWithin63BytesAndWholeCharacters) {
  auto info = desk();
  info.instance.clear();
  // The suffix " (2)" takes 4 of the 63 bytes and leaves 59. Each letter is 2 bytes long, so byte
  // 59 would be half a letter; the cut falls back to 58, which is 29 letters, and the result has
  // 62 bytes.
  for (int i = 0; i < 31; ++i) info.instance += "ж";  // 62 bytes
  const auto id = engine.announce(info, now);
  ASSERT_TRUE(id);
  run_for(260ms);
  deliver(response({rec(dns::escape_label(info.instance) + "." + kType, dns::Txt{{"x=1"}})}));
  const std::string renamed = engine.instance(*id).value();
  EXPECT_LE(renamed.size(), 63u);
  EXPECT_EQ(renamed, info.instance.substr(0, 58) + " (2)");
}

// The packets come back with the address of kPeer as their source, so the engine cannot know them
// by their sender and has to judge by the data.
TEST_F(EngineTest, OurOwnPacketsComingBackAreNoConflict) {
  const Interface wifi{3, "wlan0", {0x0A000005}};
  engine.set_interfaces({eth, wifi}, now);
  const auto id = engine.announce(desk(), now);
  ASSERT_TRUE(id);
  // Every packet loops back, on both interfaces (both on one network).
  for (int i = 0; i < 200 && engine.next_due() != Time::max(); ++i) {
    // Goes straight to the next moment the engine asks for. The surrounding loop ends when nothing
    // is due any more, that is once all announcements are out.
    run_for(engine.next_due() - now);
    for (const auto& s : take_sent()) {
      // A packet sent on eth0 also arrives on wlan0, and the other way round. So an A record with
      // the address of either interface has to count as ours on both.
      for (unsigned itf : {2u, 3u})
        engine.receive({dns::write_message(s.m).value(), kPeer, itf}, now);
    }
    collect();
  }
  EXPECT_EQ(engine.instance(*id), "Olvane on desk");
}

TEST_F(EngineTest, TwoLocalServicesOfOneNameAreNumbered) {
  const auto a = engine.announce(desk(), now);
  // Both registrations are made at the same moment and no packet is exchanged: the engine compares
  // with its own services before it probes.
  const auto b = engine.announce(desk(), now);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(engine.instance(*a), "Olvane on desk");
  EXPECT_EQ(engine.instance(*b), "Olvane on desk (2)");
}

TEST_F(EngineTest, OfTwoSimultaneousProbesTheLaterDataWins) {
  // The rival SRV has port 1, below our 27190, in both probes, and yet the second probe wins. TXT
  // (type 16) sorts before SRV (type 33), so the TXT data decides first.
  const auto probe_with_txt = [](std::string txt) {
    dns::Message m = query({{kFull, Type::Any}});
    m.authorities = {rec(kFull, dns::Srv{0, 0, 1, "x.local."}), rec(kFull, dns::Txt{{txt}})};
    return m;
  };
  ASSERT_TRUE(engine.announce(desk(), now));
  run_for(260ms);
  take_sent();
  // Our TXT begins with the byte 8 ("fp=ab:cd"): a TXT beginning with 1 is earlier and loses.
  deliver(probe_with_txt("a"));
  run_for(260ms);
  auto out = take_sent();
  ASSERT_FALSE(out.empty()) << "probing goes on";
  for (const auto& s : out) EXPECT_TRUE(is_probe(s.m));

  // A string of 100 bytes puts the length byte 100 in front, which is greater than our 8, so this
  // data is later and wins.
  deliver(probe_with_txt(std::string(100, 'z')));
  const Time lost = now;
  // The other host falls silent after its probe, so the second attempt goes through under the same
  // name.
  run_for(1h);
  out = take_sent();
  ASSERT_EQ(out.size(), 6u) << "three probes again, then three announcements";
  EXPECT_EQ(out[0].at - lost, 1s) << "the loser waits a second before probing again";
  EXPECT_TRUE(is_probe(out[2].m));
}

TEST_F(EngineTest, AConflictAfterAnnouncingProbesAgainAndRenames) {
  const auto id = go_live();
  // A live service does not give up its name at the first contradiction; it goes back to probing,
  // which 300 ms are enough to show.
  deliver(response({rec(kFull, dns::Srv{0, 0, 9, "other.local."})}));
  run_for(300ms);
  const auto out = take_sent();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(is_probe(out.back().m));
  // The other host answers the probe.
  deliver(response({rec(kFull, dns::Srv{0, 0, 9, "other.local."})}));
  EXPECT_EQ(engine.instance(id), "Olvane on desk (2)");
}

TEST_F(EngineTest, GoodbyesOfOthersAreNoConflict) {
  const auto id = go_live();
  // The record has foreign data but TTL 0: its sender is giving the name up, not claiming it.
  // Probing again would be needless traffic.
  deliver(response({rec(kFull, dns::Srv{0, 0, 9, "other.local."}, true, 0)}));
  run_for(10s);
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(engine.instance(id), "Olvane on desk");
}

TEST_F(EngineTest, RegistrationsThatCannotBeAnnouncedAreRefused) {
  struct Bad {
    const char* what;
    ServiceInfo info;
  };
  // Takes any change as a function and applies it to a new copy of desk(), so each case differs
  // from a valid registration in one field.
  auto with = [](auto change) {
    auto info = desk();
    change(info);
    return info;
  };
  // A DNS label holds at most 63 bytes, hence the case of 64. In a TXT string the first "=" ends
  // the key, so a key with "=" in it would be read back as a different key and value.
  const Bad cases[] = {
      {"empty instance", with([](ServiceInfo& i) { i.instance.clear(); })},
      {"instance of 64 bytes", with([](ServiceInfo& i) { i.instance = std::string(64, 'x'); })},
      {"port 0", with([](ServiceInfo& i) { i.port = 0; })},
      {"type outside .local", with([](ServiceInfo& i) { i.type = "_olvane._tcp.example.com."; })},
      {"type not a name", with([](ServiceInfo& i) { i.type = "_olvane.._tcp.local."; })},
      {"host outside .local", with([](ServiceInfo& i) { i.host = "desk.example."; })},
      {"TXT key with =", with([](ServiceInfo& i) {
         i.txt = {{"a=b", "c"}};
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(engine.announce(c.info, now));
  }
  auto no_host = desk();
  no_host.host.clear();
  // Also shows that the refusals above left nothing behind: the same engine takes this
  // registration and keeps going.
  const auto id = go_live(no_host);
  ASSERT_TRUE(engine.instance(id));
  // The spaces of the instance become hyphens in the host name made from it.
  deliver(query({{"Olvane-on-desk.local.", Type::A}}));
  run_for(0s);
  EXPECT_EQ(take_sent().size(), 1u) << "without a host name one is made from the instance";
}

// ---- conflicts ----

struct ConflictCase {
  const char* what;
  bool live;           // else the conflict comes between the first and the second announcement
  bool host;           // the other host claims our host name, else our instance name
  bool other_answers;  // the other host answers our new probe
  std::string instance, host_name;
};

TEST_F(EngineTest, AConflictAfterAnnouncingProbesAgainAndRenamesOnlyIfTheOtherStays) {
  const ConflictCase cases[] = {
      {"instance, live", true, false, true, "Olvane on desk (2)", kHost},
      {"instance, announcing", false, false, true, "Olvane on desk (2)", kHost},
      {"host, live", true, true, true, "Olvane on desk", "olvane-1a2b-2.local."},
      {"host, announcing", false, true, true, "Olvane on desk", "olvane-1a2b-2.local."},
      {"instance, the other went", true, false, false, "Olvane on desk", kHost},
      {"host, the other went", true, true, false, "Olvane on desk", kHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset({eth});
    const auto id = engine.announce(desk(), now);
    ASSERT_TRUE(id);
    // After 1 s the first announcement has left, between 750 ms and 1 s from the start, and the
    // second is a full second behind it. That puts the conflict between the two. After 10 s all
    // three are out.
    run_for(c.live ? 10s : 1s);
    auto out = take_sent();
    ASSERT_FALSE(out.empty());
    ASSERT_TRUE(out.back().m.is_response()) << "announcing has begun";
    // The foreign claim is either another address for our host name or another SRV for our
    // instance; one engine owns both names but renames the one in dispute.
    const auto theirs = c.host ? response({rec(kHost, dns::A{0x0A000001})})
                               : response({rec(kFull, dns::Srv{0, 0, 9, "other.local."})});
    deliver(theirs);
    run_for(300ms);
    out = take_sent();
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(is_probe(out.back().m)) << "probing again";
    // This second answer to the new probe costs us the name. Without it the three probes pass
    // unopposed and the old name is announced again.
    if (c.other_answers) deliver(theirs);
    run_for(10s);
    out = take_sent();
    ASSERT_FALSE(out.empty());
    // The last packet has to be consistent as a whole: PTR to the instance, SRV to the host,
    // address under the host name, each with the name it ended up with.
    const dns::Message& last = out.back().m;
    ASSERT_TRUE(last.is_response());
    EXPECT_EQ(engine.instance(*id), c.instance);
    const std::string full = dns::escape_label(c.instance) + "." + kType;
    EXPECT_EQ(last.answers.at(0), rec(kType, dns::Ptr{full}, false, 4500));
    EXPECT_EQ(last.answers.at(1), rec(full, dns::Srv{0, 0, 27190, c.host_name}));
    EXPECT_EQ(last.answers.at(3), rec(c.host_name, dns::A{kOurAddress}));
  }
}

TEST_F(EngineTest, OfTwoSimultaneousProbesForOurHostNameTheLaterAddressWins) {
  // The probe disputes the host name alone, so the comparison comes down to the address bytes,
  // read as unsigned numbers.
  const auto probe_with_address = [](std::uint32_t address) {
    dns::Message m = query({{kHost, Type::Any}});
    m.authorities = {rec(kHost, dns::A{address})};
    return m;
  };
  ASSERT_TRUE(engine.announce(desk(), now));
  run_for(260ms);
  take_sent();
  // Ours is 192.168.1.2: 10.0.0.1 is earlier and loses.
  deliver(probe_with_address(0x0A000001));
  run_for(260ms);
  auto out = take_sent();
  ASSERT_FALSE(out.empty()) << "probing goes on";
  for (const auto& s : out) EXPECT_TRUE(is_probe(s.m));

  deliver(probe_with_address(0xC0A80109));
  const Time lost = now;
  run_for(1h);
  out = take_sent();
  ASSERT_EQ(out.size(), 6u) << "three probes again, then three announcements";
  EXPECT_EQ(out[0].at - lost, 1s) << "the loser waits a second before probing again";
}

// ---- what the link asks of a responder: rate limits, duplicate and unicast answers ----

std::string named(const dns::Record& r) { return r.name + " " + dns::to_string(r.type()); }

TEST_F(EngineTest, ARecordIsMulticastAtMostOnceASecondAndLateAskersAreAnsweredThen) {
  go_live();
  // 100 queries a second, for the type and for the instance in turn, for three seconds.
  const Time first = now;
  Time last_asked;
  // Queries go out every 10 ms with odd and even rounds taking turns, so each kind of question
  // comes every 20 ms, far more often than it may be answered.
  for (int i = 0; i < 300; ++i) {
    last_asked = now;
    deliver(i % 2 ? query({{kFull, Type::Srv}}) : query({{kType, Type::Ptr}}));
    run_for(10ms);
  }
  run_for(2s);
  // Additional records are counted along with answers. A record that went as an answer must not go
  // again within the second beside another record.
  std::map<std::string, std::vector<Time>> multicast;  // when each record went
  for (const auto& s : take_sent()) {
    EXPECT_FALSE(s.to);
    for (const auto* section : {&s.m.answers, &s.m.additionals})
      for (const auto& r : *section) multicast[named(r)].push_back(s.at);
  }
  const auto srv = named(rec(kFull, dns::Srv{}));
  const auto ptr = named(rec(kType, dns::Ptr{}));
  ASSERT_TRUE(multicast.count(srv) && multicast.count(ptr));
  for (const auto& [name, times] : multicast) {
    SCOPED_TRACE(name);
    // Questions come for 3 s. Sent at the first chance and then a second apart, a record goes
    // about at 0, 1, 2 and 3 s: four times at most.
    EXPECT_LE(times.size(), 4u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 1s);
  }
  EXPECT_LE(multicast[ptr].front() - first, 120ms) << "the first asker waits only 20-120 ms";
  EXPECT_LE(multicast[srv].front() - first, 10ms) << "the first SRV asker is answered at once";
  // The last questions came after the last answers but one; they are answered, a second
  // after the answer before.
  EXPECT_GE(multicast[srv].back(), last_asked - 10ms);
  EXPECT_GE(multicast[ptr].back(), last_asked - 10ms);
}

struct GapCase {
  const char* what;
  Duration after;  // since the first answer
  bool probe;      // a host probing for our instance name asks
  unsigned itf;
  Duration delay;  // of the second answer
};

// An asker that comes too early is answered when the gap ends: 300 + 700 ms make the second, and
// for a probe 100 + 150 ms make the quarter second. Probes get the shorter gap because the prober
// takes the name if it hears nothing for 250 ms.
TEST_F(EngineTest, TheGapIsPerInterfaceAndAProbeWaitsOnlyAQuarterSecond) {
  const Interface wifi{3, "wlan0", {0x0A000005}};
  const GapCase cases[] = {
      {"asked again 300 ms later", 300ms, false, 2, 700ms},
      {"asked again a second later", 1s, false, 2, 0ms},
      {"asked on another interface", 300ms, false, 3, 0ms},
      {"probed for 300 ms later", 300ms, true, 2, 0ms},
      {"probed for 100 ms later", 100ms, true, 2, 150ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset({eth, wifi});
    go_live();
    deliver(query({{kFull, Type::Srv}}));
    run_for(0s);
    ASSERT_EQ(take_sent().size(), 1u) << "answered at once";
    run_for(c.after);
    take_sent();
    dns::Message second = query({{kFull, c.probe ? Type::Any : Type::Srv}});
    // The proposed record is what turns the question into a probe; the type ANY alone would not.
    if (c.probe) second.authorities = {rec(kFull, dns::Srv{0, 0, 9, "other.local."})};
    const Time asked = now;
    deliver(second, {c.itf == 2 ? kPeer.address : 0x0A000009, kPort}, c.itf);
    run_for(2s);
    // Just the first packet with the SRV record counts. An answer to ANY may bring other records
    // too, with a timing of their own.
    std::optional<Time> answered;
    for (const auto& s : take_sent()) {
      EXPECT_EQ(s.interface, c.itf);
      for (const auto& r : s.m.answers)
        if (r.type() == Type::Srv && !answered) answered = s.at;
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered - asked, c.delay);
  }
}

// `theirs` arrives on `itf` while our answer is waiting. `multicast` is false for a packet
// addressed to us alone, which the original asker has not seen.
struct DuplicateCase {
  const char* what;
  dns::Message theirs;
  unsigned itf;
  bool multicast;
  bool ours_goes;
};

TEST_F(EngineTest, AnotherRespondersSameAnswerWithOurTtlOrMoreSilencesOurs) {
  const Interface wifi{3, "wlan0", {0x0A000005}};
  const auto ptr = [](std::uint32_t ttl, std::string target = kFull) {
    return rec(kType, dns::Ptr{std::move(target)}, false, ttl);
  };
  dns::Message as_additional = response({});
  as_additional.additionals = {ptr(4500)};
  // Our answer is dropped only if the asker surely got the same thing: same name and data, in the
  // answer section, by multicast, on the same interface and with at least our 4500 s. At 4499 the
  // asker would forget the record sooner than we promise, so ours still goes.
  const DuplicateCase cases[] = {
      {"the same record", response({ptr(4500)}), 2, true, false},
      {"a longer time to live", response({ptr(9000)}), 2, true, false},
      {"the name in other case",
       response({rec("_OLVANE._TCP.local.", dns::Ptr{kFull}, false, 4500)}), 2, true, false},
      {"a shorter time to live", response({ptr(4499)}), 2, true, true},
      {"a goodbye", response({ptr(0)}), 2, true, true},
      {"another instance", response({ptr(4500, "Other._olvane._tcp.local.")}), 2, true, true},
      {"as an additional record", as_additional, 2, true, true},
      {"on another interface", response({ptr(4500)}), 3, true, true},
      {"sent to us alone", response({ptr(4500)}), 2, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset({eth, wifi});
    go_live();
    // The clock stands still between the question and the other host's answer, so that answer
    // falls inside the wait of at least 20 ms.
    deliver(query({{kType, Type::Ptr}}));
    EXPECT_TRUE(take_sent().empty()) << "a shared answer waits";
    deliver(c.theirs, {c.itf == 2 ? kPeer.address : 0x0A000009, kPort}, c.itf, c.multicast);
    run_for(1s);
    const auto out = take_sent();
    if (!c.ours_goes) {
      EXPECT_TRUE(out.empty()) << "nothing, the additional records neither";
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].interface, 2u);
    EXPECT_EQ(out[0].m.answers, std::vector{ptr(4500)});
  }
  // What another host sent counts as sent by us: the next asker waits out the second.
  reset({eth});
  go_live();
  deliver(query({{kType, Type::Ptr}}));
  deliver(response({ptr(4500)}));
  const Time theirs = now;
  run_for(500ms);
  deliver(query({{kType, Type::Ptr}}));
  run_for(2s);
  const auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  // Asked at 500 ms, the answer would be due by 620 ms at the latest, but it is held until a
  // second after the other host's packet.
  EXPECT_EQ(out[0].at - theirs, 1s);
}

struct UnicastCase {
  const char* what;
  Duration wait;  // after the service went live
  dns::Message query;
  std::vector<Type> direct;  // answers sent to the asker alone
  std::vector<Type> direct_additionals;
  std::vector<Type> multicast;  // answers multicast
};

// The last field set to true asks for a reply to the asker alone. It is a wish: the engine may
// still multicast.
dns::Question qu(std::string name, Type type) {
  return dns::Question{std::move(name), type, dns::kClassIn, true};
}

TEST_F(EngineTest, AQuQuestionIsAnsweredToTheAskerUnlessTheLinkHasNotHeardTheRecordLately) {
  // go_live() ends about 6 s after the last announcement; the address records live 120 s,
  // so 30 s later they are past a quarter of it, and the PTR record (4500 s) is not.
  dns::Message probe = query({qu(kFull, Type::Any)});
  probe.authorities = {rec(kFull, dns::Srv{0, 0, 9, "other.local."})};
  // A record that goes by multicast is left out of the direct reply, so in the mixed case the A
  // record is missing from its additional records. A record asked for in both ways goes once, by
  // multicast. A probe is answered by multicast even if it asks for a direct reply.
  const UnicastCase cases[] = {
      {"the type, just announced",
       0s,
       query({qu(kType, Type::Ptr)}),
       {Type::Ptr},
       {Type::Srv, Type::Txt, Type::A, Type::Nsec},
       {}},
      {"the address, just announced", 0s, query({qu(kHost, Type::A)}), {Type::A}, {}, {}},
      {"the address, announced long ago", 30s, query({qu(kHost, Type::A)}), {}, {}, {Type::A}},
      {"both, the address announced long ago",
       30s,
       query({qu(kType, Type::Ptr), qu(kHost, Type::A)}),
       {Type::Ptr},
       {Type::Srv, Type::Txt, Type::Nsec},
       {Type::A}},
      {"one record asked QU and QM",
       0s,
       query({qu(kHost, Type::A), {kHost, Type::A}}),
       {},
       {},
       {Type::A}},
      {"a probe", 0s, probe, {}, {}, {Type::Srv, Type::Txt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset({eth});
    go_live();
    run_for(c.wait);
    take_sent();
    deliver(c.query);
    run_for(1s);
    std::vector<Type> direct, direct_additionals, multicast;
    for (const auto& s : take_sent()) {
      if (s.to) {
        EXPECT_EQ(*s.to, kPeer) << "to the asker's address and port";
        EXPECT_TRUE(s.m.questions.empty());
        for (const auto& r : s.m.answers) {
          direct.push_back(r.type());
          // Unlike the reply to a one-shot client, this one goes to a full mDNS host: it repeats
          // no question, and it keeps the cache-flush bit and the true TTL, which is above
          // kLegacyTtl.
          EXPECT_EQ(r.cache_flush, r.type() != Type::Ptr) << "the records as they are";
          EXPECT_GT(r.ttl, Engine::kLegacyTtl);
        }
        for (const auto& r : s.m.additionals) direct_additionals.push_back(r.type());
      } else {
        for (const auto& r : s.m.answers) multicast.push_back(r.type());
      }
    }
    EXPECT_EQ(direct, c.direct);
    EXPECT_EQ(direct_additionals, c.direct_additionals);
    EXPECT_EQ(multicast, c.multicast);
  }
}

TEST_F(EngineTest, ADirectAnswerGoesToOneAskerAtMostOnceASecond) {
  go_live();
  auto one_shot = query({{kFull, Type::Srv}});
  const Endpoint asker{0xC0A80109, 40000};
  const Endpoint other{0xC0A8010A, 40000};
  struct Ask {
    dns::Message q;
    Endpoint from;
    Duration after;  // since the previous question
    bool answered;
  };
  // On one running clock, kPeer is answered at 0 s, refused at 0.5 s and answered again at 1 s, so
  // a refused question does not start the second anew. `asker` has the address of kPeer but
  // another port, and gets the SRV record that kPeer was refused at the same moment: an asker is
  // address and port together.
  const Ask asks[] = {
      {query({qu(kType, Type::Ptr)}), kPeer, 0s, true},
      {query({qu(kType, Type::Ptr)}), kPeer, 500ms, false},
      {query({qu(kType, Type::Ptr)}), {0xC0A8010A, kPort}, 0s, true},
      {query({qu(kType, Type::Ptr)}), kPeer, 500ms, true},
      // The SRV record went beside the PTR record just now.
      {query({qu(kFull, Type::Srv)}), kPeer, 0s, false},
      {one_shot, asker, 0s, true},
      {one_shot, asker, 900ms, false},
      {one_shot, other, 0s, true},
      {one_shot, asker, 100ms, true},
  };
  int i = 0;
  for (const auto& a : asks) {
    SCOPED_TRACE(i++);
    run_for(a.after);
    take_sent();
    deliver(a.q, a.from);
    // No tick lies between the delivery and this line, so a direct answer is sent while the
    // question is being received.
    const auto out = take_sent();
    EXPECT_EQ(out.size(), a.answered ? 1u : 0u);
    for (const auto& s : out) EXPECT_EQ(s.to, a.from);
  }
}

struct TruncatedCase {
  const char* what;
  std::optional<Endpoint> rest_from;  // who sends the rest of the known answers, if anyone
  bool rest_knows_ours;
  bool answered;
};

// The TC bit on a query says that more known answers follow in further packets. Answering at once
// could send a record the asker was about to list.
TEST_F(EngineTest, AQueryWithTheTcBitWaitsForTheRestOfItsKnownAnswers) {
  const auto other_ptr = rec(kType, dns::Ptr{"Other._olvane._tcp.local."}, false, 4500);
  const TruncatedCase cases[] = {
      {"the rest lists our record", kPeer, true, false},
      {"the rest lists other records", kPeer, false, true},
      {"another host lists our record", Endpoint{0xC0A8010A, kPort}, true, true},
      {"no rest comes", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset({eth});
    go_live();
    auto first = query({{kType, Type::Ptr}}, {other_ptr});
    // The flag is set alone, without the response flag, so the packet remains a query. The one
    // record it lists is not ours and silences nothing yet.
    first.flags = dns::kFlagTruncated;
    const Time asked = now;
    deliver(first);
    // 300 ms is below the shortest wait of 400 ms, so the rest arrives in time.
    run_for(300ms);
    EXPECT_TRUE(take_sent().empty());
    if (c.rest_from) {
      // The continuation has no question of its own; it belongs to the first packet through its
      // sender. So a list from another host, though it names our record, does not silence us.
      deliver(query({}, {c.rest_knows_ours
                             ? rec(kType, dns::Ptr{kFull}, false, 4500)
                             : rec(kType, dns::Ptr{"Third._olvane._tcp.local."}, false, 4500)}),
              *c.rest_from);
    }
    run_for(1s);
    const auto out = take_sent();
    if (!c.answered) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(types_of(out[0].m.answers), std::vector{Type::Ptr});
    EXPECT_GE(out[0].at - asked, 400ms);
    EXPECT_LE(out[0].at - asked, 500ms);
  }
  // A probe of the same host while it sends its known answers cannot wait for them.
  reset({eth});
  go_live();
  auto first = query({{kType, Type::Ptr}}, {other_ptr});
  first.flags = dns::kFlagTruncated;
  deliver(first);
  // The prober would take the name after 250 ms of silence, while the wait for known answers lasts
  // at least 400 ms. So the probe is answered now, and the PTR question goes on waiting.
  dns::Message probe = query({{kFull, Type::Any}});
  probe.authorities = {rec(kFull, dns::Srv{0, 0, 9, "other.local."})};
  deliver(probe);
  run_for(0s);
  const auto out = take_sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(types_of(out[0].m.answers), (std::vector{Type::Srv, Type::Txt}));
}

// ---- browser ----

TEST_F(EngineTest, BrowseQueriesBackOffFromOneSecondToAnHour) {
  start_browse();
  run_for(10h);
  const auto out = take_sent();
  ASSERT_GT(out.size(), 12u);
  Duration expected = 1s;
  // The first query serves as the starting point in time, and its questions are not checked. The
  // gaps are 1, 2, 4 s and so on up to 2048 s; the next would be 4096 s and is capped at 3600 s.
  for (std::size_t i = 1; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].m.questions,
              (std::vector<dns::Question>{{kAdbType, Type::Ptr, dns::kClassIn, false}}));
    EXPECT_EQ(out[i].at - out[i - 1].at, expected);
    expected = std::min<Duration>(expected * 2, 1h);
  }
  EXPECT_EQ(take_events(), (std::vector{ServiceEvent{Kind::SearchStarted, kAdbType}}));
}

TEST_F(EngineTest, ResolvesAnInstanceFromOneAnnouncement) {
  start_browse();
  take_events();
  // Raw bytes are handed over without deliver(), so this packet does not come from our own writer.
  engine.receive({test::kZeroconfResponse, kPeer, 2}, now);
  collect();
  ServiceEvent found{Kind::Found, kAdbType, kPhone};
  ServiceEvent resolved{Kind::Resolved, kAdbType,     kPhone,        "Android.local.",
                        37123,          {0xC0A80114}, {"fe80::1:2"}, {{"v", "13"}, {"name", "x"}}};
  // The order matters to a listener: Found comes before Resolved, even if one packet brings
  // everything.
  EXPECT_EQ(take_events(), (std::vector{found, resolved}));
  run_for(30s);
  for (const auto& s : take_sent())
    for (const auto& q : s.m.questions) EXPECT_EQ(q.name, kAdbType) << "nothing left to ask";
}

TEST_F(EngineTest, AsksForWhatIsMissing) {
  start_browse();
  take_events();
  take_sent();
  // Only the PTR record: it is enough for Found, but host, port and TXT are still unknown.
  deliver(response({rec(kAdbType, dns::Ptr{kPhone}, false, 4500)}));
  EXPECT_EQ(take_events(), (std::vector{ServiceEvent{Kind::Found, kAdbType, kPhone}}));
  run_for(0s);
  auto out = take_sent();
  // Both missing records are asked for in one packet and without delay.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].m.questions,
            (std::vector<dns::Question>{{kPhone, Type::Srv}, {kPhone, Type::Txt}}));

  // The port is known now, but a service without an address cannot be reached, so Resolved is held
  // back. The next question is for the SRV target, a name unknown until this packet.
  deliver(
      response({rec(kPhone, dns::Srv{0, 0, 5555, "Android.local."}), rec(kPhone, dns::Txt{{""}})}));
  EXPECT_TRUE(take_events().empty()) << "no address yet";
  run_for(1s);
  out = take_sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().m.questions.back(), (dns::Question{"Android.local.", Type::A}));

  // The event comes with the reception of the missing piece. Its TXT map is empty, as the record
  // held one empty string.
  deliver(response({rec("Android.local.", dns::A{0x0A000005})}));
  EXPECT_EQ(take_events(),
            (std::vector{ServiceEvent{
                Kind::Resolved, kAdbType, kPhone, "Android.local.", 5555, {0x0A000005}}}));
}

TEST_F(EngineTest, ReportsAChangedPortAddressOrTxtAgainAndNothingElse) {
  start_browse();
  take_events();
  const auto ptr = rec(kAdbType, dns::Ptr{kPhone}, false, 4500);
  const auto a5 = rec("Android.local.", dns::A{0x0A000005});
  deliver(response({ptr, rec(kPhone, dns::Srv{0, 0, 5555, "Android.local."}),
                    rec(kPhone, dns::Txt{{"v=1"}}), a5}));
  ASSERT_EQ(take_events().size(), 2u);

  run_for(5s);
  // The same data received again renews the life of the records but changes nothing a listener was
  // told, so there is no event.
  deliver(response({ptr, rec(kPhone, dns::Srv{0, 0, 5555, "Android.local."}),
                    rec(kPhone, dns::Txt{{"v=1"}}), a5}));
  EXPECT_TRUE(take_events().empty()) << "the same announcement again";
  run_for(2s);

  // The cache-flush bit replaces the old SRV record. An instance has one port, so the new one is
  // reported at once and the old record runs out silently.
  deliver(response({rec(kPhone, dns::Srv{0, 0, 6666, "Android.local."})}));
  auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Kind::Resolved);
  EXPECT_EQ(ev[0].port, 6666);
  run_for(5s);
  EXPECT_TRUE(take_events().empty()) << "the flushed old port goes without a word";

  deliver(response({rec("Android.local.", dns::A{0x0A000007})}));
  ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  // A host can have several addresses. The old one lives for another second after the flush, so
  // both are listed first; when it runs out, a second event reports the new one alone.
  EXPECT_EQ(ev[0].ipv4, (std::vector<std::uint32_t>{0x0A000005, 0x0A000007}));
  run_for(2s);
  ev = take_events();
  ASSERT_EQ(ev.size(), 1u) << "the flushed old address goes a second later";
  EXPECT_EQ(ev[0].ipv4, (std::vector<std::uint32_t>{0x0A000007}));

  deliver(response({rec(kPhone, dns::Txt{{"v=2"}})}));
  ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].txt, (std::map<std::string, std::string>{{"v", "2"}}));
}

TEST_F(EngineTest, AGoodbyeRemovesTheInstanceOneSecondLater) {
  start_browse();
  take_events();
  deliver(response({rec(kAdbType, dns::Ptr{kPhone}, false, 4500),
                    rec(kPhone, dns::Srv{0, 0, 5555, "Android.local."}),
                    rec("Android.local.", dns::A{0x0A000005})}));
  take_events();
  // TTL 0 is treated as one second, which leaves another responder time to object by sending the
  // record again. The two runs below, 999 ms and 1 ms, fix the moment exactly.
  deliver(response({rec(kAdbType, dns::Ptr{kPhone}, false, 0)}));
  run_for(999ms);
  EXPECT_TRUE(take_events().empty());
  run_for(1ms);
  const auto ev = take_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, Kind::Removed);
  EXPECT_EQ(ev[0].full_name, kPhone);
  EXPECT_EQ(ev[0].port, 5555) << "with what was last known";
}

TEST_F(EngineTest, RecordsAreRefreshedAt80To95PercentAndExpireAtTheirTtl) {
  start_browse();
  take_events();
  const Time received = now;
  deliver(response({rec(kAdbType, dns::Ptr{kPhone}, false, 100)}));
  take_events();
  // Stops one second before the TTL of 100 s ends, so all four refresh times are past and the
  // record is still alive.
  run_for(99s);
  std::vector<Duration> asked;
  for (const auto& s : take_sent()) {
    for (const auto& q : s.m.questions)
      if (q.name == kAdbType && s.m.answers.empty()) asked.push_back(s.at - received);
  }
  // Refreshes carry no known answer (the record is past half its life), the early backoff
  // queries do; only those from 80 s on are refreshes.
  std::erase_if(asked, [](Duration d) { return d < 80s; });
  ASSERT_EQ(asked.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // With a TTL of 100 s one percent is one second. The refreshes are due at 80, 85, 90 and 95 s,
    // each with up to 2 s of random delay.
    EXPECT_GE(asked[i], 80s + 5s * i);
    EXPECT_LE(asked[i], 82s + 5s * i);
  }
  EXPECT_TRUE(take_events().empty());
  // Now exactly 100 s have passed. Nobody answered the refreshes, so the instance goes.
  run_for(1s);
  EXPECT_EQ(take_events(), (std::vector{ServiceEvent{Kind::Removed, kAdbType, kPhone}}));
}

TEST_F(EngineTest, QueriesListTheInstancesItKnowsWell) {
  start_browse();
  take_sent();
  deliver(response({rec(kAdbType, dns::Ptr{kPhone}, false, 100)}));
  run_for(2s);
  auto out = take_sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().m.answers.size(), 1u);
  // The query at 1 s lists the record with 100 - 1 s. Stating the full TTL would make the
  // responder think our copy is fresher than it is.
  EXPECT_EQ(out.back().m.answers[0].ttl, 99u) << "its remaining time to live";
  // At 63 s the record has 37 s left, less than half of 100. Leaving it out of the list invites
  // the responder to send it again.
  run_for(62s);  // queries at 3, 7, 15, 31 and 63 s
  out = take_sent();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.back().m.answers.empty()) << "past half its life it is asked for again";
}

// Fills the cache with `n` resolved instances of `type` named "<prefix><i>", with a long
// name each so that their PTR records do not fit in one packet.
dns::Message instances(const std::string& type, int from, int to) {
  dns::Message m = response({});
  // The range runs from `from` up to but not including `to`, so neighbouring calls neither overlap
  // nor leave a gap. All instances point to one host, and one A record at the end serves them all.
  for (int i = from; i < to; ++i) {
    const std::string full = "Phone with a rather long name " + std::to_string(i) + "." + type;
    m.answers.push_back(rec(type, dns::Ptr{full}, false, 4500));
    m.answers.push_back(rec(full, dns::Srv{0, 0, 5555, "Android.local."}));
    m.answers.push_back(rec(full, dns::Txt{{""}}, true, 4500));
  }
  m.answers.push_back(rec("Android.local.", dns::A{0x0A000005}));
  return m;
}

TEST_F(EngineTest, KnownAnswersThatDoNotFitOnePacketFollowInMoreWithTheTcBit) {
  start_browse();
  // Five messages of 20 instances each make the 100 names expected at the end.
  for (int i = 0; i < 100; i += 20) deliver(instances(kAdbType, i, i + 20));
  take_sent();
  run_for(1s);  // the next query
  const auto out = take_sent();
  ASSERT_GT(out.size(), 2u);
  std::set<std::string> listed;
  for (std::size_t i = 0; i < out.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = out[i];
    EXPECT_EQ(s.at, out[0].at) << "sent together";
    EXPECT_LE(s.size, Engine::kMaxPacket);
    EXPECT_FALSE(s.m.is_response());
    // The bit tells responders to wait for more, so it has to be missing on the last packet, or
    // they would wait for nothing.
    EXPECT_EQ((s.m.flags & dns::kFlagTruncated) != 0, i + 1 < out.size()) << "TC but on the last";
    EXPECT_EQ(s.m.questions.size(), i == 0 ? 1u : 0u) << "the question goes in the first";
    for (const auto& r : s.m.answers) {
      EXPECT_EQ(r.type(), Type::Ptr);
      listed.insert(std::get<dns::Ptr>(r.data).target);
    }
  }
  // A set drops repeats, so 100 means that every instance was listed at least once and none was
  // lost where one packet ends and the next begins.
  EXPECT_EQ(listed.size(), 100u);
}

// Our browser's long list of known answers reaches our responder over several packets; the
// responder's own record in the last of them keeps it quiet.
TEST_F(EngineTest, ASplitListOfKnownAnswersKeepsAResponderQuiet) {
  go_live();
  // A second engine beside that of the fixture. run_for() does not drive it, so the test ticks it,
  // feeds it and drains it by hand.
  Engine browser(3);
  browser.set_interfaces({Interface{2, "eth0", {kPeer.address}}}, now);
  ASSERT_TRUE(browser.browse(kType, now));
  browser.tick(now);
  for (int i = 0; i < 60; i += 20)
    browser.receive({dns::write_message(instances(kType, i, i + 20)).value(), kPeer, 2}, now);
  // Our service comes last, so its record is in the last packet.
  deliver(query({{kType, Type::Ptr}}));
  run_for(1s);
  for (const auto& s : take_sent())
    browser.receive({dns::write_message(s.m).value(), {kOurAddress, kPort}, 2}, now);
  (void)browser.take_outgoing();
  // The discarded packets were sent before the browser knew everything; the next query is the one
  // with the complete list.
  const Time next = browser.next_due();
  run_for(next - now);
  browser.tick(now);
  const auto packets = browser.take_outgoing();
  ASSERT_GT(packets.size(), 1u);
  // The first packet alone would be answered.
  engine.receive({packets[0].bytes, kPeer, 2}, now);
  // The first packet has the TC bit, so the responder waits for the rest. None comes within half a
  // second, and it answers.
  run_for(1s);
  EXPECT_EQ(take_sent().size(), 1u);
  // Lets the one-second gap after that answer pass. Otherwise silence in the next step could come
  // from the rate limit and not from the known answers.
  run_for(2s);
  for (const auto& p : packets) engine.receive({p.bytes, kPeer, 2}, now);
  run_for(1s);
  EXPECT_TRUE(take_sent().empty());
}

// An IPv4 address is not required: an AAAA record alone completes the instance. The address is
// reported as text, with the run of zeros shortened.
TEST_F(EngineTest, ResolvesWithOnlyAnIpv6Address) {
  start_browse();
  take_events();
  dns::Aaaa six;
  six.address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  deliver(response({rec(kAdbType, dns::Ptr{kPhone}, false, 4500),
                    rec(kPhone, dns::Srv{0, 0, 5555, "Android.local."}),
                    rec(kPhone, dns::Txt{{""}}), rec("Android.local.", six)}));
  const auto ev = take_events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[1].ipv4.empty());
  EXPECT_EQ(ev[1].ipv6, (std::vector<std::string>{"2001:db8::5"}));
}

TEST_F(EngineTest, IgnoresOtherTypesAndResponsesNotFromPort5353) {
  start_browse();
  take_events();
  deliver(
      response({rec("_googlecast._tcp.local.", dns::Ptr{"tv._googlecast._tcp.local."}, false)}));
  // The record would fit the browse, but a true mDNS response comes from port 5353, so one from
  // port 40000 is ignored.
  deliver(response({rec(kAdbType, dns::Ptr{kPhone}, false)}), {0xC0A80109, 40000});
  EXPECT_TRUE(take_events().empty());
}

TEST_F(EngineTest, ABrowseStartedLateReportsWhatIsAlreadyKnown) {
  // Nothing is being browsed yet, and still the records go into the cache. That lets a later
  // browse report them at once, without waiting for an answer.
  engine.receive({test::kZeroconfResponse, kPeer, 2}, now);
  start_browse();
  const auto ev = take_events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].kind, Kind::SearchStarted);
  EXPECT_EQ(ev[1].kind, Kind::Found);
  EXPECT_EQ(ev[2].kind, Kind::Resolved);
}

TEST_F(EngineTest, MalformedPacketsAreDropped) {
  go_live();
  start_browse();
  take_events();
  take_sent();
  // An empty packet, one byte less than the 12 of a DNS header, a packet cut off in the middle,
  // and a name that is a compression pointer to offset 12, where the pointer itself stands.
  // Following it blindly would go round for ever.
  for (const std::string& bad :
       {std::string(), std::string(11, '\0'), test::kZeroconfResponse.substr(0, 100),
        test::header(0, 0xFFFF, 0) + std::string("\xc0\x0c", 2)}) {
    engine.receive({bad, kPeer, 2}, now);
  }
  collect();
  EXPECT_TRUE(take_sent().empty());
  EXPECT_TRUE(take_events().empty());
}

// ---- two engines on one network ----

// Hands every packet of every engine to every engine (itself too: multicast loopback).
struct Network {
  struct Host {
    Engine engine;
    std::uint32_t address;
  };
  Time now = Time() + 24h;
  // The hosts are held by pointer, so the references returned by add() stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<Host>> hosts;
  // Kept with the id of the browse, so a test can pick out the events of its own.
  std::vector<Engine::Event> events;

  Host& add(std::uint32_t address, std::uint32_t seed) {
    hosts.push_back(std::make_unique<Host>(Host{Engine(seed), address}));
    hosts.back()->engine.set_interfaces({Interface{2, "eth0", {address}}}, now);
    return *hosts.back();
  }
  void pump() {
    // A delivered packet can cause another at the same moment, so the rounds go on until one
    // passes in which no engine sent anything.
    for (bool more = true; more;) {
      more = false;
      for (auto& from : hosts) {
        for (auto& out : from->engine.take_outgoing()) {
          more = true;
          for (auto& to : hosts) to->engine.receive({out.bytes, {from->address, kPort}, 2}, now);
        }
        for (auto& e : from->engine.take_events()) events.push_back(std::move(e));
      }
    }
  }
  void run_for(Duration d) {
    const Time end = now + d;
    for (;;) {
      // Jumps to the earliest moment any host asks for. All engines are then ticked at that same
      // time, including those with nothing due, so their clocks agree.
      Time due = Time::max();
      for (auto& h : hosts) due = std::min(due, h->engine.next_due());
      if (due > end) break;
      now = std::max(now, due);
      for (auto& h : hosts) h->engine.tick(now);
      // Packets are handed on after all hosts were ticked, so two that send at the same moment
      // cross on the network, as simultaneous probes do.
      pump();
    }
    now = end;
  }
};

TEST(EnginePair, ABrowserResolvesAResponderAndSeesItGo) {
  Network net;
  auto& responder = net.add(0x0A000001, 1);
  auto& browser = net.add(0x0A000002, 2);
  const auto reg = responder.engine.announce(desk(), net.now);
  ASSERT_TRUE(reg);
  const auto browse = browser.engine.browse(kType, net.now);
  ASSERT_TRUE(browse);
  net.run_for(5s);
  std::vector<ServiceEvent> seen;
  for (auto& e : std::exchange(net.events, {}))
    if (e.browse == *browse) seen.push_back(e.event);
  // The responder announces itself three times within about 4 s, yet just three events come: the
  // repeated announcements tell the browser nothing new.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, Kind::SearchStarted);
  EXPECT_EQ(seen[1], (ServiceEvent{Kind::Found, kType, kFull}));
  EXPECT_EQ(
      seen[2],
      (ServiceEvent{Kind::Resolved, kType, kFull, kHost, 27190, {0x0A000001}, {}, desk().txt}));
  responder.engine.withdraw(*reg);
  // withdraw() only queues the goodbye, and run_for() pumps after a tick. This delivers it now;
  // the 2 s that follow cover the one second before Removed.
  net.pump();
  net.run_for(2s);
  ASSERT_EQ(net.events.size(), 1u);
  EXPECT_EQ(net.events[0].event.kind, Kind::Removed);
}

TEST(EnginePair, TwoRespondersWithOneNameEndWithTwoNames) {
  Network net;
  auto& first = net.add(0x0A000001, 1);
  auto& second = net.add(0x0A000002, 2);
  auto info = desk();
  // Without a host name both engines make the same one from the instance, so they dispute the host
  // name as well as the instance name.
  info.host.clear();
  const auto a = first.engine.announce(info, net.now);
  const auto b = second.engine.announce(info, net.now);
  ASSERT_TRUE(a && b);
  net.run_for(30s);
  // Which of the two keeps the plain name depends on timing and on the data compared, so the names
  // are put in a set and their owners left open.
  const auto names =
      std::set{first.engine.instance(*a).value(), second.engine.instance(*b).value()};
  EXPECT_EQ(names, (std::set<std::string>{"Olvane on desk", "Olvane on desk (2)"}));
}

}  // namespace
}  // namespace olvane::mdns
