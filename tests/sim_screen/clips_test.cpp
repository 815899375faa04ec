/*
 * Checks the way from a raw H.264 file to the clip that a stream plays: cutting Annex B bytes into
 * a configuration and pictures, reading kind, size and rate from the file name, and picking a clip
 * by kind, shape and size limit. These tests build their input in memory from the NAL unit
 * constants and annexb(). The last test instead loads the clips in default_clips_folder(), so it
 * needs that folder to be filled first.
 */
#include "screen/clips.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "screen/screen_server.h"

namespace olvane::sim {
namespace {

using namespace std::string_literals;

// The `s` suffix keeps the zero bytes. Built from a plain literal, the string would stop at the
// first zero and be empty.
const std::string kLong = "\0\0\0\1"s;
const std::string kShort = "\0\0\1"s;

// NAL units as the test writes them: the header byte (type in the low 5 bits), then the
// payload's first byte, whose top bit in a slice is first_mb_in_slice == 0.
const std::string kAud = "\x09\xf0"s;
const std::string kSps = "\x67\x42\xc0\x1e"s;
const std::string kPps = "\x68\xce\x38\x80"s;
const std::string kSei = "\x06\x05\x01\x80"s;
const std::string kIdrFirst = "\x65\x88\x84\x00\x21"s;  // trailing zeros follow in the stream
const std::string kIdrSecond = "\x65\x40\x11"s;         // first_mb_in_slice != 0: same picture
const std::string kPFirst = "\x41\x9a\x02"s;
// 0x9a and 0x9b both have the top bit set, so kPFirst and kPOther each begin a picture even with
// no delimiter between them.
const std::string kPOther = "\x41\x9b\x03"s;
const std::string kEndOfStream = "\x0b"s;

// Puts the long start code before every unit. Expected values are built with it too, so a unit
// that came in behind a short start code must come out behind a long one.
std::string annexb(const std::vector<std::string>& units) {
  std::string out;
  for (const auto& u : units) out += kLong + u;
  return out;
}

// Delimiters, the trailing zeros and the end-of-stream unit must not show up in the output. The
// SEI belongs to the picture after it, and the second IDR slice joins the first. The repeated SPS
// and PPS go neither into the configuration again nor into the last picture, which is the bare IDR
// unit.
TEST(SplitAccessUnits, CutsPicturesAndKeepsTheFirstParameterSetsAsConfiguration) {
  // Start codes of both lengths, delimiters, a two-slice key frame, a picture without a
  // delimiter, repeated parameter sets, trailing zeros and an end-of-stream unit.
  const std::string stream = kLong + kAud + kLong + kSps + kLong + kPps + kShort + kSei + kLong +
                             kIdrFirst + "\0\0"s + kShort + kIdrSecond + kLong + kAud + kShort +
                             kPFirst + kLong + kPOther + kLong + kSps + kLong + kPps + kLong +
                             kIdrFirst + kLong + kEndOfStream;

  const auto video = split_access_units(stream);

  ASSERT_TRUE(video) << video.error();
  EXPECT_EQ(video->config, annexb({kSps, kPps}));
  // Fatal on a mismatch, because the loop below indexes `pictures` by the expected count.
  ASSERT_EQ(video->pictures.size(), 4u);
  const std::vector<std::pair<std::string, bool>> expected = {
      {annexb({kSei, kIdrFirst, kIdrSecond}), true},
      {annexb({kPFirst}), false},
      {annexb({kPOther}), false},
      {annexb({kIdrFirst}), true},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(video->pictures[i].data, expected[i].first) << "picture " << i;
    EXPECT_EQ(video->pictures[i].key, expected[i].second) << "picture " << i;
  }
}

// Each row lacks one thing that a decoder needs at the start. In the last one the parameter sets
// are there, but the P picture comes before the key frame it would have to build on.
TEST(SplitAccessUnits, RefusesStreamsThatCannotStartAStream) {
  const struct {
    const char* what;
    std::string stream;
  } cases[] = {
      {"nothing", ""},
      {"no start code", kSps + kPps + kIdrFirst},
      {"no parameter sets", annexb({kIdrFirst, kPFirst})},
      {"no picture", annexb({kSps, kPps})},
      {"a P picture first", annexb({kSps, kPps, kPFirst, kIdrFirst})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(split_access_units(c.stream)) << c.what;
  }
}

// The kind may hold dashes itself ("camera-front"), so the first dash does not end it. An empty
// kind, a zero size or rate, a missing part or another extension gives no name at all.
TEST(ClipNames, SayKindSizeAndRate) {
  const struct {
    std::string file;
    std::optional<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t>> name;
  } cases[] = {
      {"screen-1080x2400-30fps.h264", std::tuple("screen", 1080, 2400, 30)},
      {"camera-front-1280x720-25fps.h264", std::tuple("camera-front", 1280, 720, 25)},
      {"screen-1080x2400-30fps.mp4", std::nullopt},
      {"screen-1080x2400.h264", std::nullopt},
      {"1080x2400-30fps.h264", std::nullopt},
      {"-1080x2400-30fps.h264", std::nullopt},
      {"screen-1080-30fps.h264", std::nullopt},
      {"screen-0x2400-30fps.h264", std::nullopt},
      {"screen-1080x2400-0fps.h264", std::nullopt},
      {"screen-1080x2400x-30fps.h264", std::nullopt},
      {"screen-1080x2400-30.h264", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto name = parse_clip_name(c.file);
    // Once this holds, either both sides have a name or neither has. The rows without one leave at
    // `continue`, so both values can be read below.
    ASSERT_EQ(name.has_value(), c.name.has_value()) << c.file;
    if (!name) continue;
    EXPECT_EQ(std::tie(name->kind, name->width, name->height, name->fps), *c.name) << c.file;
  }
}

// The limit applies to the longer side: 2400 still admits 1080x2400, while 2399 drops to 576x1280.
// Zero means no limit. Kind and shape are never relaxed, but the limit is when no clip fits it:
// Landscape at 1280 still gives 2400x1080.
TEST(ClipLibrary, PicksTheLargestClipWithinTheSizeLimit) {
  std::vector<Clip> clips;
  for (auto [kind, w, h] :
       {std::tuple("screen", 1080u, 2400u), std::tuple("screen", 576u, 1280u),
        std::tuple("screen", 360u, 800u), std::tuple("screen", 2400u, 1080u),
        std::tuple("camera-back", 1920u, 1080u), std::tuple("camera-back", 640u, 480u)}) {
    // The clips hold no video and share one rate, so kind and size alone can decide the choice.
    clips.push_back(Clip{ClipName{kind, w, h, 30}, {}});
  }
  const ClipLibrary library(std::move(clips));

  const struct {
    const char* kind;
    Shape shape;
    std::uint32_t max_size;
    const char* expected;  // "WxH", or "" for none
  } cases[] = {
      {"screen", Shape::Portrait, 0, "1080x2400"},
      {"screen", Shape::Portrait, 5000, "1080x2400"},
      {"screen", Shape::Portrait, 2400, "1080x2400"},
      {"screen", Shape::Portrait, 2399, "576x1280"},
      {"screen", Shape::Portrait, 1280, "576x1280"},
      {"screen", Shape::Portrait, 1000, "360x800"},
      {"screen", Shape::Portrait, 100, "360x800"},  // nothing that small: the smallest
      {"screen", Shape::Landscape, 1280, "2400x1080"},
      {"camera-back", Shape::Wide, 0, "1920x1080"},
      {"camera-back", Shape::Standard, 1920, "640x480"},
      {"camera-front", Shape::Wide, 0, ""},
      {"screen", Shape::Wide, 0, ""},
  };
  for (const auto& c : cases) {
    const Clip* clip = library.pick(c.kind, c.shape, c.max_size);
    const std::string got =
        clip ? std::to_string(clip->name.width) + "x" + std::to_string(clip->name.height) : "";
    EXPECT_EQ(got, c.expected) << c.kind << " " << static_cast<int>(c.shape) << " " << c.max_size;
  }
}

// The clips the build made: every size the server offers, each a loop of two to three
// seconds that starts with a key frame and has one every second.
TEST(BuiltClips, OfferEveryShapeWithAKeyFrameEverySecond) {
  const auto library = ClipLibrary::load(default_clips_folder());
  // front() is reached only when the expectation fails, that is, when the list has an entry.
  EXPECT_TRUE(library.problems().empty()) << library.problems().front();

  std::set<std::string> offered;
  for (const Clip& clip : library.clips()) {
    const auto& n = clip.name;
    const std::string name =
        n.kind + "-" + std::to_string(n.width) + "x" + std::to_string(n.height);
    offered.insert(name);
    const auto& pictures = clip.video.pictures;
    // At 30 frames a second these bounds are 60 and 90 pictures.
    EXPECT_GE(pictures.size(), 2 * n.fps) << name;
    EXPECT_LE(pictures.size(), 3 * n.fps) << name;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      // Works both ways: at 30 frames a second pictures 0, 30 and 60 must be key frames, and a key
      // frame anywhere else fails too.
      ASSERT_EQ(pictures[i].key, i % n.fps == 0) << name << " picture " << i;
    }
    // The checks below read the four start code bytes and the header byte after them, so a shorter
    // configuration has to stop the test here.
    ASSERT_GT(clip.video.config.size(), 5u) << name;
    EXPECT_EQ(clip.video.config.substr(0, 4), kLong) << name;
    // The mask keeps the unit type: 0x67 & 0x1f is 7.
    EXPECT_EQ(clip.video.config[4] & 0x1f, 7) << name << ": the configuration starts with an SPS";
    EXPECT_NE(clip.video.config.find(kLong + "\x68"), std::string::npos) << name << ": a PPS";
  }
  // The folder may offer more sizes than these; only a missing one fails.
  for (const char* expected :
       {"screen-1080x2400", "screen-2400x1080", "screen-576x1280", "screen-1280x576",
        "camera-back-1920x1080", "camera-back-1440x1080", "camera-front-1920x1080",
        "camera-front-1440x1080", "camera-back-1280x720", "camera-front-960x720"}) {
    EXPECT_TRUE(offered.contains(expected)) << expected;
  }
}

}  // namespace
}  // namespace olvane::sim
