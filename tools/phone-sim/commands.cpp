/*
 * Parses one text command and carries it out on the simulator. serve_command() handles
 * companion-pair as a coroutine, since it waits for the desktop, and hands the rest to
 * run_command(), which answers blank lines, comments and status directly and passes other lines to
 * run(). run() tries the companion app's table first, then its own chain of names. Both paths end
 * in answer(), which logs the command and turns its Status into the reply line.
 */
#include "commands.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <system_error>
#include <vector>

#include "companion/messages.h"
#include "companion/pairing.h"
#include "text/text.h"

namespace olvane::sim {
namespace {

// A command's words: the first few split at blanks, the rest of the line kept whole (texts
// and specs may hold blanks).
struct Line {
  // A view, not a copy: the text it was made from must outlive the Line.
  std::string_view text;

  // The `i`-th word (0 = the command).
  std::string word(std::size_t i) const {
    const auto words = text::split_words(text);
    return i < words.size() ? std::string(words[i]) : std::string();
  }
  // Everything after the first `n` words.
  std::string rest(std::size_t n) const {
    // Each round drops one word and the blanks after it: rest(2) of "clipboard P1 a b" is "a b",
    // and blanks inside that rest stay as they are. Fewer than `n` words give an empty string.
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
    // Other characters stand for themselves, so an escaped backslash gives one backslash and "\q"
    // gives "q".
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
  // Words are counted without the command itself, and looking at the last required one is enough:
  // with `words` 2, "notify P1" has an empty word(2) and gets the usage text.
  if (l.word(words).empty()) return tl::unexpected("usage: " + std::string(usage));
  return {};
}

using App = std::shared_ptr<companion::App>;

// Every "{n}" in the texts of `m` (and of the messages in it) replaced by `number`.
void number_texts(google::protobuf::Message& m, const std::string& number) {
  using google::protobuf::FieldDescriptor;
  const auto& r = *m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only fields that are set, so the recursion doesn't create empty
  // sub-messages through MutableMessage.
  r.ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    const bool many = f->is_repeated();
    for (int i = 0; i < (many ? r.FieldSize(m, f) : 1); ++i) {
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        number_texts(many ? *r.MutableRepeatedMessage(&m, f, i) : *r.MutableMessage(&m, f), number);
        continue;
      }
      // Fields of type bytes share the C++ string type but are not text, so they stay untouched.
      if (f->type() != FieldDescriptor::TYPE_STRING) continue;
      std::string text = many ? r.GetRepeatedString(m, f, i) : r.GetString(m, f);
      // The search goes on behind the inserted number: with number 12, "a{n}b{n}" becomes
      // "a12b12".
      for (auto at = text.find("{n}"); at != std::string::npos;
           at = text.find("{n}", at + number.size()))
        text.replace(at, 3, number);
      if (many) {
        r.SetRepeatedString(&m, f, i, std::move(text));
      } else {
        r.SetString(&m, f, std::move(text));
      }
    }
  }
}

// link-flood: COUNT envelopes from one JSON, numbered by number_texts, all queued at once so
// that they leave as fast as the connection takes them. The JSON is parsed once: a big one
// would take longer to parse than to send.
Status flood(companion::App& app, const std::string& count_text, const std::string& json) {
  constexpr std::size_t kMaxFlood = 100000;
  std::size_t count = 0;
  const auto [end, ec] =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  // from_chars stops at the first character that doesn't fit, so `end` has to be the end of the
  // word: "10x" is refused, and so is "-1", as the type is unsigned. 0 is accepted and queues
  // nothing.
  if (ec != std::errc() || end != count_text.data() + count_text.size() || count > kMaxFlood)
    return tl::unexpected("COUNT must be a number up to " + std::to_string(kMaxFlood));
  const auto model = companion::from_json<proto::Envelope>(json);
  if (!model) return tl::unexpected(model.error());
  std::vector<proto::Envelope> envs(count, *model);
  for (std::size_t i = 0; i < count; ++i) number_texts(envs[i], std::to_string(i));
  return app.send_flood(envs);
}

// The companion app's commands; nothing when `cmd` is none of them.
std::optional<Status> run_companion(Sim& sim, const std::string& cmd, const Line& l) {
  struct Usage {
    const char* cmd;
    std::size_t words;
    const char* usage;
  };
  // `words` is the number of required words after the command. A name in this table needs a branch
  // of its own below, because whatever matches none of them is treated as link-send-raw.
  static constexpr Usage kUsages[] = {
      {"companion-address", 2, "companion-address PHONE IP:PORT"},
      {"companion-connect", 1, "companion-connect PHONE"},
      {"companion-disconnect", 1, "companion-disconnect PHONE"},
      {"notify", 2, "notify PHONE JSON"},
      {"notify-remove", 2, "notify-remove PHONE KEY"},
      {"notify-snapshot", 1, "notify-snapshot PHONE"},
      {"phone-status", 2, "phone-status PHONE JSON"},
      {"send-file", 2, "send-file PHONE PATH [NAME]"},
      {"link-send", 2, "link-send PHONE JSON"},
      {"link-send-raw", 2, "link-send-raw PHONE HEX"},
      {"link-flood", 3, "link-flood PHONE COUNT JSON"},
  };
  const auto usage = std::find_if(std::begin(kUsages), std::end(kUsages),
                                  [&](const Usage& u) { return cmd == u.cmd; });
  if (usage == std::end(kUsages)) return std::nullopt;
  if (auto u = need(l, usage->words, usage->usage); !u) return u;
  auto found = sim.companion(l.word(1));
  if (!found) return Status(tl::unexpect, found.error());
  companion::App& app = **found;
  if (cmd == "companion-address") {
    app.set_address(l.word(2));
    return Status();
  }
  if (cmd == "companion-connect" || cmd == "companion-disconnect") {
    app.set_enabled(cmd == "companion-connect");
    return Status();
  }
  if (cmd == "notify") {
    auto n = companion::from_json<proto::Notification>(l.rest(2));
    return n ? app.post(std::move(*n)) : Status(tl::unexpect, n.error());
  }
  if (cmd == "notify-remove") return app.remove(l.word(2));
  if (cmd == "notify-snapshot") return app.send_snapshot();
  if (cmd == "phone-status") {
    auto st = companion::from_json<proto::PhoneStatus>(l.rest(2));
    return st ? app.send(proto::wrap(std::move(*st))) : Status(tl::unexpect, st.error());
  }
  // NAME may be missing: rest(3) is then empty and send_file() uses the last part of PATH. PATH is
  // one word, while NAME may hold blanks.
  if (cmd == "send-file") return app.send_file(l.word(2), l.rest(3));
  if (cmd == "link-send") {
    auto env = companion::from_json<proto::Envelope>(l.rest(2));
    return env ? app.send(std::move(*env)) : Status(tl::unexpect, env.error());
  }
  if (cmd == "link-flood") return flood(app, l.word(2), l.rest(3));
  auto bytes = companion::bytes_from_hex(l.rest(2));
  return bytes ? app.send_raw(std::move(*bytes)) : Status(tl::unexpect, bytes.error());
}

// companion-pair PHONE URL, or companion-pair PHONE IP:PORT FP CODE: ends when the desktop
// has answered (or within companion::kPairLimit).
rt::Task<Status> pair_command(std::shared_ptr<Sim> sim, Line l) {
  // `sim` and `l` are taken by value because the coroutine still uses them after it has been
  // suspended. The text behind `l` stays with serve_command(), which waits for this one to finish.
  constexpr const char* kUsage = "companion-pair PHONE URL | companion-pair PHONE IP:PORT FP CODE";
  if (auto u = need(l, 2, kUsage); !u) co_return u;
  auto app = sim->companion(l.word(1));
  if (!app) co_return Status(tl::unexpect, app.error());
  companion::PairTarget target;
  // The third word decides the form: with only one word after PHONE it is a URL, otherwise it is
  // address, FP and CODE, and then all three are required.
  if (l.word(3).empty()) {
    auto parsed = companion::parse_pair_url(l.word(2));
    if (!parsed) co_return Status(tl::unexpect, parsed.error());
    target = std::move(*parsed);
  } else {
    if (auto u = need(l, 4, kUsage); !u) co_return u;
    target.fp = l.word(3);
    target.code = l.word(4);
    target.addresses = {l.word(2)};
  }
  auto op = (*app)->pair(std::move(target));
  co_return co_await std::move(op);
}

Status run(Sim& sim, const Line& l) {
  const std::string cmd = l.word(0);
  // A value means that the command was one of the companion's, even if it failed; only nullopt
  // goes on to the names below.
  if (auto done = run_companion(sim, cmd, l)) return *done;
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
    // Only PHONE is required, so that "clipboard P1" can set an empty text.
    if (auto u = need(l, 1, "clipboard PHONE TEXT"); !u) return u;
    return sim.set_clipboard(l.word(1), unescape(l.rest(2)));
  }
  if (cmd == "install-fail" || cmd == "fault") {
    const bool fault = cmd == "fault";
    // Two commands share this branch; `fault` has NAME before the switch, which moves on|off from
    // word 2 to word 3.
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

std::string answer(Sim& sim, const Line& line, const Status& r) {
  // Logged after the command has run, whether or not it worked, so events recorded while it ran
  // stand before this one.
  sim.events().record("", "sim", {{"command", line.text}, {"ok", r.has_value()}});
  return r ? "ok" : "error: " + r.error();
}

}  // namespace

std::string run_command(Sim& sim, std::string_view raw) {
  const Line line{text::trim(raw)};
  // These lines still get a reply, because the sender reads one for each line it writes, but they
  // are not logged.
  if (line.text.empty() || line.text.front() == '#') return "ok";
  // The indent of -1 keeps the JSON on one line. Invalid UTF-8 is replaced, since dump() would
  // otherwise throw. A status request is not logged either.
  if (line.word(0) == "status")
    return "ok " + sim.status().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (line.word(0) == "companion-pair")
    return answer(sim, line, Status(tl::unexpect, "companion-pair waits: use serve_command"));
  return answer(sim, line, run(sim, line));
}

rt::Task<std::string> serve_command(std::shared_ptr<Sim> sim, std::string raw) {
  // `line` points into `raw`, a parameter taken by value, so the text lives in the coroutine's
  // frame until the pairing has been answered.
  const Line line{text::trim(raw)};
  if (line.word(0) != "companion-pair") co_return run_command(*sim, raw);
  auto op = pair_command(sim, line);
  const Status r = co_await std::move(op);
  co_return answer(*sim, line, r);
}

std::string serve_command_blocking(const std::shared_ptr<Sim>& sim, std::string_view line) {
  // The task gets its own copy of the text and its own reference to `sim`. join_blocking() holds
  // the calling thread until the task is done, so on a runtime thread it could block the very
  // thread the task needs.
  auto task = sim->runtime().spawn(serve_command(sim, std::string(line)));
  auto r = task.join_blocking();
  return r ? *r : "error: the simulator is stopping";
}

}  // namespace olvane::sim
