// The phone's shell answers the desktop's commands as a phone does.
#include "shell.h"

#include <gtest/gtest.h>

#include "desktop_commands.h"
#include "phone.h"

namespace olvane::sim {
namespace {

// A fixed time goes to every command, so no result depends on the clock of the machine running the
// tests.
constexpr std::uint32_t kNow = 1700000000;
using test::kObserve;
using test::start_command;

// GoogleTest builds a new fixture for each test, so each starts with a fresh phone. Within a test
// the commands share that phone: files, properties and packages left by one are seen by the next.
class Shell : public ::testing::Test {
 protected:
  ShellResult run(const std::string& command) {
    return run_shell(phone, command, EventLog(), kNow);
  }
  std::string out(const std::string& command) { return run(command).output; }
  // The file needs no real package inside; the text "apk" is enough for a Success. It stays at
  // /data/local/tmp/c.apk afterwards, and a later install in the same test can use it again. A
  // failed ASSERT here leaves just this helper, not the calling test.
  void install_companion() {
    ASSERT_EQ(out("echo apk > /data/local/tmp/c.apk; pm install -r -g /data/local/tmp/c.apk"),
              "Success\n");
  }

  Phone phone{"R58M123"};
};

// Output holds stdout and stderr together, as an unredirected cat error shows. Redirections apply
// left to right: "2>&1 >/dev/null" still prints the error, since stderr took the old stdout first,
// while ">/dev/null 2>&1" silences both.
TEST_F(Shell, AnswersLikeAPhone) {
  const struct {
    // Setup commands run on the row's phone before the one under test. Their own results are not
    // checked, so a broken setup shows up as a wrong answer from the command.
    std::vector<std::string> before;
    std::string command;
    std::string output;
    // The status is that of the last command run. On an empty phone kObserve ends with a failing
    // pm path, hence 1, although both echoes worked; the row where rm refuses a directory still
    // gives 0, because ls comes last. An exit ends the line at once with its own number.
    int status;
  } cases[] = {
      {{}, kObserve, "|\n|\n", 1},
      {{"mkdir -p /data/local/tmp/olvane", "echo -n V1 > /data/local/tmp/olvane/version",
        "echo -n C1 > /data/local/tmp/olvane/companion.version"},
       kObserve,
       "V1|\nC1|\n",
       1},
      {{}, "getprop ro.product.marketname; getprop ro.product.model", "\nPixel 7\n", 0},
      {{"setprop ro.product.marketname 'Galaxy A52'"},
       "getprop ro.product.marketname",
       "Galaxy A52\n",
       0},
      {{}, "getprop ro.serialno", "R58M123\n", 0},
      {{}, "foo --bar", "/system/bin/sh: foo: inaccessible or not found\n", 127},
      {{}, "cat /data/local/tmp/nope", "cat: /data/local/tmp/nope: No such file or directory\n", 1},
      {{}, "cat /nope 2>&1 >/dev/null", "cat: /nope: No such file or directory\n", 1},
      {{}, "cat /nope >/dev/null 2>&1", "", 1},
      {{}, "echo 'it'\\''s' \"a \\\"b\\\"\" c\\ d", "it's a \"b\" c d\n", 0},
      {{}, "false && echo no || echo yes", "yes\n", 0},
      {{}, "echo abc | grep -q b && echo found", "found\n", 0},
      {{}, "mkdir -p /data/olvane", "mkdir: '/data/olvane': Permission denied\n", 1},
      {{},
       "mkdir /data/local/tmp/a/b",
       "mkdir: '/data/local/tmp/a/b': No such file or directory\n",
       1},
      {{},
       "echo hi > /system/x",
       "/system/bin/sh: can't create /system/x: Read-only file system\n",
       1},
      {{"mkdir -p /data/local/tmp/d/e"},
       "rm /data/local/tmp/d; rm -rf /data/local/tmp/d; ls /data/local/tmp",
       "rm: /data/local/tmp/d: Is a directory\n",
       0},
      {{}, "rm -f /data/local/tmp/none && echo gone", "gone\n", 0},
      {{}, "echo a &&", "/system/bin/sh: syntax error: 'newline' unexpected\n", 1},
      {{}, "echo 'open", "/system/bin/sh: no closing quote\n", 1},
      {{},
       "pm uninstall kestrune.marlix.companion 2>&1; rm -rf /data/local/tmp/marlix",
       "Failure [DELETE_FAILED_INTERNAL_ERROR]\n",
       0},
      {{},
       "pm grant kestrune.olvane.companion android.permission.SEND_SMS",
       "Exception occurred while executing 'grant':\n"
       "java.lang.IllegalArgumentException: Unknown package: kestrune.olvane.companion\n"
       "\tat "
       "com.android.server.pm.PackageManagerShellCommand.onCommand(PackageManagerShellCommand.java:"
       "260)\n",
       255},
      {{},
       "dumpsys deviceidle whitelist +kestrune.olvane.companion",
       "Package not found: kestrune.olvane.companion\n",
       0},
      {{}, "exit 3; echo never", "", 3},
  };
  for (const auto& c : cases) {
    // A new phone for each row keeps files and properties of earlier rows out, so rows can be
    // added or reordered freely.
    phone = Phone("R58M123");
    for (const auto& b : c.before) run(b);
    const auto r = run(c.command);
    EXPECT_EQ(r.output, c.output) << c.command;
    EXPECT_EQ(r.status, c.status) << c.command;
  }
}

TEST_F(Shell, InstallOfAnIncompatibleCompanionFailsUntilItIsUninstalled) {
  install_companion();
  // The test never clears this flag, so the same install command fails while the old package is
  // present and succeeds once it has been uninstalled.
  phone.install_incompatible = true;
  const std::string install = "pm install -r -g /data/local/tmp/c.apk";
  EXPECT_EQ(
      out(install),
      "Failure [INSTALL_FAILED_UPDATE_INCOMPATIBLE: Existing package kestrune.olvane.companion "
      "signatures do not match newer version; ignoring!]\n");
  EXPECT_EQ(out("pm uninstall kestrune.olvane.companion"), "Success\n");
  EXPECT_EQ(out(kObserve), "|\n|\n");
  EXPECT_EQ(out(install), "Success\n");
  // The first four characters are the two separator lines, with both version files still absent:
  // installing the package writes neither. What follows is the package path, of which the next
  // check pins just the beginning.
  EXPECT_EQ(out(kObserve).substr(0, 4), "|\n|\n");
  EXPECT_TRUE(out("pm path kestrune.olvane.companion").starts_with("package:/data/app/"));
}

TEST_F(Shell, SetsUpTheCompanion) {
  EXPECT_EQ(out("pm install -r -g /data/local/tmp/none.apk"),
            "Exception occurred while executing 'install':\n"
            "java.lang.IllegalArgumentException: Error: Can't open file: /data/local/tmp/none.apk\n"
            "\tat com.android.server.pm.PackageManagerShellCommand.onCommand("
            "PackageManagerShellCommand.java:260)\n");
  install_companion();
  // A grant that works prints nothing, so the empty output is itself the sign of success.
  EXPECT_EQ(out("pm grant kestrune.olvane.companion android.permission.WRITE_SECURE_SETTINGS"), "");
  EXPECT_EQ(out("cmd notification allow_listener kestrune.olvane.companion/.NotificationService"),
            "");
  EXPECT_EQ(out("dumpsys deviceidle whitelist +kestrune.olvane.companion"),
            "Added: kestrune.olvane.companion\n");
  // The notification listener is recorded in the same set as the permissions from pm grant,
  // whereas the deviceidle entry leaves no trace there.
  EXPECT_EQ(
      phone.packages.at("kestrune.olvane.companion").grants,
      (std::set<std::string>{"android.permission.WRITE_SECURE_SETTINGS", "notification_listener"}));
  // Set on a phone already in use, the fault turns the next grant into an exception. The text is
  // searched for rather than compared, since a stack trace surrounds it.
  phone.faults.insert("grant-denied");
  EXPECT_TRUE(
      out("pm grant kestrune.olvane.companion android.permission.SEND_SMS")
          .find("java.lang.SecurityException: grantRuntimePermission: Neither user 2000 nor "
                "current process has android.permission.GRANT_RUNTIME_PERMISSIONS.") !=
      std::string::npos);
}

TEST_F(Shell, TheCompanionAnswersItsBroadcasts) {
  const std::string identity =
      "am broadcast -f 0x20 -n kestrune.olvane.companion/.PairReceiver -a "
      "kestrune.olvane.companion.IDENTITY";
  // am prints this line whether or not anyone receives the broadcast. Its order is fixed as act,
  // flg, cmp, though the command gives the flags first and the action last.
  const std::string sent =
      "Broadcasting: Intent { act=kestrune.olvane.companion.IDENTITY flg=0x20 "
      "cmp=kestrune.olvane.companion/.PairReceiver }\n";
  // No companion: nobody sets a result.
  EXPECT_EQ(out(identity), sent + "Broadcast completed: result=0\n");
  install_companion();
  // Result -1 is Android's RESULT_OK. The data is the companion's id and the phone's model, joined
  // by a bar.
  EXPECT_EQ(out(identity),
            sent + "Broadcast completed: result=-1, data=\"" + phone.companion_id + "|Pixel 7\"\n");
  // The name is quoted for the shell: 'Jo'\''s PC' closes the quote, adds an escaped apostrophe
  // and opens it again, which gives Jo's PC. The extras are not echoed, just marked as present.
  EXPECT_EQ(
      out("am broadcast -f 0x20 -n kestrune.olvane.companion/.PairReceiver -a "
          "kestrune.olvane.companion.PAIR --es pc_id 'abc' --es pc_name 'Jo'\\''s PC' --es fp "
          "'00ff' --es addrs '192.168.1.2:27190,10.0.0.2:27190' --es secret 'beef' --es serial "
          "'R58M123'"),
      "Broadcasting: Intent { act=kestrune.olvane.companion.PAIR flg=0x20 "
      "cmp=kestrune.olvane.companion/.PairReceiver (has extras) }\n"
      "Broadcast completed: result=-1, data=\"ok\"\n");
  ASSERT_EQ(phone.companion_pairings.size(), 1u);
  EXPECT_EQ(phone.companion_pairings[0]["pc_name"], "Jo's PC");
  EXPECT_EQ(phone.companion_pairings[0]["addrs"], "192.168.1.2:27190,10.0.0.2:27190");
  // The companion is still installed, yet the reply is now the same as with no companion at all.
  phone.faults.insert("companion-no-link");
  EXPECT_EQ(out(identity), sent + "Broadcast completed: result=0\n");
}

TEST_F(Shell, TheStartCommandNeedsTheServerFile) {
  const auto missing = run(start_command("0.1.0-00000000000000aa"));
  EXPECT_FALSE(missing.launch);
  EXPECT_EQ(missing.output,
            class_not_found("kestrune.olvane.Main", "/data/local/tmp/olvane/server.jar", false));
  // The comparison above uses the simulator's own function for its expected text, so the opening
  // words are also pinned here literally.
  EXPECT_TRUE(missing.output.starts_with(
      "Exception in thread \"main\" java.lang.ClassNotFoundException: Didn't find class "
      "\"kestrune.olvane.Main\" on path: DexPathList[[],"));

  // The content is not a real jar; a file at this path is enough for a launch.
  run("mkdir -p /data/local/tmp/olvane; echo jar > /data/local/tmp/olvane/server.jar");
  // The start command ends in exec, which replaces the shell, so the echo after it must not run.
  // That is why the output below is empty.
  const auto started = run(start_command("0.1.0-00000000000000aa") + "; echo not reached");
  ASSERT_TRUE(started.launch);
  // The version is the argument after the main class, and the classpath comes from the CLASSPATH
  // assignment before exec.
  EXPECT_EQ(started.launch->version, "0.1.0-00000000000000aa");
  EXPECT_EQ(started.launch->classpath, "/data/local/tmp/olvane/server.jar");
  EXPECT_EQ(started.output, "");
}

}  // namespace
}  // namespace olvane::sim
