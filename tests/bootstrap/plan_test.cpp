/*
 * Pins down the pure parts of bringing up the server on a phone: hashing an artifact into a
 * version, parsing what the phone reports, choosing the steps and wording the command and errors.
 * No phone is involved; each test passes literal input and compares the whole result. Versions
 * link the parts: one computed from local bytes is compared with the one read from the phone, and
 * a difference leads to a new push or install.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootstrap/bootstrap.h"

namespace olvane::bootstrap {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Empty input leaves the 64-bit FNV-1a offset basis untouched, so the first expected value is that
// constant itself.
TEST(ArtifactVersion, IsFnv1aOfTheBytesInSixteenHexDigits) {
  EXPECT_EQ(artifact_version({}), "0.1.0-cbf29ce484222325");
  EXPECT_EQ(artifact_version(bytes("a")), "0.1.0-af63dc4c8601ec8c");
  // Leading zeros are kept: the version is compared as text on the phone.
  EXPECT_EQ(artifact_version(bytes("abc")).size(), std::string("0.1.0-").size() + 16);
}

// Lines holding only "|" separate server version, companion version and package listing. An empty
// or absent piece becomes nullopt, not an empty string. The third field, whether the server
// answers, is false in every case because this text cannot tell.
TEST(ParseObservation, ReadsTheThreePieces) {
  struct Case {
    std::string text;
    RemoteState want;
  } cases[] = {
      {"0.1.0-00000000000000aa\n|\n0.1.0-00000000000000bb\n|\npackage:/data/app/x/base.apk\n",
       {"0.1.0-00000000000000aa", "0.1.0-00000000000000bb", false, true}},
      {"\n|\n|\n", {std::nullopt, std::nullopt, false, false}},
      {"", {std::nullopt, std::nullopt, false, false}},
      {"0.1.0-1\n|\n", {"0.1.0-1", std::nullopt, false, false}},
      // A package manager that complains is not an installed companion.
      {"\n|\n|\nError: unknown package\n", {std::nullopt, std::nullopt, false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_observation(c.text), c.want) << c.text;
}

// Order matters in the expected lists: install comes before setup, push before start. Setup is
// expected whenever a companion is shipped, even if all is current. A stale server is pushed and
// started although the old one still answers.
TEST(Plan, DoesOnlyWhatIsNeeded) {
  using S = Step;
  const std::string ours = "0.1.0-s";
  const std::string comp = "0.1.0-c";
  struct Case {
    const char* what;
    RemoteState remote;
    bool with_companion;
    std::vector<Step> want;
  } cases[] = {
      {"nothing on the phone",
       {},
       true,
       {S::InstallCompanion, S::SetupCompanion, S::PushServer, S::StartServer}},
      {"everything current and answering", {ours, comp, true, true}, true, {S::SetupCompanion}},
      {"current server not running",
       {ours, comp, false, true},
       true,
       {S::SetupCompanion, S::StartServer}},
      {"old server running",
       {"0.1.0-old", comp, true, true},
       true,
       {S::SetupCompanion, S::PushServer, S::StartServer}},
      {"companion version file but no package",
       {ours, comp, true, false},
       true,
       {S::InstallCompanion, S::SetupCompanion}},
      {"old companion",
       {ours, "0.1.0-old", true, true},
       true,
       {S::InstallCompanion, S::SetupCompanion}},
      {"no companion shipped", {}, false, {S::PushServer, S::StartServer}},
      {"no companion shipped, all current", {ours, std::nullopt, true, false}, false, {}},
  };
  for (const Case& c : cases) {
    // Nullopt stands for no companion shipped, which drops both companion steps.
    auto got = plan(c.remote, ours,
                    c.with_companion ? std::optional<std::string_view>(comp) : std::nullopt);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(StartCommand, KillsOldServersThenReplacesTheShell) {
  // The same search appears twice in the command: once to kill, then to poll until nothing is
  // found, at most 30 rounds of 0.1 s, about 3 seconds.
  const std::string find =
      "{ pidof olvane-srv; for p in $(pidof app_process); do grep -qa kestrune.olvane.Main "
      "/proc/$p/cmdline 2>/dev/null && echo $p; done; }";
  EXPECT_EQ(start_command("0.1.0-0123456789abcdef"),
            "for p in $(" + find + "); do kill $p; done; i=0; while [ -n \"$(" + find +
                ")\" ] && [ $i -lt 30 ]; do sleep 0.1; i=$((i+1)); done; "
                "CLASSPATH=/data/local/tmp/olvane/server.jar exec app_process / "
                "--nice-name=olvane-srv kestrune.olvane.Main 0.1.0-0123456789abcdef 2>&1");
}

TEST(BootstrapError, Texts) {
  EXPECT_EQ(BootstrapError(ServerNotResponding{}).text(),
            "server did not respond on localabstract:olvane after starting it (its output is "
            "logged above)");
  EXPECT_EQ(BootstrapError(adb::AdbError::failed("device offline")).text(), "adb: device offline");
  EXPECT_EQ(BootstrapError(MissingArtifact{"server.jar"}).text(),
            "server.jar is missing beside the program");
}

// Only emptiness counts here: two bytes are enough to pass, and a companion left unset is no
// error.
TEST(CheckArtifacts, AnEmptyServerIsAMissingOne) {
  core::OwnedArtifacts shipped;
  EXPECT_EQ(check_artifacts(shipped), BootstrapError(MissingArtifact{"server.jar"}));
  shipped.server_jar = {0x50, 0x4b};
  EXPECT_EQ(check_artifacts(shipped), std::nullopt);
}

}  // namespace
}  // namespace olvane::bootstrap
