// Why a video or audio stream ended.
#pragma once

#include <string>
#include <system_error>
#include <utility>

namespace olvane::stream {

class VideoError {
 public:
  enum class Kind { Io, Protocol, PhoneClosed };

  static VideoError io(std::error_code cause) { return VideoError(Kind::Io, cause, {}); }
  static VideoError protocol(std::string message) {
    return VideoError(Kind::Protocol, {}, std::move(message));
  }
  static VideoError phone_closed() { return VideoError(Kind::PhoneClosed, {}, {}); }

  Kind kind() const { return kind_; }
  // The connect, read or write error of an Io.
  std::error_code io_error() const { return io_; }
  // What broke the stream, for a Protocol.
  const std::string& message() const { return message_; }

  // "video: …", "video protocol: …", "video stream closed by the phone".
  std::string text() const;

  bool operator==(const VideoError&) const = default;

 private:
  VideoError(Kind kind, std::error_code io, std::string message)
      : kind_(kind), io_(io), message_(std::move(message)) {}

  Kind kind_;
  std::error_code io_;
  std::string message_;
};

class AudioError {
 public:
  enum class Kind { Io, PhoneClosed };

  static AudioError io(std::error_code cause) { return AudioError(Kind::Io, cause); }
  static AudioError phone_closed() { return AudioError(Kind::PhoneClosed, {}); }

  Kind kind() const { return kind_; }
  std::error_code io_error() const { return io_; }

  // "audio: …", "audio stream closed by the phone".
  std::string text() const;

  bool operator==(const AudioError&) const = default;

 private:
  AudioError(Kind kind, std::error_code io) : kind_(kind), io_(io) {}

  Kind kind_;
  std::error_code io_;
};

}  // namespace olvane::stream
