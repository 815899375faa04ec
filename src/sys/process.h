// Running another program and waiting for it to end: the arguments go to it as a list, never
// through a shell. Blocking; asynchronous callers run it on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace olvane::sys {

// How a finished process ended.
class ExitStatus {
 public:
  // Ended by itself with `code` (on Windows the 32-bit exit code, kept bit for bit).
  static ExitStatus exited(int code) { return ExitStatus(code, false); }
  // Ended by the signal `signal` (Linux).
  static ExitStatus signalled(int signal) { return ExitStatus(signal, true); }

  bool success() const { return !signalled_ && value_ == 0; }
  std::optional<int> code() const { return signalled_ ? std::nullopt : std::optional(value_); }
  std::optional<int> signal() const { return signalled_ ? std::optional(value_) : std::nullopt; }

  // In the platform's usual words: "exit status: 1" or "signal: 9" on Linux, "exit code: 1"
  // on Windows (codes with the high bit set in hexadecimal, "exit code: 0xc0000005").
  std::string to_string() const;

  bool operator==(const ExitStatus&) const = default;

 private:
  ExitStatus(int value, bool signalled) : value_(value), signalled_(signalled) {}
  int value_;
  bool signalled_;
};

// Why a process could not be run.
struct ProcessError {
  enum class Kind {
    NotFound,  // no such program (not on the search path, or no file at the given path)
    Failed,    // it exists but could not be started, or waiting for it failed
  };
  Kind kind;
  std::string message;  // the system's words
};

// Starts `program` with `args` and waits until it exits. A program named without a folder
// is looked up on the search path (PATH). Its standard input is empty, it inherits none of our
// open files or sockets, and on Windows it gets no console window; on Linux its output goes
// where ours goes.
tl::expected<ExitStatus, ProcessError> run_process(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args);

// What a finished process printed, and how it ended.
struct ProcessOutput {
  ExitStatus status;
  std::string out;  // its standard output
  std::string err;  // its standard error
};

// Each captured stream keeps at most this much; the rest is read and dropped, so that a
// chatty program can neither block on a full pipe nor fill our memory.
inline constexpr std::size_t kMaxCapturedOutput = 1 << 20;

// As run_process, with the program's standard output and error captured instead of going
// where ours go. It returns once the program has exited and both streams have ended (a
// program that leaves a child holding them open keeps it waiting for that child).
tl::expected<ProcessOutput, ProcessError> run_process_output(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args);

// A program left running beside ours: a helper that serves while a feature is on. Its standard
// output comes to us line by line and should stay short (a few status lines: nobody drains it
// in between); its standard error is appended to a file. Dropping it ends the program.
class Child {
 public:
  static tl::expected<Child, ProcessError> spawn(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args,
                                                 const std::filesystem::path& error_file);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // The next line of its standard output (without the line end), waiting at most `timeout`;
  // nothing when the time is up or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // How it ended, once it has; never waits.
  std::optional<ExitStatus> exited();
  // Asks it to end, gives it `grace` to do so, then kills it; how it ended.
  ExitStatus end(std::chrono::milliseconds grace = std::chrono::seconds(2));

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace olvane::sys
