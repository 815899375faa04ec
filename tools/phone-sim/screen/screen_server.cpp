// The simulated screen server: a control socket, screen and camera video made of prepared
// H.264 clips, and a tone as the phone's sound and microphone.
//
// Faults (Options::faults), misbehaviours that exercise the desktop's error paths:
//   "control-no-hello"  answers Ping with Pong but never sends Hello (a server not of ours)
//   "control-no-pong"   sends Hello but never answers Ping (a server that hangs)
//   "control-garbage"   sends a line of text instead of Hello; its first 4 bytes read as a
//                       frame length far over 16 MiB. Later messages are still recorded.
//   "control-close"     closes every control connection right after accepting it
//   "video-close"       closes the screen video right after reading the request
//   "video-oversize"    answers the request with a packet header announcing 17825792 bytes
//                       (17 MiB), then sends nothing more until the desktop closes
//   "video-cut"         sends the configuration, then a key frame's header and half of its
//                       payload, and closes
//   "camera-close", "camera-oversize", "camera-cut"   the same on the camera socket
//   "camera-resize"     one second into the camera stream, switches to the smallest clip of
//                       the other aspect (16:9 <-> 4:3), as a camera whose picture size
//                       changes while it streams
//   "audio-close"       closes the sound socket right after reading the request
//   "mic-close"         the same on the microphone socket
//
// Every connection is one task on the runtime (a control connection adds its writer task);
// kill() aborts them all, and an aborted task's frame takes its socket with it.
#include "screen/screen_server.h"

#include <google/protobuf/util/json_util.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <vector>

#include "proto/envelope.h"
#include "proto/framing.h"
#include "rt/channel.h"
#include "rt/time.h"
#include "rt/watch.h"
#include "screen/clips.h"

namespace olvane::sim {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The first 8 bytes of a video packet header: two flags above the presentation time.
constexpr std::uint64_t kConfigFlag = 1ULL << 63;
constexpr std::uint64_t kKeyFrameFlag = 1ULL << 62;
constexpr std::size_t kHeaderSize = 12;
constexpr std::uint32_t kOversizeLength = 17825792;

// Sound and microphone: 48 kHz stereo s16le, sent in blocks of 10 ms.
constexpr double kSampleRate = 48000;
constexpr std::size_t kBlockFrames = 480;
constexpr rt::Duration kBlockTime = 10ms;
constexpr std::size_t kFrameBytes = 4;
constexpr double kToneAmplitude = 8000;

// "olvane-srv" is the process name the desktop looks for on a phone.
constexpr std::string_view kProcessName = "olvane-srv";

enum class Kind { Control, Video, Camera, Sound, Mic };

// A socket of the server: its abstract name and the short name its events and faults use.
struct Socket {
  std::string_view name;
  std::string_view short_name;
  Kind kind;
};

constexpr std::array kSockets{
    Socket{"olvane", "control", Kind::Control},      Socket{"olvane-video", "video", Kind::Video},
    Socket{"olvane-camera", "camera", Kind::Camera}, Socket{"olvane-audio", "audio", Kind::Sound},
    Socket{"olvane-mic", "mic", Kind::Mic},
};

const Socket* find_socket(std::string_view name) {
  for (const Socket& s : kSockets) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// ---- bytes ----

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::array<std::uint8_t, kHeaderSize> packet_header(std::uint64_t flags_and_pts,
                                                    std::uint32_t length) {
  std::array<std::uint8_t, kHeaderSize> h{};
  for (int i = 0; i < 8; ++i) h[i] = static_cast<std::uint8_t>(flags_and_pts >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  return h;
}

std::optional<Bytes> frame_of(const proto::Envelope& envelope) {
  auto frame = proto::encode_frame(envelope);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

// The message an envelope holds, as JSON with the schema's field names and every field shown.
nlohmann::json message_json(const proto::Envelope& envelope) {
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = true;
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(envelope, &text, options).ok()) {
    return nlohmann::json::object();
  }
  // {"touch": {...}}: the envelope's only member is the message.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || json.size() != 1) return nlohmann::json::object();
  return json.begin().value();
}

// When to send next: one period after the last send, or now when sending fell more than a
// period behind (a reader that stalled), so that the stream goes on in real time instead of
// catching up in a burst.
rt::Clock::time_point next_due(rt::Clock::time_point due, rt::Duration period) {
  due += period;
  const auto now = rt::Clock::now();
  return now > due + period ? now : due;
}

std::uint64_t micros(rt::Duration d) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// ---- the server's state, shared with its connection tasks ----

struct State {
  ScreenServer::Options options;
  std::shared_ptr<const ClipLibrary> clips;
  // RotateScreen messages so far: an odd count means landscape.
  std::atomic<std::uint64_t> rotations{0};

  std::mutex mu;  // guards what follows
  bool killed = false;
  std::vector<rt::JoinHandle<>> tasks;
  std::map<std::uint64_t, rt::UnboundedSender<Bytes>> controls;  // for phone clipboard changes
  std::uint64_t next_control = 0;

  bool fault(std::string_view socket, std::string_view what) const {
    std::string name(socket);
    name += '-';
    name += what;
    return options.faults.contains(name);
  }
  void record(std::string_view event, nlohmann::json fields) const {
    options.events.record(options.phone, event, std::move(fields));
  }
};

// Sends nothing more and waits until the desktop closes the connection (or the task ends).
rt::Task<void> wait_for_close(tcp::socket& socket) {
  std::array<char, 256> sink{};
  for (;;) {
    auto read = socket.async_read_some(asio::buffer(sink), kNoThrow);
    auto [ec, n] = co_await std::move(read);
    (void)n;
    if (ec) co_return;
  }
}

// Reads an opening request of `size` bytes; nothing when the connection ended first.
template <std::size_t N>
rt::Task<std::optional<std::array<std::uint8_t, N>>> read_request(tcp::socket& socket,
                                                                  std::size_t size) {
  std::array<std::uint8_t, N> request{};
  auto read = asio::async_read(socket, asio::buffer(request.data(), size), kNoThrow);
  auto [ec, n] = co_await std::move(read);
  (void)n;
  if (ec) co_return std::nullopt;
  co_return request;
}

// ---- control ----

// The only writer of one control connection: frames go out whole and in order.
rt::Task<void> write_frames(std::shared_ptr<tcp::socket> socket, rt::Receiver<Bytes> queue) {
  for (;;) {
    auto next = queue.recv();
    auto bytes = co_await std::move(next);
    if (!bytes) co_return;
    auto write = asio::async_write(*socket, asio::buffer(*bytes), kNoThrow);
    auto [ec, n] = co_await std::move(write);
    (void)n;
    if (ec) co_return;
  }
}

Bytes greeting(const State& state) {
  if (state.fault("control", "garbage")) {
    constexpr std::string_view kText = "garbage, not a frame\n";
    return Bytes(kText.begin(), kText.end());
  }
  proto::Hello hello;
  hello.set_protocol_version(1);
  hello.set_component_version(state.options.version);
  hello.set_role(proto::Hello::ROLE_SERVER);
  hello.set_device_name(std::string(kProcessName));
  return frame_of(proto::wrap(std::move(hello))).value_or(Bytes());
}

void handle_message(State& state, const proto::Envelope& envelope,
                    const rt::UnboundedSender<Bytes>& replies) {
  state.record("control",
               {{"msg", std::string(proto::msg_name(envelope))}, {"body", message_json(envelope)}});
  if (const auto* ping = proto::get_if<proto::Ping>(envelope)) {
    if (state.fault("control", "no-pong")) return;
    proto::Pong pong;
    pong.set_nonce(ping->nonce());
    if (auto frame = frame_of(proto::wrap(std::move(pong)))) replies.send(std::move(*frame));
  } else if (const auto* update = proto::get_if<proto::ClipboardUpdate>(envelope)) {
    if (state.options.on_clipboard) state.options.on_clipboard(update->text());
  } else if (proto::holds<proto::RotateScreen>(envelope)) {
    state.rotations.fetch_add(1);
  }
}

rt::Task<void> serve_control(std::shared_ptr<State> state, tcp::socket connection) {
  if (state->fault("control", "close")) co_return;  // the socket closes with this frame
  auto socket = std::make_shared<tcp::socket>(std::move(connection));
  auto queue = rt::unbounded_channel<Bytes>();
  auto& replies = queue.tx;
  std::uint64_t id = 0;
  {
    std::lock_guard lk(state->mu);
    id = state->next_control++;
    state->controls.emplace(id, replies);
  }
  // The writer shares this task's strand, since one socket must not be used from two threads
  // at once, and it ends with this task.
  const auto strand = co_await asio::this_coro::executor;
  rt::AbortOnDrop writer(
      rt::Handle::current().spawn_on(strand, write_frames(socket, std::move(queue.rx))));
  if (!state->fault("control", "no-hello")) replies.send(greeting(*state));

  for (;;) {
    auto read = proto::read_frame(*socket);
    auto frame = co_await std::move(read);
    if (!frame || !*frame) break;  // an error or the end: never read the socket again
    handle_message(*state, **frame, replies);
  }
  std::lock_guard lk(state->mu);
  state->controls.erase(id);
}

// ---- video ----

std::string clip_size(const Clip& clip) {
  return std::to_string(clip.name.width) + "x" + std::to_string(clip.name.height);
}

struct VideoRequest {
  bool camera = false;
  bool front = false;
  std::uint32_t max_size = 0;
  std::uint32_t bit_rate = 0;
  std::uint32_t max_fps = 0;
  bool wide = true;  // the camera's 16:9 rather than 4:3
};

nlohmann::json request_json(const VideoRequest& r) {
  nlohmann::json fields = {
      {"max_size", r.max_size}, {"bit_rate", r.bit_rate}, {"max_fps", r.max_fps}};
  if (r.camera) {
    fields["front"] = r.front;
    fields["wide"] = r.wide;
  }
  return fields;
}

// Writes one packet; `announced` is the header's length, normally the payload's own.
rt::Task<bool> send_packet(tcp::socket& socket, std::uint64_t flags_and_pts,
                           std::string_view payload, std::uint32_t announced) {
  const auto header = packet_header(flags_and_pts, announced);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(header),
                                                  asio::buffer(payload.data(), payload.size())};
  auto write = asio::async_write(socket, buffers, kNoThrow);
  auto [ec, n] = co_await std::move(write);
  (void)n;
  co_return !ec;
}

rt::Task<bool> send_packet(tcp::socket& socket, std::uint64_t flags_and_pts,
                           std::string_view payload) {
  return send_packet(socket, flags_and_pts, payload, static_cast<std::uint32_t>(payload.size()));
}

class VideoStream {
 public:
  VideoStream(std::shared_ptr<State> state, tcp::socket& socket, VideoRequest request)
      : state_(std::move(state)), socket_(socket), request_(request) {}

  // The clip the request asks for, in the screen's present orientation.
  const Clip* pick() {
    rotations_ = state_->rotations.load();
    return state_->clips->pick(kind(), shape(), request_.max_size);
  }

  // Plays `clip` in a loop in real time until the connection fails. The screen follows
  // rotations: the other orientation's clip starts with its configuration and key frame.
  rt::Task<void> play(const Clip* clip) {
    const auto start = rt::Clock::now();
    auto due = start;
    std::size_t index = 0;
    bool config_due = true;
    bool resized = false;
    for (;;) {
      co_await rt::sleep_until(due);
      if (!request_.camera && state_->rotations.load() != rotations_) {
        if (const Clip* turned = pick()) {
          clip = turned;
          index = 0;
          config_due = true;
        }
      }
      if (request_.camera && !resized && due - start >= std::chrono::seconds(1) &&
          state_->fault("camera", "resize")) {
        resized = true;
        // A limit of 1 picks the smallest clip of that aspect.
        if (const Clip* other = state_->clips->pick(kind(), other_aspect(), 1)) {
          clip = other;
          index = 0;
          config_due = true;
          state_->record("camera-resize", {{"clip", clip_size(*clip)}});
        }
      }
      // Stamped with the time it was due: increasing by at least a frame time, across loops
      // of the clip too.
      const std::uint64_t pts = micros(due - start);
      const Picture& picture = clip->video.pictures[index];
      if (config_due || picture.key) {
        auto config = send_packet(socket_, kConfigFlag | pts, clip->video.config);
        if (!co_await std::move(config)) co_return;
        config_due = false;
      }
      auto media = send_packet(socket_, (picture.key ? kKeyFrameFlag : 0) | pts, picture.data);
      if (!co_await std::move(media)) co_return;
      index = (index + 1) % clip->video.pictures.size();
      due = next_due(due, frame_time(*clip));
    }
  }

  // "-cut": the configuration, then a key frame that stops halfway.
  rt::Task<void> play_cut(const Clip& clip) {
    auto config = send_packet(socket_, kConfigFlag, clip.video.config);
    if (!co_await std::move(config)) co_return;
    const std::string_view picture = clip.video.pictures.front().data;
    auto half = send_packet(socket_, kKeyFrameFlag, picture.substr(0, picture.size() / 2),
                            static_cast<std::uint32_t>(picture.size()));
    co_await std::move(half);
  }

  // "-oversize": a header announcing more than a reader may accept.
  rt::Task<void> play_oversize() {
    auto header = send_packet(socket_, kKeyFrameFlag, {}, kOversizeLength);
    if (!co_await std::move(header)) co_return;
    auto wait = wait_for_close(socket_);
    co_await std::move(wait);
  }

 private:
  std::string_view kind() const {
    return !request_.camera ? "screen" : (request_.front ? "camera-front" : "camera-back");
  }

  Shape other_aspect() const { return request_.wide ? Shape::Standard : Shape::Wide; }

  Shape shape() const {
    if (request_.camera) return request_.wide ? Shape::Wide : Shape::Standard;
    return rotations_ % 2 == 1 ? Shape::Landscape : Shape::Portrait;
  }

  // Paced at the clip's rate, or slower when the desktop asks for fewer frames.
  rt::Duration frame_time(const Clip& clip) const {
    std::uint32_t fps = clip.name.fps;
    if (request_.max_fps != 0) fps = std::min(fps, request_.max_fps);
    return std::chrono::duration_cast<rt::Duration>(std::chrono::nanoseconds(1'000'000'000 / fps));
  }

  std::shared_ptr<State> state_;
  tcp::socket& socket_;
  VideoRequest request_;
  std::uint64_t rotations_ = 0;
};

// Screen video: 12 request bytes (max_size, bit_rate, max_fps); camera video: 20 (facing, the
// same three, aspect), all big-endian.
rt::Task<void> serve_video(std::shared_ptr<State> state, tcp::socket socket, Socket which) {
  VideoRequest request;
  request.camera = which.kind == Kind::Camera;
  auto read = read_request<20>(socket, request.camera ? 20 : 12);
  const auto bytes = co_await std::move(read);
  if (!bytes) co_return;
  const std::uint8_t* p = bytes->data();
  if (request.camera) {
    request.front = be32(p) == 1;
    request.wide = be32(p + 16) == 0;
    p += 4;
  }
  request.max_size = be32(p);
  request.bit_rate = be32(p + 4);
  request.max_fps = be32(p + 8);

  VideoStream stream(state, socket, request);
  const Clip* clip = stream.pick();
  auto fields = request_json(request);
  fields["clip"] = clip == nullptr ? std::string("none") : clip_size(*clip);
  state->record(which.short_name, std::move(fields));

  if (clip == nullptr || state->fault(which.short_name, "close")) co_return;
  if (state->fault(which.short_name, "oversize")) {
    auto play = stream.play_oversize();
    co_await std::move(play);
  } else if (state->fault(which.short_name, "cut")) {
    auto play = stream.play_cut(*clip);
    co_await std::move(play);
  } else {
    auto play = stream.play(clip);
    co_await std::move(play);
  }
}

// ---- sound and microphone ----

// Fills `block` with stereo frames of a sine tone from frame `first` on, both channels alike.
void fill_tone(Bytes& block, double tone_hz, std::uint64_t first) {
  const std::size_t frames = block.size() / kFrameBytes;
  for (std::size_t i = 0; i < frames; ++i) {
    // The phase of this frame within the tone's period, kept small for precision.
    const double cycles = std::fmod(static_cast<double>(first + i) * tone_hz / kSampleRate, 1.0);
    const auto sample = static_cast<std::int16_t>(
        std::lround(kToneAmplitude * std::sin(2 * std::numbers::pi * cycles)));
    const auto u = static_cast<std::uint16_t>(sample);
    for (std::size_t channel = 0; channel < 2; ++channel) {
      block[i * kFrameBytes + 2 * channel] = static_cast<std::uint8_t>(u & 0xff);
      block[i * kFrameBytes + 2 * channel + 1] = static_cast<std::uint8_t>(u >> 8);
    }
  }
}

// 4 request bytes (the value 0), then a tone in real time: 440 Hz for the sound, 660 Hz for
// the microphone, so that a test can tell which one it hears.
rt::Task<void> serve_audio(std::shared_ptr<State> state, tcp::socket socket, Socket which) {
  auto read = read_request<4>(socket, 4);
  const auto request = co_await std::move(read);
  if (!request) co_return;
  state->record(which.short_name, {{"request", be32(request->data())}});
  if (state->fault(which.short_name, "close")) co_return;

  const double tone_hz = which.kind == Kind::Mic ? 660 : 440;
  Bytes block(kBlockFrames * kFrameBytes);
  std::uint64_t frames_sent = 0;
  auto due = rt::Clock::now();
  for (;;) {
    co_await rt::sleep_until(due);
    fill_tone(block, tone_hz, frames_sent);
    auto write = asio::async_write(socket, asio::buffer(block), kNoThrow);
    auto [ec, n] = co_await std::move(write);
    (void)n;
    if (ec) co_return;
    frames_sent += kBlockFrames;
    due = next_due(due, kBlockTime);
  }
}

rt::Task<void> serve(std::shared_ptr<State> state, tcp::socket socket, Socket which) {
  switch (which.kind) {
    case Kind::Control:
      return serve_control(std::move(state), std::move(socket));
    case Kind::Video:
    case Kind::Camera:
      return serve_video(std::move(state), std::move(socket), which);
    case Kind::Sound:
    case Kind::Mic:
      break;
  }
  return serve_audio(std::move(state), std::move(socket), which);
}

// ---- the process ----

class Server final : public ScreenServer {
 public:
  Server(rt::Handle rt, std::shared_ptr<State> state)
      : rt_(std::move(rt)), state_(std::move(state)) {}
  // A server nobody holds any more is a process nobody can reach: it ends like a killed one.
  ~Server() override { kill(); }

  bool accept(const std::string& name, tcp::socket connection) override {
    const Socket* which = find_socket(name);
    if (which == nullptr || !running()) return false;
    // Spawned outside the lock: a task may start at once and take the lock itself.
    auto task = rt_.spawn(serve(state_, std::move(connection), *which));
    std::lock_guard lk(state_->mu);
    if (state_->killed) {
      task.abort();  // killed meanwhile: the connection goes with the rest
      return false;
    }
    std::erase_if(state_->tasks, [](const rt::JoinHandle<>& t) { return t.finished(); });
    state_->tasks.push_back(std::move(task));
    return true;
  }

  void phone_clipboard_changed(const std::string& text) override {
    proto::ClipboardUpdate update;
    update.set_text(text);
    update.set_content_hash(fnv1a(text));
    update.set_is_sensitive(false);
    const auto frame = frame_of(proto::wrap(std::move(update)));
    if (!frame) return;  // over the frame limit: a phone would not send it either
    std::vector<rt::UnboundedSender<Bytes>> targets;
    {
      std::lock_guard lk(state_->mu);
      for (const auto& [id, tx] : state_->controls) targets.push_back(tx);
    }
    for (const auto& tx : targets) tx.send(*frame);
  }

  void kill() override {
    std::vector<rt::JoinHandle<>> tasks;
    {
      std::lock_guard lk(state_->mu);
      if (state_->killed) return;
      state_->killed = true;
      tasks.swap(state_->tasks);
      state_->controls.clear();
    }
    for (const auto& task : tasks) task.abort();
    exited_.set(true);
  }

  bool running() const override {
    std::lock_guard lk(state_->mu);
    return !state_->killed;
  }

  rt::Task<void> exited() override { return wait_exit(exited_.subscribe()); }

 private:
  // Takes the receiver, not `this`: a caller may drop the server while it waits.
  static rt::Task<void> wait_exit(rt::WatchReceiver<bool> exited) {
    auto op = exited.wait_for([](bool dead) { return dead; });
    co_await std::move(op);
  }

  rt::Handle rt_;
  std::shared_ptr<State> state_;
  rt::Watch<bool> exited_{false};
};

}  // namespace

std::filesystem::path default_clips_folder() { return built_clips_folder(); }

std::shared_ptr<ScreenServer> ScreenServer::start(rt::Handle rt, Options options) {
  auto state = std::make_shared<State>();
  state->clips = shared_clips(options.clips.empty() ? default_clips_folder() : options.clips);
  state->options = std::move(options);
  for (const auto& problem : state->clips->problems()) {
    state->record("server_clips", {{"problem", problem}});
  }
  return std::make_shared<Server>(std::move(rt), std::move(state));
}

}  // namespace olvane::sim
