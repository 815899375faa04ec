// The platform's part of the daemon: the interfaces to serve and the one UDP socket on port
// 5353 that every interface shares.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "mdns/engine.h"
#include "mdns/service.h"
#include "rt/task.h"

namespace olvane::mdns {

// The IPv4 interfaces that are up and that `options` select: those able to multicast, and
// loopback when asked for.
std::vector<Interface> list_interfaces(const Options& options);

class Socket {
 public:
  // Binds 0.0.0.0:5353, shared with any other mDNS stack of the machine.
  static tl::expected<std::unique_ptr<Socket>, std::string> open(const asio::any_io_executor& ex);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Joins the mDNS group on the interface (once; later calls only add what is new).
  void join(const Interface& itf);
  // Waits until a packet can be read: false when the socket failed or the wait was cancelled.
  // One task at a time.
  rt::Task<bool> readable();
  // A packet that waits to be read, if any; only the task that waits with readable() reads.
  // Nothing may also mean that packets came in since the last wait: the next readable() then
  // returns at once.
  std::optional<Datagram> receive();
  // Sends `packet` out of `itf`. Any thread.
  void send(const Outgoing& packet, const Interface& itf);

 private:
  struct Impl;
  explicit Socket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace olvane::mdns
