/*
 * Checks the PNG writer by taking its output apart with small parsers written here, independent of
 * the code under test. A picture from encode_rgba goes through parse_chunks, its IDAT data through
 * parse_stored, and the joined blocks are compared with the scanlines of the same pixels. Two
 * outside references back this up: zlib, when compiled in, recomputes the checksums, and Pillow,
 * when installed, decodes whole files. Tests that need an absent reference skip instead of
 * failing. The parsers report damage as non-fatal failures and return what they have read so far,
 * so callers assert the chunk count before indexing.
 */
#include "media/png.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#if OLVANE_TEST_HAVE_ZLIB
#include <zlib.h>
#endif

namespace olvane::media {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A stored deflate block keeps its length in 16 bits, so longer data has to be split over several
// blocks.
constexpr std::size_t kStoredMax = 65535;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// PNG integers and the Adler-32 trailer are big-endian: 00 00 01 02 reads as 258. Access goes
// through at(), so a short buffer throws instead of being read past its end.
std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b.at(at)} << 24 | std::uint32_t{b.at(at + 1)} << 16 |
         std::uint32_t{b.at(at + 2)} << 8 | b.at(at + 3);
}

// Deflate keeps stored block lengths little-endian, unlike the PNG fields around them: 05 00 reads
// as 5.
std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

struct Chunk {
  std::string type;
  Bytes data;
  // As read from the file; parse_chunks does not verify it, ChecksumsAgreeWithZlib does.
  std::uint32_t crc = 0;
};

// Splits a PNG file into its chunks, checking the signature and that nothing trails the last.
std::vector<Chunk> parse_chunks(const Bytes& png) {
  const Bytes signature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(png.size() >= 8 && std::equal(signature.begin(), signature.end(), png.begin()));
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  // 12 is the size of an empty chunk: length, type and CRC of 4 bytes each.
  while (at + 12 <= png.size()) {
    const std::uint32_t len = be32(png, at);
    // A length reaching past the end stops the loop with `at` still on that chunk, so the size
    // check below fails.
    if (at + 12 + len > png.size()) break;
    Chunk c;
    c.type.assign(png.begin() + at + 4, png.begin() + at + 8);
    c.data.assign(png.begin() + at + 8, png.begin() + at + 8 + len);
    c.crc = be32(png, at + 8 + len);
    chunks.push_back(std::move(c));
    at += 12 + len;
  }
  EXPECT_EQ(at, png.size()) << "bytes left over after the last whole chunk";
  return chunks;
}

struct StoredBlock {
  bool final = false;
  Bytes data;
};

struct ZlibStream {
  std::uint8_t cmf = 0;
  std::uint8_t flg = 0;
  std::vector<StoredBlock> blocks;
  // Stays 0 when the stream ends before the checksum.
  std::uint32_t adler = 0;
};

// Reads a zlib stream made only of stored deflate blocks, as far as the final block.
ZlibStream parse_stored(const Bytes& z) {
  ZlibStream s;
  s.cmf = z.at(0);
  s.flg = z.at(1);
  std::size_t at = 2;
  while (at + 5 <= z.size()) {
    const std::uint8_t header = z[at];
    // Bit 0 marks the final block and the two bits above it give the type, 0 for stored. The
    // remaining bits are padding up to the byte boundary where the length starts, so 0 and 1 are
    // the accepted values.
    EXPECT_EQ(header & ~1u, 0u) << "not a stored block at offset " << at;
    const std::uint16_t len = le16(z, at + 1);
    const std::uint16_t nlen = le16(z, at + 3);
    // The complement is computed as int and must be cut back to 16 bits: for length 5 it is
    // 0xFFFA.
    EXPECT_EQ(nlen, static_cast<std::uint16_t>(~len)) << "block at offset " << at;
    if (at + 5 + len > z.size()) break;
    s.blocks.push_back({(header & 1) != 0, Bytes(z.begin() + at + 5, z.begin() + at + 5 + len)});
    at += 5 + len;
    // Whatever follows the final block is not a block header; reading on would misinterpret
    // trailing bytes instead of reporting them below.
    if (s.blocks.back().final) break;
  }
  EXPECT_EQ(at + 4, z.size()) << "expected exactly the Adler-32 after the final block";
  if (at + 4 <= z.size()) s.adler = be32(z, at);
  return s;
}

// Non-trivial pixels: every channel varies, alpha included (with fully transparent pixels that
// still carry colour, which a premultiplying writer would lose).
Bytes gradient(std::uint32_t w, std::uint32_t h) {
  Bytes rgba;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The divisor is at least 1, so a picture one pixel wide or high does not divide by zero.
      // Red and green run from 0 to 255 across the picture, while blue and alpha wrap at 256. In a
      // 64 × 256 picture, pixel (31, 3) has alpha 217 + 39 = 256, stored as 0, with colour 125, 3,
      // 40.
      rgba.push_back(static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1u)));
      rgba.push_back(static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1u)));
      rgba.push_back(static_cast<std::uint8_t>(x + 3 * y));
      rgba.push_back(static_cast<std::uint8_t>(7 * x + 13 * y));
    }
  }
  return rgba;
}

// What the IDAT must carry: each row behind a filter byte 0.
Bytes scanlines(std::uint32_t w, std::uint32_t h, const Bytes& rgba) {
  Bytes raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back(0);
    // Row y covers the bytes from y × w × 4 up to (y + 1) × w × 4. A 3 × 5 picture gives 5 rows of
    // 1 + 12 bytes, 65 in all.
    raw.insert(raw.end(), rgba.begin() + y * w * 4, rgba.begin() + (y + 1) * w * 4);
  }
  return raw;
}

// Blocks are cut by length, not by row, so they must be joined before comparing with scanlines.
Bytes concat(const std::vector<StoredBlock>& blocks) {
  Bytes all;
  for (const auto& b : blocks) all.insert(all.end(), b.data.begin(), b.data.end());
  return all;
}

TEST(PngChunk, AppendsLengthTypeDataAndCrc) {
  Bytes out = {0xAA};  // existing content stays in front
  chunk(out, "IEND", {});
  EXPECT_EQ(out, (Bytes{0xAA, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82}));

  // The header of a 1 × 1 RGBA picture, with the CRC every such file carries.
  const Bytes ihdr = {0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0};
  Bytes one;
  chunk(one, "IHDR", ihdr);
  // The length counts the 13 data bytes alone, without type and CRC.
  Bytes expected = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  expected.insert(expected.end(), ihdr.begin(), ihdr.end());
  expected.insert(expected.end(), {0x1F, 0x15, 0xC4, 0x89});
  EXPECT_EQ(one, expected);
}

TEST(PngChecksums, KnownValues) {
  // The empty inputs pin the start values, 0 for CRC-32 and 1 for Adler-32, which are also the
  // seeds passed to zlib below.
  EXPECT_EQ(crc32({}), 0u);
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
  EXPECT_EQ(adler32({}), 1u);
  EXPECT_EQ(adler32(bytes_of("Wikipedia")), 0x11E60398u);
}

TEST(PngChecksums, MatchZlibOnLongInputsAndWhenContinued) {
#if OLVANE_TEST_HAVE_ZLIB
  // All-0xFF input makes Adler-32's sums grow fastest; the random one catches table errors.
  std::mt19937 rng(7);
  Bytes noise(200'000);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  // With 0xFF bytes, Adler-32's second sum passes 32 bits within 6,000 bytes unless it is reduced
  // on the way, so 200,000 bytes expose a missing reduction.
  for (const Bytes& data : {Bytes(200'000, 0xFF), noise}) {
    // The leading :: picks zlib's function; the unqualified calls below are the ones under test.
    const auto z_crc = ::crc32(0, data.data(), static_cast<uInt>(data.size()));
    const auto z_adler = ::adler32(1, data.data(), static_cast<uInt>(data.size()));
    EXPECT_EQ(crc32(data), z_crc);
    EXPECT_EQ(adler32(data), z_adler);
    const std::span<const std::uint8_t> all(data);
    // The second argument is the checksum of the preceding bytes. Continuing from the first 12,345
    // must give the same value as one pass over everything.
    EXPECT_EQ(crc32(all.subspan(12'345), crc32(all.first(12'345))), z_crc);
    EXPECT_EQ(adler32(all.subspan(12'345), adler32(all.first(12'345))), z_adler);
  }
#else
  GTEST_SKIP() << "zlib is not available to cross-check the checksums";
#endif
}

// The expected Adler-32 can be followed by hand. Over 00 FF 00 00 FF the first sum goes 1, 256,
// 256, 256, 511 and the second 1, 257, 513, 769, 1280, giving 0x0500 and 0x01FF.
TEST(PngEncode, OneRedPixelIsOneStoredBlockOfFiveBytes) {
  const Bytes png = encode_rgba(1, 1, Bytes{255, 0, 0, 255});
  const auto chunks = parse_chunks(png);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].type, "IDAT");
  // zlib header, one final stored block of 5 bytes (length 5, complement 0xFFFA), the filter
  // byte and the pixel, then Adler-32 of those 5 bytes.
  EXPECT_EQ(chunks[1].data, (Bytes{0x78, 0x01, 0x01, 0x05, 0x00, 0xFA, 0xFF, 0x00, 0xFF, 0x00, 0x00,
                                   0xFF, 0x05, 0x00, 0x01, 0xFF}));
  // Signature, IHDR with 12 + 13 bytes, IDAT with 12 + 16, and an empty IEND.
  EXPECT_EQ(png.size(), 8u + 25u + 28u + 12u);
}

struct LayoutCase {
  std::uint32_t width;
  std::uint32_t height;
  // Expected data length of each stored block, in file order.
  std::vector<std::size_t> block_lengths;
};

class PngLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(PngLayout, ChunksHeaderAndStoredBlocks) {
  const auto& c = GetParam();
  const Bytes rgba = gradient(c.width, c.height);
  const Bytes png = encode_rgba(c.width, c.height, rgba);

  const auto chunks = parse_chunks(png);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[1].type, "IDAT");
  EXPECT_EQ(chunks[2].type, "IEND");
  EXPECT_TRUE(chunks[2].data.empty());

  const Bytes& ihdr = chunks[0].data;
  ASSERT_EQ(ihdr.size(), 13u);
  EXPECT_EQ(be32(ihdr, 0), c.width);
  EXPECT_EQ(be32(ihdr, 4), c.height);
  // 8 bits per channel, colour type 6 (RGBA), then compression, filter and interlace methods, all
  // 0.
  EXPECT_EQ(Bytes(ihdr.begin() + 8, ihdr.end()), (Bytes{8, 6, 0, 0, 0}));

  const ZlibStream z = parse_stored(chunks[1].data);
  EXPECT_EQ(z.cmf, 0x78);
  // The two header bytes, read as one big-endian number, must be a multiple of 31: 0x7801 is 30721
  // = 31 × 991.
  EXPECT_EQ(z.flg, 0x01);
  std::vector<std::size_t> lengths;
  for (std::size_t i = 0; i < z.blocks.size(); ++i) {
    lengths.push_back(z.blocks[i].data.size());
    EXPECT_EQ(z.blocks[i].final, i + 1 == z.blocks.size()) << "block " << i;
  }
  EXPECT_EQ(lengths, c.block_lengths);
  EXPECT_EQ(concat(z.blocks), scanlines(c.width, c.height, rgba));
  // Each block adds 5 header bytes and each row one filter byte. For 64 × 256 with two blocks,
  // IDAT takes 12 + 2 + 10 + 65536 + 256 + 4 = 65820 bytes and the file 65865.
  EXPECT_EQ(png.size(),
            8 + 25 + (12 + 2 + 5 * c.block_lengths.size() + rgba.size() + c.height + 4) + 12);
}

TEST_P(PngLayout, ChecksumsAgreeWithZlib) {
#if OLVANE_TEST_HAVE_ZLIB
  const auto& c = GetParam();
  const Bytes rgba = gradient(c.width, c.height);
  const auto chunks = parse_chunks(encode_rgba(c.width, c.height, rgba));
  for (const auto& ch : chunks) {
    // A chunk's CRC covers type and data but not the length field.
    Bytes typed = bytes_of(ch.type);
    typed.insert(typed.end(), ch.data.begin(), ch.data.end());
    EXPECT_EQ(ch.crc, ::crc32(0, typed.data(), static_cast<uInt>(typed.size()))) << ch.type;
  }
  ASSERT_GE(chunks.size(), 2u);
  // Adler-32 is taken over the uncompressed scanlines, so block headers do not enter it.
  const Bytes raw = scanlines(c.width, c.height, rgba);
  EXPECT_EQ(parse_stored(chunks[1].data).adler,
            ::adler32(1, raw.data(), static_cast<uInt>(raw.size())));
#else
  GTEST_SKIP() << "zlib is not available to cross-check the checksums";
#endif
}

// Raw scanlines are height × (width × 4 + 1) bytes: 64 × 255 fills one block exactly,
// one row more spills into a second.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PngLayout,
    testing::Values(LayoutCase{1, 1, {5}}, LayoutCase{3, 5, {65}},
                    LayoutCase{64, 255, {kStoredMax}}, LayoutCase{64, 256, {kStoredMax, 257}},
                    LayoutCase{200, 100, {kStoredMax, 14565}},
                    LayoutCase{256, 256, {kStoredMax, kStoredMax, kStoredMax, kStoredMax, 260}}));

// A temporary folder of the test's own, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // create_directory returns false when the folder already exists, and another number is drawn;
    // other errors throw and end the loop.
    do {
      path_ = fs::temp_directory_path() / ("olvane-png-test-" + std::to_string(rd()));
    } while (!fs::create_directory(path_));
  }
  ~TempDir() {
    // With an error_code, remove_all reports failure without throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Decoded {
  bool ran = false;  // false: the independent decoder is not available here
  // What the script printed, standard error included.
  std::string summary;
  Bytes rgba;
};

// Writes `png` to a file and decodes it with Pillow through Debian's Python.
Decoded decode_with_pillow(const Bytes& png) {
  const fs::path python = "/usr/bin/python3";
  if (!fs::exists(python)) return {};
  // Must live until the result has been read back, since its destructor deletes both files.
  TempDir dir;
  const fs::path in = dir.path() / "image.png";
  const fs::path out = dir.path() / "image.rgba";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the decoder starts.
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  const std::string command = python.string() + " '" OLVANE_PNG_DECODE_SCRIPT "' '" + in.string() +
                              "' '" + out.string() + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start " << command;
    return {};
  }
  Decoded d;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) d.summary += buf;
  // Called after the output has been read to its end; it waits for the script and returns its exit
  // status.
  const int status = pclose(pipe);
  // Checked before the status, so a Python without Pillow counts as unavailable, not as a failure.
  if (d.summary.starts_with("no PIL")) return {};
  d.ran = true;
  EXPECT_EQ(status, 0) << d.summary;
  std::ifstream result(out, std::ios::binary);
  d.rgba.assign(std::istreambuf_iterator<char>(result), {});
  return d;
}

struct RoundTripCase {
  std::string name;
  std::uint32_t width;
  std::uint32_t height;
  Bytes rgba;
};

TEST(PngEncode, IndependentDecoderReadsBackEveryPixel) {
  const std::vector<RoundTripCase> cases = {
      {"one red pixel", 1, 1, {255, 0, 0, 255}},
      {"odd size", 3, 5, gradient(3, 5)},
      {"several blocks", 200, 100, gradient(200, 100)},
      {"block boundary between rows", 64, 256, gradient(64, 256)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode_with_pillow(encode_rgba(c.width, c.height, c.rgba));
    // Skipping returns from the test, so the remaining cases are not tried either.
    if (!d.ran) GTEST_SKIP() << "/usr/bin/python3 with Pillow is not available";
    EXPECT_EQ(d.summary, std::to_string(c.width) + " " + std::to_string(c.height) + " RGBA\n");
    // Comparing inside EXPECT_TRUE keeps the bytes out of the failure message; the 200 × 100 case
    // has 80,000 of them.
    EXPECT_TRUE(d.rgba == c.rgba) << "decoded pixels differ";
  }
}

using PngEncodeDeathTest = testing::Test;

// Each call runs in a child process, which must die with matching text on standard error.
// GoogleTest runs suites named *DeathTest before the others.
TEST_F(PngEncodeDeathTest, CallerErrorsStopTheProgram) {
  EXPECT_DEATH(encode_rgba(0, 1, Bytes{}), "png: width");
  EXPECT_DEATH(encode_rgba(2, 2, Bytes(15)), "png: pixel data");
  EXPECT_DEATH(encode_rgba(2, 2, Bytes(17)), "png: pixel data");
  // 2 × 2 pixels need 16 bytes. 15 and 17 miss by one; 24 is one whole row too many, which a check
  // for complete rows alone would accept.
  EXPECT_DEATH(encode_rgba(2, 2, Bytes(24)), "png: pixel data");
}

}  // namespace
}  // namespace olvane::media
