// The settings window's logic that draws nothing: QR pictures, the phones' connection texts,
// outside text made safe to show, and what pairing results do to the add-phone panel.
#include "ui/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "i18n/i18n.h"

namespace olvane::ui {
namespace {

std::array<std::uint8_t, 4> pixel(const Picture& p, int x, int y) {
  const auto* px = p.rgba.data() + (static_cast<std::size_t>(y) * p.width + x) * 4;
  return {px[0], px[1], px[2], px[3]};
}

TEST(QrOf, DrawsModulesAsSquaresInsideAFourModuleQuietZone) {
  discovery::QrModules m;
  m.width = 21;
  m.dark.assign(21 * 21, false);
  m.dark[0] = true;            // row 0, column 0
  m.dark[20 * 21 + 3] = true;  // row 20, column 3
  const Picture p = qr_of(m, 6);
  ASSERT_EQ(p.width, 174);
  ASSERT_EQ(p.height, 174);
  ASSERT_EQ(p.rgba.size(), 174u * 174u * 4u);
  constexpr std::array<std::uint8_t, 4> kBlack{0, 0, 0, 255}, kWhite{255, 255, 255, 255};
  // Module (0, 0) covers pixels 24..29 both ways; its neighbours stay white.
  EXPECT_EQ(pixel(p, 24, 24), kBlack);
  EXPECT_EQ(pixel(p, 29, 29), kBlack);
  EXPECT_EQ(pixel(p, 23, 24), kWhite);
  EXPECT_EQ(pixel(p, 30, 24), kWhite);
  EXPECT_EQ(pixel(p, 24, 30), kWhite);
  // Module (row 20, column 3): x from 6 × 7 = 42, y from 6 × 24 = 144.
  EXPECT_EQ(pixel(p, 42, 144), kBlack);
  EXPECT_EQ(pixel(p, 47, 149), kBlack);
  EXPECT_EQ(pixel(p, 48, 149), kWhite);
  // Nothing else is dark.
  int dark = 0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) dark += pixel(p, x, y) == kBlack;
  EXPECT_EQ(dark, 2 * 36);
}

TEST(QrOf, GivesNothingForNoCodeOrNoScale) {
  discovery::QrModules empty;
  EXPECT_TRUE(qr_of(empty, 6).rgba.empty());
  const auto real = discovery::qr_modules("WIFI:T:ADB;S:olvane-abcdefgh;P:abcdefghjkmn;;");
  ASSERT_GT(real.width, 0u);
  EXPECT_TRUE(qr_of(real, 0).rgba.empty());
  EXPECT_EQ(qr_of(real, 5).width, static_cast<int>(5 * (real.width + 8)));
}

TEST(ModeText, PrefersTheStatusThenFullThenBasicThenOffline) {
  i18n::init("ru", std::nullopt);
  struct Case {
    std::optional<std::string> status;
    bool screen, link;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"полный режим: подключение…", true, true, "полный режим: подключение…"},
      {std::nullopt, true, true, "полный режим"},
      {std::nullopt, false, true, "базовый режим"},
      {std::nullopt, false, false, "не в сети"},
  };
  for (const auto& c : cases) {
    backend::PhoneEntry e;
    e.status = c.status;
    e.screen = c.screen;
    e.link = c.link;
    EXPECT_EQ(mode_text(e), c.want);
  }
  i18n::init("en", std::nullopt);
  backend::PhoneEntry offline;
  EXPECT_EQ(mode_text(offline), "offline");
  i18n::init("ru", std::nullopt);
}

TEST(OneLine, MakesOutsideTextSafeToShowOnOneLine) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Pixel 8", 80, "Pixel 8"},
      {"Телефон Маши", 80, "Телефон Маши"},
      {"two\nlines\tand\x01 bell", 80, "two lines and  bell"},
      {"\xE2\x80\x8F"
       "evil\xE2\x80\xAE"
       "gnp.exe",
       80, "evilgnp.exe"},  // RLM, RLO dropped
      {"abcdef", 3, "abc…"},
      {"абвгд", 4, "абвг…"},  // counted in characters, not bytes
      {"bad \xFF\xFE bytes", 80, "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
      {"line\xE2\x80\xA8sep", 80, "line sep"},
      {"", 80, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.in, c.limit), c.want) << c.in;
  const std::string huge(10'000, 'x');
  EXPECT_EQ(one_line(huge), std::string(80, 'x') + "…");
}

// ---- the add-phone panel ----

ui_channel::UiRequest status(bool ok, std::string text, unsigned char method) {
  return ui_channel::PairStatus{ok, std::move(text), method};
}

WirelessPairing wireless(bool busy) {
  WirelessPairing w;
  w.busy = busy;
  return w;
}

TEST(PairingNews, FollowsThePanelsStates) {
  // Success of either method ends the wireless panel with the new phone's serial.
  for (unsigned char method : {0, 1}) {
    Pairing p = wireless(method == 1);
    apply_pairing_news(p, status(true, "192.168.1.5:37000", method));
    ASSERT_TRUE(std::holds_alternative<PairingOutcome>(p));
    EXPECT_FALSE(std::get<PairingOutcome>(p).failed);
    EXPECT_EQ(std::get<PairingOutcome>(p).text, "192.168.1.5:37000");
  }
  // The code form's failure re-enables the form and shows its text under it.
  Pairing p = wireless(true);
  apply_pairing_news(p, status(false, "wrong code", 1));
  ASSERT_TRUE(std::holds_alternative<WirelessPairing>(p));
  EXPECT_FALSE(std::get<WirelessPairing>(p).busy);
  EXPECT_EQ(std::get<WirelessPairing>(p).error, "wrong code");
  // The QR attempt's failure while a code attempt runs is ignored …
  p = wireless(true);
  apply_pairing_news(p, status(false, "timed out", 0));
  ASSERT_TRUE(std::holds_alternative<WirelessPairing>(p));
  EXPECT_TRUE(std::get<WirelessPairing>(p).busy);
  EXPECT_FALSE(std::get<WirelessPairing>(p).error);
  // … and ends the panel when nothing else waits.
  p = wireless(false);
  apply_pairing_news(p, status(false, "timed out", 0));
  ASSERT_TRUE(std::holds_alternative<PairingOutcome>(p));
  EXPECT_TRUE(std::get<PairingOutcome>(p).failed);
  EXPECT_EQ(std::get<PairingOutcome>(p).text, "timed out");
}

TEST(PairingNews, ALinkPairingEndsOnlyWhileTheCodeIsShown) {
  Pairing p = LinkPairing{};
  apply_pairing_news(p, ui_channel::LinkPaired{"Pixel\n8"});
  ASSERT_TRUE(std::holds_alternative<PairingOutcome>(p));
  EXPECT_EQ(std::get<PairingOutcome>(p).text, "«Pixel 8»");

  // Outside their state, results change nothing.
  Pairing none;
  apply_pairing_news(none, ui_channel::LinkPaired{"Pixel"});
  apply_pairing_news(none, status(true, "serial", 0));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(none));
  Pairing w = wireless(false);
  apply_pairing_news(w, ui_channel::LinkPaired{"Pixel"});
  EXPECT_TRUE(std::holds_alternative<WirelessPairing>(w));
  Pairing link = LinkPairing{};
  apply_pairing_news(link, status(false, "x", 0));
  EXPECT_TRUE(std::holds_alternative<LinkPairing>(link));
  Pairing done = PairingOutcome{false, "a"};
  apply_pairing_news(done, status(false, "x", 1));
  EXPECT_EQ(std::get<PairingOutcome>(done).text, "a");
}

}  // namespace
}  // namespace olvane::ui
