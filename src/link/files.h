// File transfer over a link session: storing the files a phone sends, and streaming a file
// to the phone in chunks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "control/sender.h"
#include "link/error.h"
#include "proto/envelope.h"
#include "rt/channel.h"
#include "rt/task.h"

namespace olvane::link {

// The most data one FileChunk carries when the desktop sends.
inline constexpr std::size_t kChunkSize = 262144;
// The longest stored name, in characters.
inline constexpr std::size_t kMaxNameChars = 150;
// The longest stored name, in UTF-8 bytes. File systems allow 255 bytes in a name (NAME_MAX),
// and the name is also part of the temporary file's name while the file arrives:
// "." name "." id ".part", 27 bytes more with the longest id.
inline constexpr std::size_t kMaxNameBytes = 255 - 27;

// Stores the files that arrive on `files` in `folder`, answering each with a FileResult on
// `to_phone`, and calls `saved` (which must return at once) with the path of every file stored. A
// stored file never replaces one that is there, whoever stores it. Runs until `files` ends;
// unfinished transfers are deleted when it ends in any way, aborted included.
rt::Task<void> receive(rt::Receiver<proto::Envelope> files, control::Sender to_phone,
                       std::filesystem::path folder,
                       std::function<void(const std::filesystem::path&)> saved);

// Streams the file at `path` to the phone (FileStart, chunks, FileEnd), waiting while the
// channel is full. Io with the read error's text, or "the phone disconnected" (translated)
// when the session went away.
rt::Task<tl::expected<void, LinkError>> send(rt::Sender<proto::Envelope> to_phone,
                                             std::filesystem::path path);

// The name to store an announced file under: no folder part, no control, reserved or
// bidirectional formatting characters, no leading or trailing dots, no device name
// ("_nul.txt"), at most kMaxNameChars characters and kMaxNameBytes bytes (cut at whole
// characters, keeping a short extension), "file" when nothing is left.
std::string safe_name(std::string_view announced);

// `folder` / `name`, or with " (n)" before the extension: the first that does not exist (a
// dangling symbolic link exists too).
std::filesystem::path free_path(const std::filesystem::path& folder, const std::string& name);

// Deletes the temporary files that receives left in `folder` when the program ended during a
// transfer (a kill, a crash): regular files named "." name "." digits ".part", nothing else.
// Returns how many went.
std::size_t remove_stale_parts(const std::filesystem::path& folder);

// The user's downloads folder: the folder received files are stored in.
std::filesystem::path downloads_folder();

// The download folder that a user-dirs.dirs text names (XDG_DOWNLOAD_DIR, with $HOME
// expanded); nothing when it names none or a relative one.
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view text,
                                                                 const std::filesystem::path& home);

namespace detail {

// A file that `send` reads from start to end (one chunk after the other). The platform files
// implement it.
class SourceFile {
 public:
  // Opens `path` for reading (may wait for the disk): the file, or the system's text.
  static tl::expected<SourceFile, std::string> open(const std::filesystem::path& path);
  SourceFile(SourceFile&&) noexcept;
  SourceFile& operator=(SourceFile&&) noexcept;
  ~SourceFile();

  // Reads on from where the last read ended, until `buf` is full or the file ends (may wait
  // for the disk): the count read, or the system's text. Once a read came short, every later
  // one reads nothing.
  tl::expected<std::size_t, std::string> read(std::span<char> buf);

  // What read_cached read: `done` when that is all a read would have given (`buf` full or the
  // end of the file); otherwise the rest is left to `read`.
  struct Cached {
    std::size_t count = 0;
    bool done = false;
  };
  // The same as `read` as far as the system's file cache holds the bytes, never waiting for
  // the disk, so that a worker thread may call it. Errors are left to `read`.
  Cached read_cached(std::span<char> buf);

 private:
  struct Impl;
  explicit SourceFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Moves the file `from` to `to` unless something is at `to` already: true when moved, false
// when `to` was taken (nothing changed); the system's text on any other failure.
tl::expected<bool, std::string> rename_no_replace(const std::filesystem::path& from,
                                                  const std::filesystem::path& to);

}  // namespace detail

}  // namespace olvane::link
