// H.264 with libavcodec: one decoding thread (frame threads would hold a picture back per
// thread) and low-delay output, so that every access unit gives its picture at once.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "media/decoder.h"

namespace olvane::media {
namespace {

// av_strerror fills the buffer with a generic message even for a code it does not know, so the
// result is never empty.
std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// The libav free functions take a pointer to the pointer and null it. Here that is only the
// by-value parameter; the unique_ptr drops its own copy.
struct ContextDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

// One frame and one packet are reused for every access unit, so calls on the same decoder must not
// overlap.
struct Decoder::Impl {
  std::unique_ptr<AVCodecContext, ContextDeleter> context;
  std::unique_ptr<AVFrame, FrameDeleter> frame;
  std::unique_ptr<AVPacket, PacketDeleter> packet;
};

Decoder::Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here because Impl is complete only in this file.
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

tl::expected<Decoder, std::string> Decoder::create() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return tl::unexpected(std::string("libavcodec has no H.264 decoder"));
  auto impl = std::make_unique<Impl>();
  impl->context.reset(avcodec_alloc_context3(codec));
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->context || !impl->frame || !impl->packet)
    return tl::unexpected(std::string("out of memory for the video decoder"));
  // Both settings must precede avcodec_open2, which sets the decoder up from them.
  impl->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  impl->context->thread_count = 1;
  if (int r = avcodec_open2(impl->context.get(), codec, nullptr); r < 0)
    return tl::unexpected("opening the H.264 decoder: " + av_text(r));
  return Decoder(std::move(impl));
}

// Sends one access unit, then drains every picture that is ready, so `picture` may run several
// times or not at all. Pictures handed over before an error stay delivered.
tl::expected<void, std::string> Decoder::decode_raw(
    std::span<const std::uint8_t> unit, std::uint64_t pts_us,
    const std::function<void(const Yuv420&)>& picture) {
  AVPacket* pkt = impl_->packet.get();
  // Not reference-counted: libavcodec copies the bytes (with the padding it wants) itself.
  pkt->data = const_cast<std::uint8_t*>(unit.data());
  pkt->size = static_cast<int>(unit.size());
  pkt->pts = static_cast<std::int64_t>(pts_us);
  const int sent = avcodec_send_packet(impl_->context.get(), pkt);
  // Clears the borrowed pointer, so the reused packet does not keep pointing at the caller's
  // bytes, and frees none of them.
  av_packet_unref(pkt);
  if (sent < 0 && sent != AVERROR(EAGAIN)) return tl::unexpected("decoding: " + av_text(sent));
  for (;;) {
    AVFrame* f = impl_->frame.get();
    const int got = avcodec_receive_frame(impl_->context.get(), f);
    // EAGAIN only means that more input is needed: a unit that yields no picture is still a
    // success.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
    if (got < 0) return tl::unexpected("decoding: " + av_text(got));
    const auto format = static_cast<AVPixelFormat>(f->format);
    // Both formats have the same three byte planes, with chroma halved each way, so the
    // assignments below fit either.
    if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
      av_frame_unref(f);
      return tl::unexpected(std::string("the video's pictures are not 8-bit 4:2:0 (") +
                            std::to_string(static_cast<int>(format)) + ")");
    }
    Yuv420 in;
    in.y = f->data[0];
    in.y_stride = static_cast<std::size_t>(f->linesize[0]);
    in.u = f->data[1];
    in.v = f->data[2];
    in.uv_stride = static_cast<std::size_t>(f->linesize[1]);
    in.uv_step = 1;
    in.width = static_cast<std::size_t>(f->width);
    in.height = static_cast<std::size_t>(f->height);
    // The planes belong to the frame and are released right after, so the callback must copy what
    // it keeps.
    picture(in);
    av_frame_unref(f);
  }
}

tl::expected<std::vector<Frame>, std::string> Decoder::decode(std::span<const std::uint8_t> unit,
                                                              std::uint64_t pts_us) {
  std::vector<Frame> frames;
  auto done = decode_raw(unit, pts_us, [&](const Yuv420& in) {
    Frame f;
    f.width = in.width;
    f.height = in.height;
    // For 1920 × 1080 this is 8,294,400 bytes, in rows of 7,680.
    f.rgba.resize(in.width * in.height * 4);
    // Joins its worker threads before returning, so none reads the planes after they are released.
    yuv420_to_rgba(in, f.rgba.data(), in.width * 4);
    frames.push_back(std::move(f));
  });
  // Drops any pictures already converted from this unit.
  if (!done) return tl::unexpected(done.error());
  return frames;
}

}  // namespace olvane::media
