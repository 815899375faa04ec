// One phone in full mode: its transport, the running screen server, the control connection,
// the four forwarded media sockets and the phone's place in the clipboard hub.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <variant>

#include "adb/adb.h"
#include "bootstrap/bootstrap.h"
#include "clipboard/hub.h"
#include "control/control.h"
#include "core/artifacts.h"
#include "rt/task.h"
#include "session/transport.h"

namespace olvane::session {

// Why a session could not start; shown as the error it carries.
class SessionError {
 public:
  SessionError(TransportError e) : error_(std::move(e)) {}             // NOLINT: implicit
  SessionError(bootstrap::BootstrapError e) : error_(std::move(e)) {}  // NOLINT: implicit
  SessionError(control::ControlError e) : error_(std::move(e)) {}      // NOLINT: implicit
  SessionError(adb::AdbError e) : error_(std::move(e)) {}              // NOLINT: implicit
  std::string text() const;
  const auto& error() const { return error_; }

 private:
  std::variant<TransportError, bootstrap::BootstrapError, control::ControlError, adb::AdbError>
      error_;
};

// The sockets of the screen server, in the order of Session::ports.
enum class Port { Control, Video, Audio, Camera, Mic };

class Session {
 public:
  // Fails at once with the bootstrap's MissingArtifact when the screen server did not ship.
  // Resolves the phone's transport, names it, bootstraps the server, opens the control
  // connection, forwards the media sockets and attaches the phone to `hub`. On a failure
  // after the bootstrap, what was obtained is dropped, which stops a server this start
  // launched, and the forwards made so far are removed.
  static rt::Task<tl::expected<Session, SessionError>> start(adb::AdbServer adb, std::string serial,
                                                             const core::OwnedArtifacts& artifacts,
                                                             clipboard::Hub hub,
                                                             bootstrap::Limits limits = {});

  // Stops the control connection, then the server (if this session started it), then removes
  // every forward; a forward that is already gone counts as removed. Never fails.
  rt::Task<void> close();

  const std::string& serial() const { return serial_; }  // the transport serial in use
  const std::string& name() const { return name_; }
  const control::Sender& control() const { return control_; }
  control::Closed& closed() { return *closed_; }
  // Ends when the screen server that this session started exits; never, when the session
  // found the server running and has no handle on it (its end then closes the control
  // connection instead).
  rt::Task<void> server_exited();
  std::uint16_t port(Port p) const { return ports_[static_cast<int>(p)]; }
  const std::array<std::uint16_t, 5>& ports() const { return ports_; }

 private:
  Session() = default;

  adb::AdbServer adb_;
  std::string serial_;
  std::string name_;
  control::Sender control_;
  std::optional<control::Closed> closed_;
  std::optional<bootstrap::ServerHandle> server_;
  std::array<std::uint16_t, 5> ports_{};
  rt::JoinHandle<> clipboard_;
};

// The display name from the output of "getprop ro.product.marketname; getprop
// ro.product.model": its first line that is not blank, trimmed; `fallback` when there is none.
std::string display_name(std::string_view getprop_output, std::string_view fallback);

}  // namespace olvane::session
