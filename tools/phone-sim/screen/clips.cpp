/*
 * Loads H.264 clips from a folder and chooses one by kind, shape and size. A file's name supplies
 * its kind, dimensions and rate. Its bytes are cut into NAL units, which are then grouped into one
 * parameter-set block and a list of pictures. Files that can't be used are noted as problems and
 * the load goes on. Loaded libraries are cached per folder and shared as const, so callers can
 * read them without a lock.
 */
#include "screen/clips.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

namespace olvane::sim {
namespace {

// The explicit length is needed: built from the literal alone, the view would end at the first
// zero byte.
constexpr std::string_view kStartCode("\0\0\0\1", 4);
constexpr std::string_view kShortStartCode("\0\0\1", 3);

enum NalType : int {
  kNonIdrSlice = 1,
  kIdrSlice = 5,
  kSei = 6,
  kSps = 7,
  kPps = 8,
  kDelimiter = 9,
  kEndOfSequence = 10,
  kEndOfStream = 11,
  kFiller = 12,
};

bool is_slice(int type) { return type >= kNonIdrSlice && type <= kIdrSlice; }

// Units that may only come before the first slice of a picture, so after a slice they begin
// the next one.
bool opens_picture(int type) {
  return type == kDelimiter || type == kSps || type == kPps || type == kSei ||
         (type >= 14 && type <= 18);
}

// A slice's header starts with first_mb_in_slice as ue(v): a leading 1 bit is the value 0,
// the first slice of a picture.
bool first_slice_of_picture(std::string_view nal) {
  // The byte at 0 is the NAL header, so the slice header starts at 1. 0x88 there has its top bit
  // set and starts a picture; 0x40 does not.
  return nal.size() > 1 && (static_cast<unsigned char>(nal[1]) & 0x80) != 0;
}

// Where the next start code (00 00 01) at or after `from` begins, or npos. Looks for the 01
// byte with memchr, which keeps the scan of a few megabytes quick even in a debug build.
std::size_t find_start_code(std::string_view stream, std::size_t from) {
  // Starting at `from + 2` keeps both look-back reads at or after `from`. If the 01 found has no
  // two zeros before it, the search resumes one byte further on.
  for (std::size_t one = from + 2; one < stream.size(); ++one) {
    one = stream.find('\1', one);
    if (one == std::string_view::npos) break;
    if (stream[one - 1] == '\0' && stream[one - 2] == '\0') return one - 2;
  }
  return std::string_view::npos;
}

// Every NAL unit of an Annex B stream, without its start code. Zero bytes in front of a start
// code belong to it (a 4-byte start code, or trailing zeros), never to the unit before.
std::vector<std::string_view> nal_units(std::string_view stream) {
  // The units are views into `stream`, so its bytes must outlive them. For 00 00 00 01 67 42 00 00
  // 00 01 68 the code is found at 1 and the unit runs from 4 up to the next code at 7. That is 67
  // 42 00, and trimming the zero leaves 67 42.
  std::vector<std::string_view> units;
  std::size_t begin = find_start_code(stream, 0);
  while (begin != std::string_view::npos) {
    begin += kShortStartCode.size();
    const std::size_t next = find_start_code(stream, begin);
    std::string_view unit = stream.substr(
        begin, next == std::string_view::npos ? std::string_view::npos : next - begin);
    while (!unit.empty() && unit.back() == '\0') unit.remove_suffix(1);
    if (!unit.empty()) units.push_back(unit);
    begin = next;
  }
  return units;
}

// The whole content of a file; nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  // The error has to be checked before `size` is used, since a failed `file_size` returns the
  // largest possible value.
  if (ec || !in) return std::nullopt;
  std::string bytes(size, '\0');
  if (!in.read(bytes.data(), static_cast<std::streamsize>(size))) return std::nullopt;
  return bytes;
}

void append_unit(std::string& out, std::string_view unit) {
  out.append(kStartCode);
  out.append(unit);
}

std::optional<std::uint32_t> parse_number(std::string_view text) {
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Refuses overflow, trailing characters and zero, so "1080x3" and "0" both fail and a parsed
  // clip never has a zero dimension or rate.
  if (ec != std::errc() || ptr != end || value == 0) return std::nullopt;
  return value;
}

std::uint32_t longer_side(const ClipName& clip) { return std::max(clip.width, clip.height); }

}  // namespace

// Shapes overlap: 1920x1080 is both Landscape and Wide, as 1920 * 9 and 1080 * 16 are both 17280.
// A square clip is neither Portrait nor Landscape. The 64-bit copies keep the products from
// overflowing.
bool has_shape(const ClipName& clip, Shape shape) {
  const std::uint64_t w = clip.width;
  const std::uint64_t h = clip.height;
  switch (shape) {
    case Shape::Portrait:
      return h > w;
    case Shape::Landscape:
      return w > h;
    case Shape::Wide:
      return w * 9 == h * 16;
    case Shape::Standard:
      return w * 3 == h * 4;
  }
  return false;
}

// Reads the name from its end, so the kind may itself contain dashes:
// "camera-back-1920x1080-30fps.h264" gives kind "camera-back", 1920, 1080 and 30. An empty kind is
// refused.
std::optional<ClipName> parse_clip_name(std::string_view file_name) {
  constexpr std::string_view kExtension = ".h264";
  constexpr std::string_view kFps = "fps";
  if (!file_name.ends_with(kExtension)) return std::nullopt;
  std::string_view rest = file_name.substr(0, file_name.size() - kExtension.size());

  const std::size_t rate_dash = rest.rfind('-');
  if (rate_dash == std::string_view::npos) return std::nullopt;
  std::string_view rate = rest.substr(rate_dash + 1);
  rest = rest.substr(0, rate_dash);
  if (!rate.ends_with(kFps)) return std::nullopt;
  rate.remove_suffix(kFps.size());

  const std::size_t size_dash = rest.rfind('-');
  if (size_dash == std::string_view::npos || size_dash == 0) return std::nullopt;
  const std::string_view size = rest.substr(size_dash + 1);
  const std::size_t x = size.find('x');
  if (x == std::string_view::npos) return std::nullopt;

  const auto width = parse_number(size.substr(0, x));
  const auto height = parse_number(size.substr(x + 1));
  const auto fps = parse_number(rate);
  if (!width || !height || !fps) return std::nullopt;
  return ClipName{std::string(rest.substr(0, size_dash)), *width, *height, *fps};
}

// Parameter sets go to `config` and everything else that is kept goes to the current picture, each
// unit behind a 4-byte start code. SPS, PPS, IDR slice, then a non-IDR slice with its first bit
// set gives a config of two units and two pictures, the first of them a key frame.
tl::expected<CodedVideo, std::string> split_access_units(std::string_view annexb) {
  CodedVideo out;
  Picture current;
  bool current_has_slice = false;
  bool config_complete = false;  // the first slice came: later parameter sets are copies
  auto finish_picture = [&] {
    // Units that gathered without any slice, such as an SEI at the very end, are dropped here
    // rather than made into a picture.
    if (current_has_slice) out.pictures.push_back(std::move(current));
    current = Picture();
    current_has_slice = false;
  };

  for (const std::string_view unit : nal_units(annexb)) {
    const int type = static_cast<unsigned char>(unit[0]) & 0x1f;
    const bool slice = is_slice(type);
    // Checked before the unit is stored, so that it lands in the new picture. A further slice of
    // the same picture lacks the first-slice bit and is appended to the current one.
    if (current_has_slice && (opens_picture(type) || (slice && first_slice_of_picture(unit)))) {
      finish_picture();
    }
    if (type == kSps || type == kPps) {
      if (!config_complete) append_unit(out.config, unit);
      continue;
    }
    if (type == kDelimiter || type == kEndOfSequence || type == kEndOfStream || type == kFiller) {
      continue;
    }
    if (slice) {
      current_has_slice = true;
      current.key = current.key || type == kIdrSlice;
      config_complete = !out.config.empty();
    }
    append_unit(current.data, unit);
  }
  // No later unit closes the last picture, so it is finished here.
  finish_picture();

  if (out.config.empty()) return tl::unexpected(std::string("no SPS or PPS"));
  if (out.pictures.empty()) return tl::unexpected(std::string("no picture"));
  // A decoder can't start on a picture that depends on earlier ones, so such a clip is refused as
  // a whole.
  if (!out.pictures.front().key) {
    return tl::unexpected(std::string("the first picture is not a key frame"));
  }
  return out;
}

ClipLibrary ClipLibrary::load(const std::filesystem::path& folder) {
  ClipLibrary library;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) {
    library.problems_.push_back(folder.string() + ": " + ec.message());
    return library;
  }
  for (const auto& entry : it) {
    const auto name = parse_clip_name(entry.path().filename().string());
    // Other files may lie in the folder: a name that doesn't parse is skipped without being noted
    // as a problem.
    if (!name) continue;
    const auto bytes = read_file(entry.path());
    if (!bytes) {
      library.problems_.push_back(entry.path().string() + ": can't read");
      continue;
    }
    auto video = split_access_units(*bytes);
    if (!video) {
      library.problems_.push_back(entry.path().string() + ": " + video.error());
      continue;
    }
    library.clips_.push_back(Clip{*name, std::move(*video)});
  }
  // Directory order is arbitrary: sort, so that every run serves the same clips.
  std::sort(library.clips_.begin(), library.clips_.end(), [](const Clip& a, const Clip& b) {
    return std::tie(a.name.kind, a.name.width, a.name.height, a.name.fps) <
           std::tie(b.name.kind, b.name.width, b.name.height, b.name.fps);
  });
  if (library.clips_.empty()) library.problems_.push_back(folder.string() + ": no clip");
  return library;
}

// Returns the largest matching clip whose longer side fits `max_size`, where 0 means no limit, or
// the smallest match when none fits. With longer sides 1280, 1920 and 2400, a limit of 2000 picks
// 1920 and a limit of 1000 picks 1280. On a tie the first in sorted order stays. The result is
// null if nothing matches, and otherwise points into this library, so it must not outlive it.
const Clip* ClipLibrary::pick(std::string_view kind, Shape shape, std::uint32_t max_size) const {
  const Clip* largest_fitting = nullptr;
  const Clip* smallest = nullptr;
  for (const Clip& clip : clips_) {
    if (clip.name.kind != kind || !has_shape(clip.name, shape)) continue;
    const std::uint32_t side = longer_side(clip.name);
    if (smallest == nullptr || side < longer_side(smallest->name)) smallest = &clip;
    const bool fits = max_size == 0 || side <= max_size;
    if (fits && (largest_fitting == nullptr || side > longer_side(largest_fitting->name))) {
      largest_fitting = &clip;
    }
  }
  return largest_fitting != nullptr ? largest_fitting : smallest;
}

std::filesystem::path built_clips_folder() { return OLVANE_SIM_CLIPS; }

std::shared_ptr<const ClipLibrary> shared_clips(const std::filesystem::path& folder) {
  static std::mutex mu;
  static std::map<std::filesystem::path, std::shared_ptr<const ClipLibrary>> loaded;
  const auto key = folder.lexically_normal();
  // Held during the load as well, so two threads asking for the same folder load it once. The
  // entry then stays for the life of the process, even if it has no clips, and later changes to
  // the folder go unseen.
  std::lock_guard lk(mu);
  auto& library = loaded[key];
  if (!library) library = std::make_shared<const ClipLibrary>(ClipLibrary::load(key));
  return library;
}

}  // namespace olvane::sim
