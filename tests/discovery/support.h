// Helpers shared by the discovery tests: time limits, an mDNS network played by the test, an
// ADB server played by the test, the real ADB server on a port of the test's own, and the log
// written to a file the test reads.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "adb/adb.h"
#include "adb/wire.h"
#include "discovery/mdns.h"
#include "log/log.h"
#include "mdns/mdns.h"
#include "rt/rt.h"
#include "support/await.h"
#include "sys/process.h"

namespace olvane::discovery::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using asio::ip::tcp;
using olvane::test::await_within;
using olvane::test::kPatience;

inline tcp::endpoint endpoint(const char* ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

inline std::uint32_t ipv4(const char* ip) { return asio::ip::make_address_v4(ip).to_uint(); }

inline mdns::ServiceEvent service(mdns::ServiceEvent::Kind kind, std::string_view type,
                                  std::string instance, std::vector<std::uint32_t> addresses = {},
                                  std::uint16_t port = 0) {
  mdns::ServiceEvent e;
  e.kind = kind;
  e.type = std::string(type);
  e.full_name = instance + "." + std::string(type);
  e.host = "Android.local.";
  e.port = port;
  e.ipv4 = std::move(addresses);
  return e;
}

// A folder of the test's own, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "olvane-discovery-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---- mDNS ----

// What the fake daemons of one test see of the network: the test delivers service events to
// every running browse of their type.
class FakeNetwork {
 public:
  tl::expected<rt::Receiver<mdns::ServiceEvent>, std::string> browse(std::string type,
                                                                     std::size_t capacity) {
    std::lock_guard lk(mu_);
    if (failure_) return tl::unexpected(*failure_);
    auto ch = rt::channel<mdns::ServiceEvent>(capacity);
    streams_.emplace_back(std::move(type), std::move(ch.tx));
    browses_.set(streams_.size());
    return std::move(ch.rx);
  }

  // Delivers `event` to every browse of its type that runs now.
  rt::Task<void> deliver(mdns::ServiceEvent event) {
    std::vector<rt::Sender<mdns::ServiceEvent>> to;
    {
      std::lock_guard lk(mu_);
      for (const auto& [type, tx] : streams_)
        if (type == event.type) to.push_back(tx);
    }
    for (const auto& tx : to) {
      auto op = tx.send(event);
      co_await std::move(op);
    }
  }

  // Ends every browse stream, as a stopping daemon does.
  void stop() {
    std::lock_guard lk(mu_);
    streams_.clear();
  }

  // Every later browse fails with `error`.
  void fail_browses(std::string error) {
    std::lock_guard lk(mu_);
    failure_ = std::move(error);
  }

  // Waits until `n` browses have been started.
  rt::Task<void> browses_started(std::size_t n) {
    auto rx = browses_.subscribe();
    auto op = rx.wait_for([n](std::size_t count) { return count >= n; });
    co_await std::move(op);
  }

  std::vector<std::string> browsed_types() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& s : streams_) out.push_back(s.first);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, rt::Sender<mdns::ServiceEvent>>> streams_;
  std::optional<std::string> failure_;
  rt::Watch<std::size_t> browses_{0};
};

class FakeDaemon final : public mdns::Daemon {
 public:
  explicit FakeDaemon(std::shared_ptr<FakeNetwork> net) : net_(std::move(net)) {}
  ~FakeDaemon() override { net_->stop(); }

  tl::expected<rt::Receiver<mdns::ServiceEvent>, std::string> browse(
      std::string type, std::size_t capacity) override {
    return net_->browse(std::move(type), capacity);
  }
  tl::expected<std::unique_ptr<mdns::Registration>, std::string> announce(
      mdns::ServiceInfo) override {
    return tl::unexpected(std::string("the fake daemon announces nothing"));
  }

 private:
  std::shared_ptr<FakeNetwork> net_;
};

inline StartBrowser fake_browser(std::shared_ptr<FakeNetwork> net) {
  return [net]() -> tl::expected<Browser, std::string> {
    return Browser(rt::Handle::current(), std::make_unique<FakeDaemon>(net));
  };
}

inline StartBrowser failing_browser(std::string error) {
  return [error]() -> tl::expected<Browser, std::string> { return tl::unexpected(error); };
}

// ---- an ADB server played by the test ----

// Accepts connections on 127.0.0.1 and answers each one request with a fixed reply.
class ScriptedAdb {
 public:
  explicit ScriptedAdb(rt::Runtime& rt)
      : rt_(rt),
        acceptor_(std::make_shared<tcp::acceptor>(
            rt.handle().executor(), tcp::endpoint{asio::ip::address_v4::loopback(), 0})) {}

  adb::AdbServer adb() const { return adb::AdbServer(acceptor_->local_endpoint()); }

  // Serves the next connection: reads one request, answers `status` ("OKAY" or "FAIL") and
  // the length-prefixed `text`. The handle gives the request.
  rt::JoinHandle<std::string> answer_once(std::string status, std::string text) {
    return rt_.handle().spawn(serve(acceptor_, status + prefixed(text)));
  }

 private:
  static std::string prefixed(std::string_view text) {
    const auto p = adb::length_prefix(text.size());
    return std::string(p.data(), p.size()) + std::string(text);
  }
  // Shares the acceptor: a task still waiting when the runtime aborts it must find its
  // socket alive.
  static rt::Task<std::string> serve(std::shared_ptr<tcp::acceptor> acceptor, std::string reply) {
    tcp::socket sock = co_await acceptor->async_accept(asio::use_awaitable);
    std::string head(4, '\0');
    co_await asio::async_read(sock, asio::buffer(head), asio::use_awaitable);
    std::string request(adb::parse_length_prefix(head).value_or(0), '\0');
    co_await asio::async_read(sock, asio::buffer(request), asio::use_awaitable);
    co_await asio::async_write(sock, asio::buffer(reply), asio::use_awaitable);
    co_return request;
  }

  rt::Runtime& rt_;
  std::shared_ptr<tcp::acceptor> acceptor_;
};

// ---- the real ADB server (Debian's adb 29) ----

// Runs `adb -P <port> <command>` and waits for it.
inline bool adb_command(std::uint16_t port, const char* command) {
  const auto r = sys::run_process("adb", {"-P", std::to_string(port), command});
  return r && r->success();
}

// A loopback port that nothing listens on (it was free a moment ago).
inline tcp::endpoint closed_endpoint(rt::Runtime& rt) {
  tcp::acceptor a(rt.handle().executor(), {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint();
}

// A test with a runtime and an ADB server of its own on a free port, with a home folder of its
// own for the server's keys.
class RealAdbTest : public ::testing::Test {
 protected:
  RealAdbTest() {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);  // the server makes ~/.android/adbkey
  }
  ~RealAdbTest() override {
    adb_command(port(), "kill-server");
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }
  void SetUp() override {
    ASSERT_TRUE(adb_command(port(), "start-server"))
        << "adb (the Debian package) must be installed";
  }
  // Every task ends before the test's members (its log above all) go.
  void TearDown() override { rt.shutdown(2s); }
  std::uint16_t port() const { return adb.addr().port(); }

  rt::Runtime rt{rt::RuntimeOptions{.workers = 2}};
  adb::AdbServer adb{closed_endpoint(rt)};

 private:
  TempDir home_;
  std::optional<std::string> saved_home_;
};

// ---- the log ----

// Sends the program's log, every level, to a file of the test's own, which the test reads.
class LogFile {
 public:
  LogFile() {
    ::setenv("OLVANE_LOG", "trace", 1);
    if (!log::init_file(file())) throw std::runtime_error("cannot open the test's log file");
  }
  ~LogFile() {
    log::shutdown();
    ::unsetenv("OLVANE_LOG");
    // A failure that happens once in hundreds of runs must explain itself from the output.
    if (::testing::Test::HasFailure()) print_tail();
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  fs::path file() const { return dir_.path() / "olvane.log"; }

  std::string text() const {
    std::ifstream in(file());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // How many lines hold `needle`.
  std::size_t count(std::string_view needle) const {
    std::istringstream lines(text());
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }

  // Waits until `n` lines hold `needle`, looking every few milliseconds; false when
  // kPatience passed first.
  bool wait_for(std::string_view needle, std::size_t n = 1) const {
    return olvane::test::eventually([&] { return count(needle) >= n; });
  }

 private:
  // The last lines of the log, without the trace of every tick.
  void print_tail() const {
    std::istringstream lines(text());
    std::deque<std::string> tail;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" TRACE ") != std::string::npos) continue;
      tail.push_back(std::move(line));
      if (tail.size() > 60) tail.pop_front();
    }
    std::cerr << "---- the log's last lines ----\n";
    for (const std::string& line : tail) std::cerr << line << '\n';
  }

  TempDir dir_;
};

}  // namespace olvane::discovery::test
