/*
 * Turns the settings file's TOML text into a `Config` and back. `parse_toml` has toml++ parse the
 * text, then `Fields` looks up keys and hands the nodes it finds to the `decode` overload for the
 * field's type, which for a nested struct builds another `Fields`. A returned `Problem` tells the
 * caller to reject that value, while the shared `Warnings` list collects what was already settled
 * further down; the path `at` grows on the way so messages can name the key. `to_toml` goes back
 * through `Writer`, which appends lines in call order, so the order of calls decides which table a
 * key belongs to.
 */
#include "config/toml_codec.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>

namespace olvane::config {
namespace {

// ---- Reading -----------------------------------------------------------------------------

// Why a value could not be read; nothing when it was.
using Problem = std::optional<std::string>;

// What was passed over while reading: one text per value that kept its default or entry
// that was left out. One wrong value must not cost the user the rest of the file (the
// pairings above all), so reading goes on past it.
using Warnings = std::vector<std::string>;

// Every decoder is declared before `Fields` uses them: the standard types get no help from
// argument-dependent lookup.
Problem decode(const toml::node& n, const std::string& at, Warnings& w, bool& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w, std::uint16_t& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w, std::uint32_t& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w, std::string& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w,
               std::optional<std::string>& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w,
               std::vector<std::string>& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w, std::set<std::string>& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w,
               std::map<std::string, DeviceConfig>& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w,
               std::vector<LinkPaired>& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w, DeviceConfig& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w, NotificationsConfig& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w, VideoConfig& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w, LinkPaired& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w, LinkConfig& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w, UpdateConfig& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w, WebcamConfig& out);
Problem decode(const toml::node& n, const std::string& at, Warnings& w, UiConfig& out);

// An empty key is not bare and so gets quoted. A dot fails the test too: left unquoted, it would
// split one key into nested tables.
bool is_bare_key(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// A TOML basic string; non-ASCII text stays readable, control characters are escaped.
std::string toml_string(std::string_view text) {
  const toml::value<std::string> value{std::string(text)};
  std::ostringstream out;
  // Flags given here replace the formatter's defaults, so literal and multi-line strings are off
  // and a newline in the text comes out escaped, which keeps the value on the single line that
  // `Writer::key` writes.
  out << toml::toml_formatter{value, toml::format_flags::allow_unicode_strings};
  return out.str();
}

// A key as TOML needs it written: bare when it can be, quoted otherwise ("192.168.1.5:5555").
std::string key_text(std::string_view key) {
  return is_bare_key(key) ? std::string(key) : toml_string(key);
}

// The root table has the path "", so top-level keys get no leading dot: "" and `video` give
// `video`, then `max_fps` gives `video.max_fps`. A quoted key stays one step of the path.
std::string child(const std::string& at, std::string_view key) {
  return at.empty() ? key_text(key) : at + "." + key_text(key);
}

// The index counts from zero, so `link.paired[1]` is the second pairing in the file.
std::string element(const std::string& at, std::size_t index) {
  return at + "[" + std::to_string(index) + "]";
}

// " (line L, column C)" where the text came from a parsed file.
std::string position(const toml::source_region& region) {
  const toml::source_position& begin = region.begin;
  // A position is false when it has no line and column, as for nodes built in code; the message
  // then simply ends without one.
  if (!begin) return {};
  return " (line " + std::to_string(begin.line) + ", column " + std::to_string(begin.column) + ")";
}

std::string position(const toml::node& n) { return position(n.source()); }

// The names carry their article because `mismatch` puts them straight into its sentence.
std::string_view type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

Problem mismatch(const toml::node& n, const std::string& at, std::string_view expected) {
  return "`" + at + "`: expected " + std::string(expected) + ", found " +
         std::string(type_name(n.type())) + position(n);
}

// The keys of one TOML table read into the fields of one struct. Keys the table lacks keep
// the field's default; keys nobody asks for are ignored. A value that cannot be read leaves
// its field at the default and adds a warning; only a missing or unreadable required key is
// a problem of the whole table.
class Fields {
 public:
  // Keeps references to the table and the warnings, so both must outlive this object; the path is
  // its own copy.
  Fields(const toml::table& table, std::string at, Warnings& warnings)
      : table_(table), at_(std::move(at)), warnings_(warnings) {}

  template <class T>
  Fields& optional(std::string_view key, T& out) {
    const toml::node* n = table_.get(key);
    if (n == nullptr) return *this;
    // Decoded aside, so that a value that fails halfway leaves nothing of itself behind.
    T value = out;
    // `value` starts as a copy of the field, so a nested table that sets only some keys keeps the
    // defaults of the others. A wrong value inside that table is warned about there and returns no
    // problem here, so its good neighbours are still taken over; only a problem with the node
    // itself, such as `video = 3`, rejects the whole value.
    if (Problem p = decode(*n, child(at_, key), warnings_, value)) {
      warnings_.push_back(std::move(*p) + "; the default is kept");
    } else {
      out = std::move(value);
    }
    return *this;
  }

  template <class T>
  Fields& required(std::string_view key, T& out) {
    // The first problem wins: later `required` calls in the chain do nothing, so an entry lacking
    // both `id` and `name` is reported for `id` alone. `optional` does not look at `problem_` and
    // still runs.
    if (problem_) return *this;
    const toml::node* n = table_.get(key);
    if (n == nullptr) {
      // A missing key has no place in the text, so the position is that of the table that lacks
      // it.
      problem_ = "`" + at_ + "`: missing key `" + std::string(key) + "`" + position(table_);
    } else {
      // Decodes straight into the field, unlike `optional`. After a problem the struct may be
      // partly filled, so the caller has to discard it.
      problem_ = decode(*n, child(at_, key), warnings_, out);
    }
    return *this;
  }

  Problem problem() const { return problem_; }

 private:
  const toml::table& table_;
  // Dotted path of this table, "" for the root; `child` extends it for the keys below.
  std::string at_;
  Warnings& warnings_;
  // Set only by `required`, so a struct read through `optional` alone never fails once its node is
  // a table.
  Problem problem_;
};

// Runs `read(fields)` over `n` when it is a table.
template <class Read>
Problem table_of(const toml::node& n, const std::string& at, Warnings& w, Read read) {
  const toml::table* table = n.as_table();
  if (table == nullptr) return mismatch(n, at, "a table");
  Fields fields(*table, at, w);
  // `read` only names the keys and their fields; the outcome is collected in `fields`, which lives
  // no longer than this call.
  read(fields);
  return fields.problem();
}

// Calls `add(element, path)` for each element of the array `n`. An element that cannot be
// read is left out with a warning; the others are kept.
template <class Add>
Problem each_of(const toml::node& n, const std::string& at, Warnings& w, Add add) {
  const toml::array* array = n.as_array();
  if (array == nullptr) return mismatch(n, at, "an array");
  for (std::size_t i = 0; i < array->size(); ++i) {
    // `add` stores the element itself and returns a problem to have it reported. The index is the
    // place in the file, not in the result: `["a", 3, "b"]` gives two values and a warning about
    // element 1.
    if (Problem p = add((*array)[i], element(at, i))) w.push_back(*p + "; the entry is left out");
  }
  return std::nullopt;
}

Problem decode(const toml::node& n, const std::string& at, Warnings&, bool& out) {
  // The pointer is null for any other type and nothing is converted, so `1` or `"true"` is a
  // mismatch.
  const toml::value<bool>* v = n.as_boolean();
  if (v == nullptr) return mismatch(n, at, "a boolean");
  out = v->get();
  return std::nullopt;
}

template <class Unsigned>
Problem decode_unsigned(const toml::node& n, const std::string& at, Unsigned& out) {
  // A float is not accepted even when it is whole: `30.0` is reported as a float where an integer
  // was expected.
  const toml::value<std::int64_t>* v = n.as_integer();
  if (v == nullptr) return mismatch(n, at, "an integer");
  constexpr auto max = std::numeric_limits<Unsigned>::max();
  const std::int64_t value = v->get();
  // TOML integers arrive as signed 64-bit values. For a 16-bit field 65535 passes, while -1 and
  // 65536 are reported; without this test the cast below would keep the low bits and turn 65536
  // into 0.
  if (value < 0 || static_cast<std::uint64_t>(value) > max) {
    return "`" + at + "`: " + std::to_string(value) + " is out of range (0 to " +
           std::to_string(max) + ")" + position(n);
  }
  out = static_cast<Unsigned>(value);
  return std::nullopt;
}

Problem decode(const toml::node& n, const std::string& at, Warnings&, std::uint16_t& out) {
  return decode_unsigned(n, at, out);
}

Problem decode(const toml::node& n, const std::string& at, Warnings&, std::uint32_t& out) {
  return decode_unsigned(n, at, out);
}

Problem decode(const toml::node& n, const std::string& at, Warnings&, std::string& out) {
  const toml::value<std::string>* v = n.as_string();
  if (v == nullptr) return mismatch(n, at, "a string");
  out = v->get();
  return std::nullopt;
}

// TOML has no null, so an absent key is the way to say "not set". A key that is present with an
// empty string gives a set, empty value.
Problem decode(const toml::node& n, const std::string& at, Warnings& w,
               std::optional<std::string>& out) {
  std::string value;
  if (Problem p = decode(n, at, w, value)) return p;
  out = std::move(value);
  return std::nullopt;
}

Problem decode(const toml::node& n, const std::string& at, Warnings& w,
               std::vector<std::string>& out) {
  std::vector<std::string> values;
  Problem p = each_of(n, at, w, [&](const toml::node& e, const std::string& path) {
    std::string value;
    Problem bad = decode(e, path, w, value);
    if (!bad) values.push_back(std::move(value));
    return bad;
  });
  // An array replaces the old list even when some or all of its elements were left out; only a
  // node that is not an array leaves `out` alone.
  if (!p) out = std::move(values);
  return p;
}

Problem decode(const toml::node& n, const std::string& at, Warnings& w,
               std::set<std::string>& out) {
  std::vector<std::string> values;
  if (Problem p = decode(n, at, w, values)) return p;
  // Duplicates in the file merge here without a warning, and the order of the file is lost.
  out = std::set<std::string>(values.begin(), values.end());
  return std::nullopt;
}

Problem decode(const toml::node& n, const std::string& at, Warnings& w,
               std::map<std::string, DeviceConfig>& out) {
  const toml::table* table = n.as_table();
  if (table == nullptr) return mismatch(n, at, "a table");
  std::map<std::string, DeviceConfig> devices;
  for (const auto& [serial, device] : *table) {
    const std::string path = child(at, serial.str());
    DeviceConfig value;
    // Fails only when the device is not a table, as in `devices.abc = 5`. A wrong `name` inside a
    // device costs just that field, and the device stays.
    if (Problem p = decode(device, path, w, value)) {
      w.push_back(std::move(*p) + "; the entry is left out");
    } else {
      devices[std::string(serial.str())] = std::move(value);
    }
  }
  // Replaces the map as a whole, so the result holds the devices of the file and none that were in
  // `out` before.
  out = std::move(devices);
  return std::nullopt;
}

Problem decode(const toml::node& n, const std::string& at, Warnings& w,
               std::vector<LinkPaired>& out) {
  std::vector<LinkPaired> paired;
  Problem p = each_of(n, at, w, [&](const toml::node& e, const std::string& path) {
    LinkPaired entry;
    Problem bad = decode(e, path, w, entry);
    // Entries are not compared with one another: two pairings with the same id are both kept, in
    // file order.
    if (!bad) paired.push_back(std::move(entry));
    return bad;
  });
  if (!p) out = std::move(paired);
  return p;
}

Problem decode(const toml::node& n, const std::string& at, Warnings& w, DeviceConfig& out) {
  return table_of(n, at, w, [&](Fields& f) {
    f.optional("name", out.name).optional("full_mode", out.full_mode);
  });
}

Problem decode(const toml::node& n, const std::string& at, Warnings& w, NotificationsConfig& out) {
  return table_of(n, at, w, [&](Fields& f) { f.optional("muted", out.muted); });
}

Problem decode(const toml::node& n, const std::string& at, Warnings& w, VideoConfig& out) {
  return table_of(n, at, w, [&](Fields& f) {
    f.optional("max_size", out.max_size)
        .optional("bit_rate", out.bit_rate)
        .optional("max_fps", out.max_fps);
  });
}

// A pairing without its id, name or secret hash cannot be checked: the entry is left out.
Problem decode(const toml::node& n, const std::string& at, Warnings& w, LinkPaired& out) {
  return table_of(n, at, w, [&](Fields& f) {
    f.required("id", out.id)
        .required("name", out.name)
        .required("secret_sha256", out.secret_sha256)
        .optional("serial", out.serial);
  });
}

// The two keys fail separately: a port out of range keeps its default and the pairings are still
// read, and a bad pairing costs only itself.
Problem decode(const toml::node& n, const std::string& at, Warnings& w, LinkConfig& out) {
  return table_of(n, at, w,
                  [&](Fields& f) { f.optional("port", out.port).optional("paired", out.paired); });
}

Problem decode(const toml::node& n, const std::string& at, Warnings& w, UpdateConfig& out) {
  return table_of(n, at, w, [&](Fields& f) { f.optional("check", out.check); });
}

// A key added here needs its line in `to_toml` as well. The file is rebuilt from `Config` alone,
// so a setting that is read but not written is gone after the next save.
Problem decode(const toml::node& n, const std::string& at, Warnings& w, WebcamConfig& out) {
  return table_of(n, at, w, [&](Fields& f) {
    f.optional("front", out.front)
        .optional("height", out.height)
        .optional("wide", out.wide)
        .optional("max_fps", out.max_fps)
        .optional("mic", out.mic)
        .optional("rotation", out.rotation)
        .optional("mirror", out.mirror)
        .optional("virtual_mic", out.virtual_mic);
  });
}

Problem decode(const toml::node& n, const std::string& at, Warnings& w, UiConfig& out) {
  return table_of(n, at, w, [&](Fields& f) { f.optional("language", out.language); });
}

// ---- Writing -----------------------------------------------------------------------------

std::string value_text(bool v) { return v ? "true" : "false"; }
// The overload is picked by the field's exact type. A string literal would convert to `bool` and
// be written as `true`, so pass a `std::string`.
std::string value_text(std::uint32_t v) { return std::to_string(v); }
std::string value_text(std::uint16_t v) { return std::to_string(v); }
std::string value_text(const std::string& v) { return toml_string(v); }

template <class Strings>
std::string list_text(const Strings& values) {
  std::string text = "[";
  for (const std::string& v : values) {
    // Longer than the opening bracket means an element came before; even an empty string adds its
    // two quotes. No elements give `[]`.
    if (text.size() > 1) text += ", ";
    text += toml_string(v);
  }
  return text + "]";
}

std::string value_text(const std::vector<std::string>& v) { return list_text(v); }
std::string value_text(const std::set<std::string>& v) { return list_text(v); }

// Builds the file's text line by line: a blank line before each table header.
class Writer {
 public:
  // The name is written as it stands, so a part that comes from data must go through `key_text`
  // first.
  void table(std::string_view name) { header("[" + std::string(name) + "]"); }
  // Repeating the same header adds another element to the array instead of reopening the table.
  void array_table(std::string_view name) { header("[[" + std::string(name) + "]]"); }

  template <class T>
  void key(std::string_view name, const T& value) {
    // The key lands in the table whose header was written last, or in the root before any header.
    // The name is not quoted, so it must be a bare key.
    text_ += name;
    text_ += " = ";
    text_ += value_text(value);
    text_ += '\n';
  }

  // Moves the text out, so this is the last call on a writer.
  std::string take() { return std::move(text_); }

 private:
  void header(const std::string& line) {
    // The test keeps the file from starting with a blank line when a header comes first.
    if (!text_.empty()) text_ += '\n';
    text_ += line;
    text_ += '\n';
  }

  std::string text_;
};

}  // namespace

tl::expected<Parsed, std::string> parse_toml(std::string_view text, std::string_view source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& e) {
    // Only the parse is inside the `try`; decoding reports through return values and warnings.
    return tl::unexpected(std::string(e.description()) + position(e.source()));
  }
  Parsed parsed;
  Config& config = parsed.config;
  Fields fields(root, "", parsed.warnings);
  // `problem()` is not asked afterwards, because only `required` sets it and the root has no
  // required keys.
  fields.optional("devices", config.devices)
      .optional("notifications", config.notifications)
      .optional("video", config.video)
      .optional("link", config.link)
      .optional("bluetooth_audio", config.bluetooth_audio)
      .optional("update", config.update)
      .optional("webcam", config.webcam)
      .optional("ui", config.ui);
  return parsed;
}

std::string to_toml(const Config& config) {
  Writer w;
  // Plain keys of the root table must come before its first table header.
  if (!config.bluetooth_audio.empty()) w.key("bluetooth_audio", config.bluetooth_audio);

  w.table("devices");
  for (const auto& [serial, device] : config.devices) {
    // The header is written even when no key follows, so a device with nothing but defaults is
    // still listed when the file is read back.
    w.table("devices." + key_text(serial));
    if (device.name) w.key("name", *device.name);
    // Written only when false. Reading it back therefore relies on the field's default in
    // `DeviceConfig` being true.
    if (!device.full_mode) w.key("full_mode", device.full_mode);
  }

  w.table("notifications");
  if (!config.notifications.muted.empty()) w.key("muted", config.notifications.muted);

  w.table("video");
  w.key("max_size", config.video.max_size);
  w.key("bit_rate", config.video.bit_rate);
  w.key("max_fps", config.video.max_fps);

  w.table("link");
  // Must come before the pairings: after a `[[link.paired]]` header the port would belong to that
  // pairing.
  w.key("port", config.link.port);
  for (const LinkPaired& p : config.link.paired) {
    w.array_table("link.paired");
    w.key("id", p.id);
    w.key("name", p.name);
    w.key("secret_sha256", p.secret_sha256);
    // Left out when not set, which `decode` reads back as not set.
    if (p.serial) w.key("serial", *p.serial);
  }

  w.table("update");
  w.key("check", config.update.check);

  const WebcamConfig& cam = config.webcam;
  w.table("webcam");
  w.key("front", cam.front);
  w.key("height", cam.height);
  w.key("wide", cam.wide);
  w.key("max_fps", cam.max_fps);
  w.key("mic", cam.mic);
  w.key("rotation", cam.rotation);
  w.key("mirror", cam.mirror);
  w.key("virtual_mic", cam.virtual_mic);

  w.table("ui");
  w.key("language", config.ui.language);
  return w.take();
}

}  // namespace olvane::config
