// Placeholder until the screen server is written: a process that runs but serves nothing.
#include "screen/screen_server.h"

#include "rt/watch.h"

namespace olvane::sim {
namespace {

class Placeholder final : public ScreenServer {
 public:
  bool accept(const std::string&, asio::ip::tcp::socket) override { return false; }
  void phone_clipboard_changed(const std::string&) override {}
  void kill() override { dead_.set(true); }
  bool running() const override { return !dead_.get(); }
  rt::Task<void> exited() override {
    auto rx = dead_.subscribe();
    auto op = rx.wait_for([](bool dead) { return dead; });
    co_await std::move(op);
  }

 private:
  rt::Watch<bool> dead_{false};
};

}  // namespace

std::filesystem::path default_clips_folder() { return {}; }

std::shared_ptr<ScreenServer> ScreenServer::start(rt::Handle, Options) {
  return std::make_shared<Placeholder>();
}

}  // namespace olvane::sim
