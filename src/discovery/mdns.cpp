#include "discovery/mdns.h"

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <utility>

namespace olvane::discovery {

using asio::ip::tcp;

namespace {

// The full name without "." and the type at its end; the full name itself when it does not
// end that way.
std::string instance_of(std::string_view full_name, std::string_view type) {
  if (full_name.size() > type.size() && full_name.ends_with(type) &&
      full_name[full_name.size() - type.size() - 1] == '.')
    return std::string(full_name.substr(0, full_name.size() - type.size() - 1));
  return std::string(full_name);
}

// The daemon's events for one browsed type, converted, into the shared stream.
rt::Task<void> forward(rt::Receiver<mdns::ServiceEvent> from, rt::Sender<MdnsEvent> to) {
  while (!to.receiver_gone()) {
    auto next = from.recv();
    auto event = co_await std::move(next);
    if (!event) co_return;  // the daemon stopped
    auto converted = convert(*event);
    if (!converted) continue;
    auto send = to.send(std::move(*converted));
    if (!co_await std::move(send)) co_return;
  }
}

}  // namespace

std::string address_text(const tcp::endpoint& address) {
  const auto ip = address.address();
  const std::string host = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
  return host + ":" + std::to_string(address.port());
}

std::string to_string(const MdnsEvent& event) {
  std::string out = event.kind == MdnsEvent::Kind::Resolved
                        ? "Resolved " + event.instance + " " + address_text(event.address)
                        : "Removed " + event.instance;
  if (event.pairing) out += " (pairing)";
  return out;
}

std::optional<MdnsEvent> convert(const mdns::ServiceEvent& event) {
  using Kind = mdns::ServiceEvent::Kind;
  if (event.kind != Kind::Resolved && event.kind != Kind::Removed) return std::nullopt;
  bool pairing = false;
  if (event.type == kPairingType) {
    pairing = true;
  } else if (event.type != kConnectType) {
    return std::nullopt;
  }
  std::string instance = instance_of(event.full_name, event.type);
  if (event.kind == Kind::Removed) return MdnsEvent::removed(std::move(instance), pairing);
  // A phone on several networks answers with several addresses; the smallest is a stable
  // choice. IPv6 addresses are not used.
  if (event.ipv4.empty()) return std::nullopt;
  const auto smallest = *std::min_element(event.ipv4.begin(), event.ipv4.end());
  return MdnsEvent::resolved(std::move(instance),
                             tcp::endpoint(asio::ip::address_v4(smallest), event.port), pairing);
}

std::optional<std::string> serial_from_instance(std::string_view instance) {
  constexpr std::string_view kPrefix = "adb-";
  if (!instance.starts_with(kPrefix)) return std::nullopt;
  const auto rest = instance.substr(kPrefix.size());
  const auto dash = rest.rfind('-');
  // No dash, an empty serial before it, or an empty suffix after it.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  return std::string(rest.substr(0, dash));
}

tl::expected<Browser, std::string> Browser::start(rt::Handle rt, mdns::Options options) {
  auto daemon = mdns::Daemon::start(rt, options);
  if (!daemon) return tl::unexpected(std::move(daemon.error()));
  return Browser(std::move(rt), std::move(*daemon));
}

Browser::Browser(rt::Handle rt, std::unique_ptr<mdns::Daemon> daemon)
    : rt_(std::move(rt)), daemon_(std::move(daemon)) {}

tl::expected<rt::Receiver<MdnsEvent>, std::string> Browser::browse(
    const std::vector<bool>& pairing_kinds) {
  // Every browse is asked for before any task starts, so a failure leaves nothing running.
  std::vector<rt::Receiver<mdns::ServiceEvent>> streams;
  for (const bool pairing : pairing_kinds) {
    auto stream =
        daemon_->browse(std::string(pairing ? kPairingType : kConnectType), kBrowseCapacity);
    if (!stream) return tl::unexpected(std::move(stream.error()));
    streams.push_back(std::move(*stream));
  }
  auto ch = rt::channel<MdnsEvent>(kBrowseCapacity);
  for (auto& stream : streams) tasks_.emplace_back(rt_.spawn(forward(std::move(stream), ch.tx)));
  return std::move(ch.rx);
}

tl::expected<Browser, std::string> start_browser(const StartBrowser& start) {
  if (start) return start();
  return Browser::start(rt::Handle::current());
}

}  // namespace olvane::discovery
