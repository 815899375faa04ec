// A plain UDP socket for the network tests: a querier or a listener of the test's own beside
// the daemon and zeroconf, on the namespace's loopback.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace olvane::mdns::test {

inline constexpr std::uint32_t kGroupAddress = 0xE00000FB;  // 224.0.0.251

class UdpSocket {
 public:
  struct Packet {
    std::string bytes;
    std::uint32_t from_address = 0;
    std::uint16_t from_port = 0;
    bool multicast = false;  // sent to the mDNS group, not to this socket's address
  };

  // Bound to `address`:`port` (host order; port 0 picks one), sharing the port as mDNS stacks
  // do; its multicast leaves by loopback.
  UdpSocket(std::uint32_t address, std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) fail("socket");
    set(SOL_SOCKET, SO_REUSEADDR, 1);
    set(SOL_SOCKET, SO_REUSEPORT, 1);
    set(IPPROTO_IP, IP_PKTINFO, 1);
    set(IPPROTO_IP, IP_MULTICAST_TTL, 255);
    // Room for a second of a flood while the reading thread is not scheduled.
    set(SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20);
    ip_mreqn via{};
    via.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0)
      fail("IP_MULTICAST_IF");
    sockaddr_in sin = to_sockaddr(address, port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sin), sizeof sin) != 0) fail("bind");
  }
  ~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Receives what is sent to the mDNS group on loopback.
  void join_group() {
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(kGroupAddress);
    m.imr_address.s_addr = htonl(INADDR_LOOPBACK);
    m.imr_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) fail("join");
  }

  void send_to_group(const std::string& bytes) {
    const sockaddr_in to = to_sockaddr(kGroupAddress, 5353);
    // A full send buffer drops the packet, as a busy network would.
    (void)::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // The next packet, waiting at most `wait` for it.
  std::optional<Packet> receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[9000];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    Packet out{std::string(buf, static_cast<std::size_t>(n)), ntohl(from.sin_addr.s_addr),
               ntohs(from.sin_port), false};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      out.multicast = ntohl(info.ipi_addr.s_addr) == kGroupAddress;
    }
    return out;
  }

 private:
  static sockaddr_in to_sockaddr(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(address);
    sin.sin_port = htons(port);
    return sin;
  }
  void set(int level, int name, int value) {
    if (::setsockopt(fd_, level, name, &value, sizeof value) != 0) fail("setsockopt");
  }
  [[noreturn]] void fail(const char* what) {
    const std::string why = std::string(what) + ": " + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(why);
  }

  int fd_ = -1;
};

}  // namespace olvane::mdns::test
