// The state the link server shares with every connection task (inside the module only).
#pragma once

#include <asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "link/refusals.h"
#include "link/server.h"

namespace olvane::link::detail {

// A registered session: the token tells a newer session of the same phone from this one.
struct LiveSession {
  std::uint64_t token = 0;
  rt::JoinHandle<> task;
};

// A connection that has not yet proved a pairing (or is pairing).
struct PendingConnection {
  std::uint64_t id = 0;
  std::string address;
  rt::JoinHandle<> task;
};

// Each map has its own mutex, held only for one lookup, insertion or removal; no two are
// held at once.
struct Shared {
  std::string id;
  std::string name;
  std::string fingerprint;
  std::uint16_t port = 0;
  Limits limits;
  std::function<std::vector<std::string>(std::uint16_t)> addresses;  // null: local_addresses
  rt::Handle runtime;
  std::shared_ptr<asio::ssl::context> tls;
  rt::UnboundedSender<LinkEvent> events;

  mutable std::mutex paired_mu;
  std::map<std::string, Paired> paired;

  std::mutex pairing_mu;
  std::optional<PairingWindow> pairing;

  std::mutex live_mu;
  std::map<std::string, LiveSession> live;
  std::uint64_t next_token = 0;

  // Oldest first. Bounded in total and per address, so that peers that open connections and
  // never finish them cannot take every descriptor of the program.
  std::mutex pending_mu;
  std::list<PendingConnection> pending;
  std::uint64_t next_pending = 0;

  mutable std::mutex statuses_mu;
  std::map<std::string, proto::PhoneStatus> statuses;

  // Refused Hellos, counted per address: logged at most once a minute each.
  RefusalLog refusals;
};

// Answers a pairing connection's request.
proto::PairResult pair(Shared& shared, const proto::PairRequest& request);

// Creates, stores and announces a pairing record; returns its secret.
Bytes add_paired(Shared& shared, std::string id, std::string name,
                 std::optional<std::string> serial, bool logged);

// The IPv4 addresses of the machine's interfaces that are up and not loopback, in host byte
// order; empty when they cannot be listed.
std::vector<std::uint32_t> interface_addresses();

}  // namespace olvane::link::detail
