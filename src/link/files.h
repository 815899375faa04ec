// File transfer over a link session: storing the files a phone sends, and streaming a file
// to the phone in chunks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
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

// Stores the files that arrive on `files` in `folder`, answering each with a FileResult on
// `to_phone`, and calls `saved` (on the blocking pool) with the path of every file stored. Runs
// until `files` ends; unfinished transfers are deleted then.
rt::Task<void> receive(rt::Receiver<proto::Envelope> files, control::Sender to_phone,
                       std::filesystem::path folder,
                       std::function<void(const std::filesystem::path&)> saved);

// Streams the file at `path` to the phone (FileStart, chunks, FileEnd), waiting while the
// channel is full. Io with the read error's text, or "the phone disconnected" (translated)
// when the session went away.
rt::Task<tl::expected<void, LinkError>> send(rt::Sender<proto::Envelope> to_phone,
                                             std::filesystem::path path);

// The name to store an announced file under: no folder part, no control or reserved
// characters, no leading or trailing dots, no device name ("_nul.txt"), at most 150
// characters, "file" when nothing is left.
std::string safe_name(std::string_view announced);

// `folder` / `name`, or with " (n)" before the extension: the first that does not exist.
std::filesystem::path free_path(const std::filesystem::path& folder, const std::string& name);

// The user's downloads folder: the folder received files are stored in.
std::filesystem::path downloads_folder();

// The download folder that a user-dirs.dirs text names (XDG_DOWNLOAD_DIR, with $HOME
// expanded); nothing when it names none or a relative one.
std::optional<std::filesystem::path> download_dir_from_user_dirs(std::string_view text,
                                                                 const std::filesystem::path& home);

}  // namespace olvane::link
