/*
 * Gives a simulated phone its default identity and converts its lasting state to and from JSON.
 * The mDNS suffix and the companion's identity are computed from the serial alone, so they are the
 * same on every run. Saving and restoring mirror each other key by key, and a key added to one has
 * to be added to the other.
 */
#include "phone.h"

#include "screen/screen_server.h"

namespace olvane::sim {
namespace {

// A phone's six-letter mDNS suffix, the same for the same serial on every run.
std::string derived_suffix(std::string_view serial) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::uint64_t h = fnv1a(serial);
  std::string out;
  for (int i = 0; i < 6; ++i) {
    // Takes the hash's base-52 digits, lowest first, one letter each: a remainder of 0 gives 'a',
    // 26 gives 'A' and 51 gives 'Z'.
    out += kLetters[h % 52];
    h /= 52;
  }
  return out;
}

}  // namespace

// The later initializers read the member `serial`, not the moved-from parameter. That works
// because `serial` is declared first in the struct, and members are initialized in declaration
// order.
Phone::Phone(std::string s)
    : serial(std::move(s)),
      mdns_suffix(derived_suffix(serial)),
      companion_id(hex16(fnv1a("companion:" + serial))) {
  props = {
      {"ro.serialno", serial},
      {"ro.product.model", "Pixel 7"},
      {"ro.product.name", "panther"},
      {"ro.product.device", "panther"},
      {"ro.product.manufacturer", "Google"},
      {"ro.product.brand", "google"},
      {"ro.product.cpu.abi", "arm64-v8a"},
      {"ro.build.version.release", "14"},
      {"ro.build.version.sdk", "34"},
  };
}

std::string Phone::prop(const std::string& name) const {
  const auto it = props.find(name);
  return it == props.end() ? std::string() : it->second;
}

std::string Phone::display_name() const {
  // An empty property counts as missing, so the search moves on to the next name.
  for (const char* key : {"ro.product.marketname", "ro.product.model"})
    if (auto v = prop(key); !v.empty()) return v;
  return serial;
}

bool Phone::server_running() const { return server != nullptr && server->running(); }

nlohmann::json Phone::saved_state() const {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [path, node] : fs.nodes()) {
    // File content may be any bytes, while a JSON string has to be UTF-8 to be dumped, so it is
    // stored as a binary value.
    std::vector<std::uint8_t> bytes(node.data.begin(), node.data.end());
    files[path] = {{"dir", node.dir},
                   {"mode", node.mode},
                   {"mtime", node.mtime},
                   {"data", nlohmann::json::binary(std::move(bytes))}};
  }
  nlohmann::json packages_json = nlohmann::json::object();
  for (const auto& [name, p] : packages)
    packages_json[name] = {
        {"path", p.path}, {"apk_hash", p.apk_hash}, {"apk_size", p.apk_size}, {"grants", p.grants}};
  return {{"files", files},
          {"packages", packages_json},
          {"settings", settings},
          {"idle_whitelist", idle_whitelist},
          {"install_incompatible", install_incompatible},
          {"companion_pairings", companion_pairings}};
}

void Phone::restore_state(const nlohmann::json& state) {
  // Kept in named variables because `items()` only refers to the object it walks; a temporary
  // would be gone before the loop ran.
  const auto files = state.value("files", nlohmann::json::object());
  const auto saved_packages = state.value("packages", nlohmann::json::object());
  std::map<std::string, Vfs::Node> nodes;
  for (const auto& [path, f] : files.items()) {
    // Throws if "data" is missing or is not a binary value, unlike the other attributes of a file,
    // which fall back to defaults.
    const auto& bytes = f.at("data").get_binary();
    nodes[path] = Vfs::Node{.dir = f.value("dir", false),
                            .data = std::string(bytes.begin(), bytes.end()),
                            .mode = f.value("mode", 0u),
                            .mtime = f.value("mtime", 0u)};
  }
  fs.restore(std::move(nodes));
  for (const auto& [name, p] : saved_packages.items())
    packages[name] = Package{.path = p.value("path", ""),
                             .apk_hash = p.value("apk_hash", std::uint64_t{0}),
                             .apk_size = p.value("apk_size", std::size_t{0}),
                             .grants = p.value("grants", std::set<std::string>{})};
  // A key that is absent from the saved state leaves the current value alone, except for the
  // pairings, which become an empty array.
  settings = state.value("settings", settings);
  idle_whitelist = state.value("idle_whitelist", idle_whitelist);
  install_incompatible = state.value("install_incompatible", install_incompatible);
  companion_pairings = state.value("companion_pairings", nlohmann::json::array());
}

}  // namespace olvane::sim
