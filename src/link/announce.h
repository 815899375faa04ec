// The network announcement of the link server, behind an interface so that the server runs
// (and is tested) without multicast.
#pragma once

#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "mdns/service.h"
#include "rt/runtime.h"

namespace olvane::link {

// Keeps a service announced for as long as it lives.
class Announcement {
 public:
  virtual ~Announcement() = default;
};

class Announcer {
 public:
  virtual ~Announcer() = default;
  // Announces `info`; the error text on failure.
  virtual tl::expected<std::unique_ptr<Announcement>, std::string> announce(
      const mdns::ServiceInfo& info) = 0;
};

// An announcer over the program's own mDNS responder on every IPv4 interface; the responder
// starts at the first announcement.
std::shared_ptr<Announcer> mdns_announcer(rt::Handle runtime);

}  // namespace olvane::link
