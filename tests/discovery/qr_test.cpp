// The QR code read back by an independent reader: zbarimg (Debian's zbar-tools) decodes a PNG
// rendered from the modules.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "discovery/pairing.h"
#include "media/png.h"

namespace olvane::discovery {
namespace {

namespace fs = std::filesystem;

// The modules as an RGBA picture: `scale` pixels per module, black on white, with the quiet
// zone of 4 modules that readers expect around the code.
std::vector<std::uint8_t> render(const QrModules& code, std::size_t scale, std::size_t* side) {
  constexpr std::size_t kQuiet = 4;
  *side = (code.width + 2 * kQuiet) * scale;
  std::vector<std::uint8_t> rgba(*side * *side * 4, 255);
  for (std::size_t y = 0; y < code.width; ++y) {
    for (std::size_t x = 0; x < code.width; ++x) {
      if (!code.at(x, y)) continue;
      for (std::size_t py = (y + kQuiet) * scale; py < (y + kQuiet + 1) * scale; ++py) {
        for (std::size_t px = (x + kQuiet) * scale; px < (x + kQuiet + 1) * scale; ++px) {
          std::uint8_t* p = &rgba[(py * *side + px) * 4];
          p[0] = p[1] = p[2] = 0;
        }
      }
    }
  }
  return rgba;
}

// What zbarimg reads from the PNG file `file`.
std::string zbar_read(const fs::path& file) {
  const std::string command = "zbarimg --raw -q '" + file.string() + "' 2>/dev/null";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return "(zbarimg did not start)";
  std::string text;
  std::array<char, 512> buf;
  while (const std::size_t n = ::fread(buf.data(), 1, buf.size(), out)) text.append(buf.data(), n);
  ::pclose(out);
  return text;
}

class QrCode : public ::testing::Test {
 protected:
  QrCode() {
    std::string pattern = (fs::temp_directory_path() / "olvane-qr-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
  }
  ~QrCode() override { fs::remove_all(dir_); }

  std::string decode(const PairingQr& qr) {
    std::size_t side = 0;
    const auto rgba = render(qr.modules(), 8, &side);
    const auto png = media::encode_rgba(static_cast<std::uint32_t>(side),
                                        static_cast<std::uint32_t>(side), rgba);
    const fs::path file = dir_ / "qr.png";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return zbar_read(file);
  }

  fs::path dir_;
};

TEST_F(QrCode, AnIndependentReaderDecodesThePayload) {
  const PairingQr fixed("olvane-abcdefgh", "ABCDEFGHJKLM");
  EXPECT_EQ(decode(fixed), fixed.payload() + "\n");
  for (int i = 0; i < 3; ++i) {
    const PairingQr qr = PairingQr::generate();
    EXPECT_EQ(decode(qr), qr.payload() + "\n");
  }
}

TEST_F(QrCode, IsASquareAtLevelM) {
  // The 45 bytes of a payload fit version 3 (29 modules) at level L, but need version 4
  // (33 modules) at level M and version 5 (37 modules) at level Q.
  const QrModules code = PairingQr::generate().modules();
  EXPECT_EQ(code.width, 33u);
  EXPECT_EQ(code.dark.size(), code.width * code.width);
  // The finder patterns: dark corners in the top left, top right and bottom left only.
  EXPECT_TRUE(code.at(0, 0));
  EXPECT_TRUE(code.at(code.width - 1, 0));
  EXPECT_TRUE(code.at(0, code.width - 1));
  EXPECT_FALSE(code.at(7, 7));
}

}  // namespace
}  // namespace olvane::discovery
