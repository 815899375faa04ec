// Sending a file whose pages are partly in the page cache: `send` reads what the cache holds on
// the worker and the rest on the blocking pool, and the phone must get the file's bytes in
// order either way.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "link/files.h"
#include "support.h"

namespace olvane::link::test {
namespace {

namespace fs = std::filesystem;

// Bytes that differ from one position to the next within a chunk and between chunks: a
// piece read to the wrong place does not go unnoticed.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  return out;
}

// Writes `data` to `path` a page at a time (so that the cache holds it in pages, not in larger
// pieces that a drop would leave whole) and drops [from, end of file) from the page cache
// (written back first: dirty pages stay).
void write_partly_cached(const fs::path& path, const std::string& data, off_t from) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t at = 0; at < data.size(); at += page)
    ASSERT_GT(::write(fd, data.data() + at, std::min(page, data.size() - at)), 0);
  ASSERT_EQ(::fdatasync(fd), 0);
  ASSERT_EQ(::posix_fadvise(fd, from, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

std::string received_by_phone(rt::Runtime& rt, const fs::path& path) {
  auto ch = rt::channel<proto::Envelope>(4);
  auto sending = rt.handle().spawn(send(std::move(ch.tx), path));
  std::string got;
  for (;;) {
    auto env = await_within(rt, ch.rx.recv());
    if (!env || proto::holds<proto::FileEnd>(*env)) break;
    if (proto::holds<proto::FileChunk>(*env)) got += env->file_chunk().data();
  }
  auto done = await_within(rt, sending.join());
  EXPECT_TRUE(done && *done);
  return got;
}

TEST(SendFromCache, ThePhoneGetsTheFilesBytesWhateverTheCacheHolds) {
  rt::Runtime rt;
  TempDir dir;
  const std::string data = pattern(5 * kChunkSize + 12345);
  const auto path = dir.path() / "f.bin";
  const off_t page = ::sysconf(_SC_PAGESIZE);
  // Nothing cached; the file cached up to three pages into its second chunk (that chunk read
  // partly here, partly on the pool); then everything cached.
  for (const off_t from : {off_t{0}, static_cast<off_t>(kChunkSize) + 3 * page}) {
    write_partly_cached(path, data, from);
    EXPECT_EQ(received_by_phone(rt, path), data) << "dropped from " << from;
  }
  std::ofstream(path, std::ios::binary) << data;
  EXPECT_EQ(received_by_phone(rt, path), data);
}

}  // namespace
}  // namespace olvane::link::test
