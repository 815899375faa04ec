// One simulated phone: its identity and properties, file system, installed packages,
// clipboard, the companion app's answers, and the screen server that runs on it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "events.h"
#include "vfs.h"

namespace olvane::sim {

class ScreenServer;
namespace companion {
class App;
}

// The companion app the desktop installs, and where its answers come from.
inline constexpr std::string_view kCompanionPackage = "kestrune.olvane.companion";

// Misbehaviours of the phone itself (the screen server has faults of its own, see
// screen/screen_server.cpp; a phone's fault set holds both kinds).
inline constexpr std::string_view kFaultGrantDenied = "grant-denied";
inline constexpr std::string_view kFaultInstallDenied = "install-denied";
inline constexpr std::string_view kFaultCompanionNoLink = "companion-no-link";
inline constexpr std::string_view kFaultCompanionRefuse = "companion-refuse";

struct Package {
  std::string path;  // of the installed base.apk
  std::uint64_t apk_hash = 0;
  std::size_t apk_size = 0;
  std::set<std::string> grants;
};

// A wireless-debugging pairing screen that is open on the phone.
struct PairingEndpoint {
  std::string address;  // ip:port
  std::string code;     // six digits
};

struct Phone {
  std::string serial;                        // ro.serialno
  std::map<std::string, std::string> props;  // what getprop answers
  Vfs fs;
  std::map<std::string, Package> packages;      // by package name
  std::map<std::string, std::string> settings;  // "global adb_wifi_enabled" → value
  std::set<std::string> idle_whitelist;
  std::set<std::string> faults;
  std::string clipboard;
  // The installed companion is signed with another key: `pm install` of it fails with
  // INSTALL_FAILED_UPDATE_INCOMPATIBLE until it is uninstalled.
  bool install_incompatible = false;
  std::string mdns_suffix;              // of "adb-SERIAL-SUFFIX"
  std::optional<std::string> wireless;  // wireless-debugging endpoint, ip:port
  std::optional<PairingEndpoint> pairing;
  std::string companion_id;  // what the companion answers for its identity
  nlohmann::json companion_pairings = nlohmann::json::array();  // what PAIR broadcasts stored
  std::shared_ptr<companion::App> companion;                    // the companion app's link side
  std::shared_ptr<ScreenServer> server;                         // the running screen server, if any
  int server_pid = 0;
  int next_pid = 4000;

  explicit Phone(std::string serial);

  // The name the phone shows: its market name, else its model, else its serial.
  std::string display_name() const;
  // The mDNS service instance of its wireless debugging: "adb-R58M123-AbCdEf".
  std::string mdns_instance() const { return "adb-" + serial + "-" + mdns_suffix; }
  std::string prop(const std::string& name) const;
  bool has_fault(std::string_view name) const { return faults.contains(std::string(name)); }
  bool server_running() const;

  // What lasts across runs of the simulator (files, packages, settings, companion pairings).
  nlohmann::json saved_state() const;
  void restore_state(const nlohmann::json& state);
};

}  // namespace olvane::sim
