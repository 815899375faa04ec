#include "link/files.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include "i18n/i18n.h"
#include "link/chunk_buffers.h"
#include "log/log.h"
#include "rt/runtime.h"
#include "text/text.h"

namespace olvane::link {

namespace fs = std::filesystem;
using i18n::tr;
using i18n::trf;

namespace {

// One UTF-8 character of `s` starting at `i`: its code point and length (lossy_utf8 has
// already made the text valid).
std::pair<char32_t, std::size_t> next_char(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  len = std::min(len, s.size() - i);
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// Bidirectional formatting characters reorder what is shown: "\u202Etxt.exe" shows as
// "exe.txt", in the notice and in the file manager alike.
bool bidi_control(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
         cp == 0x200F || cp == 0x061C;
}

bool replaced(char32_t cp) {
  const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
  return control || cp == U'"' || cp == U'*' || cp == U':' || cp == U'<' || cp == U'>' ||
         cp == U'?' || cp == U'|';
}

// Device names Windows keeps in every folder, whatever the extension ("nul.txt" is NUL):
// a file of that name would be written to the device instead.
bool reserved_device(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper(base);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$")
    return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xc2\xb9" ||
         number == "\xc2\xb2" || number == "\xc2\xb3";
}

// Windows drops trailing dots and blanks when it makes a file: "a.txt." would be written as
// "a.txt", past the check that the name is free.
void drop_trailing_dots(std::string& name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += next_char(s, i).second;
  return n;
}

// How much of `s` fits in `bytes` bytes and `chars` characters, cut at a whole character.
std::size_t prefix_within(std::string_view s, std::size_t bytes, std::size_t chars) {
  std::size_t end = 0;
  for (std::size_t n = 0; end < s.size() && n < chars; ++n) {
    const std::size_t len = next_char(s, end).second;
    if (end + len > bytes) break;
    end += len;
  }
  return end;
}

// Cuts `name` to the stored name's limits. A short extension stays, so that the file still
// opens with the program it was meant for; the name before it is cut instead.
void fit(std::string& name) {
  if (name.size() <= kMaxNameBytes && char_count(name) <= kMaxNameChars) return;
  constexpr std::size_t kLongestExtension = 16;  // bytes after the dot
  std::string ext;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0 &&
                                        dot + 1 < name.size() &&
                                        name.size() - dot - 1 <= kLongestExtension)
    ext = name.substr(dot);
  name.resize(prefix_within(std::string_view(name).substr(0, name.size() - ext.size()),
                            kMaxNameBytes - ext.size(), kMaxNameChars - char_count(ext)));
  name += ext;
  drop_trailing_dots(name);
}

// The name receive gives a file while it arrives: "." name "." id ".part". Compared on the
// system's own characters (UTF-16 on Windows); all that matter here are ASCII.
template <class Char>
bool temporary_name(const std::basic_string<Char>& name) {
  std::basic_string_view<Char> n = name;
  const auto ch = [](char c) { return static_cast<Char>(c); };
  constexpr std::string_view kSuffix = ".part";
  if (n.size() <= 1 + kSuffix.size() || n.front() != ch('.')) return false;
  for (std::size_t k = 0; k < kSuffix.size(); ++k)
    if (n[n.size() - kSuffix.size() + k] != ch(kSuffix[k])) return false;
  n = n.substr(1, n.size() - 1 - kSuffix.size());  // name "." id
  std::size_t digits = 0;
  while (digits < n.size() && n[n.size() - 1 - digits] >= ch('0') &&
         n[n.size() - 1 - digits] <= ch('9'))
    ++digits;
  // The id is a 64-bit number: 1 to 20 digits. The name before its dot is never empty.
  return digits >= 1 && digits <= 20 && n.size() >= digits + 2 &&
         n[n.size() - 1 - digits] == ch('.');
}

std::string last_error() { return std::error_code(errno, std::generic_category()).message(); }

// One file being received.
struct Incoming {
  std::unique_ptr<std::ofstream> file;
  fs::path part;
  std::string name;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
};

void answer(const control::Sender& to_phone, std::uint64_t id, std::string error) {
  proto::FileResult result;
  result.set_id(id);
  result.set_ok(error.empty());
  result.set_error(std::move(error));
  to_phone.send(std::move(result));
}

void discard(Incoming& in) {
  in.file.reset();
  std::error_code ignored;
  fs::remove(in.part, ignored);
}

// The transfers in progress, by id. What is left when the receiver ends, however it ends (the
// session closed, the task aborted at shutdown), will never be finished: its temporary file
// goes.
struct Unfinished {
  std::map<std::uint64_t, Incoming> transfers;

  Unfinished() = default;
  Unfinished(const Unfinished&) = delete;
  Unfinished& operator=(const Unfinished&) = delete;
  ~Unfinished() {
    for (auto& [id, in] : transfers) discard(in);
  }
};

bool taken(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A number after the name never takes it past NAME_MAX.
static_assert(kMaxNameBytes + std::string_view(" (4294967295)").size() <= 255);

// Moves the finished temporary file `part` to a free name in `folder`. Finding a free name
// only looks: another session may store a file of the same name before the move, which then
// refuses to replace it, and the next free name is tried.
tl::expected<fs::path, std::string> store(const fs::path& part, const fs::path& folder,
                                          const std::string& name) {
  // Each failed try means someone else stored a file of that name meanwhile; this many
  // means something is wrong with the folder.
  constexpr int kTries = 1000;
  for (int i = 0; i < kTries; ++i) {
    fs::path target = free_path(folder, name);
    auto moved = detail::rename_no_replace(part, target);
    if (!moved) return tl::unexpected(moved.error());
    if (*moved) return target;
  }
  return tl::unexpected(std::error_code(EEXIST, std::generic_category()).message());
}

// The most chunks of one file written in one blocking job (1 MiB). A batch taken out of the
// files channel makes room for as many more in it: a phone can make the desktop hold this
// much beyond the channel's own capacity, no more.
constexpr std::size_t kWriteBatch = 4;

std::uint64_t transfer_id() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

std::string safe_name(std::string_view announced) {
  const std::string valid = text::lossy_utf8(announced);
  std::string_view name = valid;
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
    name = name.substr(slash + 1);

  std::string clean;
  for (std::size_t i = 0; i < name.size();) {
    const auto [cp, len] = next_char(name, i);
    if (replaced(cp))
      clean.push_back('_');
    else if (!bidi_control(cp))
      clean.append(name.substr(i, len));
    i += len;
  }
  std::string_view rest = text::trim(clean);
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  std::string named(rest);
  drop_trailing_dots(named);
  if (reserved_device(named)) named.insert(0, "_");
  fit(named);
  // A cut that ends in blanks can leave a device name ("CON" and 200 blanks and "x").
  if (reserved_device(named)) {
    named.insert(0, "_");
    fit(named);
  }
  return named.empty() ? "file" : named;
}

fs::path free_path(const fs::path& folder, const std::string& name) {
  fs::path candidate = folder / name;
  if (!taken(candidate)) return candidate;
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : "";
  for (unsigned n = 1;; ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!taken(candidate)) return candidate;
  }
}

std::size_t remove_stale_parts(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!temporary_name(path.filename().native())) continue;
    // A link of that name is not ours, nor is what it points to.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    std::error_code remove_ec;
    if (fs::remove(path, remove_ec)) ++removed;
  }
  if (removed > 0)
    log::info("removed stale partial files", {{"folder", folder.string()}, {"count", removed}});
  return removed;
}

std::optional<fs::path> download_dir_from_user_dirs(std::string_view text, const fs::path& home) {
  for (std::string_view line : text::split_lines(text)) {
    line = text::trim(line);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    std::string dir;
    constexpr std::string_view kHome = "$HOME";
    if (value.starts_with(kHome)) {
      dir = home.string() + std::string(value.substr(kHome.size()));
    } else {
      dir = std::string(value);
    }
    fs::path path(dir);
    if (!path.is_absolute()) return std::nullopt;
    return path;
  }
  return std::nullopt;
}

rt::Task<void> receive(rt::Receiver<proto::Envelope> files, control::Sender to_phone,
                       fs::path folder, std::function<void(const fs::path&)> saved) {
  const rt::Handle runtime = rt::Handle::current();
  Unfinished unfinished;
  auto& incoming = unfinished.transfers;
  // A message taken while gathering a batch of chunks that is not one of them: handled next.
  std::optional<proto::Envelope> held;
  for (;;) {
    std::optional<proto::Envelope> msg = std::move(held);
    held.reset();
    if (!msg) {
      auto next = files.recv();
      msg = co_await std::move(next);
    }
    if (!msg) break;

    if (auto* start = proto::get_if<proto::FileStart>(*msg)) {
      // A phone that starts an id over: the earlier attempt's temporary file has the name the
      // new one gets, so it goes first.
      if (auto old = incoming.find(start->id()); old != incoming.end()) {
        discard(old->second);
        incoming.erase(old);
      }
      Incoming in;
      in.name = safe_name(start->name());
      in.part = folder / ("." + in.name + "." + std::to_string(start->id()) + ".part");
      in.expected = start->size();
      auto open = runtime.spawn_blocking([&in, &folder]() -> std::string {
        std::error_code ignored;
        fs::create_directories(folder, ignored);
        in.file = std::make_unique<std::ofstream>(in.part, std::ios::binary | std::ios::trunc);
        return *in.file ? std::string() : last_error();
      });
      const std::string error = co_await std::move(open);
      if (!error.empty()) {
        in.file.reset();
        answer(to_phone, start->id(), trf("нельзя записать в {}: {}", folder.string(), error));
        continue;
      }
      log::info("receiving a file", {{"name", in.name}, {"size", in.expected}});
      incoming.insert_or_assign(start->id(), std::move(in));
    } else if (auto* chunk = proto::get_if<proto::FileChunk>(*msg)) {
      auto it = incoming.find(chunk->id());
      if (it == incoming.end()) continue;
      Incoming& in = it->second;
      // The chunks of this file already queued behind this one go to the disk in the same
      // job: a hand-over to the blocking pool and back per batch, not per chunk, when the
      // disk lags. Order and answers stay as they were: a failed write drops the rest of the
      // batch as it drops the chunks that come after it.
      std::vector<std::string> batch;
      batch.push_back(std::move(*chunk->mutable_data()));
      while (batch.size() < kWriteBatch) {
        held = files.try_recv();
        if (!held) break;
        auto* more = proto::get_if<proto::FileChunk>(*held);
        if (!more || more->id() != chunk->id()) break;
        batch.push_back(std::move(*more->mutable_data()));
        held.reset();
      }
      for (const std::string& data : batch) in.received += data.size();
      auto write = runtime.spawn_blocking([&in, batch = std::move(batch)]() mutable -> std::string {
        // 64 KiB at a time: the kernel's copy into the page cache measured about half as
        // costly that way as in one 256 KiB write (smaller folios; see docs/performance.md).
        constexpr std::size_t kPiece = 65536;
        for (std::string& data : batch) {
          for (std::size_t at = 0; at < data.size() && *in.file; at += kPiece)
            in.file->write(data.data() + at,
                           static_cast<std::streamsize>(std::min(kPiece, data.size() - at)));
          detail::chunk_buffers().give(std::move(data));
        }
        return *in.file ? std::string() : last_error();
      });
      const std::string error = co_await std::move(write);
      if (!error.empty()) {
        discard(in);
        incoming.erase(it);
        answer(to_phone, chunk->id(), trf("ошибка записи: {}", error));
      }
    } else if (auto* end = proto::get_if<proto::FileEnd>(*msg)) {
      auto it = incoming.find(end->id());
      if (it == incoming.end()) continue;
      Incoming in = std::move(it->second);
      incoming.erase(it);
      if (in.received != in.expected) {
        discard(in);
        answer(to_phone, end->id(), trf("получено {} из {} байт", in.received, in.expected));
        continue;
      }
      auto finish = runtime.spawn_blocking([&in, &folder]() -> tl::expected<fs::path, std::string> {
        in.file->flush();
        const bool written = static_cast<bool>(*in.file);
        const std::string error = written ? std::string() : last_error();
        in.file.reset();
        auto stored = written ? store(in.part, folder, in.name)
                              : tl::expected<fs::path, std::string>(tl::unexpect, error);
        if (!stored) discard(in);
        return stored;
      });
      auto stored = co_await std::move(finish);
      if (!stored) {
        answer(to_phone, end->id(), stored.error());
        continue;
      }
      answer(to_phone, end->id(), {});
      if (saved) saved(*stored);
    }
  }
}

rt::Task<tl::expected<void, LinkError>> send(rt::Sender<proto::Envelope> to_phone, fs::path path) {
  using R = tl::expected<void, LinkError>;
  using Data = tl::expected<std::string, std::string>;
  const rt::Handle runtime = rt::Handle::current();
  using Opened = tl::expected<std::pair<detail::SourceFile, std::uint64_t>, std::string>;
  auto open = runtime.spawn_blocking([&path]() -> Opened {
    auto file = detail::SourceFile::open(path);
    if (!file) return tl::unexpected(file.error());
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return tl::unexpected(ec.message());
    return std::pair(std::move(*file), size);
  });
  auto opened = co_await std::move(open);
  if (!opened) co_return R(tl::unexpect, LinkError::io(opened.error()));
  const auto file = std::make_shared<detail::SourceFile>(std::move(opened->first));
  const std::uint64_t size = opened->second;

  const std::uint64_t id = transfer_id();
  const std::string gone = tr("телефон отключился");
  proto::FileStart start;
  start.set_id(id);
  start.set_name(path.has_filename() ? text::lossy_utf8(path.filename().string()) : "file");
  start.set_size(size);
  auto send_start = to_phone.send(proto::wrap(std::move(start)));
  if (!co_await std::move(send_start)) co_return R(tl::unexpect, LinkError::io(gone));

  for (;;) {
    // A buffer that an earlier chunk was written from: no fresh block to fault in.
    std::string buf = detail::chunk_buffers().take();
    buf.resize(kChunkSize);
    // What the file cache holds is read here, on the worker, without waiting for the disk:
    // a chunk that is there then costs no hand-over to the blocking pool and back (two
    // thread wake-ups per chunk). The rest, if any, is read on the pool.
    const auto cached = file->read_cached(buf);
    Data data;
    if (cached.done) {
      buf.resize(cached.count);
      data = std::move(buf);
    } else {
      auto read = runtime.spawn_blocking([file, buf = std::move(buf), cached]() mutable -> Data {
        auto got = file->read(std::span(buf).subspan(cached.count));
        if (!got) return tl::unexpected(got.error());
        buf.resize(cached.count + *got);
        return std::move(buf);
      });
      data = co_await std::move(read);
    }
    if (!data) co_return R(tl::unexpect, LinkError::io(data.error()));
    proto::Envelope env;
    if (data->empty()) {
      env.mutable_file_end()->set_id(id);
    } else {
      env.mutable_file_chunk()->set_id(id);
      *env.mutable_file_chunk()->mutable_data() = std::move(*data);
    }
    const bool last = env.has_file_end();
    auto sent = to_phone.send(std::move(env));
    if (!co_await std::move(sent)) co_return R(tl::unexpect, LinkError::io(gone));
    if (last) co_return R();
  }
}

}  // namespace olvane::link
