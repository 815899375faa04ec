#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "log/log.h"
#include "media/audio_out.h"
#include "vmic/vmic.h"

namespace olvane::vmic {
namespace {

template <auto Destroy>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Destroy(p);
  }
};
using ThreadLoopPtr = std::unique_ptr<pw_thread_loop, Deleter<pw_thread_loop_destroy>>;
using MainLoopPtr = std::unique_ptr<pw_main_loop, Deleter<pw_main_loop_destroy>>;
using ContextPtr = std::unique_ptr<pw_context, Deleter<pw_context_destroy>>;
using CorePtr = std::unique_ptr<pw_core, Deleter<pw_core_disconnect>>;
using StreamPtr = std::unique_ptr<pw_stream, Deleter<pw_stream_destroy>>;
struct RegistryDeleter {
  void operator()(pw_registry* r) const { pw_proxy_destroy(reinterpret_cast<pw_proxy*>(r)); }
};
using RegistryPtr = std::unique_ptr<pw_registry, RegistryDeleter>;

// At most 0.2 s of the phone's sound waits for the recording programs.
constexpr std::size_t kQueueLimit = kRate * kChannels / 5;
constexpr std::uint32_t kFrameBytes = kChannels * sizeof(float);
// How often a lost server is looked for again, in seconds.
constexpr time_t kRetryEvery = 1;
// How long create() waits for the server to show the node, and present() for its answer.
constexpr std::int64_t kCreateWaitNs = 1'000'000'000;
constexpr time_t kPresentWait = 5;

// The library's global state is set up once per process and kept: other users of it in the
// same process (the camera's feeder, tests) may come and go.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

std::string no_server(const std::string& why) {
  return i18n::trf("нет звукового сервера PipeWire: {}", why);
}
std::string system_text(int code) { return code != 0 ? std::strerror(code) : "unknown"; }

}  // namespace

struct VirtualMic::Impl {
  media::AudioQueue queue{kQueueLimit};
  std::atomic<bool> connected{false};
  // The stream as the process callback sees it: that runs on the context's data thread, while
  // the stream is made and destroyed on the loop's thread.
  std::atomic<pw_stream*> live{nullptr};

  ThreadLoopPtr loop;
  ContextPtr context;
  // Listeners outlive what they listen to.
  spa_hook core_hook{};
  spa_hook stream_hook{};
  CorePtr core;
  StreamPtr stream;
  spa_source* retry = nullptr;
  // The loop's thread only (or before it starts, or with its lock).
  bool lost = false;
  bool told_lost = false;

  ~Impl() {
    // The loop's thread first, so that no callback of it runs while the rest goes.
    if (loop) pw_thread_loop_stop(loop.get());
    drop_server();
    context.reset();
    loop.reset();
  }

  // Connects to the server and offers the node; false with the system's error code.
  bool connect_server(int& error) {
    core.reset(pw_context_connect(context.get(), nullptr, 0));
    if (!core) {
      error = errno;
      return false;
    }
    static const pw_core_events core_events = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.error = &Impl::on_core_error;
      return e;
    }();
    pw_core_add_listener(core.get(), &core_hook, &core_events, this);

    pw_properties* props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME, kNodeName,
                          PW_KEY_NODE_DESCRIPTION, kDescription, nullptr);
    stream.reset(pw_stream_new(core.get(), kNodeName, props));
    if (!stream) {
      error = errno;
      drop_server();
      return false;
    }
    static const pw_stream_events stream_events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = &Impl::on_state_changed;
      e.process = &Impl::on_process;
      return e;
    }();
    pw_stream_add_listener(stream.get(), &stream_hook, &stream_events, this);
    live = stream.get();

    std::uint8_t storage[256];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = kRate;
    info.channels = kChannels;
    info.position[0] = SPA_AUDIO_CHANNEL_FL;
    info.position[1] = SPA_AUDIO_CHANNEL_FR;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    // A source node: the graph's driver pulls it whenever a program records it.
    const auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    if (const int r =
            pw_stream_connect(stream.get(), PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
        r < 0) {
      error = -r;
      drop_server();
      return false;
    }
    return true;
  }

  // Lets go of the stream and the connection, without their callbacks.
  void drop_server() {
    connected = false;
    if (stream) {
      spa_hook_remove(&stream_hook);
      // Destroying waits for the data thread to leave the node; only then is the pointer
      // the process callback reads cleared.
      stream.reset();
      live = nullptr;
    }
    if (core) {
      spa_hook_remove(&core_hook);
      core.reset();
    }
  }

  // The server or the node went away: look for the server once a second until it is back.
  void on_lost(const std::string& why) {
    connected = false;
    if (lost) return;
    lost = true;
    // Once per loss of a node that was there: a server that keeps refusing the node is not
    // told every second.
    if (!told_lost) {
      told_lost = true;
      log::warn("virtual microphone lost its sound server; trying again every second",
                {{"node", kNodeName}, {"error", why}});
    }
    timespec every{kRetryEvery, 0};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop.get()), retry, &every, &every, false);
  }

  static void on_retry(void* data, std::uint64_t) {
    auto* self = static_cast<Impl*>(data);
    if (!self->lost) return;
    // The objects of the old connection cannot be destroyed inside their own callbacks, so
    // they go here.
    self->drop_server();
    int error = 0;
    if (!self->connect_server(error)) return;  // the timer tries again
    self->lost = false;
    timespec off{0, 0};
    pw_loop_update_timer(pw_thread_loop_get_loop(self->loop.get()), self->retry, &off, &off, false);
  }

  static void on_core_error(void* data, std::uint32_t id, int seq, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    const std::string text = message != nullptr ? message : spa_strerror(res);
    if (id == PW_ID_CORE && res == -EPIPE) {
      self->on_lost(text);
      return;
    }
    log::warn("virtual microphone: PipeWire error", {{"id", id}, {"seq", seq}, {"error", text}});
  }

  static void on_state_changed(void* data, pw_stream_state, pw_stream_state state,
                               const char* error) {
    auto* self = static_cast<Impl*>(data);
    switch (state) {
      case PW_STREAM_STATE_PAUSED:
      case PW_STREAM_STATE_STREAMING:
        if (!self->connected.exchange(true)) {
          self->told_lost = false;
          log::info("virtual microphone connected", {{"node", kNodeName}});
          pw_thread_loop_signal(self->loop.get(), false);
        }
        break;
      case PW_STREAM_STATE_ERROR:
      case PW_STREAM_STATE_UNCONNECTED:
        self->on_lost(error != nullptr ? error : pw_stream_state_as_string(state));
        pw_thread_loop_signal(self->loop.get(), false);
        break;
      case PW_STREAM_STATE_CONNECTING:
        break;
    }
  }

  // On the data thread: one period of the phone's sound, or silence where it ran dry.
  static void on_process(void* data) {
    auto* self = static_cast<Impl*>(data);
    pw_stream* s = self->live.load();
    if (s == nullptr) return;
    pw_buffer* b = pw_stream_dequeue_buffer(s);
    if (b == nullptr) return;
    spa_data& d = b->buffer->datas[0];
    if (d.data == nullptr || d.chunk == nullptr) {
      pw_stream_queue_buffer(s, b);
      return;
    }
    std::uint64_t frames = d.maxsize / kFrameBytes;
    if (b->requested != 0) frames = std::min<std::uint64_t>(frames, b->requested);
    const std::size_t bytes = frames * kFrameBytes;
    self->queue.fill({static_cast<std::uint8_t*>(d.data), bytes}, media::SampleFormat::F32,
                     kChannels);
    d.chunk->offset = 0;
    d.chunk->stride = kFrameBytes;
    d.chunk->size = static_cast<std::uint32_t>(bytes);
    pw_stream_queue_buffer(s, b);
  }
};

VirtualMic::VirtualMic(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VirtualMic::VirtualMic(VirtualMic&&) noexcept = default;
VirtualMic& VirtualMic::operator=(VirtualMic&&) noexcept = default;
VirtualMic::~VirtualMic() = default;

tl::expected<VirtualMic, std::string> VirtualMic::create() {
  init_library();
  auto impl = std::make_unique<Impl>();
  impl->loop.reset(pw_thread_loop_new("olvane-vmic", nullptr));
  if (!impl->loop) return tl::unexpected(no_server(system_text(errno)));
  pw_loop* loop = pw_thread_loop_get_loop(impl->loop.get());
  impl->context.reset(pw_context_new(loop, nullptr, 0));
  if (!impl->context) return tl::unexpected(no_server(system_text(errno)));
  // Nothing runs on the loop yet: no lock is needed until it starts.
  impl->retry = pw_loop_add_timer(loop, &Impl::on_retry, impl.get());
  int error = 0;
  if (!impl->connect_server(error)) return tl::unexpected(no_server(system_text(error)));
  if (const int r = pw_thread_loop_start(impl->loop.get()); r < 0)
    return tl::unexpected(no_server(spa_strerror(r)));

  // The node usually shows within milliseconds; waiting (the lock is let go meanwhile) makes
  // it there for whoever looks right after.
  pw_thread_loop_lock(impl->loop.get());
  timespec deadline{};
  pw_thread_loop_get_time(impl->loop.get(), &deadline, kCreateWaitNs);
  while (!impl->connected && !impl->lost) {
    if (pw_thread_loop_timed_wait_full(impl->loop.get(), &deadline) != 0) break;
  }
  pw_thread_loop_unlock(impl->loop.get());
  return VirtualMic(std::move(impl));
}

void VirtualMic::play(std::span<const std::int16_t> samples) {
  std::vector<float> f(samples.size() - samples.size() % kChannels);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(samples[i]) / 32768.0f;
  impl_->queue.push(f);
}

bool VirtualMic::connected() const { return impl_->connected; }

tl::expected<bool, std::string> present() {
  init_library();
  MainLoopPtr loop(pw_main_loop_new(nullptr));
  if (!loop) return tl::unexpected(no_server(system_text(errno)));
  ContextPtr context(pw_context_new(pw_main_loop_get_loop(loop.get()), nullptr, 0));
  if (!context) return tl::unexpected(no_server(system_text(errno)));
  CorePtr core(pw_context_connect(context.get(), nullptr, 0));
  if (!core) return tl::unexpected(no_server(system_text(errno)));

  struct Query {
    pw_main_loop* loop = nullptr;
    int pending = 0;
    bool found = false;
    std::optional<std::string> error;
  } q;
  q.loop = loop.get();

  static const pw_registry_events registry_events = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = [](void* data, std::uint32_t, std::uint32_t, const char* type, std::uint32_t,
                  const spa_dict* props) {
      if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
      const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
      if (name != nullptr && std::strcmp(name, kNodeName) == 0)
        static_cast<Query*>(data)->found = true;
    };
    return e;
  }();
  static const pw_core_events core_events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    // Every global of the registry arrives before the answer to the sync sent after it.
    e.done = [](void* data, std::uint32_t id, int seq) {
      auto* q = static_cast<Query*>(data);
      if (id == PW_ID_CORE && seq == q->pending) pw_main_loop_quit(q->loop);
    };
    e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
      auto* q = static_cast<Query*>(data);
      if (id != PW_ID_CORE || res != -EPIPE) return;
      q->error = no_server(message != nullptr ? message : spa_strerror(res));
      pw_main_loop_quit(q->loop);
    };
    return e;
  }();

  spa_hook core_hook{}, registry_hook{};
  pw_core_add_listener(core.get(), &core_hook, &core_events, &q);
  RegistryPtr registry(pw_core_get_registry(core.get(), PW_VERSION_REGISTRY, 0));
  if (!registry) return tl::unexpected(no_server(system_text(errno)));
  pw_registry_add_listener(registry.get(), &registry_hook, &registry_events, &q);
  q.pending = pw_core_sync(core.get(), PW_ID_CORE, 0);

  spa_source* timer = pw_loop_add_timer(
      pw_main_loop_get_loop(loop.get()),
      [](void* data, std::uint64_t) {
        auto* q = static_cast<Query*>(data);
        q->error = i18n::tr("звуковой сервер PipeWire не ответил");
        pw_main_loop_quit(q->loop);
      },
      &q);
  timespec wait{kPresentWait, 0}, never{0, 0};
  pw_loop_update_timer(pw_main_loop_get_loop(loop.get()), timer, &wait, &never, false);
  pw_main_loop_run(loop.get());

  spa_hook_remove(&registry_hook);
  spa_hook_remove(&core_hook);
  registry.reset();
  core.reset();
  if (q.error) return tl::unexpected(*q.error);
  return q.found;
}

}  // namespace olvane::vmic
