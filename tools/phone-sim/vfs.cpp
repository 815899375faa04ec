/*
 * Keeps a whole file tree in one flat sorted map from absolute path to node, with no links between
 * folders and their contents. Public calls first bring the path to its normalized form, since the
 * map is keyed by it. Calls that change the tree then check the parent or the node itself, and
 * last whether the place is writable, so a missing entry is reported ahead of a permission error.
 * Folder contents are found by scanning the run of keys that share the folder's prefix.
 */
#include "vfs.h"

#include <array>

namespace olvane::sim {
namespace {

// The folders of a freshly set up phone, and which of them the shell user may write into.
constexpr std::array kFolders = {"/",           "/data",   "/data/local", "/data/local/tmp",
                                 "/data/app",   "/sdcard", "/storage",    "/system",
                                 "/system/bin", "/proc",   "/dev",        "/vendor"};
// Matched with everything below them; a path under neither list is denied.
constexpr std::array kWritable = {"/data/local/tmp", "/sdcard"};
constexpr std::array kReadOnly = {"/system", "/vendor"};

// The '/' test keeps siblings out: "/sdcard2" starts with "/sdcard" but has '2' at index 7, so it
// is not under it. The size test comes first so that this index exists.
bool is_under(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root &&
                          path[root.size()] == '/');
}

// Expects a normalized path. "/sdcard" has its only slash at 0 and gives "/", and "/" is its own
// parent.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

std::string_view to_string(FsError e) {
  switch (e) {
    case FsError::NoEntry:
      return "No such file or directory";
    case FsError::NotDir:
      return "Not a directory";
    case FsError::IsDir:
      return "Is a directory";
    case FsError::Exists:
      return "File exists";
    case FsError::Denied:
      return "Permission denied";
    case FsError::ReadOnly:
      return "Read-only file system";
    case FsError::NotEmpty:
      return "Directory not empty";
  }
  return "I/O error";
}

Vfs::Vfs() {
  for (const char* f : kFolders) nodes_[f] = Node{.dir = true, .mode = 0771};
}

// ".." at the root is dropped, so a path can't climb above "/". "/sdcard/../data//local/" becomes
// "/data/local", and an empty path becomes "/".
std::string Vfs::normalize(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

// The pointer refers into the map and is valid only until that node is erased.
const Vfs::Node* Vfs::find(std::string_view path) const {
  const auto it = nodes_.find(normalize(path));
  return it == nodes_.end() ? nullptr : &it->second;
}

FsResult<> Vfs::check_writable(const std::string& path) {
  for (const char* root : kWritable)
    if (is_under(path, root)) return {};
  for (const char* root : kReadOnly)
    if (is_under(path, root)) return tl::unexpected(FsError::ReadOnly);
  return tl::unexpected(FsError::Denied);
}

FsResult<> Vfs::check_parent(const std::string& path) const {
  const Node* parent = find(parent_of(path));
  if (parent == nullptr) return tl::unexpected(FsError::NoEntry);
  if (!parent->dir) return tl::unexpected(FsError::NotDir);
  return {};
}

FsResult<> Vfs::mkdir(std::string_view raw, bool parents) {
  const std::string path = normalize(raw);
  if (const Node* n = find(path)) {
    if (parents && n->dir) return {};
    return tl::unexpected(FsError::Exists);
  }
  // Climbs until an existing folder ends the recursion, then creates downwards: for "/sdcard/a/b"
  // first "a", then "b". A file in the way ends it with Exists.
  if (parents && path != "/") {
    if (auto r = mkdir(parent_of(path), true); !r) return r;
  }
  if (auto r = check_parent(path); !r) return r;
  if (auto r = check_writable(path); !r) return r;
  nodes_[path] = Node{.dir = true, .mode = 0775};
  return {};
}

FsResult<> Vfs::can_write(std::string_view raw) const {
  const std::string path = normalize(raw);
  if (auto r = check_parent(path); !r) return r;
  if (const Node* n = find(path); n != nullptr && n->dir) return tl::unexpected(FsError::IsDir);
  return check_writable(path);
}

FsResult<> Vfs::write(std::string_view raw, std::string data, std::uint32_t mode,
                      std::uint32_t mtime) {
  if (auto r = can_write(raw); !r) return r;
  // The mask drops file type bits: 0100644 is stored as 0644.
  nodes_[normalize(raw)] = Node{.data = std::move(data), .mode = mode & 07777, .mtime = mtime};
  return {};
}

FsResult<> Vfs::append(std::string_view raw, std::string_view data, std::uint32_t mtime) {
  if (auto r = can_write(raw); !r) return r;
  // Creates an empty node when the file is new; its mode of 0 then becomes 0644.
  Node& n = nodes_[normalize(raw)];
  if (n.mode == 0) n.mode = 0644;
  n.data.append(data);
  n.mtime = mtime;
  return {};
}

FsResult<std::string> Vfs::read(std::string_view raw) const {
  const Node* n = find(raw);
  if (n == nullptr) return tl::unexpected(FsError::NoEntry);
  if (n->dir) return tl::unexpected(FsError::IsDir);
  return n->data;
}

FsResult<> Vfs::remove(std::string_view raw, bool recursive) {
  const std::string path = normalize(raw);
  const Node* n = find(path);
  if (n == nullptr) return tl::unexpected(FsError::NoEntry);
  if (auto r = check_writable(path); !r) return r;
  if (n->dir) {
    if (!recursive) return tl::unexpected(FsError::IsDir);
    nodes_.erase(path);
    // The trailing slash matters: "/sdcard/a.txt" shares the prefix "/sdcard/a" but must survive
    // the removal of folder "a".
    const std::string below = path + "/";
    auto it = nodes_.lower_bound(below);
    while (it != nodes_.end() && it->first.compare(0, below.size(), below) == 0)
      it = nodes_.erase(it);
    return {};
  }
  nodes_.erase(path);
  return {};
}

FsResult<> Vfs::chmod(std::string_view raw, std::uint32_t mode) {
  const std::string path = normalize(raw);
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return tl::unexpected(FsError::NoEntry);
  if (auto r = check_writable(path); !r) return r;
  it->second.mode = mode & 07777;
  return {};
}

FsResult<std::vector<std::string>> Vfs::list(std::string_view raw) const {
  const std::string path = normalize(raw);
  const Node* n = find(path);
  if (n == nullptr) return tl::unexpected(FsError::NoEntry);
  // A file lists as its own last name, as ls does.
  if (!n->dir) return std::vector<std::string>{path.substr(path.rfind('/') + 1)};
  // The root already ends in a slash; "//" would match no key.
  const std::string prefix = path == "/" ? "/" : path + "/";
  std::vector<std::string> names;
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end(); ++it) {
    const std::string& p = it->first;
    if (p.compare(0, prefix.size(), prefix) != 0) break;
    // Keeps direct children only. For "/data/", "/data/local" gives "local", while
    // "/data/local/tmp" has a further slash and is skipped. The size test leaves out "/" itself
    // when the root is listed.
    if (p.size() > prefix.size() && p.find('/', prefix.size()) == std::string::npos)
      names.push_back(p.substr(prefix.size()));
  }
  return names;
}

void Vfs::restore(std::map<std::string, Node> nodes) {
  // Merges over the present nodes: equal paths are replaced, others stay.
  for (auto& [path, node] : nodes) nodes_[normalize(path)] = std::move(node);
}

}  // namespace olvane::sim
