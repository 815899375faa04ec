/*
 * Merges what the ADB server lists, what mDNS announces and how earlier connects ended into one
 * status per known phone and a list of actions to take. The add_known and on_ methods only record
 * news; plan then compares the records and returns the connects and disconnects to carry out. A
 * serial that plan marks as connecting stays so until on_connect_result is called for it, and
 * until then plan passes it over. Statuses are worked out afresh from the same records on each
 * call.
 */
#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <utility>

#include "discovery/supervisor.h"

namespace olvane::discovery {

using asio::ip::tcp;

namespace {

template <class Map>
std::optional<std::string> address_of(const Map& map, std::string_view serial) {
  const auto it = map.find(serial);
  if (it == map.end()) return std::nullopt;
  return address_text(it->second);
}

// The ADB server names an mDNS transport after the phone's instance,
// "adb-R58M123-AbCdEf._adb-tls-connect._tcp": the part before the first "." names the phone.
bool is_mdns_transport_of(const adb::Device& device, std::string_view serial) {
  if (device.transport_kind() != adb::TransportKind::Mdns) return false;
  const std::string_view name = device.serial;
  // Without a "." find gives npos and substr keeps the whole name. An instance that yields no
  // serial compares unequal here.
  return serial_from_instance(name.substr(0, name.find('.'))) == serial;
}

}  // namespace

std::string to_string(const DeviceStatus& status) {
  switch (status.kind) {
    case DeviceStatus::Kind::Online:
      return "Online(" + std::string(adb::to_string(status.transport)) + ")";
    case DeviceStatus::Kind::Pending:
      return "Pending";
    case DeviceStatus::Kind::Absent:
      return "Absent";
    case DeviceStatus::Kind::State:
      return adb::to_string(status.state);
  }
  // Reached only if kind holds a value outside the enumerators.
  return "Absent";
}

std::string to_string(const Action& action) {
  if (action.kind == Action::Kind::Disconnect) return "Disconnect " + address_text(action.address);
  return "Connect " + action.serial + " " + address_text(action.address);
}

State::State(std::set<std::string> known) : known_(std::move(known)) {}

void State::add_known(std::string serial) { known_.insert(std::move(serial)); }

void State::on_devices(std::vector<adb::Device> list) { devices_ = std::move(list); }

void State::on_mdns(const MdnsEvent& event) {
  if (event.pairing) return;
  auto serial = serial_from_instance(event.instance);
  if (!serial) return;
  // Anything but Resolved withdraws the announcement. The entry in connected_ stays, so a phone
  // that returns on another port can still have its old transport recognised as stale.
  if (event.kind == MdnsEvent::Kind::Resolved)
    mdns_.insert_or_assign(std::move(*serial), event.address);
  else
    mdns_.erase(*serial);
}

void State::on_connect_result(const std::string& serial, const tcp::endpoint& address, bool ok,
                              Instant now) {
  // Both outcomes end the attempt; otherwise plan would skip this phone from then on.
  connecting_.erase(serial);
  if (ok) {
    connected_.insert_or_assign(serial, address);
    backoff_.erase(serial);
    return;
  }
  const auto old = backoff_.find(serial);
  // Successive failures wait 1, 2, 4, 8, 16, 32 and then 60 s, since 64 is capped. A success
  // erases the entry, so the next failure starts at 1 s again.
  const rt::Duration delay =
      old == backoff_.end() ? kFirstBackoff : std::min(old->second.delay * 2, kMaxBackoff);
  backoff_.insert_or_assign(serial, Backoff{delay, now + delay});
}

std::vector<adb::Device> State::transports_of(std::string_view serial) const {
  const auto announced = address_of(mdns_, serial);
  const auto connected = address_of(connected_, serial);
  std::vector<adb::Device> out;
  for (const adb::Device& d : devices_) {
    // An address that is not known is an empty optional, which equals no serial. One phone can
    // match several entries, for example over USB and over wireless.
    if (d.serial == serial || d.serial == announced || d.serial == connected ||
        is_mdns_transport_of(d, serial))
      out.push_back(d);
  }
  return out;
}

bool State::any_online(std::string_view serial) const {
  const auto transports = transports_of(serial);
  return std::any_of(transports.begin(), transports.end(),
                     [](const adb::Device& d) { return d.is_online(); });
}

DeviceStatus State::status_of(const std::string& serial) const {
  const auto transports = transports_of(serial);
  // An online transport wins over a connect in progress and over entries listed before it.
  for (const adb::Device& d : transports)
    if (d.is_online()) return DeviceStatus::online(d.transport_kind());
  if (connecting_.contains(serial)) return DeviceStatus::pending();
  const bool announced = mdns_.contains(serial);
  if (!transports.empty()) {
    const adb::DeviceState& first = transports.front().state;
    // An offline transport of an announced phone is about to be replaced by a new connect.
    if (first.kind == adb::DeviceState::Kind::Offline && announced) return DeviceStatus::pending();
    return DeviceStatus::of(first);
  }
  return announced ? DeviceStatus::pending() : DeviceStatus::absent();
}

StatusMap State::statuses() const {
  StatusMap out;
  for (const std::string& serial : known_) out.emplace(serial, status_of(serial));
  return out;
}

bool State::all_online() const {
  return std::all_of(known_.begin(), known_.end(),
                     [this](const std::string& serial) { return status_of(serial).is_online(); });
}

std::vector<Action> State::plan(Instant now) {
  std::vector<Action> actions;
  const auto listed = [this](const std::string& name) {
    return std::any_of(devices_.begin(), devices_.end(),
                       [&](const adb::Device& d) { return d.serial == name; });
  };
  // known_ is ordered, so phones are handled in ascending order of their serials.
  for (const std::string& serial : known_) {
    // Any online transport is enough: a phone online over USB gets no wireless connect.
    if (connecting_.contains(serial) || any_online(serial)) continue;
    const auto announced = mdns_.find(serial);
    if (announced == mdns_.end()) continue;
    const tcp::endpoint& target = announced->second;
    // The phone moved to a new port or address: the transport to the old one is stale.
    if (const auto old = connected_.find(serial);
        old != connected_.end() && old->second != target) {
      // A Disconnect carries no serial, so two phones with the same old address give equal actions
      // and the search below keeps just one.
      const Action drop = Action::disconnect(old->second);
      if (listed(address_text(old->second)) &&
          std::find(actions.begin(), actions.end(), drop) == actions.end())
        actions.push_back(drop);
    }
    // Checked after the drop, so a stale transport goes even while the new connect has to wait. At
    // exactly not_before the connect is allowed.
    if (const auto wait = backoff_.find(serial);
        wait != backoff_.end() && now < wait->second.not_before)
      continue;
    actions.push_back(Action::connect(serial, target));
  }
  for (const Action& a : actions)
    if (a.kind == Action::Kind::Connect) connecting_.insert(a.serial);
  return actions;
}

}  // namespace olvane::discovery
