/*
 * Starts real child processes and checks what comes back: an exit status or signal, the captured
 * streams, or an error when the program could not be started. Most tests give sh a small script
 * that does the checking inside the child and reports through its exit code or output. A child
 * that ran and failed is still a value; only a failed start takes the error side.
 */
#include "sys/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace olvane::sys {
namespace {
namespace fs = std::filesystem;

// Runs `script` with sh (found on PATH) and the given positional arguments.
tl::expected<ExitStatus, ProcessError> sh(const std::string& script,
                                          std::vector<std::string> positional = {}) {
  // After `-c script`, sh takes the next argument as $0, so the extra "sh" makes `positional`
  // begin at $1.
  std::vector<std::string> args{"-c", script, "sh"};
  args.insert(args.end(), positional.begin(), positional.end());
  return run_process("sh", args);
}

TEST(RunProcess, ReportsTheExitCodeInTheUsualWords) {
  const auto ok = run_process("/bin/true", {});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->success());
  EXPECT_EQ(ok->code(), 0);
  EXPECT_EQ(ok->to_string(), "exit status: 0");

  const auto three = sh("exit 3");
  ASSERT_TRUE(three);
  EXPECT_FALSE(three->success());
  EXPECT_EQ(three->code(), 3);
  EXPECT_EQ(three->signal(), std::nullopt);
  EXPECT_EQ(three->to_string(), "exit status: 3");
}

TEST(RunProcess, ReportsASignal) {
  // `$$` is the shell's own pid, so the direct child dies by the signal; had a grandchild died,
  // the shell would turn that into an ordinary exit code.
  const auto killed = sh("kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->success());
  EXPECT_EQ(killed->signal(), 9);
  EXPECT_EQ(killed->code(), std::nullopt);
  EXPECT_EQ(killed->to_string(), "signal: 9");
}

// The arguments reach the program as they are: no shell splits, expands or runs them.
TEST(RunProcess, PassesArgumentsVerbatim) {
  // A shell would split, unquote, drop or expand the first four; `$# = 5` in the script proves
  // that the empty one still counts.
  const std::vector<std::string> args{"a b", "\"q\" \\", "", "$(exit 7); *", "-P"};
  const auto r =
      sh("test $# = 5 && test \"$1\" = 'a b' && test \"$2\" = '\"q\" \\' && test -z \"$3\" && "
         "test \"$4\" = '$(exit 7); *' && test \"$5\" = -P",
         args);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success()) << r->to_string();
}

TEST(RunProcess, GivesAnEmptyStandardInput) {
  // `read` fails at once at the end of input; an inherited terminal or pipe would block.
  const auto r = sh("if read line; then exit 1; fi; exit 0");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success()) << r->to_string();
}

TEST(RunProcess, PassesOnNoOpenDescriptor) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 are the standard streams, so a lower number would prove nothing.
  ASSERT_GE(fd, 3);
  const auto r = sh("test -e /proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  ASSERT_TRUE(r);
  // Exactly 1 is `test` answering "false"; a higher code would mean that the check itself went
  // wrong.
  EXPECT_EQ(r->code(), 1) << "descriptor " << fd << " reached the child";
}

TEST(RunProcess, TellsAMissingProgramFromOtherFailures) {
  // The bare name is searched for on PATH, the other is used as a path; both must give the same
  // error.
  for (const char* missing : {"olvane-no-such-program", "/nonexistent/olvane/adb"}) {
    const auto r = run_process(missing, {"start-server"});
    ASSERT_FALSE(r) << missing;
    EXPECT_EQ(r.error().kind, ProcessError::Kind::NotFound) << missing;
    EXPECT_EQ(r.error().message, "No such file or directory");
  }

  char dir_template[] = "/tmp/olvane-process-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  const fs::path plain = dir / "not-executable";
  // The temporary stream closes at the end of this statement, and the new file has no execute bit,
  // so exec is refused despite the valid script.
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  for (const fs::path& p : {plain, dir}) {
    const auto r = run_process(p, {});
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind, ProcessError::Kind::Failed) << p;
    EXPECT_EQ(r.error().message, "Permission denied") << p;
  }
  fs::remove_all(dir);
}

TEST(RunProcessOutput, KeepsOutputAndErrorsApart) {
  const auto r = run_process_output(
      "sh", {"-c", "printf 'out 1\\n'; printf 'err 1\\n' >&2; printf 'out 2'; exit 4", "sh"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out 1\nout 2");
  EXPECT_EQ(r->err, "err 1\n");
  EXPECT_EQ(r->status.code(), 4);
}

// More than a pipe holds on both streams at once: neither may block the child, and what we keep
// stops at the limit.
TEST(RunProcessOutput, DrainsBothStreamsAndKeepsOnlyTheLimit) {
  // One `head` fills each pipe at the same time, and `wait` holds the shell until the background
  // one ends, so a stream left unread would hang the child.
  const auto r = run_process_output(
      "sh", {"-c", "head -c 3000000 /dev/zero >&2 & head -c 3000000 /dev/zero; wait", "sh"});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success()) << r->status.to_string();
  EXPECT_EQ(r->out.size(), kMaxCapturedOutput);
  EXPECT_EQ(r->err.size(), kMaxCapturedOutput);
}

TEST(RunProcessOutput, GivesAnEmptyInputAndNoOpenDescriptor) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  // Each failure prints a word, so empty output covers both checks. The status is no use here: the
  // final `test` is false when all is well.
  const auto r = run_process_output(
      "sh", {"-c", "if read line; then echo input; fi; test -e /proc/self/fd/$1 && echo leaked",
             "sh", std::to_string(fd)});
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "");
}

TEST(RunProcessOutput, TellsAMissingProgram) {
  const auto r = run_process_output("olvane-no-such-program", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProcessError::Kind::NotFound);
}

}  // namespace
}  // namespace olvane::sys
