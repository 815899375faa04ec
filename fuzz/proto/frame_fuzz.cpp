// Fuzzes the frame reader and the Envelope decoder with arbitrary peer bytes.
//
// The input is read as a stream of frames until its end or the first error, and decoded
// directly as one Envelope body. Whatever decodes must encode again, and encoding must be
// stable: decode(encode(m)) encodes to the same bytes, through encode_frame, write_frame and
// read_frame alike. No single allocation may exceed one frame plus a little.
#include <google/protobuf/stubs/logging.h>
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "proto/framing_impl.h"

namespace {

using namespace olvane;
using Bytes = std::vector<std::uint8_t>;

// An asio stream over bytes in memory: reads hand out at most `kStep` bytes at a time, as a
// socket would in pieces; writes append to `written`.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type ex, std::span<const std::uint8_t> input)
      : ex_(std::move(ex)), input_(input) {}

  executor_type get_executor() { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          std::error_code ec;
          std::size_t n = 0;
          if (asio::buffer_size(buffers) == 0) {
            // An empty read succeeds even at the end, as on a socket.
          } else if (pos_ == input_.size()) {
            ec = asio::error::eof;
          } else {
            const std::size_t avail = std::min(kStep, input_.size() - pos_);
            n = asio::buffer_copy(buffers, asio::buffer(input_.data() + pos_, avail));
            pos_ += n;
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          const std::size_t n = std::min(kStep, asio::buffer_size(buffers));
          const std::size_t at = written.size();
          written.resize(at + n);
          asio::buffer_copy(asio::buffer(written.data() + at, n), buffers, n);
          complete(std::move(handler), std::error_code(), n);
        },
        token, buffers);
  }

  Bytes written;

 private:
  static constexpr std::size_t kStep = 4093;

  // Completions are posted, never run inside the initiating call, as asio requires.
  template <class Handler>
  void complete(Handler handler, std::error_code ec, std::size_t n) {
    auto ex = asio::get_associated_executor(handler, ex_);
    asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  executor_type ex_;
  std::span<const std::uint8_t> input_;
  std::size_t pos_ = 0;
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "frame fuzz: %s\n", what);
  std::abort();
}

// Runs the task that `make` starts until it ends, on one context kept for every input (making
// a context per input costs more than the input).
template <class Make>
void run(Make make) {
  static asio::io_context io;
  io.restart();
  asio::co_spawn(io, make(io.get_executor()), asio::detached);
  io.run();
}

// Encodes `m` by every route and checks that the routes agree and that decoding the encoding
// gives a message that encodes to the same bytes again.
rt::Task<void> check_encodings(asio::any_io_executor ex, const proto::Envelope& m) {
  auto frame = proto::encode_frame(m);
  if (!frame) {
    // A decoded body can re-encode larger (negative int32 values written in 5 bytes come
    // back as 10), so a body near the limit may not fit any more.
    if (frame.error().kind() != proto::FrameError::Kind::TooLarge) fail("encode: not TooLarge");
    co_return;
  }
  if (proto::prefix_length({(*frame)[0], (*frame)[1], (*frame)[2], (*frame)[3]}) !=
      frame->size() - proto::PREFIX_LEN)
    fail("prefix does not give the body length");
  (void)proto::debug_string(m);
  (void)proto::msg_name(m);

  MemoryStream out(ex, {});
  auto write = proto::write_frame(out, m);
  auto written = co_await std::move(write);
  if (!written) fail("write_frame failed where encode_frame did not");
  if (out.written != *frame) fail("write_frame wrote other bytes than encode_frame");

  MemoryStream in(ex, out.written);
  auto read = proto::read_frame(in);
  auto back = co_await std::move(read);
  if (!back || !*back) fail("a frame of our own does not read back");
  auto again = proto::encode_frame(**back);
  if (!again || *again != *frame) fail("encoding is not stable");
  auto end = proto::read_frame(in);
  auto after = co_await std::move(end);
  if (!after || *after) fail("no end of stream after the only frame");
}

rt::Task<void> read_all(asio::any_io_executor ex, std::span<const std::uint8_t> input) {
  MemoryStream in(ex, input);
  for (;;) {
    auto read = proto::read_frame(in);
    auto r = co_await std::move(read);
    if (!r) {
      if (r.error().text().empty()) fail("an error without text");
      co_return;
    }
    if (!*r) co_return;
    auto check = check_encodings(ex, **r);
    co_await std::move(check);
  }
}

// Set while an input is processed: the fuzzer's own buffers are larger than a frame.
bool watching = false;

// Called by the sanitizer for every allocation.
void on_malloc(const volatile void*, std::size_t size) {
  // The body buffer, and the decoded copy of its largest field, are at most one frame each.
  static constexpr std::size_t kLimit = proto::MAX_FRAME + (1u << 20);
  if (watching && size > kLimit) {
    std::fprintf(stderr, "frame fuzz: allocation of %zu bytes\n", size);
    std::abort();
  }
}
void on_free(const volatile void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Peer text that is not UTF-8 makes protobuf log an error line each time; the decode
  // failure itself is what counts here.
  google::protobuf::SetLogHandler(nullptr);
  __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  watching = true;
  run([&](asio::any_io_executor ex) { return read_all(ex, input); });

  auto direct = proto::decode_envelope(input);
  if (direct) run([&](asio::any_io_executor ex) { return check_encodings(ex, *direct); });
  watching = false;
  return 0;
}
