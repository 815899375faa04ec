/*
 * Carries command lines from two sources to the simulator and writes the replies back. Socket
 * clients are served by coroutines: a listener accepts connections and spawns one task per client,
 * which reads a line, awaits its reply and writes it before taking the next. Standard input is
 * served by a thread of its own that polls, cuts lines out of a buffer and answers through the
 * function that guards standard output with a mutex.
 */
#include <poll.h>
#include <unistd.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "commands.h"
#include "control.h"
#include "rt/time.h"

namespace olvane::sim {
namespace {

using asio::local::stream_protocol;
// Makes an awaited operation return its error code with the result, so the loops below can handle
// errors without exceptions.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

std::mutex stdout_mu;

rt::Task<void> control_client(std::shared_ptr<Sim> sim, stream_protocol::socket s) {
  std::string buf;
  for (;;) {
    // A read may bring in more than one line. `n` counts only up to and including the first
    // newline, and the rest stays in `buf` for the next round.
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), '\n', kNoThrow);
    if (ec) co_return;  // after the end of the stream the socket is not read again
    auto serve = serve_command(sim, buf.substr(0, n - 1));
    const std::string reply = co_await std::move(serve) + "\n";
    buf.erase(0, n);
    auto [wec, written] = co_await asio::async_write(s, asio::buffer(reply), kNoThrow);
    if (wec) co_return;
  }
}

rt::Task<void> control_listener(rt::Handle rt, std::shared_ptr<Sim> sim,
                                stream_protocol::acceptor acceptor) {
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // The pause keeps a lasting accept error from turning this loop into a busy one.
      co_await rt::sleep(std::chrono::milliseconds(100));
      continue;
    }
    // Each client gets its own task, so a slow command on one connection doesn't hold up accepting
    // others.
    rt.spawn(control_client(sim, std::move(client)));
  }
}

}  // namespace

void say(std::string_view line) {
  std::lock_guard lk(stdout_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

StdinCommands::StdinCommands(std::shared_ptr<Sim> sim)
    : thread_([this, sim = std::move(sim)] { loop(sim); }) {}

StdinCommands::~StdinCommands() {
  // Must come before the join: the loop ends on this flag, and may otherwise go on for as long as
  // the input stays open.
  stop_ = true;
  thread_.join();
}

void StdinCommands::loop(const std::shared_ptr<Sim>& sim) {
  std::string buf;
  std::array<char, 4096> chunk;
  while (!stop_) {
    // A short poll, so that the destructor is never kept waiting for input.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n <= 0) return;
    buf.append(chunk.data(), static_cast<std::size_t>(n));
    // One read can hold several lines or just part of one. An unfinished line waits in `buf` for
    // later chunks.
    for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
      const std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      say(serve_command_blocking(sim, line));
    }
  }
}

tl::expected<rt::JoinHandle<>, std::string> serve_control_socket(
    rt::Handle rt, std::shared_ptr<Sim> sim, const std::filesystem::path& path) {
  std::error_code ec;
  stream_protocol::acceptor acceptor(rt.executor());
  ::unlink(path.c_str());
  // Binding fails while a file exists at the path, hence the unlink before it. Each step runs only
  // if the one before succeeded, so `ec` holds the first error.
  acceptor.open(stream_protocol(), ec);
  if (!ec) acceptor.bind(stream_protocol::endpoint(path.string()), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return tl::unexpected("can't listen on " + path.string() + ": " + ec.message());
  return rt.spawn(control_listener(rt, std::move(sim), std::move(acceptor)));
}

}  // namespace olvane::sim
