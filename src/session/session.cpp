/*
 * Starts and ends a session with one phone. Starting checks the artifacts, resolves the transport,
 * bootstraps the server, connects control, forwards the media sockets and joins the hub, each step
 * using what earlier ones stored. A failed step ends the start with its error, except naming,
 * which falls back to the serial.
 */
#include "session/session.h"

#include <fmt/format.h>

#include "log/log.h"
#include "rt/time.h"
#include "text/text.h"

namespace olvane::session {
namespace {

// The media sockets of the screen server, forwarded in this order after the control socket.
constexpr const char* kMediaSockets[] = {"localabstract:olvane-video", "localabstract:olvane-audio",
                                         "localabstract:olvane-camera", "localabstract:olvane-mic"};

}  // namespace

std::string SessionError::text() const {
  return std::visit([](const auto& e) { return e.text(); }, error_);
}

std::string display_name(std::string_view getprop_output, std::string_view fallback) {
  // An unset property prints an empty line, which is skipped so that the next property counts: "\n
  // Model X\n" gives "Model X".
  for (std::string_view line : text::split_lines(getprop_output)) {
    std::string_view name = text::trim(line);
    if (!name.empty()) return std::string(name);
  }
  return std::string(fallback);
}

rt::Task<tl::expected<Session, SessionError>> Session::start(adb::AdbServer adb, std::string serial,
                                                             const core::OwnedArtifacts& artifacts,
                                                             clipboard::Hub hub,
                                                             bootstrap::Limits limits) {
  using Result = tl::expected<Session, SessionError>;
  // Before any word to the phone: without the server there is nothing to start.
  if (auto missing = bootstrap::check_artifacts(artifacts))
    co_return Result(tl::unexpect, std::move(*missing));
  auto resolving = resolve(adb, serial);
  auto transport = co_await std::move(resolving);
  if (!transport) co_return Result(tl::unexpect, std::move(transport.error()));

  Session s;
  s.adb_ = adb;
  s.serial_ = *transport;
  auto naming = adb.shell(s.serial_, "getprop ro.product.marketname; getprop ro.product.model");
  auto props = co_await std::move(naming);
  s.name_ = display_name(props ? std::string_view(*props) : std::string_view(), s.serial_);
  log::info("bootstrapping", {{"serial", s.serial_}, {"name", s.name_}});

  auto booting = bootstrap::run(adb, s.serial_, artifacts, limits);
  auto booted = co_await std::move(booting);
  if (!booted) co_return Result(tl::unexpect, std::move(booted.error()));
  // Recorded before connecting, so that close() can remove this forward when a later step fails.
  s.ports_[static_cast<int>(Port::Control)] = booted->port;
  s.server_ = std::move(booted->server);

  auto connecting = control::connect(booted->port);
  auto conn = co_await std::move(connecting);
  // Forwards go away only through close(), which must be awaited; merely dropping the session
  // would leave them in place.
  if (!conn) {
    auto closing = s.close();
    co_await std::move(closing);
    co_return Result(tl::unexpect, std::move(conn.error()));
  }
  s.control_ = conn->sender;
  s.closed_.emplace(std::move(conn->closed));

  for (int i = 0; i < 4; ++i) {
    auto forwarding = adb.forward_any(s.serial_, kMediaSockets[i]);
    auto port = co_await std::move(forwarding);
    if (!port) {
      auto closing = s.close();
      co_await std::move(closing);
      co_return Result(tl::unexpect, std::move(port.error()));
    }
    // Slot 0 holds the control port, so socket i goes to slot i + 1. If forwarding fails at i = 2,
    // slots 0 to 2 are filled, and close() skips the two that are still zero.
    s.ports_[i + 1] = *port;
  }

  // Under the phone's own serial (its key), not the transport's: over wireless debugging the
  // transport is "ip:port", and the phone's companion app joins the hub under the serial.
  auto attaching = hub.attach(serial, conn->sender, std::move(conn->clipboard));
  s.clipboard_ = co_await std::move(attaching);
  co_return Result(std::move(s));
}

rt::Task<void> Session::server_exited() {
  if (server_) {
    auto op = server_->wait_exit();
    co_await std::move(op);
    co_return;
  }
  // Without a handle there is no exit to report, so this wait must not finish by itself; a caller
  // racing it ends it by cancelling.
  for (;;) co_await rt::sleep(std::chrono::hours(24));
}

rt::Task<void> Session::close() {
  // From here on closed() must not be called, as it dereferences this optional.
  closed_.reset();
  server_.reset();
  for (std::uint16_t port : ports_) {
    if (port == 0) continue;
    auto removing = adb_.remove_forward(serial_, fmt::format("tcp:{}", port));
    auto removed = co_await std::move(removing);
    if (!removed)
      log::debug("removing forward", {{"port", port}, {"error", removed.error().text()}});
  }
}

}  // namespace olvane::session
