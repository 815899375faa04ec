// The decoder on real H.264: the phone simulator's clips, made by ffmpeg with libx264, against
// what ffmpeg itself decodes from the same files.
#include "media/decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "screen/clips.h"

namespace olvane::media {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& file) {
  // A file that cannot be opened reads as an empty string, so a missing file shows up in the
  // caller's checks and not here.
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A failed split is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value. The caller then gets a video without pictures, and a loop over its units runs zero
// times.
sim::CodedVideo clip(const std::string& name) {
  auto video = sim::split_access_units(read_file(sim::built_clips_folder() / name));
  EXPECT_TRUE(video) << name;
  return video ? *video : sim::CodedVideo{};
}

// The access units as the video client hands them out: the configuration in front of the
// first picture.
std::vector<std::string> units(const sim::CodedVideo& v) {
  std::vector<std::string> out;
  // `out` is empty only for the first picture, so the configuration goes in once and shares a unit
  // with that picture. The decoder therefore never gets a unit that is configuration alone.
  for (const auto& p : v.pictures) out.push_back(out.empty() ? v.config + p.data : p.data);
  return out;
}

// A view, not a copy: the string must outlive every use of the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Tightly packed planes of one picture, for comparing.
std::string planes(const Yuv420& in) {
  std::string out;
  for (std::size_t r = 0; r < in.height; ++r)
    out.append(reinterpret_cast<const char*>(in.y + in.y_stride * r), in.width);
  // All of U, then all of V, each row cut to its width: the order ffmpeg writes for yuv420p. Odd
  // sizes round up, so a picture 5 wide has 3 chroma samples a row. Copying consecutive bytes
  // needs planar chroma, not interleaved.
  for (const auto* plane : {in.u, in.v})
    for (std::size_t r = 0; r < (in.height + 1) / 2; ++r)
      out.append(reinterpret_cast<const char*>(plane + in.uv_stride * r), (in.width + 1) / 2);
  return out;
}

TEST(Decoder, EveryUnitGivesItsPictureAtOnceEqualToFfmpegs) {
  const std::string name = "screen-360x800-30fps.h264";
  const auto video = clip(name);
  ASSERT_FALSE(video.pictures.empty());
  auto decoder = Decoder::create();
  ASSERT_TRUE(decoder) << decoder.error();
  std::string ours;
  std::size_t unit_no = 0;
  for (const auto& unit : units(video)) {
    int pictures = 0;
    // The callback's pictures are counted per unit and appended to `ours` in order, so after the
    // loop `ours` has the same layout as ffmpeg's raw output of the whole clip.
    auto done = decoder->decode_raw(bytes(unit), unit_no * 33'333, [&](const Yuv420& in) {
      EXPECT_EQ(in.width, 360u);
      EXPECT_EQ(in.height, 800u);
      ours += planes(in);
      ++pictures;
    });
    ASSERT_TRUE(done) << done.error();
    // Low delay: the picture of this unit, not one held back for later.
    ASSERT_EQ(pictures, 1) << "unit " << unit_no;
    ++unit_no;
  }
  // ffmpeg's own decoding of the file, as raw 4:2:0 planes.
  const fs::path raw = fs::temp_directory_path() / ("olvane-decoder-" + std::to_string(::getpid()));
  // `-y` overwrites a leftover file of the same name, and `-nostdin` keeps ffmpeg from reading the
  // test's input.
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i '" +
                          (sim::built_clips_folder() / name).string() +
                          "' -f rawvideo -pix_fmt yuv420p '" + raw.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string theirs = read_file(raw);
  // Removed before the comparisons, so a mismatch leaves no file behind.
  fs::remove(raw);
  // A 360x800 picture takes 360 * 800 * 3 / 2 = 432,000 bytes, so a lost or extra picture shows
  // here as a difference of that many.
  ASSERT_EQ(ours.size(), theirs.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both buffers.
  EXPECT_TRUE(ours == theirs);
}

// Two decoders get the same units, since each carries its own stream state: one hands out planes,
// from which the expected RGBA is computed, and the other converts by itself.
TEST(Decoder, RgbaPicturesAreTheEquationsOfTheDecodedPlanes) {
  const auto video = clip("camera-back-640x360-30fps.h264");
  auto raw = Decoder::create();
  auto rgba = Decoder::create();
  ASSERT_TRUE(raw && rgba);
  for (const auto& unit : units(video)) {
    std::vector<std::vector<std::uint8_t>> want;
    ASSERT_TRUE(raw->decode_raw(bytes(unit), 0, [&](const Yuv420& in) {
      // The same picture as NV12 for the plain equations.
      const FrameLayout l{in.width, in.height, in.width + (in.width & 1)};
      // The stride is the width rounded up to even, to hold a whole U, V pair at the end of an odd
      // row. Chroma rows follow the luma rows directly, without padding.
      std::vector<std::uint8_t> nv12(l.stride * (in.height + (in.height + 1) / 2));
      for (std::size_t r = 0; r < in.height; ++r)
        std::copy_n(in.y + in.y_stride * r, in.width, nv12.begin() + l.stride * r);
      for (std::size_t r = 0; r < (in.height + 1) / 2; ++r)
        for (std::size_t i = 0; i < (in.width + 1) / 2; ++i) {
          nv12[l.stride * (in.height + r) + 2 * i] = in.u[in.uv_stride * r + i];
          nv12[l.stride * (in.height + r) + 2 * i + 1] = in.v[in.uv_stride * r + i];
        }
      want.push_back(reference::nv12_to_rgba(nv12, l).rgba);
    }));
    auto frames = rgba->decode(bytes(unit), 0);
    ASSERT_TRUE(frames) << frames.error();
    ASSERT_EQ(frames->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_TRUE((*frames)[i].rgba == want[i]);
  }
}

// One decoder takes both clips without being recreated. Three units from each must give six
// pictures, so none may be lost at the change of size either.
TEST(Decoder, FollowsASizeChangeMidStream) {
  auto decoder = Decoder::create();
  ASSERT_TRUE(decoder);
  std::vector<std::pair<std::size_t, std::size_t>> sizes;
  for (const char* name : {"screen-360x800-30fps.h264", "screen-800x360-30fps.h264"}) {
    const auto video = clip(name);
    // The first few units of each: the second begins with its own configuration.
    const auto all = units(video);
    for (std::size_t i = 0; i < 3 && i < all.size(); ++i) {
      auto frames = decoder->decode(bytes(all[i]), 0);
      ASSERT_TRUE(frames) << frames.error();
      for (const auto& f : *frames) sizes.emplace_back(f.width, f.height);
    }
  }
  ASSERT_EQ(sizes.size(), 6u);
  EXPECT_EQ(sizes.front(), std::make_pair(std::size_t{360}, std::size_t{800}));
  EXPECT_EQ(sizes.back(), std::make_pair(std::size_t{800}, std::size_t{360}));
}

TEST(Decoder, GarbageIsAnErrorOrNothingAndTheStreamGoesOn) {
  auto decoder = Decoder::create();
  ASSERT_TRUE(decoder);
  const std::string junk(5000, '\x5a');
  // The explicit length 5 keeps the zero bytes; without it the string would end at the first of
  // them and be empty.
  const std::string start_code_junk = std::string("\0\0\0\1\x65", 5) + junk;
  for (const auto& bad : {junk, start_code_junk, std::string()}) {
    auto frames = decoder->decode(bytes(bad), 0);
    // Either an error or an empty list passes; only a picture made from the junk fails.
    if (frames) {
      EXPECT_TRUE(frames->empty());
    }
  }
  // A real stream still decodes after it.
  const auto all = units(clip("screen-360x800-30fps.h264"));
  // The first unit carries the configuration, so the same decoder can start from it with nothing
  // kept from before.
  auto frames = decoder->decode(bytes(all.front()), 0);
  ASSERT_TRUE(frames) << frames.error();
  EXPECT_EQ(frames->size(), 1u);
}

// An 8K picture (a phone's screen recorder or a tablet at its largest) decodes and converts
// whole: the four colours land in their quarters, with no size arithmetic overflowing.
TEST(Decoder, AnEightKPictureComesOutWhole) {
  const fs::path file =
      fs::temp_directory_path() / ("olvane-8k-" + std::to_string(::getpid()) + ".h264");
  // Four 3840x2160 colours are joined in pairs side by side, then the pairs one above the other,
  // giving a single 7680x4320 picture.
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -y "
      "-f lavfi -i color=c=0xE02020:s=3840x2160:d=0.04 -f lavfi -i "
      "color=c=0x20C040:s=3840x2160:d=0.04 "
      "-f lavfi -i color=c=0x2040E0:s=3840x2160:d=0.04 -f lavfi -i "
      "color=c=0xF0F0F0:s=3840x2160:d=0.04 "
      "-filter_complex '[0][1]hstack[t];[2][3]hstack[b];[t][b]vstack,format=yuv420p' "
      "-frames:v 1 -c:v libx264 -preset ultrafast -f h264 " +
      file.string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto video = sim::split_access_units(read_file(file));
  fs::remove(file);
  ASSERT_TRUE(video) << video.error();
  auto decoder = Decoder::create();
  ASSERT_TRUE(decoder);
  // The temporary vector of units lives until the end of this statement, which is long enough for
  // the span into it.
  auto frames = decoder->decode(bytes(units(*video).front()), 0);
  ASSERT_TRUE(frames) << frames.error();
  ASSERT_EQ(frames->size(), 1u);
  const Frame& f = frames->front();
  ASSERT_EQ(f.width, 7680u);
  ASSERT_EQ(f.height, 4320u);
  const auto pixel = [&](std::size_t x, std::size_t y) {
    // Rows are tightly packed, four bytes a pixel, so the index needs no stride.
    const auto* p = &f.rgba[(y * f.width + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const std::array<std::array<int, 3>, 4> want{
      {{224, 32, 32}, {32, 192, 64}, {32, 64, 224}, {240, 240, 240}}};
  for (std::size_t q = 0; q < 4; ++q) {
    // The centre of each quarter, left to right and then down, in the order of `want`: q = 3 gives
    // x = 1920 + 3840 = 5760 and y = 1080 + 2160 = 3240. Centres stay clear of the edges, where
    // coding and shared chroma mix neighbouring colours.
    const auto got = pixel(1920 + 3840 * (q % 2), 1080 + 2160 * (q / 2));
    // The margin of 6 allows for rounding on the way to YUV and back and for lossy coding.
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[q][c], 6) << q << ' ' << c;
    EXPECT_EQ(got[3], 255);
  }
}

}  // namespace
}  // namespace olvane::media
