// The simulated ADB server: the host protocol on a loopback TCP port, answering as the real
// server does for the phones of a Sim — device lists and tracking, transports and their
// services (shell, sync, localabstract), forwards, wireless connect and pairing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>

#include "rt/runtime.h"
#include "sim.h"

namespace olvane::sim {

class AdbHost {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port the system picks) and serves every
  // connection on `rt` until the AdbHost goes. The error names the address and the cause.
  static tl::expected<std::unique_ptr<AdbHost>, std::string> start(rt::Handle rt,
                                                                   std::shared_ptr<Sim> sim,
                                                                   std::uint16_t port);

  std::uint16_t port() const { return port_; }

 private:
  AdbHost(std::uint16_t port, rt::JoinHandle<> task) : port_(port), task_(std::move(task)) {}

  std::uint16_t port_;
  rt::AbortOnDrop task_;
};

}  // namespace olvane::sim
