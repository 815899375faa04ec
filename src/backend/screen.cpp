// A phone's screen as pictures: the screen server's video socket read on the runtime, its
// access units decoded and turned into RGBA on a thread of their own, the newest picture
// kept for the window that shows it.
#include <atomic>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "backend/backend.h"
#include "backend/inner.h"
#include "log/log.h"
#include "media/decoder.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "stream/video.h"
#include "sys/sys.h"

namespace olvane::backend {
namespace {

using Clock = std::chrono::steady_clock;

// Access units waiting for the decoder: the network read stalls beyond this.
constexpr std::size_t kQueuedUnits = 32;
// Picture buffers kept for reuse. While the window keeps up, two take turns: one is filled
// while the other waits or is uploaded; a third exists only while a picture is skipped.
constexpr std::size_t kSpareBuffers = 1;

struct Unit {
  std::vector<std::uint8_t> data;
  std::uint64_t pts = 0;
  Clock::time_point received;
};

// What the decoder thread, the stream task and the window share.
struct Slot {
  std::mutex mu;
  std::optional<ScreenPicture> newest;
  std::vector<std::vector<std::uint8_t>> spare;
  std::optional<std::string> problem;
  std::atomic<bool> ended{false};

  std::vector<std::uint8_t> buffer() {
    std::vector<std::uint8_t> b;
    std::lock_guard lk(mu);
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    }
    return b;
  }
  void give_back(std::vector<std::uint8_t> bytes) {
    std::lock_guard lk(mu);
    if (spare.size() < kSpareBuffers) spare.push_back(std::move(bytes));
    // Otherwise `bytes` is freed on the way out, after the lock.
  }
  // The picture becomes the newest; the one it replaces was never shown.
  void put(ScreenPicture picture) {
    std::optional<ScreenPicture> old(std::move(picture));
    {
      std::lock_guard lk(mu);
      newest.swap(old);
    }
    if (old) give_back(std::move(old->frame.rgba));
  }
};

std::chrono::microseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t);
}

void decode_units(std::stop_token stop, rt::Receiver<Unit> units, std::shared_ptr<Slot> slot,
                  std::function<void()> changed) {
  sys::name_this_thread("decoder");
  auto decoder = media::Decoder::create();
  if (!decoder) {
    log::error("H.264 decoder unavailable: " + decoder.error());
    {
      std::lock_guard lk(slot->mu);
      slot->problem = decoder.error();
    }
    changed();
    // The stream goes on (the window says why it shows nothing) until it ends.
    while (units.recv_blocking(stop)) {
    }
    return;
  }
  while (auto unit = units.recv_blocking(stop)) {
    std::optional<ScreenPicture> last;
    auto started = Clock::now();
    const auto done = decoder->decode_raw(unit->data, unit->pts, [&](const media::Yuv420& in) {
      ScreenPicture p;
      p.received = unit->received;
      p.decode = since(started);
      const auto converting = Clock::now();
      p.frame.rgba = slot->buffer();
      p.frame.rgba.resize(in.width * in.height * 4);
      p.frame.width = in.width;
      p.frame.height = in.height;
      // One thread: inside the pipeline a second band measured no faster (the other core
      // uploads and draws), and it would start a thread per picture.
      media::yuv420_to_rgba(in, p.frame.rgba.data(), in.width * 4, 1);
      p.convert = since(converting);
      // Of several pictures from one unit only the last is shown.
      if (last) slot->give_back(std::move(last->frame.rgba));
      last = std::move(p);
      started = Clock::now();
    });
    if (!done) {
      log::debug("decode: " + done.error());
      continue;
    }
    if (last) {
      slot->put(std::move(*last));
      changed();
    }
  }
}

rt::Task<void> stream_screen(std::uint16_t port, stream::VideoParams params, rt::Sender<Unit> units,
                             std::shared_ptr<Slot> slot, std::function<void()> changed) {
  // However the stream ends, the window hears of it.
  struct Ended {
    Slot& slot;
    const std::function<void()>& changed;
    ~Ended() {
      slot.ended = true;
      changed();
    }
  } ended{*slot, changed};
  auto client = co_await stream::VideoClient::connect(port, params);
  if (!client) {
    log::warn("video: " + client.error().text());
    co_return;
  }
  for (;;) {
    auto unit = co_await client->next();
    if (!unit) {
      log::info("video stopped: " + unit.error().text());
      co_return;
    }
    // Built outside the co_await expression: g++ 12 destroys some temporaries of a co_await
    // full-expression twice.
    auto send = units.send(Unit{std::move(unit->data), unit->pts, Clock::now()});
    if (!co_await std::move(send)) co_return;
  }
}

}  // namespace

struct ScreenFeed::Impl {
  std::shared_ptr<Slot> slot;
  rt::AbortOnDrop stream;
  // Destroyed first: the thread is stopped and joined without waiting on the runtime.
  std::jthread decoder;
};

ScreenFeed::ScreenFeed(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenFeed::ScreenFeed(ScreenFeed&&) noexcept = default;
ScreenFeed& ScreenFeed::operator=(ScreenFeed&&) noexcept = default;
ScreenFeed::~ScreenFeed() = default;

std::optional<ScreenPicture> ScreenFeed::take() {
  std::optional<ScreenPicture> p;
  std::lock_guard lk(impl_->slot->mu);
  p.swap(impl_->slot->newest);
  return p;
}

void ScreenFeed::recycle(media::Frame frame) { impl_->slot->give_back(std::move(frame.rgba)); }

bool ScreenFeed::ended() const { return impl_->slot->ended; }

std::optional<std::string> ScreenFeed::problem() const {
  std::lock_guard lk(impl_->slot->mu);
  return impl_->slot->problem;
}

tl::expected<ScreenFeed, std::string> Backend::watch_screen(std::string_view serial,
                                                            std::function<void()> changed) const {
  auto phone = this->phone(serial);
  if (!phone) return tl::unexpected(std::string("no connected phone"));
  const auto video = inner_->config->with([](const config::Config& c) { return c.video; });
  const stream::VideoParams params{video.max_size, video.bit_rate, video.max_fps};
  auto units = rt::channel<Unit>(kQueuedUnits);
  auto impl = std::make_unique<ScreenFeed::Impl>();
  impl->slot = std::make_shared<Slot>();
  try {
    impl->decoder = std::jthread(decode_units, std::move(units.rx), impl->slot, changed);
  } catch (const std::system_error& e) {
    // A window that cannot open is no reason to end the program.
    log::error(std::string("spawning decoder thread: ") + e.what());
    return tl::unexpected(std::string("spawning decoder thread"));
  }
  impl->stream = rt::AbortOnDrop(inner_->runtime.spawn(stream_screen(
      phone->second.ports.video, params, std::move(units.tx), impl->slot, std::move(changed))));
  return ScreenFeed(std::move(impl));
}

}  // namespace olvane::backend
