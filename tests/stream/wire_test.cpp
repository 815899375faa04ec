/*
 * Checks the byte-level functions of the stream protocol without sockets: encoding of the screen,
 * camera and audio requests, parsing of packet headers, pairing of audio bytes into samples, and
 * the texts of the error types. Expected bytes are mostly written out by hand, so a change of
 * layout or byte order shows up here. The table-driven tests name the failing case in their
 * messages.
 */
#include "stream/wire.h"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <optional>
#include <string>
#include <vector>

#include "stream/error.h"

namespace olvane::stream {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns the fixed-size arrays of the encoders into vectors, so that requests of different lengths
// compare with the same literals.
template <std::size_t N>
Bytes bytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

TEST(Requests, ScreenRequestIsTheThreeParamsBigEndian) {
  EXPECT_EQ(bytes(encode_params({.max_size = 1920, .bit_rate = 8000000, .max_fps = 60})),
            (Bytes{0x00, 0x00, 0x07, 0x80, 0x00, 0x7A, 0x12, 0x00, 0x00, 0x00, 0x00, 0x3C}));
  // Four different bytes in one word reveal any swap, which 1920 with its leading zeros would show
  // less clearly.
  EXPECT_EQ(bytes(encode_params({.max_size = 0xA1B2C3D4, .bit_rate = 0, .max_fps = 1})),
            (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(Requests, CameraRequestNamesTheCameraAndTheAspect) {
  const VideoParams params{.max_size = 1280, .bit_rate = 8000000, .max_fps = 30};
  const Bytes p = bytes(encode_params(params));
  struct Case {
    bool front;
    bool wide;
    std::uint8_t selector;
    std::uint8_t aspect;
  };
  // All four combinations. The selector is 1 for the front camera, and the aspect word is 0 for
  // wide and 1 otherwise.
  for (const Case& c : {Case{true, true, 1, 0}, Case{true, false, 1, 1}, Case{false, true, 0, 0},
                        Case{false, false, 0, 1}}) {
    Bytes want{0, 0, 0, c.selector};
    want.insert(want.end(), p.begin(), p.end());
    want.insert(want.end(), {0, 0, 0, c.aspect});
    EXPECT_EQ(bytes(camera_request(c.front, params, c.wide)), want)
        << "front " << c.front << " wide " << c.wide;
  }
}

TEST(Requests, AudioRequestIsAZeroWord) { EXPECT_EQ(bytes(audio_request()), (Bytes{0, 0, 0, 0})); }

TEST(ParseHeader, SplitsFlagsTimeAndLength) {
  struct Case {
    Bytes in;
    PacketHeader want;
  };
  // Fields left out of an expected header keep their defaults, which the all-zero case shows to be
  // what zero bytes parse to. A length of 0xFFFFFFFF parses normally; the size limit is applied by
  // the video client, not here.
  const Case cases[] = {
      {{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}, {.config = true, .length = 16}},
      {{0x40, 0, 0, 0, 0, 0x0F, 0x42, 0x40, 0, 0, 0, 5},
       {.key_frame = true, .pts = 1000000, .length = 5}},
      {{0xC0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF},
       {.config = true, .key_frame = true, .pts = 1, .length = 0xFFFFFFFF}},
      // Every one of the 62 time bits belongs to the time, none to the flags.
      {{0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 1},
       {.pts = 0x3FFFFFFFFFFFFFFF, .length = 0x01000001}},
      {Bytes(12, 0), {}},
  };
  for (const Case& c : cases) {
    // A span of fixed extent needs exactly HEADER_LEN bytes in the vector, so each case must
    // supply a full header.
    const PacketHeader got = parse_header(std::span<const std::uint8_t, HEADER_LEN>(c.in));
    EXPECT_EQ(got, c.want) << "config " << got.config << " key " << got.key_frame << " pts "
                           << got.pts << " length " << got.length;
  }
}

TEST(Samples, PairsBytesLowFirstAndCarriesTheOddOne) {
  struct Case {
    const char* name;
    std::optional<std::uint8_t> carry_in;
    Bytes in;
    std::vector<std::int16_t> want;
    std::optional<std::uint8_t> carry_out;
  };
  // With 0xAA carried in, the bytes BB CC give 0xBBAA and leave CC to carry. In the signed case
  // the bytes 00 80 make 0x8000, which is -32768.
  const Case cases[] = {
      {"empty", std::nullopt, {}, {}, std::nullopt},
      {"one pair", std::nullopt, {0x34, 0x12}, {0x1234}, std::nullopt},
      {"signed",
       std::nullopt,
       {0xFF, 0xFF, 0x00, 0x80, 0xFF, 0x7F},
       {-1, -32768, 32767},
       std::nullopt},
      {"odd count", std::nullopt, {1, 2, 3, 4, 5}, {0x0201, 0x0403}, 5},
      {"carry completes a pair", 5, {6, 7, 8}, {0x0605, 0x0807}, std::nullopt},
      {"carry and odd again", 0xAA, {0xBB, 0xCC}, {static_cast<std::int16_t>(0xBBAA)}, 0xCC},
      {"carry alone stays", 0x11, {}, {}, 0x11},
      {"single byte", std::nullopt, {0x42}, {}, 0x42},
  };
  for (const Case& c : cases) {
    // samples() updates the carry in place, so each case works on its own copy and both the result
    // and the leftover are checked.
    std::optional<std::uint8_t> carry = c.carry_in;
    EXPECT_EQ(samples(c.in, carry), c.want) << c.name;
    EXPECT_EQ(carry, c.carry_out) << c.name;
  }
}

TEST(Errors, DisplayTexts) {
  // The expected text is built from the code's own message, so the test fixes the prefix and not
  // the library's wording.
  const auto eof = make_error_code(asio::error::eof);
  EXPECT_EQ(VideoError::io(eof).text(), "video: " + eof.message());
  EXPECT_EQ(VideoError::protocol("video packet of 16777217 bytes").text(),
            "video protocol: video packet of 16777217 bytes");
  EXPECT_EQ(VideoError::phone_closed().text(), "video stream closed by the phone");
  EXPECT_EQ(AudioError::io(eof).text(), "audio: " + eof.message());
  EXPECT_EQ(AudioError::phone_closed().text(), "audio stream closed by the phone");
}

}  // namespace
}  // namespace olvane::stream
