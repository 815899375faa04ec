// The named shared memory that carries the frame channel between the webcam feeder and the
// virtual camera (POSIX shared memory on Linux, a file mapping on Windows).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tl/expected.hpp>

namespace olvane::frame {

class Mapping {
 public:
  // The channel's name for the user running this program in its session (its runtime
  // folder): the camera host's lock lives there too, so a program of another session of the
  // same user never takes a running host's channel for a stale one.
  static std::string channel_name();

  // Maps the channel `name` (kMappingSize bytes, all zeros when new), creating it when
  // `create`. Refused: a channel that belongs to another user or that others may open, or
  // one too small to hold a picture.
  static tl::expected<Mapping, std::string> open(const std::string& name, bool create);
  // Removes the name (the memory goes once no process maps it). Nothing when it is gone.
  static void remove(const std::string& name);

  Mapping(Mapping&&) noexcept;
  Mapping& operator=(Mapping&&) noexcept;
  ~Mapping();

  std::span<std::uint8_t> bytes() const;

  struct Impl;

 private:
  explicit Mapping(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace olvane::frame
