#include "link/chunk_buffers.h"

#include <utility>

#include "link/files.h"

namespace olvane::link::detail {

std::string ChunkBuffers::take() {
  std::lock_guard lk(mu_);
  if (free_.empty()) return {};
  std::string buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void ChunkBuffers::give(std::string buffer) {
  if (buffer.capacity() > largest_) return;
  std::lock_guard lk(mu_);
  if (free_.size() < kept_) free_.push_back(std::move(buffer));
}

ChunkBuffers& chunk_buffers() {
  // Eight cover a disk that keeps up with the network and one that lags (the reader then takes
  // one as soon as `receive` gives one back); more would only hold memory after a transfer.
  static ChunkBuffers buffers(8, 4 * kChunkSize);
  return buffers;
}

}  // namespace olvane::link::detail
