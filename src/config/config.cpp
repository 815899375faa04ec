#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include "config/toml_codec.h"
#include "log/log.h"
#include "sys/sys.h"

namespace olvane::config {
namespace fs = std::filesystem;

namespace {

// The error behind the stream operation that just failed. The streams keep no error of
// their own, but every standard library we build with leaves the system's in errno.
std::error_code stream_error() {
  if (errno != 0) return {errno, std::generic_category()};
  return std::make_error_code(std::errc::io_error);
}

tl::expected<std::string, std::error_code> read_text(const fs::path& file) {
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) return tl::unexpected(stream_error());
  std::string text;
  char buffer[8192];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) text.append(buffer, in.gcount());
  if (in.bad()) return tl::unexpected(stream_error());
  return text;
}

// Replaces `file` with `text`, creating it when missing.
std::error_code write_text(const fs::path& file, const std::string& text) {
  errno = 0;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return stream_error();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();  // a full disk may only show when the buffer is flushed
  if (!out) return stream_error();
  return {};
}

// config.toml → config.toml.tmp, in the same folder so that the rename stays on one volume.
fs::path temp_path(const fs::path& file) {
  fs::path temp = file;
  temp.replace_extension("toml.tmp");
  return temp;
}

// A settings file that is not TOML is copied to <file>.broken before anything can be saved
// over it. An older copy is kept: it is the one most likely to hold what the user had.
void keep_broken_copy(const fs::path& file) {
  fs::path aside = file;
  aside += ".broken";
  std::error_code ec;
  if (fs::exists(aside, ec)) return;
  if (fs::copy_file(file, aside, fs::copy_options::skip_existing, ec)) {
    log::warn("config: the unreadable settings file was copied aside", {{"copy", aside.string()}});
  } else if (ec) {
    log::warn("config: copying the unreadable settings file aside: " + ec.message(),
              {{"copy", aside.string()}});
  }
}

}  // namespace

ConfigError::ConfigError(Kind kind, std::string cause, std::string text)
    : kind_(kind), cause_(std::move(cause)), text_(std::move(text)) {}

ConfigError ConfigError::io(std::string cause) {
  std::string text = cause;
  return {Kind::Io, std::move(cause), std::move(text)};
}

ConfigError ConfigError::reading(const fs::path& file, std::string cause) {
  std::string text = "reading " + file.string() + ": " + cause;
  return {Kind::Reading, std::move(cause), std::move(text)};
}

ConfigError ConfigError::parsing(const fs::path& file, std::string cause) {
  std::string text = "parsing " + file.string() + ": " + cause;
  return {Kind::Parsing, std::move(cause), std::move(text)};
}

ConfigError ConfigError::writing(const fs::path& file, std::string cause) {
  std::string text = "writing " + file.string() + ": " + cause;
  return {Kind::Writing, std::move(cause), std::move(text)};
}

fs::path path() { return sys::config_base() / "Olvane" / "config.toml"; }

void migrate_legacy() {
  const fs::path base = sys::config_base();
  const fs::path fresh = base / "Olvane";
  const fs::path old = base / "Marlix";
  std::error_code ec;
  if (fs::exists(fresh, ec) || !fs::is_directory(old, ec)) return;
  fs::rename(old, fresh, ec);
  if (ec) {
    log::warn("moving settings from " + old.string() + ": " + ec.message());
  } else {
    log::info("settings moved from " + old.string() + " to " + fresh.string());
  }
}

tl::expected<Config, ConfigError> Config::load() { return load(path()); }

tl::expected<Config, ConfigError> Config::load(const fs::path& file) {
  auto loaded = read(file);
  if (!loaded) {
    if (loaded.error().kind() == ConfigError::Kind::Parsing) keep_broken_copy(file);
    return tl::unexpected(std::move(loaded.error()));
  }
  for (const std::string& warning : loaded->warnings) log::warn("config: " + warning);
  return std::move(loaded->config);
}

tl::expected<Loaded, ConfigError> Config::read(const fs::path& file) {
  // Opening a FIFO for reading waits for a writer: start-up must not hang on one.
  std::error_code ec;
  const fs::file_status status = fs::status(file, ec);
  if (fs::exists(status) && !fs::is_regular_file(status) && !fs::is_directory(status))
    return tl::unexpected(ConfigError::reading(file, "not a regular file"));
  auto text = read_text(file);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return Loaded{};
    return tl::unexpected(ConfigError::reading(file, text.error().message()));
  }
  auto parsed = parse_toml(*text, file.string());
  if (!parsed) return tl::unexpected(ConfigError::parsing(file, std::move(parsed.error())));
  return Loaded{std::move(parsed->config), std::move(parsed->warnings)};
}

tl::expected<void, ConfigError> Config::save() const { return save(path()); }

tl::expected<void, ConfigError> Config::save(const fs::path& file) const {
  if (fs::path folder = file.parent_path(); !folder.empty()) {
    // The folder also holds the link's private key: an open one is closed here.
    if (std::error_code ec = sys::make_private_dir(folder))
      return tl::unexpected(ConfigError::io(ec.message()));
  }
  const fs::path temp = temp_path(file);
  if (std::error_code ec = write_text(temp, to_toml(*this)))
    return tl::unexpected(ConfigError::io(ec.message()));
  // Renaming over the old file is atomic: a reader sees the old settings or the new ones.
  std::error_code ec;
  fs::rename(temp, file, ec);
  if (ec) return tl::unexpected(ConfigError::writing(file, ec.message()));
  return {};
}

bool Config::remember(std::string serial, std::optional<std::string> name) {
  auto [entry, inserted] = devices.try_emplace(std::move(serial));
  if (name) entry->second.name = std::move(name);
  return inserted;
}

bool same_phone(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && !a->empty() && *a == *b;
}

void LinkConfig::remember(LinkPaired entry) {
  std::erase_if(paired, [&](const LinkPaired& p) {
    return p.id == entry.id || same_phone(p.serial, entry.serial);
  });
  paired.push_back(std::move(entry));
}

bool LinkConfig::connected(std::string_view id, std::optional<std::string_view> serial) {
  if (!serial || serial->empty()) return false;
  // Another pairing that holds this serial belongs to the same phone and is stale now.
  const auto removed =
      std::erase_if(paired, [&](const LinkPaired& p) { return p.id != id && p.serial == serial; });
  auto own =
      std::find_if(paired.begin(), paired.end(), [&](const LinkPaired& p) { return p.id == id; });
  if (own != paired.end() && own->serial != serial) {
    own->serial = std::string(*serial);
    return true;
  }
  return removed > 0;
}

WebcamMode WebcamConfig::mode() const {
  const std::uint32_t lines = height <= 480 ? 480 : height <= 720 ? 720 : 1080;
  // 16:9 rounded up to an even width (480 lines: 853.3 → 854); 4:3 divides exactly.
  const std::uint32_t width = wide ? (lines * 8 + 8) / 9 * 2 : lines * 4 / 3;
  const std::uint32_t fps = max_fps <= 15 ? 15 : max_fps <= 30 ? 30 : 60;
  return {width, lines, fps};
}

}  // namespace olvane::config
