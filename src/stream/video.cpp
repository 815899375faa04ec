/*
 * Sends a screen or camera request and turns the packets that follow into access units. Both
 * connect functions build their request bytes and share open; after that, next reads a header and
 * then a payload of the length it states. A configuration payload waits in pending_ until a
 * picture arrives to carry it. A failed read or an oversized packet goes through fail into
 * failed_, which ends the stream for good.
 */
#include "stream/video.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <utility>

#include "log/log.h"

namespace olvane::stream {

rt::Task<VideoClient::Result<VideoClient>> VideoClient::connect(std::uint16_t port,
                                                                VideoParams params) {
  const auto request = encode_params(params);
  return open(port, std::vector<std::uint8_t>(request.begin(), request.end()));
}

rt::Task<VideoClient::Result<VideoClient>> VideoClient::connect_camera(std::uint16_t port,
                                                                       bool front,
                                                                       VideoParams params,
                                                                       bool wide) {
  const auto request = camera_request(front, params, wide);
  return open(port, std::vector<std::uint8_t>(request.begin(), request.end()));
}

rt::Task<VideoClient::Result<VideoClient>> VideoClient::open(std::uint16_t port,
                                                             std::vector<std::uint8_t> request) {
  auto op = detail::Connection::open(port, std::move(request), false);
  auto conn = co_await std::move(op);
  if (!conn) co_return tl::unexpected(VideoError::io(conn.error()));
  co_return VideoClient(std::move(*conn));
}

// Returns what it stores, so that next can record and report an error in one expression.
VideoError VideoClient::fail(VideoError e) {
  failed_ = e;
  return e;
}

rt::Task<VideoClient::Result<AccessUnit>> VideoClient::next() {
  if (failed_) co_return tl::unexpected(*failed_);
  for (;;) {
    std::array<std::uint8_t, HEADER_LEN> head{};
    auto read_head = conn_.read_exact(head);
    if (const std::error_code ec = co_await std::move(read_head)) {
      // A phone that stops the stream closes it between packets; a close inside a header is
      // no different for the caller.
      co_return tl::unexpected(
          fail(detail::end_of_stream(ec) ? VideoError::phone_closed() : VideoError::io(ec)));
    }
    const PacketHeader header = parse_header(head);
    // Must come before the allocation below: the 32-bit length is the peer's word and could ask
    // for nearly 4 GiB.
    if (header.length > MAX_PACKET)
      co_return tl::unexpected(fail(
          VideoError::protocol("video packet of " + std::to_string(header.length) + " bytes")));

    // A picture after a configuration is read straight in behind a copy of it: one buffer of
    // exactly the unit's size, and no second copy of the picture.
    const bool with_config = !header.config && pending_.has_value();
    const std::size_t front = with_config ? pending_->size() : 0;
    // With 30 bytes pending and a 1000-byte picture this is 1030 bytes, and the body is read in
    // from offset 30.
    std::vector<std::uint8_t> data(front + header.length);
    if (with_config) std::copy(pending_->begin(), pending_->end(), data.begin());
    auto read_body = conn_.read_exact(std::span(data).subspan(front));
    // A close at this point cuts a packet short, so it is reported as an Io, not as phone_closed.
    if (const std::error_code ec = co_await std::move(read_body))
      co_return tl::unexpected(fail(VideoError::io(ec)));

    if (header.config) {
      log::debug("video config", {{"len", header.length}});
      // A second configuration before any picture replaces the first; the two are not joined, as
      // `front` is 0 for a configuration.
      pending_ = std::move(data);
      continue;
    }
    if (with_config) pending_.reset();
    co_return AccessUnit{.data = std::move(data),
                         .pts = header.pts,
                         .key_frame = header.key_frame,
                         .config = with_config};
  }
}

}  // namespace olvane::stream
