// Helpers shared by the clipboard tests: awaiting a task from the test's thread, and the log
// written to a file of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "clipboard/hub.h"
#include "log/log.h"
#include "proto/envelope.h"
#include "rt/rt.h"
#include "support/await.h"

namespace olvane::clipboard::test {

using namespace std::chrono_literals;

using olvane::test::await_within;
using olvane::test::kPatience;

// One phone connection as the hub sees it.
struct Phone {
  std::string serial;
  rt::Receiver<proto::Envelope> outbox;  // what the hub sent to the phone
  // The phone's clipboard changes, as its connection's reader passes them on.
  rt::Sender<proto::ClipboardUpdate> clipboard;
  rt::JoinHandle<> forwarding;
};

inline Phone join(rt::Runtime& rt, const Hub& hub, std::string serial) {
  auto out = rt::unbounded_channel<proto::Envelope>();
  auto in = rt::channel<proto::ClipboardUpdate>(16);
  auto forwarding =
      await_within(rt, hub.attach(serial, control::Sender(std::move(out.tx)), std::move(in.rx)));
  return {std::move(serial), std::move(out.rx), std::move(in.tx), std::move(forwarding)};
}

// The phone's clipboard changes to `text`; the phone sends it with its own hash.
inline void phone_copies(rt::Runtime& rt, Phone& p, std::string text, std::uint64_t hash = 42) {
  proto::ClipboardUpdate u;
  u.set_text(std::move(text));
  u.set_content_hash(hash);
  EXPECT_TRUE(await_within(rt, p.clipboard.send(std::move(u))));
}

// The next message the hub sent to the phone, which must be a clipboard update.
inline proto::ClipboardUpdate next(rt::Runtime& rt, Phone& p) {
  std::optional<proto::Envelope> e = await_within(rt, p.outbox.recv());
  if (!e) throw std::runtime_error(p.serial + ": the hub let go of the phone");
  const auto* u = proto::get_if<proto::ClipboardUpdate>(*e);
  if (u == nullptr) throw std::runtime_error(p.serial + ": not a clipboard update");
  return *u;
}

// Sends the log, debug lines included, to a file in a temporary folder of the test's own.
class LogToFile {
 public:
  LogToFile() {
    std::filesystem::create_directories(dir_);
    ::setenv("OLVANE_LOG", "debug", 1);
    if (!log::init_file(dir_ / "olvane.log")) throw std::runtime_error("can't open the log");
  }
  ~LogToFile() {
    log::shutdown();
    ::unsetenv("OLVANE_LOG");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LogToFile(const LogToFile&) = delete;
  LogToFile& operator=(const LogToFile&) = delete;

  // Everything logged so far (every line is flushed as it is written).
  std::string text() const {
    std::ifstream in(dir_ / "olvane.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // True when a line ends with `line` (level, message and fields, after the time stamp).
  bool has(const std::string& line) const {
    return text().find(" " + line + "\n") != std::string::npos;
  }

 private:
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() /
                               ("olvane-clipboard-" + std::to_string(::getpid()) + "-" +
                                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
};

}  // namespace olvane::clipboard::test
