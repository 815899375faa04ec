// The phone's sound on the desktop: the screen server's audio socket read on the runtime and
// played on an output device until the phone ends the stream or the player is dropped.
#include <algorithm>
#include <chrono>

#include "backend/backend.h"
#include "backend/inner.h"
#include "log/log.h"
#include "media/audio_out.h"
#include "rt/runtime.h"
#include "stream/audio.h"

namespace olvane::backend {

struct SoundPlayer::Impl {
  // The device outlives the task only as long as the player: the task holds it too.
  std::shared_ptr<media::AudioOut> out;
  rt::AbortOnDrop task;
  rt::JoinHandle<> handle;

  ~Impl() {
    // How long the sound waited between the phone and the speaker, for bug reports.
    auto waits = out->waits();
    if (waits.empty()) return;
    std::sort(waits.begin(), waits.end());
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    log::info("phone audio off", {{"wait_median_ms", ms(waits[waits.size() / 2])},
                                  {"wait_p99_ms", ms(waits[waits.size() * 99 / 100])}});
  }
};

SoundPlayer::SoundPlayer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SoundPlayer::SoundPlayer(SoundPlayer&&) noexcept = default;
SoundPlayer& SoundPlayer::operator=(SoundPlayer&&) noexcept = default;
SoundPlayer::~SoundPlayer() = default;

bool SoundPlayer::running() const { return impl_ && !impl_->handle.finished(); }

namespace {

rt::Task<void> play(std::uint16_t port, std::shared_ptr<media::AudioOut> out) {
  auto client = co_await stream::AudioClient::connect(port);
  if (!client) {
    log::warn("audio: " + client.error().text());
    co_return;
  }
  log::info("phone audio playing on the PC",
            {{"rate", out->rate()}, {"channels", out->channels()}});
  for (;;) {
    auto samples = co_await client->next();
    if (!samples) {
      log::info("audio stopped: " + samples.error().text());
      co_return;
    }
    out->play(*samples);
  }
}

}  // namespace

tl::expected<SoundPlayer, std::string> Backend::play_sound(std::string_view serial) const {
  auto phone = this->phone(serial);
  if (!phone) return tl::unexpected(std::string("no connected phone"));
  auto out = media::AudioOut::open();
  if (!out) return tl::unexpected(out.error());
  auto impl = std::make_unique<SoundPlayer::Impl>();
  impl->out = std::make_shared<media::AudioOut>(std::move(*out));
  impl->handle = inner_->runtime.spawn(play(phone->second.ports.audio, impl->out));
  impl->task = rt::AbortOnDrop(impl->handle);
  return SoundPlayer(std::move(impl));
}

}  // namespace olvane::backend
