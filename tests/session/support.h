// Helpers shared by the session tests: a simulated phone as a separate process, the ADB client
// pointed at it, the artifacts the desktop would ship, and a fixture that starts sessions.
#pragma once

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "adb/adb.h"
#include "bootstrap/bootstrap.h"
#include "client.h"
#include "clipboard/hub.h"
#include "core/artifacts.h"
#include "log/log.h"
#include "rt/rt.h"
#include "session/session.h"
#include "support/await.h"

namespace olvane::session::test {

using namespace std::chrono_literals;
using Event = sim::PhoneSim::Event;

// A session's start pushes the artifacts to a separate process: more than the usual patience.
inline constexpr rt::Duration kPatience = 20s;

// Runs `task` on `rt` and returns its result; a task that hangs or fails throws.
template <class T>
T await(rt::Runtime& rt, rt::Task<T> task) {
  return olvane::test::await_within(rt, std::move(task), kPatience);
}

// Short waits so that a server that never answers fails fast.
inline constexpr bootstrap::Limits kQuick{.probe = 500ms, .attempts = 8, .pause = 100ms};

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

// A test that starts sessions of the simulated phone with the artifacts above.
class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The session's log lines help when a test fails; OLVANE_LOG chooses how many.
    const char* env = std::getenv("OLVANE_LOG");
    log::init_stderr(log::parse_level(env ? env : "", log::Level::Warn));
  }

  tl::expected<Session, SessionError> start(const sim::PhoneSim& s,
                                            const std::string& serial = "R58M123",
                                            clipboard::Hub hub = {}) {
    return await(rt_, Session::start(adb_of(s), serial, art_, std::move(hub), kQuick));
  }
  void close(Session& session) { await(rt_, session.close()); }

  rt::Runtime rt_{{.workers = 2}};
  core::OwnedArtifacts art_ = artifacts();
  std::string server_version_ = bootstrap::artifact_version(art_.server_jar);
  std::string companion_version_ = bootstrap::artifact_version(*art_.companion_apk);
};

}  // namespace olvane::session::test
