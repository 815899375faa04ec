// Buffers of file chunks from phones, handed back once their data is on disk and reused for
// the chunks that follow.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace olvane::link::detail {

// A few emptied chunk buffers kept for the next chunks to be read into. A 256 KiB block from
// malloc is often fresh from the system, each page a fault at its first write, and freeing it
// often hands the pages back: without reuse a transfer pays that for nearly every chunk, more
// than the data's own copies cost.
class ChunkBuffers {
 public:
  // At most `kept` buffers of at most `largest` bytes' capacity are kept.
  ChunkBuffers(std::size_t kept, std::size_t largest) : kept_(kept), largest_(largest) {}

  // A kept buffer (its size is left as it was, so that reading a chunk of the same size into
  // it writes no fill), or an empty string when none is kept.
  std::string take();
  // Keeps `buffer` for a later take, or frees it when enough are kept or it is too large.
  void give(std::string buffer);

 private:
  const std::size_t kept_;
  const std::size_t largest_;
  std::mutex mu_;
  std::vector<std::string> free_;
};

// The buffers shared by the sessions' readers and `receive`. Process-wide because `receive`
// gets only the files channel from its session; it holds 2 MiB after a transfer of 256 KiB
// chunks, at most 8 MiB.
ChunkBuffers& chunk_buffers();

}  // namespace olvane::link::detail
