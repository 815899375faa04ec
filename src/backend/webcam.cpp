// The phone's camera as the desktop's webcam: the camera stream read on the runtime, decoded
// and shaped on a thread of its own into the frame channel, which the camera host program
// offers to every camera application; and the jobs that switch it from the settings window.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "backend/backend.h"
#include "backend/inner.h"
#include "backend/platform.h"
#include "frame/picture.h"
#include "frame/shared_frame.h"
#include "frame/shm.h"
#include "i18n/i18n.h"
#include "log/log.h"
#include "media/decoder.h"
#include "media/nv12.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "stream/audio.h"
#include "stream/video.h"
#include "sys/process.h"
#include "sys/sys.h"
#include "sys/thread.h"
#include "vmic/vmic.h"

namespace olvane::backend::detail {
namespace {
using i18n::tr;
using i18n::trf;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kQueuedUnits = 32;
constexpr std::uint32_t kCameraBitRate = 8'000'000;
// How long the camera host may take to offer its node.
constexpr auto kHostReady = std::chrono::seconds(5);
// A host that ended by itself (its sound server went away) is started again at most this often.
constexpr auto kHostRestartPause = std::chrono::seconds(2);

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string host_failure(const sys::ExitStatus& status, const std::string& why) {
  // The host's own exit statuses: 2 no sound server, 3 another one runs.
  if (status.code() == 2) return tr("нет поддержки виртуальной камеры: не запущен PipeWire");
  if (status.code() == 3) return tr("виртуальная камера уже занята другой копией Olvane");
  return why.empty() ? status.to_string() : why;
}

// Writes `text` as the whole of `file`; the system's reason when it cannot.
std::optional<std::string> write_file(const std::filesystem::path& file, const std::string& text) {
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  auto reason = [] { return std::generic_category().message(errno); };
  std::unique_ptr<std::FILE, Close> f(std::fopen(file.string().c_str(), "wb"));
  if (!f) return reason();
  if (std::fputs(text.c_str(), f.get()) < 0) return reason();
  if (std::fclose(f.release()) != 0) return reason();
  return std::nullopt;
}

// The last line the host wrote to its error file, to say why it ended.
std::string last_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

}  // namespace

// The camera host program while at least one webcam runs: started with the first, ended with
// the last (each webcam holds it). When it ends by itself it is started again, and the
// generation tells the feeders to open the new frame channel.
class CameraHost {
 public:
  static tl::expected<std::shared_ptr<CameraHost>, std::string> start(
      const std::filesystem::path& program, const std::filesystem::path& folder) {
    auto host = std::shared_ptr<CameraHost>(new CameraHost(program, folder));
    auto child = host->spawn_ready();
    if (!child) return tl::unexpected(child.error());
    log::info("virtual camera offered", {{"program", program.string()}});
    host->child_ = std::move(*child);
    return host;
  }

  ~CameraHost() {
    std::optional<sys::Child> child;
    {
      std::lock_guard lk(mu_);
      child.swap(child_);
    }
    if (child) child->end();
    log::info("webcam removed");
  }

  // Starts the host again when it has ended, at most every kHostRestartPause; the current
  // generation, one more once a new host offers the camera (and has made a fresh channel:
  // a feeder must not open the channel before, or it may open one the host then replaces).
  std::uint64_t keep_alive() {
    std::optional<sys::Child> gone;
    {
      std::lock_guard lk(mu_);
      // No child: the last start failed, and is tried again.
      if (restarting_ || (child_ && !child_->exited())) return generation_;
      if (Clock::now() - last_try_ < kHostRestartPause) return generation_;
      last_try_ = Clock::now();
      restarting_ = true;
      gone.swap(child_);
    }
    const auto status = gone ? gone->exited() : std::nullopt;
    log::warn("virtual camera host ended, starting it again",
              {{"status", status ? status->to_string() : std::string("not started")}});
    auto child = spawn_ready();
    std::lock_guard lk(mu_);
    restarting_ = false;
    if (!child) return generation_;
    child_ = std::move(*child);
    return ++generation_;
  }

 private:
  CameraHost(std::filesystem::path program, std::filesystem::path folder)
      : program_(std::move(program)), folder_(std::move(folder)) {}

  std::filesystem::path error_file() const { return folder_ / "olvane-vcam.log"; }

  // Starts the host and waits for it to offer the camera; why it did not, otherwise.
  tl::expected<sys::Child, std::string> spawn_ready() {
    std::error_code ec;
    std::filesystem::remove(error_file(), ec);
    auto child = sys::Child::spawn(
        program_,
        {"--mode-dir", folder_.string(), "--watch-pid", std::to_string(sys::process_id())},
        error_file());
    if (!child) return tl::unexpected(child.error().message);
    if (auto ready = child->read_line(kHostReady); !ready || ready->rfind("ready", 0) != 0) {
      const auto status = child->end(std::chrono::milliseconds(500));
      return tl::unexpected(host_failure(status, last_line(error_file())));
    }
    return std::move(*child);
  }

  std::filesystem::path program_;
  std::filesystem::path folder_;
  std::mutex mu_;
  std::optional<sys::Child> child_;
  bool restarting_ = false;
  std::uint64_t generation_ = 0;
  Clock::time_point last_try_{};
};

namespace {

struct Unit {
  std::vector<std::uint8_t> data;
  std::uint64_t pts = 0;
};

// What the decoder thread makes of each picture.
struct FeedParams {
  frame::Shape shape;
  std::shared_ptr<CameraHost> host;
};

// Whether a decoded picture is already what the camera shows: at the output's size (and so
// at its aspect), neither turned nor mirrored.
bool as_is(const media::Yuv420& in, const frame::Shape& s) {
  return (in.width & ~std::size_t{1}) == s.width && (in.height & ~std::size_t{1}) == s.height &&
         s.quarter_turns % 4 == 0 && !s.mirror;
}

void feed(std::stop_token stop, rt::Receiver<Unit> units, FeedParams p) {
  sys::name_this_thread("webcam-decoder");
  auto decoder = media::Decoder::create();
  if (!decoder) {
    log::error("webcam: H.264 decoder unavailable: " + decoder.error());
    // The camera shows black; the stream goes on until it ends.
    while (units.recv_blocking(stop)) {
    }
    return;
  }
  std::vector<std::uint8_t> out(std::size_t{p.shape.width} * p.shape.height * 3 / 2);
  frame::black(out);
  media::PackedNv12 packed;
  std::optional<frame::Mapping> channel;
  std::uint64_t generation = 0;
  bool first = true;
  while (auto unit = units.recv_blocking(stop)) {
    if (const auto now = p.host->keep_alive(); now != generation) {
      // A new host made a new channel; the old one reaches nobody.
      generation = now;
      channel.reset();
    }
    if (!channel) {
      // The host makes the channel once it offers the camera; a picture decoded while there
      // is none (the host starting again) is dropped.
      if (auto opened = frame::Mapping::open(frame::Mapping::channel_name(), false)) {
        channel = std::move(*opened);
        log::info("webcam: connected to the camera source");
      }
    }
    const auto done = decoder->decode_raw(unit->data, unit->pts, [&](const media::Yuv420& in) {
      if (!channel) return;
      if (as_is(in, p.shape)) {
        // Packed straight into the output: one copy of the whole picture less, and each costs
        // about a millisecond at 1080p with the caches cold from decoding.
        out.swap(packed.bytes);
        const bool ok = media::pack_yuv420_into(in, packed);
        out.swap(packed.bytes);
        if (!ok) return;
      } else {
        // The packed picture's memory is kept from one picture to the next.
        if (!media::pack_yuv420_into(in, packed)) return;
        frame::Nv12 picture{std::move(packed.bytes), static_cast<std::uint32_t>(in.width & ~1u),
                            static_cast<std::uint32_t>(in.height & ~1u)};
        frame::shape(picture, p.shape, out);
        packed.bytes = std::move(picture.bytes);
      }
      frame::SharedFrame::write(channel->bytes(), out, p.shape.width, p.shape.height, now_ms());
      if (first) {
        first = false;
        log::info("webcam: first frame to the virtual camera",
                  {{"w", in.width & ~1u}, {"h", in.height & ~1u}});
      }
    });
    if (!done) log::debug("webcam decode: " + done.error());
  }
}

rt::Task<void> stream_camera(std::uint16_t port, bool front, stream::VideoParams params, bool wide,
                             rt::Sender<Unit> units, std::shared_ptr<std::atomic<bool>> running) {
  struct Ended {
    std::atomic<bool>& running;
    ~Ended() { running = false; }
  } ended{*running};
  auto client = co_await stream::VideoClient::connect_camera(port, front, params, wide);
  if (!client) {
    log::warn("webcam: " + client.error().text());
    co_return;
  }
  for (;;) {
    auto unit = co_await client->next();
    if (!unit) {
      log::info("webcam stopped: " + unit.error().text());
      co_return;
    }
    auto send = units.send(Unit{std::move(unit->data), unit->pts});
    if (!co_await std::move(send)) co_return;
  }
}

// The phone's microphone into the virtual microphone, until the stream ends.
rt::Task<void> stream_microphone(std::uint16_t port, std::shared_ptr<vmic::VirtualMic> mic) {
  auto client = co_await stream::AudioClient::connect(port);
  if (!client) {
    log::warn("webcam microphone: " + client.error().text());
    co_return;
  }
  log::info("webcam: phone microphone → Olvane microphone");
  for (;;) {
    auto samples = co_await client->next();
    if (!samples) {
      log::info("webcam microphone stopped: " + samples.error().text());
      co_return;
    }
    mic->play(*samples);
  }
}

}  // namespace

// A running webcam. Dropping it ends the stream, the microphone and the decoder thread, and
// lets go of the camera host.
class Webcam {
 public:
  struct Params {
    std::uint16_t camera_port = 0;
    std::shared_ptr<vmic::VirtualMic> mic;  // none: without the microphone
    std::uint16_t mic_port = 0;
    bool front = true;
    frame::Mode mode;
    bool wide = true;
    std::uint32_t quarter_turns = 0;
    bool mirror = false;
  };

  static tl::expected<std::shared_ptr<Webcam>, std::string> start(Inner& in, Params p) {
    // The mode file tells the host the size and rate it offers.
    std::error_code ec;
    std::filesystem::create_directories(in.webcam_folder, ec);
    if (auto error = write_file(in.webcam_folder / std::string(frame::kModeFileName),
                                frame::format_mode(p.mode))) {
      log::warn(
          "webcam mode file: " + *error + " — 1280x720 (reinstall the virtual camera to choose)",
          {{"folder", in.webcam_folder.string()}});
      p.mode.width = 1280;
      p.mode.height = 720;
    }
    if (auto why = camera_service_problem()) {
      return tl::unexpected(trf("виртуальная камера не создалась: {}", *why));
    }

    auto host = in.camera_host.with([](std::weak_ptr<CameraHost>& h) { return h.lock(); });
    if (!host) {
      auto started = CameraHost::start(in.camera_host_program, in.webcam_folder);
      if (!started) {
        log::warn("virtual camera: " + started.error());
        return tl::unexpected(trf("виртуальная камера не создалась: {}", started.error()));
      }
      host = *started;
      in.camera_host.with([&](std::weak_ptr<CameraHost>& h) { h = host; });
    }

    auto cam = std::shared_ptr<Webcam>(new Webcam());
    cam->host_ = host;
    auto units = rt::channel<Unit>(kQueuedUnits);
    FeedParams feed_params{
        frame::Shape{p.mode.width, p.mode.height, p.wide, p.quarter_turns, p.mirror}, host};
    try {
      cam->decoder_ = std::jthread(feed, std::move(units.rx), std::move(feed_params));
    } catch (const std::system_error& e) {
      log::error(std::string("spawning webcam decoder thread: ") + e.what());
      return tl::unexpected(std::string(e.what()));
    }
    if (p.mic) {
      cam->mic_ = rt::AbortOnDrop(in.runtime.spawn(stream_microphone(p.mic_port, p.mic)));
    }
    const stream::VideoParams params{p.mode.width, kCameraBitRate, p.mode.fps};
    cam->stream_ = rt::AbortOnDrop(in.runtime.spawn(
        stream_camera(p.camera_port, p.front, params, p.wide, std::move(units.tx), cam->running_)));
    log::info("webcam on", {{"front", p.front}});
    return cam;
  }

  bool running() const { return *running_; }

 private:
  Webcam() = default;

  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(true);
  // Released last: the host outlives the feeder that writes for it.
  std::shared_ptr<CameraHost> host_;
  rt::AbortOnDrop stream_;
  rt::AbortOnDrop mic_;
  // Destroyed first: stopped and joined without waiting on the runtime.
  std::jthread decoder_;
};

}  // namespace olvane::backend::detail

namespace olvane::backend {
using detail::Inner;
using detail::Webcam;
using i18n::tr;
using i18n::trf;

namespace {

// Runs a webcam job unless one runs: `work` returns its error text or nothing.
template <class F>
void webcam_job(const std::shared_ptr<Inner>& in, F work) {
  const bool started = in->webcam_job.with([](JobState& j) {
    if (j.running) return false;
    j = JobState{true, std::nullopt};
    return true;
  });
  if (!started) return;
  sys::spawn_detached("webcam-job", [in, work = std::move(work)]() mutable {
    std::optional<std::string> error = work();
    in->webcam_job.with([&](JobState& j) { j = JobState{false, std::move(error)}; });
    in->refresh_tray();
  });
}

}  // namespace

bool Backend::webcam_on(std::string_view serial) const {
  return inner_->webcams.with([&](auto& m) {
    auto it = m.find(std::string(serial));
    return it != m.end() && it->second->running();
  });
}

std::optional<std::string> Backend::toggle_webcam_now(const std::string& serial) const {
  std::shared_ptr<Webcam> old = inner_->webcams.with([&](auto& m) {
    std::shared_ptr<Webcam> found;
    if (auto it = m.find(serial); it != m.end()) {
      found = std::move(it->second);
      m.erase(it);
    }
    return found;
  });
  if (old && old->running()) return std::nullopt;  // dropped here: it stops
  old.reset();

  auto phone = this->phone(serial);
  if (!phone) return tr("телефон не подключён в полном режиме");

  // The camera host offers one camera from one frame channel: two phones' feeders would take
  // turns in it, and a host kept by the other webcam would not take a new size. The camera
  // goes to the phone switched on last.
  auto others = inner_->webcams.with([](auto& m) { return std::exchange(m, {}); });
  for (const auto& [other, cam] : others) {
    if (cam->running())
      log::info("webcam handed to another phone", {{"from", other}, {"to", serial}});
  }
  others.clear();

  const auto cfg = inner_->config->with([](const config::Config& c) { return c.webcam; });
  Webcam::Params p;
  p.camera_port = phone->second.ports.camera;
  if (cfg.mic) {
    p.mic = inner_->mic.with([](const auto& m) { return m; });
    if (p.mic) {
      p.mic_port = phone->second.ports.microphone;
    } else {
      log::warn("webcam microphone: there is no virtual microphone; the webcam runs without");
    }
  }
  p.front = cfg.front;
  const auto mode = cfg.mode();
  p.mode = frame::Mode{mode.width, mode.height, mode.fps};
  p.wide = cfg.wide;
  p.quarter_turns = (cfg.rotation / 90) % 4;
  p.mirror = cfg.mirror;
  auto cam = Webcam::start(*inner_, std::move(p));
  if (!cam) return cam.error();
  inner_->webcams.with([&](auto& m) { m[serial] = *cam; });
  return std::nullopt;
}

void Backend::toggle_webcam(const std::string& serial) const {
  webcam_job(inner_, [b = *this, serial] { return b.toggle_webcam_now(serial); });
}

void Backend::restart_webcams() const {
  webcam_job(inner_, [b = *this]() -> std::optional<std::string> {
    const auto running = b.inner_->webcams.with([](auto& m) {
      std::vector<std::string> serials;
      for (const auto& [serial, cam] : m) {
        if (cam->running()) serials.push_back(serial);
      }
      return serials;
    });
    for (const auto& serial : running) {
      (void)b.toggle_webcam_now(serial);
      if (auto error = b.toggle_webcam_now(serial)) return error;
    }
    return std::nullopt;
  });
}

JobState Backend::webcam_job_state() const { return inner_->webcam_job.get(); }

WebcamSetup Backend::webcam_setup() const {
  if (detail::camera_service_problem()) return WebcamSetup::Unsupported;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(inner_->camera_host_program, ec)) {
    return WebcamSetup::NotInstalled;
  }
  // The mode file is made when missing, as its folder is.
  (void)sys::create_private_dirs(inner_->webcam_folder);
  if (!std::ofstream(inner_->webcam_folder / std::string(frame::kModeFileName), std::ios::app)) {
    return WebcamSetup::NeedsInstall;
  }
  return WebcamSetup::Ready;
}

void Backend::install_webcam() const {
  inner_->webcam_setup.with([](JobState& j) { j = JobState{true, std::nullopt}; });
  sys::spawn_detached("webcam-setup", [b = *this] {
    std::optional<std::string> error;
    if (auto ec = sys::create_private_dirs(b.inner_->webcam_folder)) {
      error = trf("Не получилось: {}", ec.message());
    } else {
      switch (b.webcam_setup()) {
        case WebcamSetup::Ready:
          break;
        case WebcamSetup::Unsupported:
          error = trf("Не получилось: {}", *detail::camera_service_problem());
          break;
        case WebcamSetup::NotInstalled:
          error = trf("Не получилось: {}", trf("нет {} рядом с программой", "olvane-vcam"));
          break;
        case WebcamSetup::NeedsInstall:
          error = trf("Не получилось: {}",
                      trf("папка {} закрыта для записи", b.inner_->webcam_folder.string()));
          break;
      }
    }
    b.inner_->webcam_setup.with([&](JobState& j) { j = JobState{false, std::move(error)}; });
    b.inner_->refresh_tray();
  });
}

JobState Backend::webcam_setup_state() const { return inner_->webcam_setup.get(); }

}  // namespace olvane::backend
