// The file dialog on Linux: the desktop portal's FileChooser over the session bus, else zenity.
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "i18n/i18n.h"
#include "log/log.h"
#include "shell/pick_file.h"
#include "sys/process.h"

namespace olvane::shell {
namespace fs = std::filesystem;
namespace {

const char* const kPortal = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";
const char* const kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr std::uint32_t kChosen = 0;
constexpr std::uint32_t kCancelled = 1;

using Picked = tl::expected<std::optional<fs::path>, std::string>;

std::string describe(const sdbus::Error& e) {
  if (e.getMessage().empty()) return e.getName();
  return e.getName() + ": " + e.getMessage();
}

// Where the portal puts the request for `token` of the caller `unique_name` (":1.42"): the
// caller can listen there before asking.
std::string request_path(std::string unique_name, const std::string& token) {
  if (!unique_name.empty() && unique_name.front() == ':') unique_name.erase(0, 1);
  std::replace(unique_name.begin(), unique_name.end(), '.', '_');
  return "/org/freedesktop/portal/desktop/request/" + unique_name + "/" + token;
}

std::string next_token() {
  static std::atomic<unsigned> count{0};
  return "olvane_" + std::to_string(::getpid()) + "_" + std::to_string(++count);
}

std::string response_match(const std::string& path) {
  return "type='signal',interface='org.freedesktop.portal.Request',member='Response',path='" +
         path + "'";
}

// What the portal said, filled in by the signal handlers (on this thread, while it processes
// the connection's messages).
struct Outcome {
  bool answered = false;
  bool vanished = false;  // the portal left the bus before it answered
  std::uint32_t response = 2;
  std::vector<std::string> uris;
};

sdbus::message_handler on_response(Outcome& outcome) {
  return [&outcome](sdbus::Message& msg) {
    std::uint32_t response = 2;
    std::map<std::string, sdbus::Variant> results;
    try {
      msg >> response >> results;
      if (const auto it = results.find("uris");
          it != results.end() && it->second.containsValueOfType<std::vector<std::string>>())
        outcome.uris = it->second.get<std::vector<std::string>>();
    } catch (const sdbus::Error& e) {
      log::warn("pick file: unreadable answer from the portal", {{"error", describe(e)}});
      response = 2;
    }
    outcome.response = response;
    outcome.answered = true;
  };
}

sdbus::message_handler on_owner_change(Outcome& outcome) {
  return [&outcome](sdbus::Message& msg) {
    std::string name;
    std::string old_owner;
    std::string new_owner;
    try {
      msg >> name >> old_owner >> new_owner;
    } catch (const sdbus::Error&) {
      return;
    }
    if (new_owner.empty()) outcome.vanished = true;
  };
}

// The portal's dialog. Unavailable (an error of its own) when there is no portal to show one,
// so that another dialog may be tried; any other error is the user's answer.
struct NoPortal {
  std::string reason;
};
using PortalResult = tl::expected<Picked, NoPortal>;

PortalResult portal_pick(const std::string& title) {
  try {
    const auto connection = sdbus::createSessionBusConnection();
    Outcome outcome;
    const std::string token = next_token();
    const std::string predicted = request_path(connection->getUniqueName(), token);
    // Listening first: the portal may answer before its reply to OpenFile arrives.
    const auto response = connection->addMatch(response_match(predicted), on_response(outcome));
    const auto owner = connection->addMatch(
        std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                    "member='NameOwnerChanged',arg0='") +
            kPortal + "'",
        on_owner_change(outcome));

    const auto portal = sdbus::createProxy(*connection, kPortal, kPortalPath);
    const std::map<std::string, sdbus::Variant> options{{"handle_token", sdbus::Variant(token)},
                                                        {"modal", sdbus::Variant(false)},
                                                        {"multiple", sdbus::Variant(false)}};
    sdbus::ObjectPath handle;
    try {
      portal->callMethod("OpenFile")
          .onInterface(kFileChooser)
          .withArguments(std::string(), title, options)
          .storeResultsTo(handle);
    } catch (const sdbus::Error& e) {
      return tl::unexpected(NoPortal{describe(e)});
    }
    // Portals older than handle_token choose the path themselves.
    sdbus::Slot late;
    if (handle != predicted)
      late = connection->addMatch(response_match(handle), on_response(outcome));

    // The dialog stays open for as long as the user needs.
    while (!outcome.answered && !outcome.vanished) {
      if (connection->processPendingRequest()) continue;
      const auto poll_data = connection->getEventLoopPollData();
      pollfd p{poll_data.fd, poll_data.events, 0};
      (void)::poll(&p, 1, poll_data.getPollTimeout());
    }
    if (!outcome.answered) return tl::unexpected(NoPortal{"the portal left the session bus"});
    if (outcome.response == kCancelled) return Picked(std::nullopt);
    if (outcome.response != kChosen)
      return tl::unexpected(
          NoPortal{"the portal ended the dialog, response " + std::to_string(outcome.response)});
    if (outcome.uris.empty())
      return Picked(tl::unexpected(std::string(i18n::tr("файл не выбран"))));
    if (auto path = file_uri_path(outcome.uris.front())) return Picked(std::move(path));
    log::warn("pick file: the portal gave no local file", {{"uri", outcome.uris.front()}});
    return Picked(tl::unexpected(std::string(i18n::tr("выбран не локальный файл"))));
  } catch (const sdbus::Error& e) {
    return tl::unexpected(NoPortal{describe(e)});
  }
}

Picked zenity_pick(const std::string& title) {
  const auto r = sys::run_process_output("zenity", {"--file-selection", "--title=" + title});
  if (!r) {
    log::warn("pick file: zenity cannot run", {{"error", r.error().message}});
    if (r.error().kind == sys::ProcessError::Kind::NotFound)
      return tl::unexpected(
          std::string(i18n::tr("нет окна выбора файла: нужен xdg-desktop-portal или zenity")));
    return tl::unexpected(i18n::trf("окно выбора файла не открылось: {}", r.error().message));
  }
  // zenity: 0 with the path printed, 1 when the user cancelled (or closed the window).
  if (r->status.code() == 1) return std::nullopt;
  if (r->status.success() && !zenity_path(r->out).empty()) return zenity_path(r->out);
  log::warn("pick file: zenity failed", {{"status", r->status.to_string()}, {"stderr", r->err}});
  return tl::unexpected(i18n::trf("окно выбора файла не открылось: {}", r->status.to_string()));
}

}  // namespace

Picked pick_file() {
  const std::string title = i18n::tr("Отправить файл на телефон");
  auto picked = portal_pick(title);
  if (picked) return std::move(*picked);
  log::warn("pick file: no desktop portal, trying zenity", {{"reason", picked.error().reason}});
  return zenity_pick(title);
}

}  // namespace olvane::shell
