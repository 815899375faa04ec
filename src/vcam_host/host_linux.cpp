#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "frame/picture.h"
#include "frame/shm.h"
#include "log/log.h"
#include "sys/sys.h"
#include "vcam/host_lock.h"
#include "vcam/source.h"
#include "vcam_host/host.h"
#include "vcam_host/pixels.h"

namespace olvane::vcam_host {
namespace {

template <auto Destroy>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Destroy(p);
  }
};
using MainLoopPtr = std::unique_ptr<pw_main_loop, Deleter<pw_main_loop_destroy>>;
using ContextPtr = std::unique_ptr<pw_context, Deleter<pw_context_destroy>>;
using CorePtr = std::unique_ptr<pw_core, Deleter<pw_core_disconnect>>;
using StreamPtr = std::unique_ptr<pw_stream, Deleter<pw_stream_destroy>>;

// pw_init / pw_deinit around everything else of the library.
struct Library {
  Library() { pw_init(nullptr, nullptr); }
  ~Library() { pw_deinit(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
};

// The frame channel exists exactly while the host runs: made fresh at the start (a killed
// host's picture must not show), removed at the end.
struct ChannelName {
  std::string name;
  ~ChannelName() {
    if (!name.empty()) frame::Mapping::remove(name);
  }
};

constexpr std::pair<PixelFormat, spa_video_format> kFormats[] = {
    {PixelFormat::NV12, SPA_VIDEO_FORMAT_NV12},
    {PixelFormat::I420, SPA_VIDEO_FORMAT_I420},
    {PixelFormat::YUY2, SPA_VIDEO_FORMAT_YUY2},
};

const char* format_name(PixelFormat f) {
  switch (f) {
    case PixelFormat::NV12:
      return "NV12";
    case PixelFormat::I420:
      return "I420";
    case PixelFormat::YUY2:
      return "YUY2";
  }
  return "?";
}

// How long the last picture stands in for failed reads.
constexpr std::uint64_t kHoldMs = 250;

std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

class Host {
 public:
  Host(const Options& options, const std::string& channel)
      : options_(options),
        source_(options.mode_dir,
                [channel] { return frame::Mapping::open(channel, /*create=*/true); }),
        fresh_(source_.sample_size()),
        held_(source_.sample_size()) {}

  ~Host() {
    // The stream and the core first: their destruction still calls into the listeners and
    // touches the hooks, which therefore outlive them; the loop (with its timer, signal and
    // watch sources) goes last.
    stream_.reset();
    core_.reset();
    context_.reset();
    loop_.reset();
  }

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const frame::Mode& mode() const { return source_.mode(); }

  // Everything up to the connection to the sound server; false with status_ set when the
  // host cannot go on.
  bool prepare() {
    loop_.reset(pw_main_loop_new(nullptr));
    if (!loop_) return fail(kExitFailed, "PipeWire main loop: " + error_text(errno));
    pw_loop* loop = pw_main_loop_get_loop(loop_.get());
    // Before any thread of the library starts, so that every thread inherits the blocked
    // signals and only the loop's signal sources see them.
    for (const int sig : {SIGTERM, SIGINT}) pw_loop_add_signal(loop, sig, &Host::on_signal, this);
    if (options_.watch_pid && !watch(*options_.watch_pid)) return false;
    context_.reset(pw_context_new(loop, nullptr, 0));
    if (!context_) return fail(kExitFailed, "PipeWire context: " + error_text(errno));
    core_.reset(pw_context_connect(context_.get(), nullptr, 0));
    if (!core_) {
      std::fprintf(stderr, "no PipeWire sound server: %s\n", error_text(errno).c_str());
      status_ = kExitNoServer;
      return false;
    }
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = &Host::on_core_error;
      return e;
    }();
    pw_core_add_listener(core_.get(), &core_hook_, &core_events, this);
    return true;
  }

  // Makes the camera node and serves it until the loop is told to quit; the exit status.
  int serve() {
    const frame::Mode& m = source_.mode();
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
        PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, options_.node_name.c_str(),
        PW_KEY_NODE_DESCRIPTION, options_.description.c_str(), nullptr);
    stream_.reset(pw_stream_new(core_.get(), options_.node_name.c_str(), props));
    if (!stream_) {
      fail(kExitFailed, "PipeWire stream: " + error_text(errno));
      return status_;
    }
    static const pw_stream_events stream_events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &Host::on_state_changed;
      e.param_changed = &Host::on_param_changed;
      e.process = &Host::on_process;
      return e;
    }();
    pw_stream_add_listener(stream_.get(), &stream_hook_, &stream_events, this);

    // One fixed format per pixel format: the mode's size and rate, nothing to choose but the
    // layout.
    std::uint8_t storage[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    std::vector<const spa_pod*> params;
    for (const auto& [ours, theirs] : kFormats) {
      (void)ours;
      spa_video_info_raw info{};
      info.format = theirs;
      info.size = spa_rectangle{m.width, m.height};
      info.framerate = spa_fraction{m.fps, 1};
      params.push_back(spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &info));
    }
    // The stream drives the graph at the mode's rate (the timer below); the library maps the
    // buffers the server shares with it.
    const auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
    if (const int r = pw_stream_connect(stream_.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY, flags,
                                        params.data(), static_cast<std::uint32_t>(params.size()));
        r < 0) {
      fail(kExitFailed, std::string("PipeWire stream: ") + spa_strerror(r));
      return status_;
    }

    pw_loop* loop = pw_main_loop_get_loop(loop_.get());
    timer_ = pw_loop_add_timer(loop, &Host::on_tick, this);
    log::info(
        "camera node offered",
        {{"node", options_.node_name}, {"width", m.width}, {"height", m.height}, {"fps", m.fps}});
    pw_main_loop_run(loop_.get());
    source_.stop();
    source_.shutdown();
    return status_;
  }

  int status() const { return status_; }

 private:
  bool fail(int status, const std::string& text) {
    log::error(text);
    status_ = status;
    return false;
  }

  static std::string error_text(int code) { return code != 0 ? std::strerror(code) : "unknown"; }

  void quit(int status) {
    if (quitting_) return;
    quitting_ = true;
    status_ = status;
    pw_main_loop_quit(loop_.get());
  }

  // The watched process's end arrives as a readable pidfd on the loop, without a polling timer.
  bool watch(int pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
      if (errno == ESRCH) {
        log::info("the watched process is gone already", {{"pid", pid}});
        status_ = kExitOk;
        return false;
      }
      return fail(kExitFailed,
                  "watching process " + std::to_string(pid) + ": " + error_text(errno));
    }
    pw_loop_add_io(pw_main_loop_get_loop(loop_.get()), fd, SPA_IO_IN, /*close=*/true,
                   &Host::on_watched_end, this);
    return true;
  }

  void set_timer(bool on) {
    if (timer_ == nullptr) return;
    const long period_ns = 1'000'000'000L / static_cast<long>(source_.mode().fps);
    timespec interval{period_ns / 1'000'000'000L, period_ns % 1'000'000'000L};
    timespec none{0, 0};
    pw_loop_update_timer(pw_main_loop_get_loop(loop_.get()), timer_, on ? &interval : &none,
                         on ? &interval : &none, false);
  }

  static void on_signal(void* data, int sig) {
    auto* self = static_cast<Host*>(data);
    log::info("camera host stopping", {{"signal", sig}});
    self->quit(kExitOk);
  }

  static void on_watched_end(void* data, int, std::uint32_t) {
    auto* self = static_cast<Host*>(data);
    log::info("the watched process ended", {{"pid", self->options_.watch_pid.value_or(0)}});
    self->quit(kExitOk);
  }

  static void on_core_error(void* data, std::uint32_t id, int seq, int res, const char* message) {
    auto* self = static_cast<Host*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
      // The server went away: the desktop starts a new host, which waits for a new server.
      std::fprintf(stderr, "lost the PipeWire sound server: %s\n",
                   message != nullptr ? message : spa_strerror(res));
      self->quit(kExitServerLost);
      return;
    }
    log::warn("PipeWire error", {{"id", id},
                                 {"seq", seq},
                                 {"error", spa_strerror(res)},
                                 {"message", message != nullptr ? message : ""}});
  }

  static void on_state_changed(void* data, pw_stream_state old, pw_stream_state state,
                               const char* error) {
    auto* self = static_cast<Host*>(data);
    if (self->quitting_) return;
    switch (state) {
      case PW_STREAM_STATE_PAUSED:
      case PW_STREAM_STATE_STREAMING:
        if (!self->announced_) {
          self->announced_ = true;
          std::printf("ready %s\n", self->options_.node_name.c_str());
          std::fflush(stdout);
        }
        if (state == PW_STREAM_STATE_STREAMING) {
          self->source_.start();
          self->set_timer(true);
          log::info("camera streaming");
        } else if (old == PW_STREAM_STATE_STREAMING) {
          self->set_timer(false);
          self->source_.stop();
          log::info("camera paused");
        }
        break;
      case PW_STREAM_STATE_ERROR:
      case PW_STREAM_STATE_UNCONNECTED:
        // The node is gone while the host should serve it: the same as a lost server for the
        // desktop, which starts a new host.
        std::fprintf(stderr, "lost the PipeWire camera node: %s\n",
                     error != nullptr ? error : pw_stream_state_as_string(state));
        self->quit(kExitServerLost);
        break;
      case PW_STREAM_STATE_CONNECTING:
        break;
    }
  }

  static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Host*>(data);
    if (id != SPA_PARAM_Format) return;
    self->format_.reset();
    if (param == nullptr) return;
    std::uint32_t media_type = 0, media_subtype = 0;
    spa_video_info_raw info{};
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_video_raw_parse(param, &info) < 0)
      return;
    const frame::Mode& m = self->source_.mode();
    for (const auto& [ours, theirs] : kFormats) {
      if (theirs == info.format) self->format_ = ours;
    }
    if (!self->format_ || info.size.width != m.width || info.size.height != m.height) {
      self->format_.reset();
      pw_stream_set_error(self->stream_.get(), -EINVAL, "unsupported video format");
      return;
    }
    const Layout l = layout(*self->format_, m.width, m.height);
    self->layout_ = l;

    std::uint8_t storage[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
        SPA_PARAM_BUFFERS_size, SPA_POD_Int(static_cast<int>(l.size)), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(static_cast<int>(l.stride)), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    pw_stream_update_params(self->stream_.get(), params, 2);
    log::info("camera format",
              {{"format", format_name(*self->format_)}, {"width", m.width}, {"height", m.height}});
  }

  static void on_tick(void* data, std::uint64_t) {
    auto* self = static_cast<Host*>(data);
    // While another driver leads the graph, it calls process at its own pace.
    if (pw_stream_is_driving(self->stream_.get())) pw_stream_trigger_process(self->stream_.get());
  }

  static void on_process(void* data) {
    auto* self = static_cast<Host*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_.get());
    if (b == nullptr) return;
    spa_buffer* buf = b->buffer;
    spa_data& d = buf->datas[0];
    if (d.data == nullptr || d.chunk == nullptr || !self->format_ ||
        d.maxsize < self->layout_.size) {
      if (d.chunk != nullptr) d.chunk->size = 0;
      pw_stream_queue_buffer(self->stream_.get(), b);
      return;
    }
    self->fill({static_cast<std::uint8_t*>(d.data), self->layout_.size});
    d.chunk->offset = 0;
    d.chunk->size = static_cast<std::uint32_t>(self->layout_.size);
    d.chunk->stride = static_cast<std::int32_t>(self->layout_.stride);
    d.chunk->flags = 0;
    if (auto* h = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
      h->flags = 0;
      h->offset = 0;
      h->pts = static_cast<std::int64_t>(monotonic_ns());
      h->dts_offset = 0;
      h->seq = self->sequence_++;
    }
    pw_stream_queue_buffer(self->stream_.get(), b);
  }

  // One picture in the negotiated format, converted from the newest NV12 picture.
  void fill(std::span<std::uint8_t> out) {
    const frame::Mode& m = source_.mode();
    const std::uint64_t now = unix_ms();
    auto sample = source_.request_sample(fresh_, now);
    const bool picture = sample && *sample == vcam::Sample::Picture;
    if (picture) {
      held_.swap(fresh_);
      held_ms_ = now;
    }
    // A read that meets the feeder in the middle of a write fails as a stale picture does; a
    // moment's repeat of the last picture keeps such a collision from flashing black.
    const bool showing = picture || (held_ms_ && now - *held_ms_ < kHoldMs);
    if (!showing && !sample) frame::black(fresh_);  // between states: black, not old bytes
    if (showing != showing_picture_) {
      showing_picture_ = showing;
      log::info(showing ? "camera shows the phone's pictures" : "camera shows black");
    }
    convert(showing ? held_ : fresh_, m.width, m.height, *format_, out);
  }

  const Options& options_;
  vcam::Source source_;
  MainLoopPtr loop_;
  ContextPtr context_;
  spa_hook core_hook_{};
  spa_hook stream_hook_{};
  CorePtr core_;
  StreamPtr stream_;
  spa_source* timer_ = nullptr;
  std::optional<PixelFormat> format_;
  Layout layout_;
  std::vector<std::uint8_t> fresh_;  // what the source gave last
  std::vector<std::uint8_t> held_;   // the last picture from the feeder
  std::optional<std::uint64_t> held_ms_;
  std::uint64_t sequence_ = 0;
  bool announced_ = false;
  bool showing_picture_ = false;
  bool quitting_ = false;
  int status_ = kExitOk;
};

}  // namespace

int run(const Options& options) {
  // A parent that stopped reading must not kill the host with the "ready" line.
  ::signal(SIGPIPE, SIG_IGN);
  auto lock = vcam::HostLock::acquire(sys::runtime_dir());
  if (!lock) {
    if (lock.error().held) {
      std::fprintf(stderr, "olvane-vcam is already running\n");
      return kExitAlreadyRunning;
    }
    log::error("camera host lock: " + lock.error().text);
    return kExitFailed;
  }
  ChannelName channel{options.channel.empty() ? frame::Mapping::channel_name() : options.channel};
  // A killed host's channel still holds its last picture; the feeder opens the fresh one.
  frame::Mapping::remove(channel.name);

  Library library;
  Host host(options, channel.name);
  if (!host.prepare()) return host.status();
  if (auto made = frame::Mapping::open(channel.name, /*create=*/true); !made) {
    log::error("camera frame channel: " + made.error());
    return kExitFailed;
  }
  return host.serve();
}

}  // namespace olvane::vcam_host
