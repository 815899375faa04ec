// The machine's IPv4 interface addresses on Linux.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include "link/shared.h"

namespace olvane::link::detail {

std::vector<std::uint32_t> interface_addresses() {
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  // A failure looks like a machine without addresses.
  if (::getifaddrs(&list) != 0) return out;
  // Frees the whole list on return; the loop just borrows its nodes.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, ::freeifaddrs);
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface can be listed without an address.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    out.push_back(ntohl(in->sin_addr.s_addr));
  }
  return out;
}

}  // namespace olvane::link::detail
