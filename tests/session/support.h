// Helpers shared by the session tests: a simulated phone as a separate process, the ADB client
// pointed at it, and the artifacts the desktop would ship.
#pragma once

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "adb/adb.h"
#include "client.h"
#include "core/artifacts.h"
#include "rt/rt.h"

namespace olvane::session::test {

using namespace std::chrono_literals;
using Event = sim::PhoneSim::Event;

inline constexpr rt::Duration kPatience = 20s;

// Runs `task` on `rt` and returns its result; a task that hangs or fails throws.
template <class T>
T await(rt::Runtime& rt, rt::Task<T> task) {
  auto r = rt.block_on(rt::timeout(kPatience, std::move(task)));
  if (!r) throw std::runtime_error("task ended without a result");
  if constexpr (std::is_void_v<T>) {
    if (!*r) throw std::runtime_error("task did not end in time");
  } else {
    if (!*r) throw std::runtime_error("task did not end in time");
    return std::move(**r);
  }
}

inline sim::PhoneSim start_sim(std::vector<std::string> args) {
  auto s = sim::PhoneSim::start(std::move(args));
  if (!s) throw std::runtime_error("phone simulator: " + s.error());
  return std::move(*s);
}

inline adb::AdbServer adb_of(const sim::PhoneSim& s) {
  return adb::AdbServer(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), s.adb_port()));
}

// What the desktop ships: a server and a companion of a few kilobytes, distinct bytes.
inline core::OwnedArtifacts artifacts() {
  core::OwnedArtifacts a;
  for (int i = 0; i < 70000; ++i) a.server_jar.push_back(static_cast<std::uint8_t>(i * 7));
  std::vector<std::uint8_t> apk;
  for (int i = 0; i < 3000; ++i) apk.push_back(static_cast<std::uint8_t>(i * 13 + 1));
  a.companion_apk = std::move(apk);
  return a;
}

// The events from `from` on that hold every field of `fields`.
inline std::vector<Event> matching(const std::vector<Event>& events, const nlohmann::json& fields,
                                   std::size_t from = 0) {
  auto match = sim::PhoneSim::has(fields);
  std::vector<Event> out;
  for (std::size_t i = from; i < events.size(); ++i)
    if (match(events[i])) out.push_back(events[i]);
  return out;
}

}  // namespace olvane::session::test
