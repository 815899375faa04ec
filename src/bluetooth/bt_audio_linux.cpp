// The Bluetooth audio sink on Linux: BlueZ over the system D-Bus. The sound server (PipeWire's
// Bluetooth plugin, or PulseAudio's module) has already offered the computer's A2DP sink to
// BlueZ; what is left is the phone's side: trusting it, connecting its A2DP source, and
// following whether a stream (a MediaTransport1 object) exists.
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bluetooth/bt_audio.h"
#include "i18n/i18n.h"
#include "log/log.h"

namespace olvane::bluetooth {
namespace {

using i18n::tr;
using i18n::trf;

const char* const kService = "org.bluez";
const char* const kObjectManager = "org.freedesktop.DBus.ObjectManager";
const char* const kProperties = "org.freedesktop.DBus.Properties";
const char* const kAdapter = "org.bluez.Adapter1";
const char* const kDevice = "org.bluez.Device1";
const char* const kTransport = "org.bluez.MediaTransport1";
// The phone's role in A2DP: it is the source, the computer the sink.
const char* const kA2dpSource = "0000110a-0000-1000-8000-00805f9b34fb";

// Only BlueZ's own announcements: the daemon checks the sender against the name's owner.
const char* const kAddedMatch =
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
    "member='InterfacesAdded'";
const char* const kRemovedMatch =
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
    "member='InterfacesRemoved'";
const char* const kChangedMatch =
    "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',path_namespace='/org/bluez'";
// BlueZ restarting (or stopping) makes everything known about its objects stale.
const char* const kOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'";

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using Objects = std::map<sdbus::ObjectPath, Interfaces>;

std::string describe(const sdbus::Error& e) {
  if (e.getMessage().empty()) return e.getName();
  return e.getName() + ": " + e.getMessage();
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Addresses come from BlueZ in upper case; one typed by hand may not be.
bool same_address(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

uint64_t usec(std::chrono::milliseconds d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// A property of the type expected; nothing when it is missing or of another type.
template <class T>
std::optional<T> property(const Properties& props, const char* name) {
  const auto it = props.find(name);
  if (it == props.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

const Properties* interface_of(const Interfaces& ifaces, const char* name) {
  const auto it = ifaces.find(name);
  return it == ifaces.end() ? nullptr : &it->second;
}

// What a failed request to BlueZ means to the user.
enum class Failure { NoService, Gone, NoAnswer, NoSink, Underway, Other };

bool mentions(std::string_view text, std::initializer_list<std::string_view> words) {
  const std::string l = lower(text);
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return l.find(w) != std::string::npos; });
}

Failure classify(const sdbus::Error& e) {
  const std::string& name = e.getName();
  const std::string& message = e.getMessage();
  // A bus with service activation names a missing or disabled bluetoothd in its own ways.
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
      name.starts_with("org.freedesktop.DBus.Error.Spawn") ||
      name.starts_with("org.freedesktop.systemd1.")) {
    return Failure::NoService;
  }
  if (name == "org.freedesktop.DBus.Error.UnknownObject" ||
      name == "org.freedesktop.DBus.Error.UnknownMethod" ||
      name == "org.freedesktop.DBus.Error.UnknownInterface" ||
      name == "org.bluez.Error.DoesNotExist") {
    return Failure::Gone;
  }
  // Connected already, or connecting on the phone's own initiative: what follows is the same.
  if (name == "org.bluez.Error.AlreadyConnected" || name == "org.bluez.Error.InProgress") {
    return Failure::Underway;
  }
  // No local A2DP sink endpoint: the sound server has not registered one with BlueZ.
  if (name == "org.bluez.Error.NotAvailable" ||
      mentions(message, {"profile-unavailable", "protocol not available"})) {
    return Failure::NoSink;
  }
  // The phone is out of range, its Bluetooth is off, or it did not take the call in time.
  if (name == "org.freedesktop.DBus.Error.NoReply" ||
      name == "org.freedesktop.DBus.Error.Timeout" || name == "System.Error.ETIMEDOUT" ||
      name == "System.Error.EHOSTDOWN" || name == "org.bluez.Error.ConnectionAttemptFailed" ||
      mentions(message, {"page timeout", "page-timeout", "host is down", "host-down",
                         "connection attempt failed", "timed out", "timeout"})) {
    return Failure::NoAnswer;
  }
  return Failure::Other;
}

std::string not_running() { return tr("Bluetooth недоступен: служба BlueZ не запущена"); }
std::string not_found() { return tr("устройство не найдено среди сопряжённых"); }

// The user's text for a failed request to BlueZ.
std::string service_error(const sdbus::Error& e) {
  switch (classify(e)) {
    case Failure::NoService:
      return not_running();
    case Failure::Gone:
      return not_found();
    case Failure::NoSink:
      return tr(
          "звуковой сервер не принимает звук по Bluetooth: нужен PipeWire с модулем Bluetooth");
    default:
      return trf("ошибка Bluetooth: {}", e.getMessage().empty() ? e.getName() : e.getMessage());
  }
}

// What BlueZ last announced about the objects that matter here: whether each device is
// connected, and which sound streams exist. Changed only on the bus's event-loop thread.
struct Cache {
  std::map<std::string, bool> connected;  // by the device's object path
  std::set<std::string> transports;       // object paths, each below its device's

  void clear() {
    connected.clear();
    transports.clear();
  }

  void add(const std::string& path, const Interfaces& ifaces) {
    if (const Properties* dev = interface_of(ifaces, kDevice)) {
      connected[path] = property<bool>(*dev, "Connected").value_or(false);
    }
    if (interface_of(ifaces, kTransport) != nullptr) transports.insert(path);
  }

  void remove(const std::string& path, const std::vector<std::string>& ifaces) {
    const auto has = [&](const char* name) {
      return std::find(ifaces.begin(), ifaces.end(), name) != ifaces.end();
    };
    if (has(kTransport)) transports.erase(path);
    // A device or adapter takes what lies below it along; BlueZ does not always say so
    // object by object (an adapter unplugged, bluetoothd ending).
    if (has(kDevice) || has(kAdapter)) {
      connected.erase(path);
      erase_below(connected, path);
      erase_below(transports, path);
    }
  }

  void change(const std::string& path, const std::string& iface, const Properties& changed) {
    if (iface != kDevice) return;
    const auto it = connected.find(path);
    if (it == connected.end()) return;
    if (const auto c = property<bool>(changed, "Connected")) it->second = *c;
  }

  // Whether a sound stream exists below the device at `path`.
  bool streaming(const std::string& path) const {
    const std::string prefix = path + "/";
    const auto it = transports.lower_bound(prefix);
    return it != transports.end() && it->starts_with(prefix);
  }

  void replace(const Objects& objects) {
    clear();
    for (const auto& [path, ifaces] : objects) add(path, ifaces);
  }

 private:
  static const std::string& key(const std::string& k) { return k; }
  static const std::string& key(const std::pair<const std::string, bool>& kv) { return kv.first; }

  template <class Container>
  static void erase_below(Container& c, const std::string& path) {
    const std::string prefix = path + "/";
    auto it = c.lower_bound(prefix);
    while (it != c.end() && key(*it).starts_with(prefix)) it = c.erase(it);
  }
};

struct Entry {
  std::string path;         // the device's object path when it was enabled
  bool we_trusted = false;  // enable made it trusted, so disable takes that back
};

// One connection to the system bus with its event-loop thread.
struct Bus {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> root;  // BlueZ's object manager
  std::vector<sdbus::Slot> matches;
  std::thread loop;
  // Set when the loop ended on its own: the bus is gone, and the next call connects anew.
  std::atomic<bool> dead{false};
  // Whether its signals feed the cache: only the one bus in use, once its snapshot was asked.
  std::atomic<bool> current{false};

  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The loop stops first, so that no callback runs while the rest goes.
  ~Bus() {
    current = false;
    if (!connection) return;  // it never connected
    try {
      connection->leaveEventLoop();
    } catch (const sdbus::Error& e) {
      log::debug("bluetooth: leaving the D-Bus event loop failed", {{"error", describe(e)}});
    }
    if (loop.joinable()) loop.join();
  }

  std::unique_ptr<sdbus::IProxy> proxy(const std::string& path) {
    return sdbus::createProxy(*connection, kService, path);
  }
};

}  // namespace

struct BtAudio::Impl {
  explicit Impl(Timeouts t) : timeouts(t) {}
  ~Impl() {
    // Joins the loop thread while the cache it writes to still exists.
    std::shared_ptr<Bus> last;
    {
      std::lock_guard lk(bus_mu);
      last = std::move(bus);
    }
  }

  tl::expected<std::shared_ptr<Bus>, std::string> use_bus();
  tl::expected<std::shared_ptr<Bus>, std::string> open_bus();
  void ask_snapshot(Bus& b);
  tl::expected<Objects, std::string> snapshot(Bus& b);
  tl::expected<Entry, std::string> find_device(const Objects& objects, const std::string& id);
  tl::expected<bool, std::string> connect(Bus& b, const std::string& path, const std::string& id);
  std::optional<sdbus::Error> set_trusted(Bus& b, const std::string& path, bool value);

  // Signal handlers, on the loop thread.
  void on_added(Bus& b, sdbus::Message& m);
  void on_removed(Bus& b, sdbus::Message& m);
  void on_changed(Bus& b, sdbus::Message& m);
  void on_owner(Bus& b, sdbus::Message& m);
  void run_loop(Bus& b);
  template <class F>
  void update(Bus& b, F change);

  const Timeouts timeouts;

  // The "bt audio" mutex: the enabled devices, for a lookup, an insert or an erase at a time.
  mutable std::mutex mu;
  std::map<std::string, Entry> entries;

  mutable std::mutex cache_mu;
  std::condition_variable cache_changed;
  Cache cache;

  // Only swapped under its lock; never held across a D-Bus call.
  std::mutex bus_mu;
  std::shared_ptr<Bus> bus;
};

template <class F>
void BtAudio::Impl::update(Bus& b, F change) {
  if (!b.current) return;
  {
    std::lock_guard lk(cache_mu);
    change(cache);
  }
  cache_changed.notify_all();
}

void BtAudio::Impl::on_added(Bus& b, sdbus::Message& m) {
  sdbus::ObjectPath path;
  Interfaces ifaces;
  m >> path >> ifaces;
  update(b, [&](Cache& c) { c.add(path, ifaces); });
}

void BtAudio::Impl::on_removed(Bus& b, sdbus::Message& m) {
  sdbus::ObjectPath path;
  std::vector<std::string> ifaces;
  m >> path >> ifaces;
  update(b, [&](Cache& c) { c.remove(path, ifaces); });
}

void BtAudio::Impl::on_changed(Bus& b, sdbus::Message& m) {
  std::string iface;
  Properties changed;
  m >> iface >> changed;
  const std::string path = m.getPath();
  update(b, [&](Cache& c) { c.change(path, iface, changed); });
}

void BtAudio::Impl::on_owner(Bus& b, sdbus::Message& m) {
  std::string name;
  std::string old_owner;
  std::string new_owner;
  m >> name >> old_owner >> new_owner;
  update(b, [](Cache& c) { c.clear(); });
  // A new bluetoothd announces its objects as it finds them, but those it made before this
  // signal arrived would be missed.
  if (!new_owner.empty() && b.current) ask_snapshot(b);
}

// sdbus-c++'s own loop thread would end the program with an uncaught exception when the bus
// closes under it; this one ends quietly and leaves the next call to connect anew.
void BtAudio::Impl::run_loop(Bus& b) {
  try {
    b.connection->enterEventLoop();
  } catch (const sdbus::Error& e) {
    log::warn("bluetooth: the system bus connection ended", {{"error", describe(e)}});
  } catch (const std::exception& e) {
    log::warn("bluetooth: the system bus connection ended", {{"error", e.what()}});
  }
  b.dead = true;
  if (b.current.exchange(false)) {
    {
      std::lock_guard lk(cache_mu);
      cache.clear();
    }
    cache_changed.notify_all();
  }
}

void BtAudio::Impl::ask_snapshot(Bus& b) {
  try {
    auto call = b.root->createMethodCall(kObjectManager, "GetManagedObjects");
    // The reply comes on the loop thread after every signal sent before it, so it replaces
    // exactly what those signals described.
    b.root->callMethod(
        call,
        [this, &b](sdbus::MethodReply& reply, const sdbus::Error* error) {
          if (error != nullptr) {
            log::debug("bluetooth: no object list from BlueZ", {{"error", describe(*error)}});
            return;
          }
          try {
            Objects objects;
            reply >> objects;
            update(b, [&](Cache& c) { c.replace(objects); });
          } catch (const sdbus::Error& e) {
            log::debug("bluetooth: BlueZ's object list unreadable", {{"error", describe(e)}});
          }
        },
        usec(timeouts.call));
  } catch (const sdbus::Error& e) {
    log::debug("bluetooth: asking BlueZ for its objects failed", {{"error", describe(e)}});
  }
}

tl::expected<std::shared_ptr<Bus>, std::string> BtAudio::Impl::open_bus() {
  auto b = std::make_shared<Bus>();
  try {
    // sd-bus takes DBUS_SYSTEM_BUS_ADDRESS when it is set.
    b->connection = sdbus::createSystemBusConnection();
    b->root = b->proxy("/");
    Bus* raw = b.get();
    // A malformed signal is dropped; it must not end the loop.
    const auto guarded = [this, raw](void (Impl::*handler)(Bus&, sdbus::Message&)) {
      return [this, raw, handler](sdbus::Message& m) {
        try {
          (this->*handler)(*raw, m);
        } catch (const std::exception& e) {
          log::debug("bluetooth: a BlueZ signal was unreadable", {{"error", e.what()}});
        }
      };
    };
    b->matches.push_back(b->connection->addMatch(kAddedMatch, guarded(&Impl::on_added)));
    b->matches.push_back(b->connection->addMatch(kRemovedMatch, guarded(&Impl::on_removed)));
    b->matches.push_back(b->connection->addMatch(kChangedMatch, guarded(&Impl::on_changed)));
    b->matches.push_back(b->connection->addMatch(kOwnerMatch, guarded(&Impl::on_owner)));
    b->loop = std::thread([this, raw] { run_loop(*raw); });
  } catch (const sdbus::Error& e) {
    return tl::make_unexpected(describe(e));
  } catch (const std::system_error& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
  return b;
}

tl::expected<std::shared_ptr<Bus>, std::string> BtAudio::Impl::use_bus() {
  std::shared_ptr<Bus> seen;
  {
    std::lock_guard lk(bus_mu);
    seen = bus;
  }
  if (seen && !seen->dead) return seen;
  auto made = open_bus();
  if (!made) return tl::make_unexpected(trf("нет системной шины D-Bus: {}", made.error()));
  // Another caller may have connected meanwhile: the first one in stays, the other goes
  // (outside the lock, since that joins its loop thread).
  std::shared_ptr<Bus> winner;
  std::shared_ptr<Bus> loser;
  {
    std::lock_guard lk(bus_mu);
    if (bus == seen) {
      loser = std::exchange(bus, *made);
      winner = *made;
    } else {
      winner = bus;
      loser = *made;
    }
  }
  if (winner == *made) {
    if (seen) log::info("bluetooth: connected to the system bus again");
    winner->current = true;
    ask_snapshot(*winner);
  }
  return winner;
}

tl::expected<Objects, std::string> BtAudio::Impl::snapshot(Bus& b) {
  try {
    auto call = b.root->createMethodCall(kObjectManager, "GetManagedObjects");
    auto reply = b.root->callMethod(call, usec(timeouts.call));
    Objects objects;
    reply >> objects;
    return objects;
  } catch (const sdbus::Error& e) {
    return tl::make_unexpected(service_error(e));
  }
}

tl::expected<Entry, std::string> BtAudio::Impl::find_device(const Objects& objects,
                                                            const std::string& id) {
  std::map<std::string, bool> powered;  // by adapter path
  for (const auto& [path, ifaces] : objects) {
    if (const Properties* adapter = interface_of(ifaces, kAdapter)) {
      powered[path] = property<bool>(*adapter, "Powered").value_or(false);
    }
  }
  if (powered.empty()) return tl::make_unexpected(std::string(tr("нет адаптера Bluetooth")));
  std::optional<Entry> off;  // found, but under an adapter that is switched off
  for (const auto& [path, ifaces] : objects) {
    const Properties* dev = interface_of(ifaces, kDevice);
    if (dev == nullptr || !property<bool>(*dev, "Paired").value_or(false)) continue;
    if (!same_address(property<std::string>(*dev, "Address").value_or(""), id)) continue;
    Entry found{path, false};
    const bool trusted = property<bool>(*dev, "Trusted").value_or(false);
    found.we_trusted = !trusted;  // to be made trusted
    const auto adapter = property<sdbus::ObjectPath>(*dev, "Adapter");
    const auto it = adapter ? powered.find(*adapter) : powered.end();
    if (it != powered.end() && !it->second) {
      off = found;
      continue;
    }
    return found;
  }
  if (off)
    return tl::make_unexpected(std::string(tr("Bluetooth выключен — включите его в настройках")));
  return tl::make_unexpected(not_found());
}

std::optional<sdbus::Error> BtAudio::Impl::set_trusted(Bus& b, const std::string& path,
                                                       bool value) {
  try {
    auto proxy = b.proxy(path);
    auto call = proxy->createMethodCall(kProperties, "Set");
    call << std::string(kDevice) << std::string("Trusted") << sdbus::Variant(value);
    proxy->callMethod(call, usec(timeouts.call));
    return std::nullopt;
  } catch (const sdbus::Error& e) {
    return e;
  }
}

tl::expected<bool, std::string> BtAudio::Impl::connect(Bus& b, const std::string& path,
                                                       const std::string& id) {
  try {
    auto proxy = b.proxy(path);
    auto call = proxy->createMethodCall(kDevice, "ConnectProfile");
    call << std::string(kA2dpSource);
    proxy->callMethod(call, usec(timeouts.connect));
  } catch (const sdbus::Error& e) {
    switch (classify(e)) {
      case Failure::Underway:
        break;
      case Failure::NoAnswer:
        log::info("bluetooth audio: the device did not answer",
                  {{"id", id}, {"error", describe(e)}});
        return false;
      default:
        log::warn("bluetooth audio: connecting failed", {{"id", id}, {"error", describe(e)}});
        return tl::make_unexpected(service_error(e));
    }
  }
  // The reply came through the loop thread after BlueZ's signals sent before it; a device
  // that connected while answering is in the cache already, one that connects a bit later
  // shows in a PropertiesChanged.
  std::unique_lock lk(cache_mu);
  const bool connected = cache_changed.wait_for(lk, timeouts.settle, [&] {
    if (b.dead) return true;
    const auto it = cache.connected.find(path);
    return it != cache.connected.end() && it->second;
  });
  if (b.dead) return tl::make_unexpected(trf("нет системной шины D-Bus: {}", "closed"));
  if (!connected) log::info("bluetooth audio: the device did not connect", {{"id", id}});
  return connected;
}

BtAudio::BtAudio() : BtAudio(Timeouts{}) {}
BtAudio::BtAudio(Timeouts timeouts) : impl_(std::make_unique<Impl>(timeouts)) {}
BtAudio::~BtAudio() = default;

tl::expected<std::vector<Device>, std::string> BtAudio::devices() {
  auto b = impl_->use_bus();
  if (!b) return tl::make_unexpected(b.error());
  auto objects = impl_->snapshot(**b);
  if (!objects) return tl::make_unexpected(objects.error());
  bool adapter = false;
  std::vector<Device> out;
  for (const auto& [path, ifaces] : *objects) {
    if (interface_of(ifaces, kAdapter) != nullptr) adapter = true;
    const Properties* dev = interface_of(ifaces, kDevice);
    if (dev == nullptr || !property<bool>(*dev, "Paired").value_or(false)) continue;
    const auto uuids = property<std::vector<std::string>>(*dev, "UUIDs");
    if (!uuids || std::none_of(uuids->begin(), uuids->end(),
                               [](const std::string& u) { return lower(u) == kA2dpSource; })) {
      continue;
    }
    const std::string address = property<std::string>(*dev, "Address").value_or("");
    if (address.empty()) continue;
    // The same phone paired with two adapters is still one phone.
    if (std::any_of(out.begin(), out.end(),
                    [&](const Device& d) { return same_address(d.id, address); })) {
      continue;
    }
    std::string name = property<std::string>(*dev, "Alias").value_or("");
    if (name.empty()) name = property<std::string>(*dev, "Name").value_or("");
    if (name.empty()) name = address;
    out.push_back({address, std::move(name)});
  }
  if (!adapter) return tl::make_unexpected(std::string(tr("нет адаптера Bluetooth")));
  std::sort(out.begin(), out.end(), [](const Device& a, const Device& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return out;
}

tl::expected<bool, std::string> BtAudio::enable(const std::string& id) {
  bool already = false;
  std::string path;
  {
    std::lock_guard lk(impl_->mu);
    if (const auto it = impl_->entries.find(id); it != impl_->entries.end()) {
      already = true;
      path = it->second.path;
    }
  }
  auto b = impl_->use_bus();
  if (!b) return tl::make_unexpected(b.error());
  // Even an enabled device is looked up again: it may have been removed, or Bluetooth
  // switched off, since.
  auto objects = impl_->snapshot(**b);
  if (!objects) return tl::make_unexpected(objects.error());
  auto found = impl_->find_device(*objects, id);
  if (!found) {
    log::warn("bluetooth audio: enabling failed", {{"id", id}, {"error", found.error()}});
    return tl::make_unexpected(found.error());
  }
  if (!already) {
    // A trusted device may connect by itself later, from the phone's own Bluetooth menu: that
    // is what "enabled but waiting for the phone" means.
    if (found->we_trusted) {
      if (const auto failed = impl_->set_trusted(**b, found->path, true)) {
        log::warn("bluetooth audio: trusting the device failed",
                  {{"id", id}, {"error", describe(*failed)}});
        return tl::make_unexpected(service_error(*failed));
      }
    }
    bool inserted = false;
    {
      std::lock_guard lk(impl_->mu);
      auto [it, fresh] = impl_->entries.try_emplace(id, *found);
      // Two enables at once: the trust either one gave is taken back on disable.
      if (!fresh) it->second.we_trusted = it->second.we_trusted || found->we_trusted;
      inserted = fresh;
    }
    if (inserted) log::info("bluetooth audio enabled", {{"id", id}});
  }
  return impl_->connect(**b, found->path, id);
}

void BtAudio::disable(const std::string& id) {
  std::optional<Entry> entry;
  {
    std::lock_guard lk(impl_->mu);
    if (auto node = impl_->entries.extract(id)) entry = std::move(node.mapped());
  }
  if (!entry) return;
  log::info("bluetooth audio disabled", {{"id", id}});
  auto b = impl_->use_bus();
  if (!b) {
    log::warn("bluetooth audio: disconnecting failed", {{"id", id}, {"error", b.error()}});
    return;
  }
  // The device may be gone or not connected: nothing more to do about it then.
  try {
    auto proxy = (*b)->proxy(entry->path);
    auto call = proxy->createMethodCall(kDevice, "DisconnectProfile");
    call << std::string(kA2dpSource);
    proxy->callMethod(call, usec(impl_->timeouts.call));
  } catch (const sdbus::Error& e) {
    log::debug("bluetooth audio: disconnecting failed", {{"id", id}, {"error", describe(e)}});
  }
  if (entry->we_trusted) {
    if (const auto failed = impl_->set_trusted(**b, entry->path, false)) {
      log::warn("bluetooth audio: taking back the trust failed",
                {{"id", id}, {"error", describe(*failed)}});
    }
  }
}

bool BtAudio::enabled(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  return impl_->entries.contains(id);
}

bool BtAudio::playing(const std::string& id) const {
  std::string path;
  {
    std::lock_guard lk(impl_->mu);
    const auto it = impl_->entries.find(id);
    if (it == impl_->entries.end()) return false;
    path = it->second.path;
  }
  std::lock_guard lk(impl_->cache_mu);
  return impl_->cache.streaming(path);
}

}  // namespace olvane::bluetooth
