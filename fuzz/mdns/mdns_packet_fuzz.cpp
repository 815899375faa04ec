// Feeds arbitrary packets to the DNS message reader, and to a protocol engine that announces a
// service and browses for one, as a query, as a one-shot query and as a response.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mdns/dns.h"
#include "mdns/engine.h"

namespace {

using namespace olvane::mdns;
using namespace std::chrono_literals;

// True when some record of a known type did not read as that type: it stays opaque bytes,
// whose compression pointers mean something else once written into another message.
bool has_unread_data(const dns::Message& m) {
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      const auto* o = std::get_if<dns::Opaque>(&r.data);
      if (o && dns::to_string(static_cast<dns::Type>(o->type)).rfind("TYPE", 0) != 0) return true;
    }
  }
  return false;
}

// Returns whether the packet reads.
bool round_trip(std::string_view bytes) {
  const auto m = dns::parse_message(bytes);
  if (!m) return false;
  const auto written = dns::write_message(*m);
  if (!written) __builtin_trap();  // whatever reads can be written
  const auto back = dns::parse_message(*written);
  if (!back) __builtin_trap();
  if (!has_unread_data(*m) && !(*back == *m)) __builtin_trap();
  return true;
}

// Runs the engine's timers for `d`; every packet it sends must read back.
void run(Engine& e, Time& now, Duration d) {
  const Time end = now + d;
  for (int i = 0; i < 1000; ++i) {
    const Time due = e.next_due();
    if (due > end) break;
    now = due > now ? due : now;
    e.tick(now);
  }
  now = end;
  for (const auto& out : e.take_outgoing())
    if (!dns::parse_message(out.bytes)) __builtin_trap();
  (void)e.take_events();
}

constexpr Time kStart = Time() + 24h;

// An engine with an announced service and a running browse, made once: each input starts
// from a copy.
const Engine& prototype() {
  static const Engine engine = [] {
    Time now = kStart;
    Engine e(1);
    e.set_interfaces({Interface{2, "eth0", {0xC0A80102}}}, now);
    (void)e.announce(
        {"Olvane on desk", "_olvane._tcp.local.", 27190, {{"id", "1a2b"}}, "olvane-1a2b.local."},
        now);
    (void)e.browse("_adb-tls-connect._tcp.local.", now);
    run(e, now, 5s);
    return e;
  }();
  return engine;
}

void feed_engine(std::string_view bytes, bool parses) {
  Engine e = prototype();
  Time now = kStart + 5s;
  const std::string packet(bytes);
  e.receive({packet, {0xC0A80109, kPort}, 2}, now);
  e.receive({packet, {0xC0A80109, 40000}, 2}, now);
  run(e, now, 2s);
  if (!parses) return;
  // A second service (probing) meets the packet too; then the cache's refreshes and expiry.
  (void)e.announce({"Olvane on desk", "_olvane._tcp.local.", 27191, {}, ""}, now);
  e.receive({packet, {0xC0A80109, kPort}, 2}, now);
  run(e, now, 200s);
  e.stop();
  run(e, now, 0s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  feed_engine(bytes, round_trip(bytes));
  return 0;
}
