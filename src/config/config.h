// The per-user settings file: its tables and defaults, loading, atomic saving, the move of the
// former product's settings folder, and the small updates to the lists of known phones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace olvane::config {

// Why the settings could not be read or written.
class ConfigError {
 public:
  enum class Kind {
    Io,       // the folder could not be created or the temporary file written
    Reading,  // the file exists but could not be read
    Parsing,  // the text is not TOML or does not fit the tables
    Writing,  // the temporary file could not be renamed over the file
  };

  static ConfigError io(std::string cause);
  static ConfigError reading(const std::filesystem::path& file, std::string cause);
  static ConfigError parsing(const std::filesystem::path& file, std::string cause);
  static ConfigError writing(const std::filesystem::path& file, std::string cause);

  Kind kind() const noexcept { return kind_; }
  // The cause alone: the I/O error's text or the parser's message.
  const std::string& cause() const noexcept { return cause_; }
  // "reading <path>: <cause>", "parsing …", "writing …"; the cause alone for Kind::Io.
  const std::string& text() const noexcept { return text_; }

  bool operator==(const ConfigError&) const = default;

 private:
  ConfigError(Kind kind, std::string cause, std::string text);

  Kind kind_;
  std::string cause_;
  std::string text_;
};

// One known phone, keyed by its ADB serial in `Config::devices`.
struct DeviceConfig {
  std::optional<std::string> name;
  bool full_mode = true;  // false: basic mode, through the companion app only

  bool operator==(const DeviceConfig&) const = default;
};

struct NotificationsConfig {
  std::set<std::string> muted;  // package names whose notifications are not shown

  bool operator==(const NotificationsConfig&) const = default;
};

struct VideoConfig {
  std::uint32_t max_size = 1920;
  std::uint32_t bit_rate = 8000000;
  std::uint32_t max_fps = 60;

  bool operator==(const VideoConfig&) const = default;
};

// One companion app paired with this computer. The secret itself is never stored.
struct LinkPaired {
  std::string id;
  std::string name;
  std::string secret_sha256;  // lower-case hexadecimal
  std::optional<std::string> serial;

  bool operator==(const LinkPaired&) const = default;
};

struct LinkConfig {
  std::uint16_t port = 27190;
  std::vector<LinkPaired> paired;

  // Records a newly paired companion app: drops earlier entries of the same id or of the
  // same phone (`same_phone` on the serials), then appends `entry`.
  void remember(LinkPaired entry);

  // Records that the paired phone `id` is now reachable as `serial`. Other entries holding
  // that serial are stale pairings of the same phone and are dropped. Returns true when the
  // list changed; an absent or empty serial changes nothing.
  bool connected(std::string_view id, std::optional<std::string_view> serial);

  bool operator==(const LinkConfig&) const = default;
};

struct UpdateConfig {
  bool check = true;

  bool operator==(const UpdateConfig&) const = default;
};

// The capture format asked of the phone's camera.
struct WebcamMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;

  bool operator==(const WebcamMode&) const = default;
};

struct WebcamConfig {
  bool front = true;
  std::uint32_t height = 720;
  bool wide = true;  // 16:9; false: 4:3
  std::uint32_t max_fps = 30;
  bool mic = true;
  std::uint32_t rotation = 0;
  bool mirror = false;
  // The program keeps a virtual microphone in the sound server, which the phone's
  // microphone plays into while a webcam with `mic` runs.
  bool virtual_mic = false;

  // The stored height and frame rate snapped to the supported ones (480/720/1080 lines,
  // 15/30/60 frames per second) with the width of the chosen aspect.
  WebcamMode mode() const;

  bool operator==(const WebcamConfig&) const = default;
};

struct UiConfig {
  std::string language = "auto";  // "auto", "ru" or "en"

  bool operator==(const UiConfig&) const = default;
};

struct Loaded;

// The whole settings file. Fields are declared in the order they are written.
struct Config {
  std::map<std::string, DeviceConfig> devices;  // keyed by ADB serial
  NotificationsConfig notifications;
  VideoConfig video;
  LinkConfig link;
  std::vector<std::string> bluetooth_audio;  // devices for which the computer is the sink
  UpdateConfig update;
  WebcamConfig webcam;
  UiConfig ui;

  // Reads `path()` as `read` does and logs each warning. A file that is not TOML at all is
  // first copied aside as <file>.broken (unless such a copy exists already), so that the
  // next save cannot take the user's settings with it.
  static tl::expected<Config, ConfigError> load();
  static tl::expected<Config, ConfigError> load(const std::filesystem::path& file);

  // Reads `file` key by key. A missing file gives the defaults; missing keys take their
  // defaults and unknown keys are ignored; a value of the wrong type or range keeps its
  // default and an unusable entry of a list is left out, each with a warning, while the rest
  // is kept. Only a file that cannot be read, is not a regular file or is not TOML fails.
  static tl::expected<Loaded, ConfigError> read(const std::filesystem::path& file);

  // Writes `path()` atomically: a temporary file beside it, renamed over it. On failure the
  // previous file is left as it was.
  tl::expected<void, ConfigError> save() const;
  tl::expected<void, ConfigError> save(const std::filesystem::path& file) const;

  // Records a phone in `devices`; a given name replaces the stored one. Returns true when
  // the serial had no entry before.
  bool remember(std::string serial, std::optional<std::string> name);

  bool operator==(const Config&) const = default;
};

// The settings as read from a file and the warnings about what in it was passed over.
struct Loaded {
  Config config;
  std::vector<std::string> warnings;
};

// The settings file: <config base>/Olvane/config.toml.
std::filesystem::path path();

// Moves the former product's settings folder <config base>/Marlix to <config base>/Olvane
// when only the former exists. Logs the outcome; never fails.
void migrate_legacy();

// True only when both serials are present, non-empty and equal byte for byte.
bool same_phone(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace olvane::config
