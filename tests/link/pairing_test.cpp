/*
 * Checks the pairing rules without a server: how a number becomes a code, when a code is accepted,
 * and how the link for the phone is built. Time is passed in as a value, so expiry is tested
 * without waiting.
 */
#include "link/pairing.h"

#include "support.h"

namespace olvane::link::test {
namespace {

TEST(Pairing, CodesHaveSixDigits) {
  EXPECT_EQ(code_from(42), "000042");
  // Only the last six digits count: 4294967295 modulo 1000000 is 967295. Shorter numbers are
  // padded with zeros.
  EXPECT_EQ(code_from(4294967295u), "967295");
  const auto w = PairingWindow::open(rt::Clock::now());
  EXPECT_EQ(w.code.size(), 6u);
  EXPECT_EQ(w.code.find_first_not_of("0123456789"), std::string::npos);
}

TEST(Pairing, CheckCodeDecidesInOrder) {
  const auto t0 = rt::Clock::now();
  const PairingWindow w{"012345", t0 + kPairingLifetime, 0};
  struct Case {
    std::optional<PairingWindow> window;
    std::string code;
    // Time since the window opened. The end is exclusive: 299s is still accepted, 300s is already
    // too late.
    rt::Duration after;
    std::optional<std::string> refusal;
  } cases[] = {
      {std::nullopt, "012345", 0s, "на ПК не открыто окно «Добавить телефон»"},
      {w, "012345", 301s, "код устарел — откройте «Добавить телефон» на ПК заново"},
      {w, "012345", 300s, "код устарел — откройте «Добавить телефон» на ПК заново"},
      {w, "012346", 0s, "неверный код"},
      {w, "12345", 0s, "неверный код"},
      {w, "0123456", 0s, "неверный код"},
      {w, "012345", 0s, std::nullopt},
      {w, " 012345 ", 299s, std::nullopt},
      {w, "\t012345\n", 0s, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_code(c.window, c.code, t0 + c.after), c.refusal) << c.code;
}

TEST(Pairing, UrlEncodesEveryValue) {
  // Works on UTF-8 bytes, so one Cyrillic letter becomes two escapes.
  EXPECT_EQ(percent_encode("Мой ПК"), "%D0%9C%D0%BE%D0%B9%20%D0%9F%D0%9A");
  EXPECT_EQ(percent_encode("aZ09-._~/"), "aZ09-._~%2F");
  const std::string url = pair_url("0123456789abcdef", "Мой ПК", "ff00", "000042",
                                   {"192.168.1.20:27190", "10.0.0.5:27190"});
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with(
      "/pair#v=1&id=0123456789abcdef&n=%D0%9C%D0%BE%D0%B9%20%D0%9F%D0%9A&fp=ff00&c=000042"
      "&a=192.168.1.20%3A27190%2C10.0.0.5%3A27190"))
      << url;
}

}  // namespace
}  // namespace olvane::link::test
