// The simulated phone's file system: folders, and files with bytes, permission bits and a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace olvane::sim {

// Why a file operation failed, as the phone's tools name it.
enum class FsError { NoEntry, NotDir, IsDir, Exists, Denied, ReadOnly, NotEmpty };

// "No such file or directory", "Permission denied", …
std::string_view to_string(FsError e);

template <class T = void>
using FsResult = tl::expected<T, FsError>;

class Vfs {
 public:
  struct Node {
    bool dir = false;
    std::string data;         // file bytes
    std::uint32_t mode = 0;   // permission bits (0644, 0771, …)
    std::uint32_t mtime = 0;  // seconds since the Unix epoch

    bool operator==(const Node&) const = default;
  };

  // The folders every phone has: /data/local/tmp (writable by the shell), /sdcard, /system, …
  Vfs();

  // `path` made absolute (relative to "/"), without ".", ".." and repeated slashes.
  static std::string normalize(std::string_view path);

  const Node* find(std::string_view path) const;
  // Creates the folder; with `parents` missing folders on the way too, and an existing
  // folder is no error.
  FsResult<> mkdir(std::string_view path, bool parents);
  // Creates or replaces a file; its folder must exist.
  FsResult<> write(std::string_view path, std::string data, std::uint32_t mode,
                   std::uint32_t mtime);
  FsResult<> append(std::string_view path, std::string_view data, std::uint32_t mtime);
  // Checks that `write` of `path` would succeed.
  FsResult<> can_write(std::string_view path) const;
  FsResult<std::string> read(std::string_view path) const;
  // Removes a file, or a folder with `recursive`.
  FsResult<> remove(std::string_view path, bool recursive);
  FsResult<> chmod(std::string_view path, std::uint32_t mode);
  // The names in a folder, in order.
  FsResult<std::vector<std::string>> list(std::string_view path) const;

  const std::map<std::string, Node>& nodes() const { return nodes_; }
  // Puts back what `nodes()` gave (the folders every phone has stay).
  void restore(std::map<std::string, Node> nodes);

 private:
  // Where the shell user may write: a phone allows only a few places.
  static FsResult<> check_writable(const std::string& path);
  FsResult<> check_parent(const std::string& path) const;

  std::map<std::string, Node> nodes_;  // by normalized path
};

}  // namespace olvane::sim
