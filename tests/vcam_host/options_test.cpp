// The camera host's command line: what it accepts, its defaults, and what it refuses.
#include "vcam_host/options.h"

#include <gtest/gtest.h>

#include <vector>

namespace olvane::vcam_host {
namespace {

// Takes a vector by value so that tests can pass a braced list. The views point at string
// literals, which outlive the call, and the list starts at the first option, with no program name.
tl::expected<Options, std::string> parse(std::vector<std::string_view> args) {
  return parse_options(args);
}

TEST(Options, DefaultsAndEveryOption) {
  auto plain = parse({"--mode-dir", "/run/x"});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->mode_dir, "/run/x");
  EXPECT_EQ(plain->watch_pid, std::nullopt);
  EXPECT_EQ(plain->node_name, "olvane_camera");
  EXPECT_EQ(plain->description, "Olvane Camera");
  EXPECT_EQ(plain->channel, "");

  // --mode-dir comes last here and first above, so the order of options does not matter.
  auto all = parse({"--watch-pid", "4242", "--node-name", "cam2", "--description", "Cam two",
                    "--channel", "/OlvaneVirtualCamera2-1000-t", "--mode-dir", "d"});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->mode_dir, "d");
  EXPECT_EQ(all->watch_pid, 4242);
  EXPECT_EQ(all->node_name, "cam2");
  EXPECT_EQ(all->description, "Cam two");
  EXPECT_EQ(all->channel, "/OlvaneVirtualCamera2-1000-t");
}

// Each case pairs a command line with its exact error text. A pid must be a positive number with
// nothing after it: 12x, 0 and -5 fail, as does 99999999999, which is beyond 32 bits. A channel
// needs a leading slash, a name after it and no second slash.
TEST(Options, RefusesWhatItCannotUse) {
  const struct {
    std::vector<std::string_view> args;
    const char* error;
  } cases[] = {
      {{}, "--mode-dir is required"},
      {{"--watch-pid", "1"}, "--mode-dir is required"},
      {{"--mode-dir"}, "missing value after --mode-dir"},
      {{"--mode-dir", ""}, "empty --mode-dir"},
      {{"--mode-dir", "d", "--verbose"}, "unknown option --verbose"},
      {{"d"}, "unknown option d"},
      {{"--mode-dir", "d", "--watch-pid", "12x"}, "bad --watch-pid: 12x"},
      {{"--mode-dir", "d", "--watch-pid", "0"}, "bad --watch-pid: 0"},
      {{"--mode-dir", "d", "--watch-pid", "-5"}, "bad --watch-pid: -5"},
      {{"--mode-dir", "d", "--watch-pid", "99999999999"}, "bad --watch-pid: 99999999999"},
      {{"--mode-dir", "d", "--node-name", ""}, "empty --node-name"},
      {{"--mode-dir", "d", "--channel", "noslash"}, "bad --channel: noslash"},
      {{"--mode-dir", "d", "--channel", "/a/b"}, "bad --channel: /a/b"},
      {{"--mode-dir", "d", "--channel", "/"}, "bad --channel: /"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    // Stops at the first command line wrongly accepted, naming it by the error it should have
    // given, since error() may be read only on a failed result.
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace olvane::vcam_host
