// The daemon's socket and interfaces on Linux: getifaddrs, and the packet's interface from
// IP_PKTINFO (asio has no way to tell it).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "log/log.h"
#include "mdns/net.h"

namespace olvane::mdns {

namespace {

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

std::vector<Interface> list_interfaces(const Options& options) {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    log::warn("mdns: interfaces not listed", {{"error", std::strerror(errno)}});
    return {};
  }
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(head, &::freeifaddrs);
  std::vector<Interface> out;
  for (const ifaddrs* i = head; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
      continue;
    const bool loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    const bool wanted = loopback ? options.loopback || options.only_loopback
                                 : !options.only_loopback && (i->ifa_flags & IFF_MULTICAST);
    const unsigned index = ::if_nametoindex(i->ifa_name);
    if (!wanted || index == 0) continue;
    sockaddr_in sin;
    std::memcpy(&sin, i->ifa_addr, sizeof sin);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& x) { return x.index == index; });
    if (it == out.end()) it = out.insert(out.end(), Interface{index, i->ifa_name, {}});
    it->addresses.push_back(ntohl(sin.sin_addr.s_addr));
  }
  return out;
}

struct Socket::Impl {
  explicit Impl(const asio::any_io_executor& ex) : sock(ex) {}
  asio::ip::udp::socket sock;
  int fd = -1;
  std::mutex mu;  // a send (choose the interface, then send) and the joined set
  std::set<std::pair<unsigned, std::uint32_t>> joined;
  std::vector<char> buffer = std::vector<char>(65536);  // the reading task's
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::~Socket() = default;

tl::expected<std::unique_ptr<Socket>, std::string> Socket::open(const asio::any_io_executor& ex) {
  auto impl = std::make_unique<Impl>(ex);
  asio::error_code ec;
  impl->sock.open(asio::ip::udp::v4(), ec);
  if (ec) return tl::unexpected("cannot open a UDP socket: " + ec.message());
  const int fd = impl->sock.native_handle();
  // Desktops often run another mDNS stack (avahi) on the same port; both must ask to share.
  if (!set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) || !set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1))
    return tl::unexpected(system_error("cannot share port 5353"));
  // Tells which interface each packet came in on: the answer goes out there, with its address.
  // Only the group memberships of this socket count, not those of other sockets of the
  // machine (Linux otherwise delivers every group joined anywhere).
  // TTL 255 on every packet lets receivers check that it comes from the link (RFC 6762
  // section 11). Multicast loopback lets other mDNS stacks of this machine, and our own
  // browser, see what we announce.
  if (!set_int(fd, IPPROTO_IP, IP_PKTINFO, 1) || !set_int(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0) ||
      !set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255) || !set_int(fd, IPPROTO_IP, IP_TTL, 255) ||
      !set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1))
    return tl::unexpected(system_error("cannot set up the mDNS socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return tl::unexpected(system_error("cannot bind 0.0.0.0:5353"));
  impl->sock.non_blocking(true, ec);
  if (ec) return tl::unexpected("cannot set up the mDNS socket: " + ec.message());
  impl->fd = fd;
  return std::unique_ptr<Socket>(new Socket(std::move(impl)));
}

void Socket::join(const Interface& itf) {
  std::lock_guard lk(impl_->mu);
  for (std::uint32_t addr : itf.addresses) {
    if (!impl_->joined.insert({itf.index, addr}).second) continue;
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(kGroup);
    m.imr_address.s_addr = htonl(addr);
    m.imr_ifindex = static_cast<int>(itf.index);
    // A second address of one interface finds the membership in place (EADDRINUSE).
    if (::setsockopt(impl_->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 &&
        errno != EADDRINUSE)
      log::warn("mdns: group not joined",
                {{"interface", itf.name}, {"error", std::strerror(errno)}});
  }
}

rt::Task<bool> Socket::readable() {
  auto [ec] = co_await impl_->sock.async_wait(asio::socket_base::wait_read,
                                              asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

std::optional<Datagram> Socket::receive() {
  for (;;) {
    sockaddr_in from{};
    iovec iov{impl_->buffer.data(), impl_->buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(impl_->fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        log::debug("mdns: receive failed", {{"error", std::strerror(errno)}});
      return std::nullopt;
    }
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
    Datagram d;
    d.bytes.assign(impl_->buffer.data(), static_cast<std::size_t>(n));
    d.from = {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.interface = static_cast<unsigned>(info.ipi_ifindex);
      d.multicast = ntohl(info.ipi_addr.s_addr) == kGroup;
    }
    if (d.interface != 0) return d;
  }
}

void Socket::send(const Outgoing& packet, const Interface& itf) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(packet.to ? packet.to->address : kGroup);
  to.sin_port = htons(packet.to ? packet.to->port : kPort);
  std::lock_guard lk(impl_->mu);
  if (!packet.to) {
    // Chosen for every packet: without it a multicast packet leaves by the interface of the
    // default route, whichever interface it was meant for.
    ip_mreqn m{};
    m.imr_ifindex = static_cast<int>(itf.index);
    if (!itf.addresses.empty()) m.imr_address.s_addr = htonl(itf.addresses.front());
    if (::setsockopt(impl_->fd, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) {
      log::debug("mdns: interface not chosen",
                 {{"interface", itf.name}, {"error", std::strerror(errno)}});
      return;
    }
  }
  if (::sendto(impl_->fd, packet.bytes.data(), packet.bytes.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
    log::debug("mdns: send failed", {{"interface", itf.name}, {"error", std::strerror(errno)}});
}

}  // namespace olvane::mdns
