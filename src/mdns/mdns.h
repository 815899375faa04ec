// Multicast DNS service discovery (DNS-SD over mDNS) on the local network: a browser that
// reports service instances as they are resolved and removed, and a responder that announces
// our own service. One Daemon runs both on every IPv4 interface.
#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "mdns/service.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace olvane::mdns {

class Registration;

// The mDNS engine: its sockets, its record cache and the tasks serving them. Stopping it
// (destroying it) ends every browse stream and says goodbye for every registered service.
class Daemon {
 public:
  static tl::expected<std::unique_ptr<Daemon>, std::string> start(rt::Handle rt,
                                                                  Options options = {});
  virtual ~Daemon() = default;

  // Browses `type` ("_adb-tls-connect._tcp.local."): events for every instance as it is
  // found, resolved, changed and removed, into a channel of `capacity` (a slow reader makes
  // the daemon hold events back, never drop them). The stream ends when the daemon stops.
  virtual tl::expected<rt::Receiver<ServiceEvent>, std::string> browse(
      std::string type, std::size_t capacity = 32) = 0;

  // Probes for the name, announces the service and answers queries for it until the
  // registration is dropped, which sends a goodbye (TTL 0).
  virtual tl::expected<std::unique_ptr<Registration>, std::string> announce(ServiceInfo info) = 0;
};

class Registration {
 public:
  virtual ~Registration() = default;
  // The instance name finally used (a conflict found while probing renames it "Name (2)").
  virtual std::string instance() const = 0;
};

}  // namespace olvane::mdns
