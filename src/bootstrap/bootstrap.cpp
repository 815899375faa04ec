/*
 * Brings an Android device, reached over adb, to the point where a server of exactly the local
 * build answers on a forwarded local port, with an optional companion app installed beside it.
 * Control goes from the free run() into Bootstrap::run(), which forwards a port, observes the
 * device, has plan() turn the difference into ordered steps and carries them out. Versions are
 * hashes of the artifact bytes, written to marker files on the device after the artifact itself,
 * so an interrupted run is repeated next time. The forwarded port is the shared state: it stays
 * open on success and is taken back on failure.
 */
#include "bootstrap/bootstrap.h"

#include <fmt/format.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "i18n/i18n.h"
#include "log/log.h"
#include "proto/framing.h"
#include "rt/runtime.h"
#include "rt/time.h"
#include "text/text.h"

namespace olvane::bootstrap {
// Joins the task that start_server() spawned to log the server's output. That task ends when the
// shell connection ends, so this returns once the server's output stream is closed.
rt::Task<void> ServerHandle::wait_exit() {
  auto op = output_.handle().join();
  co_await std::move(op);
}

namespace {

using asio::ip::tcp;
using Outcome = tl::expected<Bootstrapped, BootstrapError>;

// Makes asio hand errors back as a tuple instead of throwing, so a refused connection or an end of
// stream is handled by an ordinary branch on ec.
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

// Every probe carries the same nonce, so that a Pong answering an older probe on the same
// server is still recognised as ours.
constexpr std::uint64_t kProbeNonce = 0x4f4c564e;  // "OLVN"

// Decimal for octal 0644: 6*64 + 4*8 + 4 = 420.
constexpr std::uint32_t kFileMode = 420;  // rw-r--r--

// A marker file that is absent and one that is empty both come back from cat as no text; both
// become nullopt here and so count as no version.
std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string steps_text(const std::vector<Step>& steps) {
  std::string out = "[";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += ", ";
    out += to_string(steps[i]);
  }
  return out + "]";
}

std::string remote_text(const RemoteState& r) {
  return fmt::format(
      "server_version={} companion_version={} server_running={} companion_installed={}",
      r.server_version.value_or("none"), r.companion_version.value_or("none"), r.server_running,
      r.companion_installed);
}

// The span borrows the string's memory, so the string must stay alive until the awaited push has
// finished. Don't pass a temporary that dies before then.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Asks whatever listens on the local port for its version. The result has three forms: nullopt
// when nothing usable answered, an empty string when a Pong came without a Hello before it, and
// otherwise the version from the Hello. The loop has no time limit of its own; probe() supplies
// it.
rt::Task<std::optional<std::string>> probe_stream(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  auto connecting =
      sock.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), as_result);
  auto [ec] = co_await std::move(connecting);
  if (ec) co_return std::nullopt;

  proto::Ping ping;
  ping.set_nonce(kProbeNonce);
  auto sending = proto::write_frame(sock, proto::wrap(std::move(ping)));
  if (!co_await std::move(sending)) co_return std::nullopt;

  std::optional<std::string> version;
  for (;;) {
    auto reading = proto::read_frame(sock);
    auto frame = co_await std::move(reading);
    // Both a failed read and a result without a frame end the probe, even if a Hello was already
    // seen: a version counts only once the Pong has confirmed a live server.
    if (!frame || !*frame) co_return std::nullopt;
    const proto::Envelope& env = **frame;
    if (const auto* hello = proto::get_if<proto::Hello>(env)) {
      version = hello->component_version();
    } else if (const auto* pong = proto::get_if<proto::Pong>(env)) {
      // A Pong with another nonce is skipped and reading goes on, as it does for any other kind of
      // message.
      if (pong->nonce() == kProbeNonce) co_return version.value_or(std::string());
    }
  }
}

// Reads the server's output line by line into the log until the connection ends.
rt::Task<void> log_server_output(tcp::socket sock) {
  // The socket is taken by value, so this spawned task owns the connection and doesn't depend on
  // the coroutine that started it.
  std::array<char, 8192> buf{};
  std::string pending;
  for (;;) {
    auto reading = sock.async_read_some(asio::buffer(buf), as_result);
    auto [ec, n] = co_await std::move(reading);
    // Received bytes are handled before ec is looked at, so data delivered together with an error
    // still reaches the log.
    if (n > 0) {
      pending.append(buf.data(), n);
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        // Conversion waits for a whole line, so a multi-byte character cut by a read boundary is
        // joined first. Reads of "ab" and then "c\r\nd" log "abc" and leave "d" pending.
        std::string line = text::lossy_utf8(std::string_view(pending).substr(0, nl));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        log::info(line);
        pending.erase(0, nl + 1);
      }
    }
    if (ec) break;
  }
  // Output that stops without a final newline, as a crash may leave it, is still logged.
  if (!pending.empty()) log::info(text::lossy_utf8(pending));
  log::info("server exited");
}

class Bootstrap {
 public:
  Bootstrap(adb::AdbServer adb, std::string serial, Limits limits)
      : adb_(std::move(adb)), serial_(std::move(serial)), limits_(limits) {}

  rt::Task<adb::Result<std::string>> shell(std::string command) {
    auto op = adb_.shell(serial_, std::move(command));
    co_return co_await std::move(op);
  }

  rt::Task<adb::Result<void>> push(std::span<const std::uint8_t> data, std::string_view path) {
    auto op = adb_.push(serial_, data, std::string(path), kFileMode);
    co_return co_await std::move(op);
  }

  // Gathers the device's state in one shell call, with '|' between the three answers in the order
  // parse_observation() expects. An error is returned only when the shell call itself fails; a
  // missing file or package just leaves its piece empty.
  rt::Task<adb::Result<RemoteState>> observe(std::uint16_t port, const std::string& ours) {
    auto op =
        shell(fmt::format("cat {} 2>/dev/null; echo '|'; cat {} 2>/dev/null; echo '|'; "
                          "pm path {} 2>/dev/null",
                          kServerVersionFile, kCompanionVersionFile, kCompanionPackage));
    auto out = co_await std::move(op);
    if (!out) co_return tl::unexpected(out.error());
    RemoteState remote = parse_observation(*out);
    auto probing = probe(port, limits_.probe);
    auto answered = co_await std::move(probing);
    // A server that answers with another version counts as not running, so plan() will have it
    // replaced.
    remote.server_running = answered && *answered == ours;
    co_return remote;
  }

  // Pushes the package, installs it and records its version. The marker is written last: if an
  // earlier step fails, the device keeps its old marker or none, and a later plan() asks for the
  // install again.
  rt::Task<adb::Result<void>> install_companion(std::span<const std::uint8_t> apk,
                                                const std::string& version) {
    auto pushing = push(apk, kCompanionFile);
    if (auto pushed = co_await std::move(pushing); !pushed) co_return pushed;
    const std::string install = fmt::format("pm install -r -g {}", kCompanionFile);
    auto installing = shell(install);
    auto out = co_await std::move(installing);
    if (!out) co_return tl::unexpected(out.error());
    // An installed package can't be updated by one signed with a different key, so it has to be
    // uninstalled first, which also drops its data and permissions. The SetupCompanion step that
    // follows in the plan grants them anew. The second output replaces the first in out, so the
    // check below judges the last attempt.
    if (out->find("INSTALL_FAILED_UPDATE_INCOMPATIBLE") != std::string::npos) {
      log::info("companion signed with another key, reinstalling");
      auto removing = shell(fmt::format("pm uninstall {}", kCompanionPackage));
      if (auto removed = co_await std::move(removing); !removed)
        co_return tl::unexpected(removed.error());
      auto again = shell(install);
      out = co_await std::move(again);
      if (!out) co_return tl::unexpected(out.error());
    }
    // Cleanup comes before the verdict, so the pushed package is deleted whether pm accepted it or
    // not.
    auto cleaning = shell(fmt::format("rm -f {}", kCompanionFile));
    if (auto cleaned = co_await std::move(cleaning); !cleaned)
      co_return tl::unexpected(cleaned.error());
    // The shell call succeeds even when pm refuses the package, so only the text printed by pm
    // tells the outcome.
    if (out->find("Success") == std::string::npos) {
      co_return tl::unexpected(adb::AdbError::failed(
          i18n::trf("pm install: {} (on Xiaomi enable «Установка через USB» in developer options)",
                    text::trim(*out))));
    }
    auto marking = push(bytes_of(version), kCompanionVersionFile);
    co_return co_await std::move(marking);
  }

  // Removes the companion of the product's former name; whatever happens is only logged.
  rt::Task<void> remove_old_companion() {
    auto op = shell("pm uninstall kestrune.marlix.companion 2>&1; rm -rf /data/local/tmp/marlix");
    auto out = co_await std::move(op);
    if (out && out->find("Success") != std::string::npos)
      log::info("removed the old Marlix companion");
  }

  // Runs on every bootstrap that has a companion, so each command must be harmless when repeated.
  // What a command prints is only logged through its report function; only a failed shell call
  // stops the sequence. The table's order is the order of execution, which puts the broadcast
  // after the grants.
  rt::Task<adb::Result<void>> setup_companion() {
    struct Command {
      std::string text;
      void (*report)(std::string_view output);
    };
    const std::string pkg(kCompanionPackage);
    const Command commands[] = {
        {"pm grant " + pkg + " android.permission.WRITE_SECURE_SETTINGS",
         [](std::string_view out) {
           // pm grant prints nothing on success, so any output is taken as the reason for a
           // refusal.
           if (out.empty())
             log::debug("companion granted android.permission.WRITE_SECURE_SETTINGS");
           else
             log::warn(fmt::format(
                 "companion can't auto-enable wireless debugging, pm grant failed: {} (on "
                 "Xiaomi enable «Отладка по USB (настройки безопасности)»)",
                 out));
         }},
        {"cmd notification allow_listener " + std::string(core::companion::kNotificationService),
         [](std::string_view out) {
           if (!out.empty()) log::warn(fmt::format("notification access not granted: {}", out));
         }},
        {"pm grant " + pkg + " android.permission.POST_NOTIFICATIONS",
         [](std::string_view out) {
           if (!out.empty()) log::debug("POST_NOTIFICATIONS grant", {{"output", out}});
         }},
        {"pm grant " + pkg + " android.permission.SEND_SMS",
         [](std::string_view out) {
           if (!out.empty())
             log::warn(fmt::format("SMS replies unavailable, SEND_SMS not granted: {}", out));
         }},
        {"dumpsys deviceidle whitelist +" + pkg,
         [](std::string_view out) {
           log::debug("companion battery optimization exemption", {{"output", out}});
         }},
        {"am broadcast -f 0x20 -n " + std::string(core::companion::kWirelessDebugReceiver) +
             " -a " + std::string(core::companion::kRegisterAction),
         [](std::string_view out) {
           log::debug("companion register broadcast", {{"output", out}});
         }},
    };
    for (const Command& c : commands) {
      auto op = shell(c.text);
      auto out = co_await std::move(op);
      if (!out) co_return tl::unexpected(out.error());
      c.report(text::trim(*out));
    }
    co_return adb::Result<void>();
  }

  // Success here means only that the shell stream was opened. Whether the server really came up is
  // for wait_for_server() to find out.
  rt::Task<adb::Result<ServerHandle>> start_server(const std::string& version) {
    auto op = adb_.shell_stream(serial_, start_command(version));
    auto sock = co_await std::move(op);
    if (!sock) co_return tl::unexpected(sock.error());
    auto task = rt::Handle::current().spawn(log_server_output(std::move(*sock)));
    co_return ServerHandle(std::move(task));
  }

  // Polls until a server of the wanted version answers. Each round costs at most one probe limit
  // plus one pause, so with 10 attempts the wait is bounded by about ten times their sum. With
  // zero attempts it returns false without probing.
  rt::Task<bool> wait_for_server(std::uint16_t port, ServerHandle& server,
                                 const std::string& version) {
    for (int attempt = 0; attempt < limits_.attempts; ++attempt) {
      // Once the output stream has ended the process is gone, and further probes could not
      // succeed, so the wait stops early.
      if (server.exited()) co_return false;
      auto probing = probe(port, limits_.probe);
      auto answered = co_await std::move(probing);
      if (answered && *answered == version) {
        log::info("server started and responding");
        co_return true;
      }
      auto pause = rt::sleep(limits_.pause);
      co_await std::move(pause);
    }
    co_return false;
  }

  rt::Task<Outcome> run(const core::OwnedArtifacts& artifacts) {
    auto forwarding = adb_.forward_any(serial_, std::string(kControlSocket));
    auto port = co_await std::move(forwarding);
    if (!port) co_return tl::unexpected(BootstrapError(port.error()));
    // Stored at once, before any step that can fail, so that remove_forward() knows which port to
    // release.
    port_ = *port;
    log::debug("forward installed", {{"local_port", *port}, {"remote", kControlSocket}});

    const std::string server_version = artifact_version(artifacts.server_jar);
    std::optional<std::string> companion_version;
    // Set exactly when there is a companion package. plan() emits companion steps only for a set
    // version, which is what makes the dereferences in the InstallCompanion case valid.
    if (artifacts.companion_apk) companion_version = artifact_version(*artifacts.companion_apk);

    auto observing = observe(*port, server_version);
    auto remote = co_await std::move(observing);
    if (!remote) co_return tl::unexpected(BootstrapError(remote.error()));

    const std::vector<Step> steps = plan(*remote, server_version, companion_version);
    log::info("bootstrap plan", {{"actions", steps_text(steps)}, {"remote", remote_text(*remote)}});

    // The work directory must exist before the pushes below, and on a fresh device it may not.
    auto making = shell(fmt::format("mkdir -p {}", kWorkDir));
    if (auto made = co_await std::move(making); !made)
      co_return tl::unexpected(BootstrapError(made.error()));

    // Starts from what was observed, so when an update fails, a companion that was already
    // installed still goes through setup.
    bool companion_ok = remote->companion_installed;
    // The server handle stays empty when the plan has no StartServer step, that is, when a
    // matching server was already running.
    Bootstrapped done{*port, std::nullopt};
    for (Step step : steps) {
      switch (step) {
        case Step::InstallCompanion: {
          if (!artifacts.companion_apk) break;
          auto installing = install_companion(*artifacts.companion_apk, *companion_version);
          auto installed = co_await std::move(installing);
          if (!installed) {
            // A companion that can't be installed is not fatal: the break leaves only the switch,
            // and the loop goes on to the server steps.
            log::warn(fmt::format("companion not installed: {}", installed.error().text()));
            break;
          }
          log::info("companion installed", {{"version", *companion_version}});
          companion_ok = true;
          auto removing = remove_old_companion();
          co_await std::move(removing);
          break;
        }
        case Step::SetupCompanion: {
          if (!companion_ok) break;
          auto setting = setup_companion();
          if (auto set = co_await std::move(setting); !set)
            co_return tl::unexpected(BootstrapError(set.error()));
          break;
        }
        case Step::PushServer: {
          auto pushing = push(artifacts.server_jar, kServerFile);
          if (auto pushed = co_await std::move(pushing); !pushed)
            co_return tl::unexpected(BootstrapError(pushed.error()));
          // The marker follows the jar. In the opposite order, a jar push that broke off would
          // leave a matching marker, and later runs would skip the push.
          auto marking = push(bytes_of(server_version), kServerVersionFile);
          if (auto marked = co_await std::move(marking); !marked)
            co_return tl::unexpected(BootstrapError(marked.error()));
          log::info("server pushed", {{"version", server_version}});
          break;
        }
        case Step::StartServer: {
          auto starting = start_server(server_version);
          auto server = co_await std::move(starting);
          if (!server) co_return tl::unexpected(BootstrapError(server.error()));
          auto waiting = wait_for_server(*port, *server, server_version);
          // On failure the handle goes with this frame, which ends the server's shell.
          if (!co_await std::move(waiting))
            co_return tl::unexpected(BootstrapError(ServerNotResponding{}));
          done.server = std::move(*server);
          break;
        }
      }
    }
    co_return done;
  }

  // A run that failed after forwarding takes its forward back: the keeper retries every few
  // seconds, and each try would otherwise leave one more listening port behind.
  rt::Task<void> remove_forward() {
    if (port_ == 0) co_return;
    auto op = adb_.remove_forward(serial_, fmt::format("tcp:{}", port_));
    auto removed = co_await std::move(op);
    if (!removed)
      log::debug("removing forward", {{"port", port_}, {"error", removed.error().text()}});
  }

 private:
  adb::AdbServer adb_;
  std::string serial_;
  Limits limits_;
  // Zero means that no forward was made, so there is nothing to remove.
  std::uint16_t port_ = 0;
};

}  // namespace

std::string_view to_string(Step step) {
  switch (step) {
    case Step::InstallCompanion:
      return "InstallCompanion";
    case Step::SetupCompanion:
      return "SetupCompanion";
    case Step::PushServer:
      return "PushServer";
    case Step::StartServer:
      return "StartServer";
  }
  // Reached only by a value outside the enum. Without a default label, compilers can warn when a
  // new Step is not handled above.
  return "?";
}

// The last message is the fallback for whatever is neither an adb error nor a missing file, so a
// new kind of error needs its own branch before it.
std::string BootstrapError::text() const {
  if (const auto* e = adb()) return e->text();
  if (const auto* m = missing()) return m->file + " is missing beside the program";
  return "server did not respond on localabstract:olvane after starting it (its output is "
         "logged above)";
}

std::optional<BootstrapError> check_artifacts(const core::OwnedArtifacts& artifacts) {
  // An empty file is as good as none: pushed, it would only end in a server that never
  // answers, with the cause lost on the way.
  if (artifacts.server_jar.empty()) return MissingArtifact{std::string(kServerArtifact)};
  // An absent companion is no error: run() then plans without the companion steps.
  return std::nullopt;
}

// The suffix is an FNV-1a hash of the content, padded to sixteen hex digits: a hash of 0xab gives
// "0.1.0-00000000000000ab". Versions can be compared for equality only, not for age. The text has
// no spaces or '|', so it goes unquoted into start_command() and survives the split in
// parse_observation().
std::string artifact_version(std::span<const std::uint8_t> bytes) {
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return fmt::format("0.1.0-{:016x}", text::fnv1a(view));
}

// For "0.1.0-ab|\n|\npackage:/data/app/base.apk" the pieces trim to a server version, an empty
// companion version that becomes nullopt, and a package line that marks the companion as
// installed. Short output is tolerated, since absent pieces read as empty. server_running is not
// set here; observe() fills it in from the probe.
RemoteState parse_observation(std::string_view text) {
  const std::vector<std::string_view> pieces = text::split(text, '|');
  auto piece = [&](std::size_t i) {
    return i < pieces.size() ? text::trim(pieces[i]) : std::string_view();
  };
  RemoteState r;
  r.server_version = non_empty(piece(0));
  r.companion_version = non_empty(piece(1));
  r.companion_installed = piece(2).starts_with("package:");
  return r;
}

// Pure decision, with no device access. A missing marker compares unequal to any version and so
// leads to a push. A fully current device with a companion yields just SetupCompanion; without a
// companion the plan is empty.
std::vector<Step> plan(const RemoteState& remote, std::string_view server_version,
                       std::optional<std::string_view> companion_version) {
  std::vector<Step> steps;
  if (companion_version) {
    if (!remote.companion_installed || remote.companion_version != *companion_version)
      steps.push_back(Step::InstallCompanion);
    steps.push_back(Step::SetupCompanion);
  }
  if (remote.server_version != server_version) {
    // A push is always followed by a start, even if a server is running, because a running process
    // would still have the old code loaded.
    steps.push_back(Step::PushServer);
    steps.push_back(Step::StartServer);
  } else if (!remote.server_running) {
    steps.push_back(Step::StartServer);
  }
  return steps;
}

// Puts a time limit on probe_stream(). A timeout and a failed conversation both come out as
// nullopt, so callers can't tell them apart.
rt::Task<std::optional<std::string>> probe(std::uint16_t port, rt::Duration limit) {
  auto op = rt::timeout(limit, probe_stream(port));
  auto answered = co_await std::move(op);
  if (!answered) co_return std::nullopt;
  co_return std::move(*answered);
}

std::string start_command(std::string_view version) {
  // Prints the ids of running servers, found by process name and also among app_process instances
  // whose command line mentions the server class. Doubled braces are fmt's escape for a literal
  // brace.
  const std::string find = fmt::format(
      "{{ pidof {0}; for p in $(pidof app_process); do grep -qa {1} /proc/$p/cmdline "
      "2>/dev/null && echo $p; done; }}",
      kServerProcess, kServerClass);
  // Kills old servers, then polls up to 30 times at 0.1 s, about 3 seconds, for them to go, and
  // starts the new one either way. exec replaces the shell with the server, so the stream closes
  // when the server exits, and 2>&1 brings its error output into the same log.
  return fmt::format(
      "for p in $({0}); do kill $p; done; i=0; while [ -n \"$({0})\" ] && [ $i -lt 30 ]; do "
      "sleep 0.1; i=$((i+1)); done; CLASSPATH={1} exec app_process / --nice-name={2} {3} {4} "
      "2>&1",
      find, kServerFile, kServerProcess, kServerClass, version);
}

// artifacts is held by reference across every suspension, so the caller must keep it alive until
// the task has finished.
rt::Task<tl::expected<Bootstrapped, BootstrapError>> run(adb::AdbServer adb, std::string serial,
                                                         const core::OwnedArtifacts& artifacts,
                                                         Limits limits) {
  if (auto missing = check_artifacts(artifacts)) co_return tl::unexpected(std::move(*missing));
  Bootstrap b(std::move(adb), std::move(serial), limits);
  auto op = b.run(artifacts);
  auto result = co_await std::move(op);
  if (!result) {
    // The forward is removed before returning, and a failure to do so is only logged, so the
    // caller gets the error that stopped the run.
    auto removing = b.remove_forward();
    co_await std::move(removing);
  }
  co_return result;
}

}  // namespace olvane::bootstrap
