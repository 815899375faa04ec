// For the updater's tests: a certificate authority of their own, a local HTTPS file server
// (tests/update/https_server.py in a child process) and a server that never answers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "update/site.h"

namespace olvane::update::test {

namespace fs = std::filesystem;

// Long enough for a loaded machine; a hang still fails the test instead of the run.
inline constexpr std::chrono::seconds kPatience{20};

inline void shell(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "olvane-update-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Two test authorities made with the openssl tool: `ca` signs the server certificate for
// 127.0.0.1 and localhost and one for another host name; `stranger` signs nothing we serve.
struct Authorities {
  explicit Authorities(fs::path folder) : dir(std::move(folder)) {
    fs::create_directories(dir);
    make_ca("ca");
    make_ca("stranger");
    make_server("server", "IP:127.0.0.1,DNS:localhost");
    make_server("elsewhere", "DNS:elsewhere.invalid");
  }
  fs::path ca() const { return dir / "ca.pem"; }
  fs::path stranger() const { return dir / "stranger.pem"; }
  fs::path cert(const std::string& name) const { return dir / (name + ".pem"); }
  fs::path key(const std::string& name) const { return dir / (name + ".key"); }

  fs::path dir;

 private:
  static std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

  void make_ca(const std::string& name) {
    shell(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=Olvane test " +
        name + "' -keyout " + q(key(name)) + " -out " + q(cert(name)) +
        " -addext basicConstraints=critical,CA:TRUE" +
        " -addext keyUsage=critical,keyCertSign,cRLSign");
  }

  void make_server(const std::string& name, const std::string& alt_names) {
    const fs::path ext = dir / (name + ".ext");
    write_text(ext,
               "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
               "extendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\n"
               "authorityKeyIdentifier=keyid\nsubjectAltName=" +
                   alt_names + "\n");
    const fs::path csr = dir / (name + ".csr");
    shell(
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "
        "'/CN=" +
        name + "' -keyout " + q(key(name)) + " -out " + q(csr));
    shell("openssl x509 -req -days 2 -in " + q(csr) + " -CA " + q(ca()) + " -CAkey " +
          q(key("ca")) + " -CAcreateserial -out " + q(cert(name)) + " -extfile " + q(ext));
  }
};

// https_server.py serving `folder` with a certificate and key, on a free port of 127.0.0.1.
class HttpsServer {
 public:
  HttpsServer(const fs::path& folder, const fs::path& cert, const fs::path& key) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      // Debian's interpreter: the standard library is all the server needs.
      ::execl("/usr/bin/python3", "python3", "-u", OLVANE_UPDATE_TEST_SERVER, folder.c_str(),
              cert.c_str(), key.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    from_ = out[0];
    port_ = read_port();
  }
  ~HttpsServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(from_);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  // The server prints its port once it listens.
  int read_port() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("the HTTPS test server did not start");
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[64];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the HTTPS test server ended");
      line.append(buf, static_cast<std::size_t>(n));
    }
    return std::stoi(line);
  }

  pid_t pid_ = -1;
  int from_ = -1;
  int port_ = 0;
};

// Accepts one connection and then says nothing until released: a request to it hangs in the
// TLS handshake for as long as the test wants.
class SilentServer {
 public:
  SilentServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      asio::ip::tcp::socket peer(io_);
      std::error_code ec;
      acceptor_.accept(peer, ec);
      std::unique_lock lock(mu_);
      accepted_ = !ec;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    });
  }
  ~SilentServer() {
    release();
    if (!wait_accepted_for(std::chrono::seconds(0))) {
      // A blocked accept does not notice the acceptor being closed: a connection ends it.
      asio::ip::tcp::socket poke(io_);
      std::error_code ignored;
      poke.connect(acceptor_.local_endpoint(), ignored);
      thread_.join();
      return;
    }
    thread_.join();
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string base() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  bool wait_accepted() { return wait_accepted_for(kPatience); }
  // Closes the held connection.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  bool wait_accepted_for(std::chrono::seconds patience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, patience, [this] { return accepted_; });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool accepted_ = false;
  bool released_ = false;
};

// One set of authorities and one file server for the whole test program; each test takes a
// site of its own below it.
class Env {
 public:
  Env()
      : authorities_(dir_.path() / "certs"),
        server_(www(), authorities_.cert("server"), authorities_.key("server")) {}

  const Authorities& authorities() const { return authorities_; }
  fs::path www() const { return dir_.path() / "www"; }
  const HttpsServer& server() const { return server_; }

  // A fresh prefix on the server: the site's base address and the folder that serves its
  // "/packages/".
  std::pair<Site, fs::path> fresh_site() {
    const std::string prefix = "site" + std::to_string(++sites_);
    const fs::path packages = www() / prefix / "packages";
    fs::create_directories(packages);
    return {Site{.base = server_.base() + "/" + prefix, .ca_file = authorities_.ca()}, packages};
  }

 private:
  TempDir dir_;
  Authorities authorities_;
  HttpsServer server_;
  int sites_ = 0;
};

inline Env& env() {
  static Env e;
  return e;
}

}  // namespace olvane::update::test
