// The H.264 clips the simulated screen and cameras stream: Annex B files cut into access units.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace olvane::sim {

// One coded picture, Annex B (4-byte start codes), without parameter sets or delimiters.
struct Picture {
  std::string data;
  bool key = false;  // an IDR picture: decodable with the configuration alone
};

// A clip's pictures and the configuration (SPS and PPS, Annex B) that every key frame needs.
struct CodedVideo {
  std::string config;
  std::vector<Picture> pictures;
};

// What a clip's file name says: "<kind>-<width>x<height>-<fps>fps.h264", for example
// "screen-1080x2400-30fps.h264" or "camera-front-1280x720-30fps.h264".
struct ClipName {
  std::string kind;  // "screen", "camera-back", "camera-front"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

struct Clip {
  ClipName name;
  CodedVideo video;
};

// The shape of picture a stream asks for.
enum class Shape { Portrait, Landscape, Wide, Standard };  // Wide 16:9, Standard 4:3

bool has_shape(const ClipName& clip, Shape shape);

std::optional<ClipName> parse_clip_name(std::string_view file_name);

// Cuts an Annex B stream into pictures. Parameter sets go to the configuration (those of the
// first picture that has any; later copies are dropped since the configuration is sent on its
// own), access-unit delimiters and end-of-sequence units are dropped. A new picture starts at
// a delimiter, a parameter set or SEI after a slice, or at a slice whose first_mb_in_slice is 0.
// An error when there is no configuration, no picture, or the first picture is not a key frame.
tl::expected<CodedVideo, std::string> split_access_units(std::string_view annexb);

class ClipLibrary {
 public:
  ClipLibrary() = default;
  explicit ClipLibrary(std::vector<Clip> clips) : clips_(std::move(clips)) {}

  // Reads every "*.h264" file with a clip name in `folder`. Files that cannot be read or cut
  // are left out and named in `problems()`.
  static ClipLibrary load(const std::filesystem::path& folder);

  // The largest clip of `kind` in `shape` whose longer side is at most `max_size` (0: any
  // size, the device's own); the smallest of them when none is that small. Null when the
  // library has no clip of that kind and shape.
  const Clip* pick(std::string_view kind, Shape shape, std::uint32_t max_size) const;

  const std::vector<Clip>& clips() const { return clips_; }
  // Why a folder or a file gave no clip, one text each.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::vector<Clip> clips_;
  std::vector<std::string> problems_;
};

// The folder where the build made the clips.
std::filesystem::path built_clips_folder();

// The library of `folder`, read once per process and shared by every server that uses it.
std::shared_ptr<const ClipLibrary> shared_clips(const std::filesystem::path& folder);

}  // namespace olvane::sim
