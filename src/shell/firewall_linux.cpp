// The firewall on Linux: firewalld through firewall-cmd, ufw through its files, and the
// networks through NetworkManager on the system bus.
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "i18n/i18n.h"
#include "log/log.h"
#include "shell/elevate.h"
#include "shell/firewall.h"
#include "sys/process.h"
#include "text/text.h"

namespace olvane::shell::firewall {
namespace {

const char* const kNetworkManager = "org.freedesktop.NetworkManager";
const char* const kNetworkManagerPath = "/org/freedesktop/NetworkManager";
const char* const kActiveConnection = "org.freedesktop.NetworkManager.Connection.Active";
const char* const kSettingsConnection = "org.freedesktop.NetworkManager.Settings.Connection";
const char* const kFirewalld = "org.fedoraproject.FirewallD1";
// A system service that has not answered in this long is not going to.
constexpr auto kCallTimeout = std::chrono::seconds(5);

std::string describe(const sdbus::Error& e) {
  if (e.getMessage().empty()) return e.getName();
  return e.getName() + ": " + e.getMessage();
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// ---- the system bus ----

// Whether `name` has an owner on the system bus. Asked before talking to a service, so that
// a question never starts one that is installed but not running.
bool on_system_bus(sdbus::IConnection& bus, const std::string& name) {
  auto proxy = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool has = false;
  proxy->callMethod("NameHasOwner")
      .onInterface("org.freedesktop.DBus")
      .withTimeout(kCallTimeout)
      .withArguments(name)
      .storeResultsTo(has);
  return has;
}

sdbus::Variant property(sdbus::IProxy& proxy, const std::string& interface,
                        const std::string& name) {
  sdbus::Variant value;
  proxy.callMethod("Get")
      .onInterface("org.freedesktop.DBus.Properties")
      .withTimeout(kCallTimeout)
      .withArguments(interface, name)
      .storeResultsTo(value);
  return value;
}

struct Connection {
  std::string path;  // of the active connection
  std::string type;  // "802-11-wireless", "loopback"
  std::string zone;  // empty: none of its own
};

struct Networks {
  std::vector<Connection> active;  // in NetworkManager's order
  std::string primary;             // the active connection of the default route; "/" for none
};

using Settings = std::map<std::string, std::map<std::string, sdbus::Variant>>;

std::string string_setting(const Settings& settings, const std::string& group,
                           const std::string& key) {
  const auto g = settings.find(group);
  if (g == settings.end()) return {};
  const auto v = g->second.find(key);
  if (v == g->second.end() || !v->second.containsValueOfType<std::string>()) return {};
  return v->second.get<std::string>();
}

Connection read_connection(sdbus::IConnection& bus, const std::string& active_path) {
  auto active = sdbus::createProxy(bus, kNetworkManager, active_path);
  const auto settings_path =
      property(*active, kActiveConnection, "Connection").get<sdbus::ObjectPath>();
  auto settings_proxy = sdbus::createProxy(bus, kNetworkManager, settings_path);
  Settings settings;
  settings_proxy->callMethod("GetSettings")
      .onInterface(kSettingsConnection)
      .withTimeout(kCallTimeout)
      .storeResultsTo(settings);
  return {active_path, string_setting(settings, "connection", "type"),
          string_setting(settings, "connection", "zone")};
}

// NetworkManager's active connections; nothing when it is not running.
std::optional<Networks> networks() {
  try {
    auto bus = sdbus::createSystemBusConnection();
    if (!on_system_bus(*bus, kNetworkManager)) {
      log::info("firewall: NetworkManager is not running");
      return std::nullopt;
    }
    auto nm = sdbus::createProxy(*bus, kNetworkManager, kNetworkManagerPath);
    const auto paths =
        property(*nm, kNetworkManager, "ActiveConnections").get<std::vector<sdbus::ObjectPath>>();
    Networks found;
    try {
      found.primary = property(*nm, kNetworkManager, "PrimaryConnection").get<sdbus::ObjectPath>();
    } catch (const sdbus::Error&) {
      // Older versions have no primary connection: the default zone is the one to read then.
      found.primary = "/";
    }
    for (const auto& path : paths) {
      try {
        found.active.push_back(read_connection(*bus, path));
      } catch (const sdbus::Error& e) {
        // It may have gone down since the list was made.
        log::warn("firewall: cannot read a network connection",
                  {{"path", path}, {"error", describe(e)}});
      }
    }
    return found;
  } catch (const sdbus::Error& e) {
    log::warn("firewall: cannot ask NetworkManager", {{"error", describe(e)}});
    return std::nullopt;
  }
}

// The zone of the primary connection; empty for firewalld's default zone.
std::string primary_zone() {
  const auto nets = networks();
  if (!nets) return {};
  for (const auto& c : nets->active) {
    if (c.path == nets->primary) return c.zone;
  }
  return {};
}

// ---- firewalld ----

struct Firewalld {
  bool running = false;
  bool client = false;  // firewall-cmd is there to ask it
};

Firewalld firewalld() {
  const auto state = sys::run_process_output("firewall-cmd", {"--state"});
  if (state) return {text::trim(state->out) == "running", true};
  if (state.error().kind != sys::ProcessError::Kind::NotFound)
    log::warn("firewall: firewall-cmd cannot run", {{"error", state.error().message}});
  try {
    auto bus = sdbus::createSystemBusConnection();
    return {on_system_bus(*bus, kFirewalld), false};
  } catch (const sdbus::Error&) {
    return {};  // no system bus: nothing runs on it
  }
}

std::vector<std::string> zone_arguments(const std::string& zone) {
  if (zone.empty()) return {};
  return {"--zone=" + zone};
}

// firewall-cmd with `args`: what it printed, or nothing (logged) when it failed.
std::optional<std::string> firewall_cmd(std::vector<std::string> args) {
  const auto r = sys::run_process_output("firewall-cmd", args);
  if (r && r->status.success()) return r->out;
  log::warn("firewall: firewall-cmd failed",
            {{"arguments", fmt::format("{}", fmt::join(args, " "))},
             {"status", r ? r->status.to_string() : r.error().message},
             {"stderr", r ? r->err : ""}});
  return std::nullopt;
}

FirewallRule firewalld_rule(std::uint16_t port, const std::string& zone) {
  auto args = zone_arguments(zone);
  args.push_back("--list-all");
  const auto listed = firewall_cmd(args);
  if (!listed) return FirewallRule::Unknown;
  const ZoneListing listing = parse_zone_listing(*listed);
  std::map<std::string, std::vector<std::string>> service_ports;
  if (!zone_allows(listing, service_ports, port)) {
    for (const auto& service : listing.services) {
      if (auto info = firewall_cmd({"--info-service=" + service}))
        service_ports[service] = parse_service_ports(*info);
    }
  }
  return zone_allows(listing, service_ports, port) ? FirewallRule::Present : FirewallRule::Missing;
}

// ---- ufw ----

bool ufw_active(const UfwFiles& files) {
  const auto conf = read_file(files.conf);
  if (!conf || !ufw_enabled(*conf)) return false;
  // The unit's state tells whether the rules were loaded at all; without systemd the setting
  // is all there is to go by.
  const auto unit = sys::run_process_output("systemctl", {"is-active", "ufw.service"});
  if (!unit) return unit.error().kind == sys::ProcessError::Kind::NotFound;
  return text::trim(unit->out) == "active";
}

FirewallRule ufw_rule_of(std::uint16_t port, const UfwFiles& files) {
  const auto rules = read_file(files.rules);
  if (!rules) {
    log::info("firewall: ufw rules are not readable without administrator rights",
              {{"file", files.rules.string()}});
    return FirewallRule::Unknown;
  }
  const auto defaults = read_file(files.defaults);
  return ufw_rule(*rules, defaults && ufw_default_accepts(*defaults), port);
}

std::string port_spec(std::uint16_t port) { return std::to_string(port) + "/tcp"; }

}  // namespace

Check check(std::uint16_t port, const UfwFiles& ufw) {
  if (const auto fw = firewalld(); fw.running) {
    if (!fw.client) return {FirewallRule::Unknown, "firewalld"};
    return {firewalld_rule(port, primary_zone()), "firewalld"};
  }
  if (ufw_active(ufw)) return {ufw_rule_of(port, ufw), "ufw"};
  return {FirewallRule::NoFirewall, ""};
}

Check check(std::uint16_t port) { return check(port, UfwFiles{}); }

tl::expected<void, std::string> open(std::uint16_t port, const UfwFiles& ufw) {
  const auto fail = [](std::string text) {
    log::warn("firewall: opening the port failed", {{"error", text}});
    return tl::unexpected(std::move(text));
  };
  const std::string spec = port_spec(port);
  std::string firewall;
  if (const auto fw = firewalld(); fw.running) {
    if (!fw.client) return fail(i18n::trf("не найдена программа {}", "firewall-cmd"));
    firewall = "firewalld";
    // The zone check() reads: permanently, and then at once, which --reload would do too but
    // would also drop the user's other changes that are not yet permanent.
    const auto zone = zone_arguments(primary_zone());
    std::vector<std::string> permanent{"firewall-cmd", "--permanent"};
    permanent.insert(permanent.end(), zone.begin(), zone.end());
    permanent.push_back("--add-port=" + spec);
    if (auto r = run_elevated(permanent); !r) return fail(r.error());
    std::vector<std::string> now{"firewall-cmd"};
    now.insert(now.end(), zone.begin(), zone.end());
    now.push_back("--add-port=" + spec);
    if (auto r = run_elevated(now); !r) return fail(r.error());
  } else if (ufw_active(ufw)) {
    firewall = "ufw";
    if (auto r = run_elevated({"ufw", "allow", spec, "comment", "Olvane"}); !r)
      return fail(r.error());
  } else {
    return {};
  }
  switch (check(port, ufw).rule) {
    case FirewallRule::Present:
    case FirewallRule::NoFirewall:
      return {};
    case FirewallRule::Unknown:
      log::info("firewall: the rule was added but cannot be confirmed", {{"firewall", firewall}});
      return {};
    case FirewallRule::Missing:
      break;
  }
  return fail(i18n::tr("правило не добавилось"));
}

tl::expected<void, std::string> open(std::uint16_t port) { return open(port, UfwFiles{}); }

std::optional<std::vector<std::string>> network_categories() {
  const auto nets = networks();
  if (!nets) return std::nullopt;
  std::optional<std::string> default_zone;
  const bool zoneless = std::any_of(nets->active.begin(), nets->active.end(),
                                    [](const Connection& c) { return c.zone.empty(); });
  if (zoneless && firewalld().running) {
    const auto named = firewall_cmd({"--get-default-zone"});
    // firewalld ships with "public" as its default zone.
    default_zone = named ? std::string(text::trim(*named)) : "public";
  }
  std::vector<std::string> categories;
  for (const auto& c : nets->active) {
    if (c.type == "loopback") continue;
    categories.push_back(connection_category(c.zone, default_zone));
  }
  return categories;
}

}  // namespace olvane::shell::firewall
