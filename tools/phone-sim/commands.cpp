#include "commands.h"

#include "text/text.h"

namespace olvane::sim {
namespace {

// A command's words: the first few split at blanks, the rest of the line kept whole (texts
// and specs may hold blanks).
struct Line {
  std::string_view text;

  // The `i`-th word (0 = the command).
  std::string word(std::size_t i) const {
    const auto words = text::split_words(text);
    return i < words.size() ? std::string(words[i]) : std::string();
  }
  // Everything after the first `n` words.
  std::string rest(std::size_t n) const {
    std::string_view t = text::trim(text);
    for (std::size_t i = 0; i < n; ++i) {
      const auto blank = t.find_first_of(" \t");
      t = blank == std::string_view::npos ? std::string_view() : text::trim(t.substr(blank));
    }
    return std::string(t);
  }
};

// "\n", "\t" and "\\" in a clipboard text, so that one line can carry several.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
  }
  return out;
}

tl::expected<bool, std::string> on_off(const std::string& word) {
  if (word == "on") return true;
  if (word == "off") return false;
  return tl::unexpected("expected on or off, not '" + word + "'");
}

using Status = Sim::Status;

Status need(const Line& l, std::size_t words, std::string_view usage) {
  if (l.word(words).empty()) return tl::unexpected("usage: " + std::string(usage));
  return {};
}

Status run(Sim& sim, const Line& l) {
  const std::string cmd = l.word(0);
  if (cmd == "add-phone") {
    if (auto u = need(l, 1, "add-phone SPEC"); !u) return u;
    auto spec = parse_phone(l.rest(1));
    if (!spec) return tl::unexpected(spec.error());
    return sim.add_phone(*spec);
  }
  if (cmd == "remove-phone") {
    if (auto u = need(l, 1, "remove-phone PHONE"); !u) return u;
    return sim.remove_phone(l.word(1));
  }
  if (cmd == "add-transport" || cmd == "plug") {
    if (auto u = need(l, 1, "add-transport PHONE [usb|tcp=ADDR|mdns[=SUFFIX]][/STATE]"); !u)
      return u;
    auto spec = parse_transport(l.word(2).empty() ? "usb" : l.word(2));
    if (!spec) return tl::unexpected(spec.error());
    return sim.add_transport(l.word(1), *spec);
  }
  if (cmd == "remove-transport" || cmd == "unplug") {
    if (auto u = need(l, 1, "unplug TRANSPORT"); !u) return u;
    return sim.remove_transport(l.word(1));
  }
  if (cmd == "state") {
    if (auto u = need(l, 2, "state TRANSPORT device|offline|unauthorized|authorizing|connecting");
        !u)
      return u;
    const auto state = parse_state(l.word(2));
    if (!state) return tl::unexpected("unknown state '" + l.word(2) + "'");
    return sim.set_state(l.word(1), *state);
  }
  if (cmd == "clipboard") {
    if (auto u = need(l, 1, "clipboard PHONE TEXT"); !u) return u;
    return sim.set_clipboard(l.word(1), unescape(l.rest(2)));
  }
  if (cmd == "install-fail" || cmd == "fault") {
    const bool fault = cmd == "fault";
    if (auto u =
            need(l, fault ? 3 : 2, fault ? "fault PHONE NAME on|off" : "install-fail PHONE on|off");
        !u)
      return u;
    auto on = on_off(l.word(fault ? 3 : 2));
    if (!on) return tl::unexpected(on.error());
    return fault ? sim.set_fault(l.word(1), l.word(2), *on) : sim.set_install_fail(l.word(1), *on);
  }
  if (cmd == "wireless") {
    if (auto u = need(l, 2, "wireless PHONE IP:PORT|off"); !u) return u;
    const std::string a = l.word(2);
    return sim.set_wireless(l.word(1), a == "off" ? std::nullopt : std::optional(a));
  }
  if (cmd == "pairing") {
    if (auto u = need(l, 2, "pairing PHONE IP:PORT CODE|off"); !u) return u;
    if (l.word(2) == "off") return sim.set_pairing(l.word(1), std::nullopt);
    if (auto u = need(l, 3, "pairing PHONE IP:PORT CODE|off"); !u) return u;
    return sim.set_pairing(l.word(1), PairingEndpoint{l.word(2), l.word(3)});
  }
  if (cmd == "prop") {
    if (auto u = need(l, 2, "prop PHONE NAME VALUE"); !u) return u;
    return sim.set_prop(l.word(1), l.word(2), l.rest(3));
  }
  if (cmd == "kill-server") {
    if (auto u = need(l, 1, "kill-server PHONE"); !u) return u;
    return sim.kill_server(l.word(1));
  }
  if (cmd == "quit") {
    sim.quit();
    return {};
  }
  return tl::unexpected("unknown command '" + cmd + "'");
}

}  // namespace

std::string run_command(Sim& sim, std::string_view raw) {
  const Line line{text::trim(raw)};
  if (line.text.empty() || line.text.front() == '#') return "ok";
  if (line.word(0) == "status")
    return "ok " + sim.status().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const Status r = run(sim, line);
  sim.events().record("", "sim", {{"command", line.text}, {"ok", r.has_value()}});
  return r ? "ok" : "error: " + r.error();
}

}  // namespace olvane::sim
