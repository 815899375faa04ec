// The client of the ADB server: where the server is, making sure it runs, one connection per
// request, and every operation the program asks of it (device lists and tracking, shell,
// push, forwards, wireless connect and pairing, mDNS services, version).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adb/devices.h"
#include "adb/error.h"
#include "rt/channel.h"
#include "rt/endpoint.h"
#include "rt/net_fwd.h"
#include "rt/task.h"

namespace olvane::adb {

// The port of the ADB server when nothing else is said.
inline constexpr std::uint16_t kDefaultPort = 5037;
// How long `shell` waits for a command's output after the server accepted it.
inline constexpr rt::Duration kShellLimit = std::chrono::seconds(30);
// How long a host request may take, from connecting to the end of its answer (for a stream,
// such as the device tracker's or a shell's, to the OKAY that starts it): a server that
// stalls, or announces more than it sends, must not hold its caller for good.
inline constexpr rt::Duration kRequestLimit = std::chrono::seconds(5);
// The limit of the requests that wait for a phone on the network (connect, pair): the server
// itself gives a phone 10 s to answer.
inline constexpr rt::Duration kSlowRequestLimit = std::chrono::seconds(20);

// A device tracker's receiving end: one device list when it starts and one per change, then
// the end of the stream (nullopt) when the server closes the connection or it breaks.
// Dropping it stops the tracker's task and closes its connection.
class DeviceTracker {
 public:
  DeviceTracker(rt::Receiver<std::vector<Device>> rx, rt::JoinHandle<> task)
      : rx_(std::move(rx)), task_(std::move(task)) {}

  rt::Task<std::optional<std::vector<Device>>> recv() { return rx_.recv(); }
  std::optional<std::vector<Device>> try_recv() { return rx_.try_recv(); }
  // The lists as a channel, for a select over several sources.
  rt::Receiver<std::vector<Device>>& receiver() { return rx_; }

 private:
  rt::Receiver<std::vector<Device>> rx_;
  rt::AbortOnDrop task_;  // destroyed first: the task stops before its receiver goes
};

// Where the ADB server is and how to start it. A small immutable value, copied freely; every
// operation opens a connection of its own and closes it when done (except those that hand
// it over). Operations copy the server and their arguments, so the value may go before the
// returned task has run.
class AdbServer {
 public:
  // The program "adb" and 127.0.0.1:5037, or the port that ANDROID_ADB_SERVER_PORT names
  // (as adb's own clients do), when it is a valid port number.
  AdbServer();
  // The program "adb" and `addr`.
  explicit AdbServer(rt::TcpEndpoint addr);

  // The same server, started with another executable (the one shipped beside the program).
  AdbServer with_program(std::filesystem::path program) const;
  // The same server with another limit for host requests (tests use a short one); connect and
  // pair get at least kSlowRequestLimit.
  AdbServer with_request_limit(rt::Duration limit) const;

  const std::filesystem::path& program() const { return program_; }
  const rt::TcpEndpoint& addr() const { return addr_; }
  rt::Duration request_limit() const { return limit_; }
  // The address as ip:port ("127.0.0.1:5037", "[::1]:5037").
  std::string addr_text() const;

  // ---- connection ----

  // A new connection to the server; Unreachable on any failure (a connect that takes longer
  // than the request limit included).
  rt::Task<Result<rt::TcpSocket>> open() const;
  // Opens a connection, sends `text` and reads the status: the connection is returned just
  // after the OKAY (and closed on any error). TimedOut when that took longer than the
  // request limit; what follows the OKAY has no limit here.
  rt::Task<Result<rt::TcpSocket>> request(std::string text) const;
  // `request`, then the one length-prefixed text that answers it, all within the request
  // limit.
  rt::Task<Result<std::string>> query(std::string text) const;
  // Starts the server with "`program` -P <port> start-server" unless it accepts
  // connections already. The line saying so is a debug line when `quiet` (a caller that
  // retries on its own and has said so once).
  rt::Task<Result<void>> ensure_running(bool quiet = false) const;

  // ---- devices ----

  // Tracks the device list ("host:track-devices-l"); the lists arrive through the tracker,
  // which holds up to 8 of them before the task waits for the consumer. Only the start has a
  // time limit: the server may stay silent for as long as nothing changes, and the tracker
  // ends when it closes the connection.
  rt::Task<Result<DeviceTracker>> track_devices() const;
  rt::Task<Result<std::vector<Device>>> devices() const;

  // Runs `command` in the device's shell and returns its whole output (invalid UTF-8
  // replaced); Failed "shell `…` timed out" when it has not ended `limit` after the OKAY.
  rt::Task<Result<std::string>> shell(std::string serial, std::string command,
                                      rt::Duration limit = kShellLimit) const;
  // Starts `command` ("shell,raw:") and hands over the connection that carries its output.
  rt::Task<Result<rt::TcpSocket>> shell_stream(std::string serial, std::string command) const;
  // Writes `data` to `remote_path` on the device with the permission bits `mode` (420 is
  // 0644) and the current time. `data` must stay alive until the task completes.
  rt::Task<Result<void>> push(std::string serial, std::span<const std::uint8_t> data,
                              std::string remote_path, std::uint32_t mode) const;

  // Forwards a free local TCP port, chosen by the server, to `remote` on the device
  // ("localabstract:olvane") and returns the port.
  rt::Task<Result<std::uint16_t>> forward_any(std::string serial, std::string remote) const;
  // Removes the forward of `local` ("tcp:1234"); a forward that no longer exists is fine.
  rt::Task<Result<void>> remove_forward(std::string serial, std::string local) const;

  // Connects a wireless-debugging device at `address` (host:port); true when it was
  // connected already.
  rt::Task<Result<bool>> connect(std::string address) const;
  rt::Task<Result<void>> disconnect(std::string address) const;
  // Pairs with the device at `address` using the six-digit `code`; the server's reply text.
  rt::Task<Result<std::string>> pair(std::string code, std::string address) const;
  rt::Task<Result<std::vector<MdnsService>>> mdns_services() const;
  // The server's protocol version (41 for "0029").
  rt::Task<Result<std::uint32_t>> server_version() const;

 private:
  // `query` within `limit`, logged with `shown` in place of a request that holds a secret.
  rt::Task<Result<std::string>> query_logged_as(std::string text, std::string shown,
                                                rt::Duration limit) const;

  std::filesystem::path program_ = "adb";
  rt::TcpEndpoint addr_;
  rt::Duration limit_ = kRequestLimit;
};

}  // namespace olvane::adb
