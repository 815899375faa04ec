// Bringing a phone that the ADB server reaches into a usable state: the screen server running,
// answering and of exactly our build, and the companion app installed, current and granted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

#include "adb/adb.h"
#include "core/artifacts.h"
#include "core/companion.h"
#include "rt/task.h"

namespace olvane::bootstrap {

// Fixed names on the phone.
inline constexpr std::string_view kWorkDir = "/data/local/tmp/olvane";
inline constexpr std::string_view kServerFile = "/data/local/tmp/olvane/server.jar";
inline constexpr std::string_view kServerVersionFile = "/data/local/tmp/olvane/version";
inline constexpr std::string_view kCompanionFile = "/data/local/tmp/olvane/companion.apk";
inline constexpr std::string_view kCompanionVersionFile =
    "/data/local/tmp/olvane/companion.version";
inline constexpr std::string_view kCompanionPackage = core::companion::kPackage;
inline constexpr std::string_view kServerProcess = "olvane-srv";
inline constexpr std::string_view kServerClass = "kestrune.olvane.Main";
inline constexpr std::string_view kControlSocket = "localabstract:olvane";

// What was observed on the phone.
struct RemoteState {
  std::optional<std::string> server_version;     // the server version file, trimmed
  std::optional<std::string> companion_version;  // the companion version file, trimmed
  bool server_running = false;  // a server answered on the control socket with our version
  bool companion_installed = false;
  bool operator==(const RemoteState&) const = default;
};

enum class Step { InstallCompanion, SetupCompanion, PushServer, StartServer };
std::string_view to_string(Step step);

// Owns the task that reads the server's shell output, and with it the shell connection the
// server runs in: dropping the handle closes the connection, which ends the server.
class ServerHandle {
 public:
  explicit ServerHandle(rt::JoinHandle<> output) : output_(std::move(output)) {}
  // The server's output ended: it exited.
  bool exited() { return output_.handle().finished(); }
  // Ends when the server exits (or when the handle is dropped meanwhile). One waiter at a time.
  rt::Task<void> wait_exit();

 private:
  rt::AbortOnDrop output_;
};

struct Bootstrapped {
  std::uint16_t port = 0;              // local TCP port forwarded to the control socket
  std::optional<ServerHandle> server;  // present only when this run started the server
};

struct ServerNotResponding {
  bool operator==(const ServerNotResponding&) const = default;
};

// A program that should ship beside the desktop program is not there (or is empty): nothing
// can be put on the phone in its place, so no phone can start until it is installed again.
struct MissingArtifact {
  std::string file;  // "server.jar"
  bool operator==(const MissingArtifact&) const = default;
};

class BootstrapError {
 public:
  BootstrapError(adb::AdbError e) : error_(std::move(e)) {}    // NOLINT: implicit
  BootstrapError(ServerNotResponding e) : error_(e) {}         // NOLINT: implicit
  BootstrapError(MissingArtifact e) : error_(std::move(e)) {}  // NOLINT: implicit
  // The ADB error, or null for the others.
  const adb::AdbError* adb() const { return std::get_if<adb::AdbError>(&error_); }
  // The missing file, or null for the others.
  const MissingArtifact* missing() const { return std::get_if<MissingArtifact>(&error_); }
  // The AdbError's text, "server did not respond on localabstract:olvane after starting
  // it (its output is logged above)", or "server.jar is missing beside the program".
  std::string text() const;
  bool operator==(const BootstrapError&) const = default;

 private:
  std::variant<adb::AdbError, ServerNotResponding, MissingArtifact> error_;
};

// The file name of the screen server as it ships beside the program.
inline constexpr std::string_view kServerArtifact = "server.jar";

// MissingArtifact when the screen server did not ship (an empty server.jar): checked before
// anything is asked of the phone.
std::optional<BootstrapError> check_artifacts(const core::OwnedArtifacts& artifacts);

// Time limits, injectable so that tests need not wait the real ones.
struct Limits {
  rt::Duration probe = std::chrono::milliseconds(500);  // one whole probe exchange
  int attempts = 20;                                    // probes after starting the server
  rt::Duration pause = std::chrono::milliseconds(300);  // between those probes
};

// "0.1.0-" and the 64-bit FNV-1a hash of `bytes` as 16 lower-case hexadecimal digits.
std::string artifact_version(std::span<const std::uint8_t> bytes);

// Reads the output of the observation command; `server_running` is always false.
RemoteState parse_observation(std::string_view text);

// The smallest ordered list of steps that makes the phone current. Without a companion
// version (no companion shipped) no companion step is planned.
std::vector<Step> plan(const RemoteState& remote, std::string_view server_version,
                       std::optional<std::string_view> companion_version);

// Asks the server behind 127.0.0.1:`port` for its version: the component_version of the
// Hello it sent before answering our Ping, an empty text when it answered without a Hello,
// nothing on any failure or when `limit` ran out.
rt::Task<std::optional<std::string>> probe(std::uint16_t port,
                                           rt::Duration limit = std::chrono::milliseconds(500));

// The whole procedure: forward, observe, plan, carry out, start and wait for the server.
// Fails at once, without a word to the phone, when `check_artifacts` does. `artifacts` must
// stay alive until the task completes.
rt::Task<tl::expected<Bootstrapped, BootstrapError>> run(adb::AdbServer adb, std::string serial,
                                                         const core::OwnedArtifacts& artifacts,
                                                         Limits limits = {});

// The shell command that kills every running server and replaces the shell by a new one of
// `version`.
std::string start_command(std::string_view version);

}  // namespace olvane::bootstrap
