// The screen server of one simulated phone: what the desktop starts over the shell and then
// reaches through forwards — the control socket, screen and camera video, sound and microphone.
#pragma once

#include <asio/ip/tcp.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "events.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace olvane::sim {

// The folder of the H.264 clips made when the simulator was built.
std::filesystem::path default_clips_folder();

// One running server process. The phone's shell makes it when the start command arrives and
// kills it when the start command comes again or the shell connection that runs it closes.
class ScreenServer {
 public:
  struct Options {
    std::string phone;    // the phone's serial, for the event log
    std::string version;  // the process's only argument; the control socket's Hello names it
    EventLog events;
    std::filesystem::path clips;  // the folder of H.264 clips made at build time
                                  // (empty: default_clips_folder())
    // The desktop set the phone's clipboard (a ClipboardUpdate arrived on a control socket).
    std::function<void(const std::string&)> on_clipboard;
    // Misbehaviours to play, so that the desktop's error paths are exercised; names are the
    // screen server's own ("video-oversize", "control-no-hello", …, see screen_server.cpp).
    std::set<std::string> faults;
  };

  static std::shared_ptr<ScreenServer> start(rt::Handle rt, Options options);
  // Dropping the last handle kills the process too: nothing could reach it any more.
  virtual ~ScreenServer() = default;

  // Serves one connection that a forward brought to the abstract socket `name` ("olvane",
  // "olvane-video", "olvane-camera", "olvane-audio" or "olvane-mic"). False when the server
  // has no such socket or no longer runs: the caller closes the connection, as a phone
  // refuses it.
  virtual bool accept(const std::string& name, asio::ip::tcp::socket connection) = 0;

  // The clipboard changed on the phone: every open control connection is told.
  virtual void phone_clipboard_changed(const std::string& text) = 0;

  // Kills the process: every connection of it closes at once. Doing it again does nothing.
  virtual void kill() = 0;
  virtual bool running() const = 0;

  // Completes once the process was killed (the shell that runs it waits on this).
  virtual rt::Task<void> exited() = 0;
};

}  // namespace olvane::sim
