// The client of the screen server's video sockets: a stream request, then access units.
#pragma once

#include <cstdint>
#include <optional>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "rt/task.h"
#include "stream/connection.h"
#include "stream/error.h"
#include "stream/wire.h"

namespace olvane::stream {

// One coded picture as the decoder wants it.
struct AccessUnit {
  // The coded picture; when `config` is set, the codec configuration directly in front of it.
  std::vector<std::uint8_t> data;
  std::uint64_t pts = 0;  // presentation time in microseconds, as the server stamped it
  bool key_frame = false;
  bool config = false;  // the codec configuration was prepended to `data`
  bool operator==(const AccessUnit&) const = default;
};

// An open video connection. Dropping it closes the connection, which ends the stream on the
// phone. One task reads it at a time; it must outlive each `next()` it is awaited for.
class VideoClient {
 public:
  template <class T>
  using Result = tl::expected<T, VideoError>;

  // Connects to 127.0.0.1:port and asks for the phone's screen.
  static rt::Task<Result<VideoClient>> connect(std::uint16_t port, VideoParams params);
  // Connects to 127.0.0.1:port and asks for the front or back camera, 16:9 when `wide`,
  // otherwise 4:3.
  static rt::Task<Result<VideoClient>> connect_camera(std::uint16_t port, bool front,
                                                      VideoParams params, bool wide);

  // The next picture. A configuration packet is kept and put in front of the picture after
  // it, never returned alone. After an error the stream is over: every later call returns
  // the same error without reading again.
  rt::Task<Result<AccessUnit>> next();

 private:
  explicit VideoClient(detail::Connection conn) : conn_(std::move(conn)) {}
  static rt::Task<Result<VideoClient>> open(std::uint16_t port, std::vector<std::uint8_t> request);
  VideoError fail(VideoError e);

  detail::Connection conn_;
  std::optional<std::vector<std::uint8_t>> pending_;  // configuration not yet handed out
  std::optional<VideoError> failed_;
};

}  // namespace olvane::stream
