// The machine's IPv4 interface addresses on Windows.
#include <iphlpapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "link/shared.h"

namespace olvane::link::detail {

std::vector<std::uint32_t> interface_addresses() {
  std::vector<std::uint32_t> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the length it needs in size, so the next round can succeed. The
  // tries are bounded because adapters may be added between two calls.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // A failure, like a machine without adapters, gives an empty list.
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr->sa_family != AF_INET) continue;
      const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
      // Converted to host byte order, so that the top byte is the first part of the address.
      out.push_back(ntohl(in->sin_addr.s_addr));
    }
  }
  return out;
}

}  // namespace olvane::link::detail
