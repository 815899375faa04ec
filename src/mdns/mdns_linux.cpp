// The daemon's socket and interfaces on Linux: getifaddrs, and the packet's interface from
// IP_PKTINFO (asio has no way to tell it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "log/log.h"
#include "mdns/net.h"
#include "sys/fd.h"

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

// Packets are read up to this many at a time, each of at most kMaxDatagram bytes: under a
// flood one system call brings in many (RFC 6762 section 17 allows no packet above 9000).
constexpr std::size_t kBatch = 16;
constexpr std::size_t kMaxDatagram = 9000;

struct Socket::Impl {
  Impl(asio::any_io_executor ex, int fd) : ex(std::move(ex)), fd(fd) {}
  asio::any_io_executor ex;
  sys::Fd fd;
  std::mutex mu;  // a send (choose the interface, then send) and the joined set
  std::set<std::pair<unsigned, std::uint32_t>> joined;
  // The reading task's: the buffers of one batch, and the packets of it not yet handed out.
  struct Slot {
    std::array<char, kMaxDatagram> bytes;
    sockaddr_in from;
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control;
  };
  std::vector<Slot> slots = std::vector<Slot>(kBatch);
  std::array<mmsghdr, kBatch> headers{};
  std::array<iovec, kBatch> iovs{};
  unsigned read = 0;  // packets in the batch
  unsigned next = 0;  // the next of them to hand out
  // The last batch did not fill: the socket is most likely empty, and asking again would be
  // a wasted system call. The next wait for readiness looks at the socket anew.
  bool short_batch = false;
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::~Socket() = default;

tl::expected<std::unique_ptr<Socket>, std::string> Socket::open(const asio::any_io_executor& ex) {
  // Not an asio socket: asio would watch it with epoll all the time, and every packet of a
  // flood would wake a worker even while the reading task lets packets gather (readable()).
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(system_error("cannot open a UDP socket"));
  auto impl = std::make_unique<Impl>(ex, fd);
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
    if (::setsockopt(impl_->fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 &&
        errno != EADDRINUSE)
      log::warn("mdns: group not joined",
                {{"interface", itf.name}, {"error", std::strerror(errno)}});
  }
}

// Each wait watches a copy of the socket's descriptor, made for it and closed after it: between
// waits nothing watches the socket, and packets that come in while the reading task lets them
// gather wake no one. A copy newly watched reports a packet already queued at once.
rt::Task<bool> Socket::readable() {
  const int copy = ::fcntl(impl_->fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    log::warn("mdns: cannot wait for packets", {{"error", std::strerror(errno)}});
    co_return false;
  }
  asio::posix::stream_descriptor watched(impl_->ex, copy);  // closes the copy
  auto [ec] = co_await watched.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

std::optional<Datagram> Socket::receive() {
  Impl& im = *impl_;
  for (;;) {
    if (im.next == im.read) {
      if (std::exchange(im.short_batch, false)) return std::nullopt;
      for (std::size_t i = 0; i < kBatch; ++i) {
        Impl::Slot& slot = im.slots[i];
        im.iovs[i] = {slot.bytes.data(), slot.bytes.size()};
        msghdr& msg = im.headers[i].msg_hdr;
        msg = {};
        msg.msg_name = &slot.from;
        msg.msg_namelen = sizeof slot.from;
        msg.msg_iov = &im.iovs[i];
        msg.msg_iovlen = 1;
        msg.msg_control = slot.control.data();
        msg.msg_controllen = slot.control.size();
      }
      const int n = ::recvmmsg(im.fd.get(), im.headers.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
          log::debug("mdns: receive failed", {{"error", std::strerror(errno)}});
        return std::nullopt;
      }
      im.read = static_cast<unsigned>(n);
      im.next = 0;
      im.short_batch = im.read < kBatch;
      if (n == 0) return std::nullopt;
    }
    const unsigned i = im.next++;
    msghdr& msg = im.headers[i].msg_hdr;
    if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
    const Impl::Slot& slot = im.slots[i];
    Datagram d;
    d.bytes.assign(slot.bytes.data(), im.headers[i].msg_len);
    d.from = {ntohl(slot.from.sin_addr.s_addr), ntohs(slot.from.sin_port)};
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
    if (::setsockopt(impl_->fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) {
      log::debug("mdns: interface not chosen",
                 {{"interface", itf.name}, {"error", std::strerror(errno)}});
      return;
    }
  }
  if (::sendto(impl_->fd.get(), packet.bytes.data(), packet.bytes.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
    log::debug("mdns: send failed", {{"interface", itf.name}, {"error", std::strerror(errno)}});
}

}  // namespace olvane::mdns
